// The compositor thread: one display connection of its own, woken by
// poll() on that connection, on a 16 ms timer and on the frame inbox's
// arrival bell. Command senders never wake it: a command waits for the next
// tick, or for a frame's arrival, which runs a tick at once. A frame that
// waited for the timer stood in the inbox 8 ms on average (up to 16), and a
// second frame of the window arriving within those 16 ms replaced it unseen,
// which cost a 30 fps window about a tenth of its frames when the network
// delivered them in bunches.

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/thread.hpp"
#include "view/compositor/compositor.hpp"
#include "view/compositor/log.hpp"
#include "view/compositor/x11_backend.hpp"

namespace tavix::compositor {
namespace {

constexpr long kTickNanoseconds = 16'000'000;

void run_pump_thread(CommandQueue& queue) {
  auto backend = open_x11_backend();
  if (!backend) {
    TAVIX_ERROR(kLogTarget, "windows compositor: no display connection available: {}", backend.error());
    queue.close();
    return;
  }
  const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (timer < 0) {
    TAVIX_ERROR(kLogTarget, "windows compositor: failed to create pump timer");
    queue.close();
    return;
  }
  itimerspec spec{};
  spec.it_interval.tv_nsec = kTickNanoseconds;
  spec.it_value.tv_nsec = kTickNanoseconds;
  ::timerfd_settime(timer, 0, &spec, nullptr);
  {
    FrameInbox& inbox = frame_inbox();
    Compositor compositor(**backend, shell_web_view_host(), queue, inbox);
    // A connection the server dropped is not polled again: the ticks go
    // on (and find nothing to draw) instead of spinning on a dead socket.
    bool connected = (*backend)->fd() >= 0;
    for (;;) {
      // The display connection last, so that it can drop out of the set.
      pollfd fds[3] = {{timer, POLLIN, 0}, {inbox.arrival_fd(), POLLIN, 0}, {(*backend)->fd(), POLLIN, 0}};
      const int n = ::poll(fds, connected ? 3 : 2, -1);
      if (n < 0) continue;  // EINTR
      if (connected && (fds[2].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) connected = false;
      else if (connected && fds[2].revents != 0) {
        (*backend)->dispatch();
        // At once, not at the next tick: a compositing manager that starts
        // must find the overlays released.
        compositor.follow_compositing();
      }
      const bool ticked = (fds[0].revents & POLLIN) != 0;
      const bool arrived = (fds[1].revents & POLLIN) != 0;
      if (arrived) inbox.clear_arrivals();
      if (ticked) {
        std::uint64_t expirations = 0;
        (void)::read(timer, &expirations, sizeof expirations);
      }
      if (!ticked && !arrived) continue;
      compositor.tick();
      // The stacking, geometry and visibility jobs keep the timer's pace.
      if (ticked) compositor.after_tick();
    }
  }
}

}  // namespace

void spawn_compositor_thread(CommandQueue& queue) {
  try {
    NamedThread thread(NamedThread::Options{"tavix-compositor", 0}, [&queue] { run_pump_thread(queue); });
    thread.detach();
  } catch (...) {
    TAVIX_ERROR(kLogTarget, "failed to spawn Windows compositor thread");
    std::abort();
  }
}

namespace {
std::atomic<CommandQueue*> g_test_queue{nullptr};
}

void set_command_queue_for_test(CommandQueue* queue) { g_test_queue.store(queue); }

CommandQueue& command_queue() {
  if (auto* q = g_test_queue.load()) return *q;
  // Never destroyed: the thread keeps receiving until the process ends.
  static auto* queue = new CommandQueue;
  static std::once_flag started;
  std::call_once(started, [] { spawn_compositor_thread(*queue); });
  return *queue;
}

}  // namespace tavix::compositor
