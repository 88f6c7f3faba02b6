#pragma once
// What a C++ participant of the room hears on one remote audio track: its
// decoded PCM (mono, 48 kHz), the last three seconds kept, read by a thread
// of its own for as long as the ear lives.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "rtc/bindings/audio_stream.hpp"
#include "rtc/room/room.hpp"

namespace tavix::test {

class TrackEar {
 public:
  explicit TrackEar(const room::RemoteTrack& track) : stream_(*track.rtc_track().audio(), 48000, 1, 50) {
    thread_ = std::thread([this] {
      while (!done_.load()) {
        auto frame = stream_.try_next();
        if (!frame) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
        std::lock_guard lock(mutex_);
        samples_.insert(samples_.end(), frame->data.begin(), frame->data.end());
        while (samples_.size() > 48000 * 3) samples_.pop_front();
      }
    });
  }
  ~TrackEar() {
    done_ = true;
    thread_.join();
  }
  TrackEar(const TrackEar&) = delete;
  TrackEar& operator=(const TrackEar&) = delete;

  // The last `ms` milliseconds heard (less when less came).
  std::vector<int16_t> last(int ms) {
    std::lock_guard lock(mutex_);
    const std::size_t n = std::min<std::size_t>(samples_.size(), static_cast<std::size_t>(48 * ms));
    return {samples_.end() - static_cast<std::ptrdiff_t>(n), samples_.end()};
  }

 private:
  rtc::NativeAudioStream stream_;
  std::mutex mutex_;
  std::deque<int16_t> samples_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace tavix::test
