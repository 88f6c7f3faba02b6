/*
 * Carries each input frame's capture time past the encoder and makes it findable from the RTP
 * side. Encode files the time in the encoder's own table under the frame's timestamp;
 * OnEncodedImage looks it up and calls the engine's callback inside an InFlightScope, which writes
 * both the process-wide registry and a thread-local record. encoded_frame_capture_time_us prefers
 * the thread-local record and learns the SSRC's offset from it; without one it subtracts the
 * learned offset and searches the registry. A lookup on the delivering thread must therefore come
 * before a lookup for that SSRC elsewhere can succeed.
 */
#include "rtc/native/capture_time.hpp"

#include <api/video/encoded_image.h>
#include <api/video/video_frame.h>
#include <api/video_codecs/video_encoder.h>
#include <api/video_codecs/video_encoder_factory.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "base/check.hpp"

namespace livekit_ffi {

namespace {

// Integer division drops the odd microseconds: 1234567 becomes 1234000.
int64_t whole_ms(int64_t us) { return us / 1000 * 1000; }

// A bounded map with FIFO eviction, keyed by a 32-bit timestamp.
class TimestampTable {
 public:
  explicit TimestampTable(std::size_t capacity) : capacity_(capacity) {}

  void put(uint32_t key, int64_t value) {
    while (map_.size() >= capacity_ && !fifo_.empty()) {
      map_.erase(fifo_.front());
      fifo_.pop_front();
    }
    // A key is queued only when it is new to the map, so the map and the queue hold the same keys.
    // Overwriting a value leaves its key at its old place in the queue.
    if (map_.find(key) == map_.end()) fifo_.push_back(key);
    map_[key] = value;
  }
  std::optional<int64_t> get(uint32_t key) const {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::size_t capacity_;
  std::unordered_map<uint32_t, int64_t> map_;
  // The keys of map_ in order of insertion, next to be evicted at the front.
  std::deque<uint32_t> fifo_;
};

// Process-wide: encoded frames of every wrapped encoder by encoder
// timestamp (about ten seconds of frames at 30 fps for a few streams), and
// the RTP start offset learned for each SSRC.
struct Registry {
  std::mutex mutex;
  TimestampTable by_encoder_timestamp{1024};       // guarded by mutex
  std::unordered_map<uint32_t, uint32_t> offsets;  // guarded by mutex
};

// Allocated on first use and never freed, so a thread still delivering frames while the process
// exits does not meet a destroyed mutex.
Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

struct InFlight {
  bool set = false;
  uint32_t encoder_timestamp = 0;
  int64_t capture_time_us = 0;
};
// One record per thread: encoders delivering on different threads cannot overwrite each other's
// frame, and no lock is needed.
thread_local InFlight t_in_flight;

// Stands on both sides of the inner encoder: the engine drives it as the encoder, and the inner
// encoder reports to it as the callback.
class CaptureTimeEncoder final : public webrtc::VideoEncoder, public webrtc::EncodedImageCallback {
 public:
  explicit CaptureTimeEncoder(std::unique_ptr<webrtc::VideoEncoder> inner) : inner_(std::move(inner)) {}

  void SetFecControllerOverride(webrtc::FecControllerOverride* override) override {
    inner_->SetFecControllerOverride(override);
  }
  int32_t InitEncode(const webrtc::VideoCodec* codec, int32_t cores, size_t max_payload_size) override {
    return inner_->InitEncode(codec, cores, max_payload_size);
  }
  int InitEncode(const webrtc::VideoCodec* codec, const webrtc::VideoEncoder::Settings& settings) override {
    return inner_->InitEncode(codec, settings);
  }
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override {
    // Stored before the inner encoder is told, so an image delivered straight after registration
    // already finds its receiver. A null callback unregisters this object from the inner encoder
    // too.
    callback_.store(callback);
    return inner_->RegisterEncodeCompleteCallback(callback ? this : nullptr);
  }
  int32_t Release() override { return inner_->Release(); }
  int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* types) override {
    {
      // The time is filed before encoding, since the inner encoder may deliver the image from
      // within Encode. The lock ends before that call because OnEncodedImage takes the same mutex
      // and would otherwise deadlock.
      std::lock_guard lock(mutex_);
      pending_.put(frame.timestamp(), whole_ms(frame.timestamp_us()));
    }
    return inner_->Encode(frame, types);
  }
  void SetRates(const RateControlParameters& parameters) override { inner_->SetRates(parameters); }
  void OnPacketLossRateUpdate(float rate) override { inner_->OnPacketLossRateUpdate(rate); }
  void OnRttUpdate(int64_t rtt_ms) override { inner_->OnRttUpdate(rtt_ms); }
  void OnLossNotification(const LossNotification& notification) override { inner_->OnLossNotification(notification); }
  EncoderInfo GetEncoderInfo() const override { return inner_->GetEncoderInfo(); }

