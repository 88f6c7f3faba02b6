// The tavix executable. Until the desktop shell exists this only proves the
// build and the run script: it reports that it started and waits for Ctrl-C.
#include <csignal>
#include <cstdio>

#include "base/thread.hpp"

int main() {
  tavix::set_current_thread_name("tavix-main");
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::printf("tavix: started (no window yet); press Ctrl-C to quit\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  std::printf("tavix: stopping\n");
  return 0;
}
