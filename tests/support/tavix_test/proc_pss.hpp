#pragma once
// How much memory another process holds, for tests that bound its growth.

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <limits>
#include <string>
#include <thread>

namespace tavix::test {

// The proportional set size of a process in KiB, from one reading of its
// smaps_rollup; -1 when it cannot be read.
inline long pss_once(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "Pss:") {
      in >> value;
      return value;
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return -1;
}

// The least of a few readings 200 ms apart: a media process's PSS swings
// with the frames and buffers in flight, and what it keeps is the floor.
inline long pss_kib(pid_t pid) {
  long least = pss_once(pid);
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    least = std::min(least, pss_once(pid));
  }
  return least;
}

}  // namespace tavix::test
