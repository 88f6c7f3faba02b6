/*
 * Runs a body on its own thread and lets a byte written to a pipe end that thread's poll early.
 * `open` comes before `start`, because without the pipe `join` cannot interrupt a waiting body.
 */
#include "platform/wake_thread/wake_thread.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tavix::platform {

WakeThread::~WakeThread() {
  join();
  // Closed only after the join, as the thread may still be polling these descriptors.
  for (int fd : pipe_)
    if (fd >= 0) close(fd);
}

bool WakeThread::open() { return pipe2(pipe_, O_CLOEXEC) == 0; }

void WakeThread::start(const char* name, std::function<void()> body) {
  thread_ = std::thread([name, body = std::move(body)] {
    pthread_setname_np(pthread_self(), name);
    body();
  });
}

WakeThread::Waited WakeThread::wait(int fd, int timeout_ms) {
  Waited out;
  pollfd fds[2] = {{fd, POLLIN, 0}, {pipe_[0], POLLIN, 0}};
  if (poll(fds, 2, timeout_ms) < 0) {
    // A signal is no failure: the flags all stay false, as after a timeout.
    out.failed = errno != EINTR;
    return out;
  }
  if ((fds[1].revents & POLLIN) != 0) {
    // Up to 16 queued wakes are read at once and give one `woken`.
    char b[16];
    (void)!read(pipe_[0], b, sizeof b);
    out.woken = true;
  }
  out.closed = (fds[0].revents & (POLLERR | POLLHUP)) != 0;
  return out;
}

bool WakeThread::wake() {
  if (pipe_[1] < 0) return false;
  const char b = 1;
  return write(pipe_[1], &b, 1) == 1;
}

void WakeThread::join() {
  if (!thread_.joinable()) return;
  (void)wake();
  thread_.join();
}

}  // namespace tavix::platform
