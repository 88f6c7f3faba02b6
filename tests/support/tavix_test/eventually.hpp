#pragma once
// Waiting for something another thread, process or server does.

#include <algorithm>
#include <chrono>
#include <thread>

namespace tavix::test {

// Asks `done` until it holds or `limit` passes, and once more at the
// deadline, so a condition met during the last pause still counts. The
// pause grows from 5 ms to 50 ms: a quick condition is seen at once, and a
// costly one (a page evaluation, a screen read) is not asked for hundreds
// of times a second.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::chrono::milliseconds pause{5};
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return done();
}

}  // namespace tavix::test
