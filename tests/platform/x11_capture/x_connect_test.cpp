// Connections to the X server opened from many threads at once, as the
// capture, the window queries, the input listeners and the compositor do
// when a share starts: each must come up, and none may write what another
// connect is writing (libXau builds the authority file's name in one static
// buffer; a ThreadSanitizer run reports two connects that overlap).

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/x11_errors/x11_errors.hpp"
#include "platform/xcb/xcb_connect.hpp"
#include "tavix_test/xvfb.hpp"

namespace tavix::platform {
namespace {

class XConnect : public test::XvfbTest {};

TEST_F(XConnect, ConnectionsOpenedFromManyThreadsAtOnceAllComeUp) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 6;
  std::atomic<int> opened{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round) {
        // Half of them through Xlib, as the input listeners connect.
        if ((t + round) % 2 == 0) {
          if (auto c = xcb::connect(nullptr)) {
            ++opened;
            xcb_disconnect(c->c);
          }
        } else if (Display* d = x11_errors::connect(nullptr)) {
          ++opened;
          x11_errors::disconnect(d);
        }
      }
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(opened.load(), kThreads * kRounds);
}

}  // namespace
}  // namespace tavix::platform