  // From the inner encoder, on whatever thread it delivers on. The engine
  // carries the frame from here to the packetizer's transformer before
  // this call returns.
  Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo* info) override {
    // Loaded once, so the pointer that is checked is the one that is called even if another thread
    // registers a new callback meanwhile.
    auto* callback = callback_.load();
    if (!callback) return Result(Result::ERROR_SEND_FAILED);
    std::optional<int64_t> capture;
    {
      std::lock_guard lock(mutex_);
      capture = pending_.get(image.Timestamp());
    }
    // Encoders that re-time frames still report the input's render time.
    const int64_t capture_us = capture ? *capture : int64_t{image.capture_time_ms_} * 1000;
    // Must stay alive across the call below: lookups made on this thread during the callback read
    // the record it sets.
    capture_time_internal::InFlightScope scope(image.Timestamp(), capture_us);
    return callback->OnEncodedImage(image, info);
  }
  void OnDroppedFrame(DropReason reason) override {
    if (auto* callback = callback_.load()) callback->OnDroppedFrame(reason);
  }

 private:
  std::unique_ptr<webrtc::VideoEncoder> inner_;
  std::atomic<webrtc::EncodedImageCallback*> callback_{nullptr};
  std::mutex mutex_;
  // Input capture times by encoder timestamp; kept after the first encoded
  // image, since a simulcast encoder delivers one per layer.
  TimestampTable pending_{64};  // guarded by mutex_
};

class CaptureTimeEncoderFactory final : public webrtc::VideoEncoderFactory {
 public:
  explicit CaptureTimeEncoderFactory(std::unique_ptr<webrtc::VideoEncoderFactory> inner) : inner_(std::move(inner)) {}

  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return inner_->GetSupportedFormats(); }
  std::vector<webrtc::SdpVideoFormat> GetImplementations() const override { return inner_->GetImplementations(); }
  CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format,
                                 absl::optional<std::string> scalability_mode) const override {
    return inner_->QueryCodecSupport(format, std::move(scalability_mode));
  }
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override {
    auto encoder = inner_->CreateVideoEncoder(format);
    // A format the inner factory cannot encode stays a null result; wrapping it would give an
    // encoder that dereferences null.
    if (!encoder) return nullptr;
    return std::make_unique<CaptureTimeEncoder>(std::move(encoder));
  }
  std::unique_ptr<EncoderSelectorInterface> GetEncoderSelector() const override { return inner_->GetEncoderSelector(); }

 private:
  std::unique_ptr<webrtc::VideoEncoderFactory> inner_;
};

}  // namespace

std::unique_ptr<webrtc::VideoEncoderFactory> with_capture_times(std::unique_ptr<webrtc::VideoEncoderFactory> inner) {
  TAVIX_CHECK(inner != nullptr);
  return std::make_unique<CaptureTimeEncoderFactory>(std::move(inner));
}

std::optional<int64_t> encoded_frame_capture_time_us(uint32_t ssrc, uint32_t rtp_timestamp) {
  auto& r = registry();
  if (t_in_flight.set) {
    std::lock_guard lock(r.mutex);
    // A handful of SSRCs per process; a stale set is simply relearned.
    if (r.offsets.size() >= 256 && r.offsets.find(ssrc) == r.offsets.end()) r.offsets.clear();
    // With RTP timestamp 5000 and encoder timestamp 4294967000 the offset wraps to 5296. A later
    // RTP timestamp of 8000 then gives 8000 - 5296 = 2704, which is the encoder timestamp 3000
    // ticks on, itself wrapped.
    r.offsets[ssrc] = rtp_timestamp - t_in_flight.encoder_timestamp;  // modulo 2^32
    return t_in_flight.capture_time_us;
  }
  std::lock_guard lock(r.mutex);
  auto offset = r.offsets.find(ssrc);
  if (offset == r.offsets.end()) return std::nullopt;
  return r.by_encoder_timestamp.get(rtp_timestamp - offset->second);
}

namespace capture_time_internal {

// The initialisers save the thread's current record before the body replaces it, so a scope opened
// inside another one gives the outer frame back when it ends.
InFlightScope::InFlightScope(uint32_t encoder_timestamp, int64_t capture_time_us)
    : previous_set_(t_in_flight.set),
      previous_timestamp_(t_in_flight.encoder_timestamp),
      previous_capture_(t_in_flight.capture_time_us) {
  capture_time_us = whole_ms(capture_time_us);
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // This entry outlives the scope, until newer frames evict it; a lookup from another thread
    // depends on it.
    r.by_encoder_timestamp.put(encoder_timestamp, capture_time_us);
  }
  t_in_flight = {true, encoder_timestamp, capture_time_us};
}

// Restores the record of the thread it runs on, so a scope has to end on the thread that opened
// it, and nested scopes in reverse order.
InFlightScope::~InFlightScope() { t_in_flight = {previous_set_, previous_timestamp_, previous_capture_}; }

}  // namespace capture_time_internal

}  // namespace livekit_ffi
