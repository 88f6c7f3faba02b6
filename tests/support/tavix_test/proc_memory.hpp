#pragma once
// How much memory another process keeps, for tests that bound its growth.

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <limits>
#include <string>
#include <thread>

namespace tavix::test {

// The resident anonymous memory of a process in KiB (heap and anonymous
// mappings, what a leak grows), from one reading of its smaps_rollup; -1
// when it cannot be read. Not the proportional set size: that divides each
// shared library page among the processes mapping it, so it rises by tens
// of megabytes when other instances of the app (the tests running beside
// this one) exit, with nothing kept.
inline long anonymous_once(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "Anonymous:") {
      in >> value;
      return value;
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return -1;
}

// The least of a few readings 200 ms apart: a media process's memory swings
// with the frames and buffers in flight, and what it keeps is the floor.
inline long anonymous_kib(pid_t pid) {
  long least = anonymous_once(pid);
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    least = std::min(least, anonymous_once(pid));
  }
  return least;
}

}  // namespace tavix::test
