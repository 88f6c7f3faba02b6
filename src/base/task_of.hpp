#pragma once
// A plain step as a task: `task_of(f)` runs `f` where the task is awaited
// and gives what it returns. For handing a step to `run_on` (a strand's
// step, say). Name the lambda in a declaration of its own before awaiting
// the task: g++ 12 destroys a lambda written inside a co_await expression
// twice (see base/runtime.hpp).

#include <type_traits>

#include "base/runtime.hpp"

namespace tavix {

template <class F>
Task<std::invoke_result_t<F&>> task_of(F f) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    f();
    co_return;
  } else {
    co_return f();
  }
}

}  // namespace tavix
