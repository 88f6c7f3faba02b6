#pragma once
// Counts what an encoder hands back, so a benchmark can wait for its frames.

#include <modules/video_coding/include/video_codec_interface.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tavix::bench {

class EncodedCounter : public webrtc::EncodedImageCallback {
 public:
  Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo*) override {
    std::lock_guard lock(mutex_);
    ++count_;
    bytes_ += image.size();
    cv_.notify_all();
    return Result(Result::OK);
  }
  // Waits up to 10 s for `count` images in all.
  void wait_for(long count) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ >= count; });
  }
  long count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  std::uint64_t bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  long count_ = 0;
  std::uint64_t bytes_ = 0;
};

}  // namespace tavix::bench
