#include "base/frame_timeline.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace tavix::frame_timeline {
namespace {

struct Timeline {
  std::mutex mutex;
  std::FILE* file = nullptr;  // guarded by mutex
};

Timeline* open_timeline() {
  const char* dir = std::getenv("TAVIX_FRAME_TIMELINE");
  if (!dir || !*dir) return nullptr;
  const std::string path = std::string(dir) + "/frames-" + std::to_string(::getpid()) + ".txt";
  std::FILE* f = std::fopen(path.c_str(), "a");
  if (!f) return nullptr;
  // Line by line: a reader finds every stage written so far, and nothing is
  // left in a buffer when the notes stop.
  std::setvbuf(f, nullptr, _IOLBF, 4096);
  auto* t = new Timeline;  // lives for the process: threads note until exit
  t->file = f;
  return t;
}

Timeline* timeline() {
  static Timeline* t = open_timeline();
  return t;
}

}  // namespace

bool enabled() { return timeline() != nullptr; }

std::uint64_t wall_now_us() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

void note(std::string_view stage, std::uint64_t user_timestamp_us, std::uint64_t at_us, std::uint32_t window_id,
          std::uint32_t rtp_timestamp) {
  Timeline* t = timeline();
  if (!t) return;
  std::lock_guard lock(t->mutex);
  std::fprintf(t->file, "%.*s %llu %llu %u %u\n", static_cast<int>(stage.size()), stage.data(),
               static_cast<unsigned long long>(user_timestamp_us), static_cast<unsigned long long>(at_us), window_id,
               rtp_timestamp);
}

}  // namespace tavix::frame_timeline
