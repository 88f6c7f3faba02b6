#include "rtc/bindings/audio_stream.hpp"

namespace tavix::rtc {

namespace {

class StreamObserver final : public livekit_ffi::AudioSinkWrapper {
 public:
  explicit StreamObserver(std::shared_ptr<NativeAudioStream::Queue> queue) : queue_(std::move(queue)) {}

  // The engine's audio thread.
  void on_data(std::span<const int16_t> samples, int32_t sample_rate, uint32_t channels,
               std::size_t frames_per_channel) override {
    AudioFrame frame;
    frame.data.assign(samples.begin(), samples.end());
    frame.sample_rate = static_cast<uint32_t>(sample_rate);
    frame.num_channels = channels;
    frame.samples_per_channel = static_cast<uint32_t>(frames_per_channel);
    queue_->push(std::move(frame));
  }

 private:
  std::shared_ptr<NativeAudioStream::Queue> queue_;
};

}  // namespace

NativeAudioStream::NativeAudioStream(const RtcAudioTrack& track, int32_t sample_rate, int32_t num_channels,
                                     std::size_t capacity)
    : queue_(std::make_shared<Queue>(capacity, "libwebrtc::imp::audio_stream", "native audio stream queue overflow")) {
  auto native = track.handle().clone();
  native.deref();  // an empty handle stops here with the handle's message
  sinks_ = std::make_unique<livekit_ffi::AudioSinkList>(native.shared());
  sinks_->add_sink(
      livekit_ffi::create_native_audio_sink(std::make_unique<StreamObserver>(queue_), sample_rate, num_channels));
}

NativeAudioStream::~NativeAudioStream() {
  sinks_.reset();  // no new frames once detached; a call already running may finish
  queue_->close();
}

}  // namespace tavix::rtc
