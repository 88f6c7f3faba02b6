#pragma once
// Where an encoded-frame transformer hands its frames on: the callbacks the
// engine registers, one general and one per SSRC. A frame goes to its SSRC's
// callback when one is set, else to the general one. Safe from any thread;
// the lookup hands out a reference so the caller invokes it with no lock held.

#include <api/frame_transformer_interface.h>

#include <cstdint>
#include <map>
#include <mutex>

namespace livekit_ffi {

class TransformedFrameOutputs {
 public:
  using Callback = rtc::scoped_refptr<webrtc::TransformedFrameCallback>;

  void set_general(Callback callback) {
    std::lock_guard lock(mutex_);
    general_ = std::move(callback);
  }
  void set_for(uint32_t ssrc, Callback callback) {
    std::lock_guard lock(mutex_);
    sinks_[ssrc] = std::move(callback);
  }
  void clear_general() { set_general(nullptr); }
  void clear_for(uint32_t ssrc) {
    std::lock_guard lock(mutex_);
    sinks_.erase(ssrc);
  }
  void clear_all() {
    std::lock_guard lock(mutex_);
    general_ = nullptr;
    sinks_.clear();
  }

  Callback output_for(uint32_t ssrc) const {
    std::lock_guard lock(mutex_);
    auto it = sinks_.find(ssrc);
    if (it != sinks_.end() && it->second) return it->second;
    return general_;
  }

 private:
  mutable std::mutex mutex_;
  Callback general_;                    // guarded by mutex_
  std::map<uint32_t, Callback> sinks_;  // guarded by mutex_
};

}  // namespace livekit_ffi
