#pragma once
// A test's way to the session state's changes, which run on the state's
// strand: from a thread of the test's own (or a hook that may block one of
// the runtime's threads while others run), the step is awaited on the
// state's executor and its result handed back.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <utility>

#include "session/state/session_state.hpp"

namespace tavix::test {

template <class T>
T state_step(session::SessionState& state, Task<T> step) {
  return asio::co_spawn(state.executor(), std::move(step), asio::use_future).get();
}

// Arranges the joined room as the product changes it: `f(JoinedRoom*)` runs
// on the state's strand, and what it returns comes back.
template <class F>
auto change_joined(session::SessionState& state, F f) {
  return state_step(state, state.in_state(std::move(f)));
}

}  // namespace tavix::test
