#pragma once
// Two helper threads for the whole process that share out work cut into
// bands: a caller hands its bands to whichever helper is free and runs the
// rest itself, so it never waits for a helper busy with someone else's
// bands, and all callers together never keep more than two more cores busy.
//
//   BandCrew::shared().run(bands, [&](std::uint32_t band) { convert(band); });
//
// The crew lives for the process (its threads wait detached at exit).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace tavix {

class BandCrew {
 public:
  static constexpr std::uint32_t kHelpers = 2;

  static BandCrew& shared();

  // Runs band(0) .. band(count - 1), each once, and returns when all ran.
  void run(std::uint32_t count, const std::function<void(std::uint32_t)>& band);

 private:
  struct Job {
    const std::function<void(std::uint32_t)>* band;
    std::uint32_t count;
    std::atomic<std::uint32_t> next{0};
    std::uint32_t helpers = 0;  // under the crew's mutex
  };

  BandCrew();
  static void work(Job& job);
  void helper();

  std::mutex mutex_;
  std::condition_variable wake_, finished_;
  Job* offered_ = nullptr;
};

}  // namespace tavix
