// Channels used while their context is being destroyed: at exit, or when a
// runtime ends with work still queued, the queued handlers are destroyed by
// the context's teardown, and a session whose last reference goes then
// closes its channels from inside it. That must neither crash nor wait.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.hpp"

namespace tavix {
namespace {

// Runs `at_end` when destroyed; shared by the copies of a handler, so it
// runs once, with the last of them.
struct OnDestroy {
  explicit OnDestroy(std::function<void()> f) : at_end(std::move(f)) {}
  OnDestroy(const OnDestroy&) = delete;
  ~OnDestroy() { at_end(); }
  std::function<void()> at_end;
};

template <class Channel>
Task<void> wait_for_a_value(std::shared_ptr<Channel> ch, bool* resumed) {
  (void)co_await ch->receive();
  *resumed = true;
}

// What `act` returns when it runs inside the teardown of the context its
// channel lives on, with a receiver waiting on the channel until then; empty
// when it never ran.
template <class Channel>
std::optional<bool> in_teardown(std::function<std::shared_ptr<Channel>(Executor)> make,
                                std::function<bool(Channel&)> act) {
  std::optional<bool> result;
  bool resumed = false;
  auto io = std::make_unique<asio::io_context>();
  auto ch = make(io->get_executor());
  asio::co_spawn(*io, wait_for_a_value(ch, &resumed), asio::detached);
  io->poll();  // the receiver now waits on the channel
  // A handler that never runs and holds the last reference to the channel's
  // user, as a session's task does when its runtime ends.
  auto last = std::make_shared<OnDestroy>([ch, act, &result] { result = act(*ch); });
  asio::post(*io, [last] {});
  last.reset();
  ch.reset();
  io.reset();
  EXPECT_FALSE(resumed) << "an abandoned receiver never resumes";
  return result;
}

TEST(ChannelTeardown, AChannelWithAWaitingReceiverUsedWhileItsContextIsDestroyedRefusesWithoutWaiting) {
  using U = UnboundedChannel<int>;
  using B = BoundedChannel<int>;
  auto unbounded = [](Executor ex) { return std::make_shared<U>(ex); };
  auto bounded = [](Executor ex) { return std::make_shared<B>(ex, 4); };
  // A close marks the channel closed; every send is refused.
  const std::vector<std::pair<std::string, std::function<bool(U&)>>> on_unbounded = {
      {"close", [](U& ch) { return ch.close(), ch.is_open(); }},
      {"send", [](U& ch) { return ch.send(1); }},
  };
  for (const auto& [what, act] : on_unbounded) {
    SCOPED_TRACE("unbounded " + what);
    EXPECT_EQ(in_teardown<U>(unbounded, act), std::optional<bool>(false));
  }
  const std::vector<std::pair<std::string, std::function<bool(B&)>>> on_bounded = {
      {"close", [](B& ch) { return ch.close(), ch.is_open(); }},
      {"try_send", [](B& ch) { return ch.try_send(1); }},
      {"blocking_send", [](B& ch) { return ch.blocking_send(1); }},
  };
  for (const auto& [what, act] : on_bounded) {
    SCOPED_TRACE("bounded " + what);
    EXPECT_EQ(in_teardown<B>(bounded, act), std::optional<bool>(false));
  }
}

}  // namespace
}  // namespace tavix
