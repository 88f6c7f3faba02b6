#include "rtc/bindings/audio_source.hpp"

#include <limits>

#include "rtc/bindings/completion.hpp"
#include "rtc/bindings/peer_connection_factory.hpp"

namespace tavix::rtc {

namespace {

using CaptureBox = ResultBox<livekit_ffi::AudioCaptureContext, bool>;

// "AudioSourceCapture", or the pushing thread when there was room at once.
void on_capture_complete(std::unique_ptr<livekit_ffi::AudioCaptureContext> context) {
  open_box<bool>(context, "rtc_bridge::audio_track::capture_frame::on_complete").sender.send(true);
}

int32_t to_i32(uint64_t value) {
  if (value > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    fatal("audio source parameter out of range: " + std::to_string(value));
  }
  return static_cast<int32_t>(value);
}

RtcError invalid_state(std::string message) { return RtcError{RtcErrorType::InvalidState, std::move(message)}; }

}  // namespace

AudioFrame AudioFrame::silent(uint32_t sample_rate, uint32_t num_channels, uint32_t samples_per_channel) {
  AudioFrame frame;
  frame.data.assign(std::size_t{num_channels} * samples_per_channel, 0);
  frame.sample_rate = sample_rate;
  frame.num_channels = num_channels;
  frame.samples_per_channel = samples_per_channel;
  return frame;
}

NativeAudioSource::NativeAudioSource(const AudioSourceOptions& options, uint32_t sample_rate, uint32_t num_channels,
                                     uint32_t queue_size_ms)
    : sample_rate_(sample_rate), num_channels_(num_channels) {
  if (queue_size_ms % 10 != 0) fatal("queue_size_ms must be a multiple of 10");
  const int32_t rate = to_i32(sample_rate);
  const int32_t channels = to_i32(num_channels);
  const int32_t queue_ms = to_i32(queue_size_ms);
  if (queue_ms > 0 && channels == 0) fatal("audio source with a queue needs at least one channel");
  handle_ = SharedHandle<livekit_ffi::AudioTrackSource>(livekit_ffi::create_audio_track_source(
      {options.echo_cancellation, options.noise_suppression, options.auto_gain_control}, rate, channels, queue_ms));
  queue_size_samples_ = static_cast<uint32_t>(uint64_t{sample_rate} * num_channels * queue_size_ms / 1000);
}

Task<tavix::expected<void, RtcError>> NativeAudioSource::capture_frame(const AudioFrame& frame) const {
  auto source = handle_.clone();
  auto& native = source.deref();
  if (frame.sample_rate != sample_rate_ || frame.num_channels != num_channels_) {
    co_return tavix::unexpected(invalid_state("sample_rate and num_channels don't match"));
  }
  const std::span<const int16_t> samples(frame.data);

  if (queue_size_samples_ == 0) {
    if (num_channels_ == 0 || samples.size() % num_channels_ != 0) {
      co_return tavix::unexpected(invalid_state("frame.data length not divisible by channel count"));
    }
    const std::size_t frames = samples.size() / num_channels_;
    const std::size_t expected = sample_rate_ / 100;
    if (frames != expected) {
      co_return tavix::unexpected(invalid_state("direct capture requires 10ms frames: got " + std::to_string(frames) +
                                                " frames, expected " + std::to_string(expected)));
    }
    if (!native.capture_frame(samples, sample_rate_, num_channels_, frames, nullptr, nullptr)) {
      co_return tavix::unexpected(invalid_state("failed to capture frame without buffering"));
    }
    co_return tavix::expected<void, RtcError>{};
  }

  const Executor executor = co_await asio::this_coro::executor;
  for (std::size_t offset = 0; offset < samples.size();) {
    const std::size_t length = std::min<std::size_t>(queue_size_samples_, samples.size() - offset);
    auto one = make_one_result<bool>(executor);
    const bool taken = native.capture_frame(samples.subspan(offset, length), sample_rate_, num_channels_,
                                            length / num_channels_, std::make_unique<CaptureBox>(std::move(one.sender)),
                                            &on_capture_complete);
    if (!taken) co_return tavix::unexpected(invalid_state("failed to capture frame"));
    // A channel closed without a value (the source dropped the completion)
    // counts as completed.
    co_await one.channel->receive();
    offset += length;
  }
  co_return tavix::expected<void, RtcError>{};
}

void NativeAudioSource::clear_buffer() const { handle_.deref().clear_buffer(); }

RtcAudioTrack create_audio_track(const PeerConnectionFactory& factory, const std::string& label,
                                 const NativeAudioSource& source) {
  auto track = livekit_ffi::create_audio_track(factory.handle().deref(), label, source.handle().shared());
  return RtcAudioTrack(SharedHandle<livekit_ffi::AudioTrack>(std::move(track)));
}

}  // namespace tavix::rtc
