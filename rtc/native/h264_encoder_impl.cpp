/*
 * Wraps an asynchronous encoder transform as a WebRTC H.264 encoder, with a factory that offers
 * it. Encode converts a frame to NV12, queues it in pending_ and wakes the drain thread, which
 * feeds it to the transform against a need-input credit, notes it in in_flight_ and later matches
 * it with an output for the engine's callback. The queues are shared under queue_mutex_, the
 * output statistics under stats_mutex_, and events through an AsyncState. Set-up, size change and
 * release join the drain thread before they reset the queues, credits or dimensions. InitEncode
 * must succeed before Encode accepts frames.
 */
#include "rtc/native/h264_encoder_impl.hpp"

#include <api/video/encoded_image.h>
#include <api/video/i420_buffer.h>
#include <api/video/video_codec_type.h>
#include <api/video/video_frame.h>
#include <api/video/video_timing.h>
#include <api/video_codecs/video_codec.h>
#include <libyuv/convert_from.h>
#include <modules/video_coding/include/video_codec_interface.h>
#include <modules/video_coding/include/video_error_codes.h>
#include <rtc_base/logging.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "base/frame_timeline.hpp"
#include "base/thread.hpp"

namespace webrtc {

namespace h264 = tavix::h264;
using h264::EncoderProperty;
using h264::hex_code;

namespace {

// Together these bound the wait for a reused transform: 40 failed attempts with 50 ms after each
// block the caller for about 2 s before set-up gives up.
constexpr int kArmAttempts = 40;
constexpr auto kArmRetryDelay = std::chrono::milliseconds(50);

// The transform's event callback: queues each event for the drain thread of
// the set-up that armed it. A late event after a new set-up lands in the old
// state, which nobody reads any more.
class MfAsyncCallbackProxy {
 public:
  explicit MfAsyncCallbackProxy(std::shared_ptr<MfH264EncoderImpl::AsyncState> state) : state_(std::move(state)) {}
  void Invoke(int32_t type, int32_t status) {
    {
      std::lock_guard lock(state_->mutex);
      state_->events.push_back({type, status});
    }
    // Notifying after the lock is dropped lets the woken drain thread take the mutex at once.
    state_->cv.notify_one();
  }

 private:
  std::shared_ptr<MfH264EncoderImpl::AsyncState> state_;
};

// The callback owns the state through the proxy and holds no pointer to the encoder, so an event
// that arrives after the encoder is gone still has a live queue to land in.
h264::EventCallback callback_for(const std::shared_ptr<MfH264EncoderImpl::AsyncState>& state) {
  auto proxy = std::make_shared<MfAsyncCallbackProxy>(state);
  return [proxy](int32_t type, int32_t status) { proxy->Invoke(type, status); };
}

}  // namespace

// An empty source falls back to the default lookup. The hardware hint is taken here because
// GetEncoderInfo can be asked before InitEncode has created a transform.
MfH264EncoderImpl::MfH264EncoderImpl(const SdpVideoFormat& format, H264EncoderTransformSource source)
    : source_(source ? std::move(source) : H264EncoderTransformSource(&h264::find_encoder_transform)),
      format_(format),
      hardware_hint_(!h264::vaapi_render_node().empty()) {}

MfH264EncoderImpl::~MfH264EncoderImpl() {
  // Release joins the drain thread, so nothing else in this class is using the transform while it
  // is flushed, ended and destroyed below.
  Release();
  if (transform_) {
    transform_->send_message(h264::Message::CommandFlush);
    transform_->send_message(h264::Message::NotifyEndOfStream);
    transform_->send_message(h264::Message::NotifyEndStreaming);
    transform_->clear_types();
    transform_.reset();
  }
}

int MfH264EncoderImpl::InitEncode(const VideoCodec* codec_settings, const VideoEncoder::Settings& settings) {
  // Checked before anything is released: a null or non-H.264 request leaves a running encoder as
  // it was. The zero-size check further down comes after the release, so that failure leaves the
  // encoder stopped.
  if (!codec_settings || codec_settings->codecType != kVideoCodecH264) return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  // Set-up expects a stopped encoder; a second InitEncode releases first.
  if (initialized_ || drain_thread_.joinable()) Release();
  width_ = codec_settings->width;
  height_ = codec_settings->height;
  // The set-up rate must not be zero, as the GOP plan and the media types are counted in it; an
  // unset maximum becomes 30.
  set_up_frame_rate_ = codec_settings->maxFramerate ? static_cast<int32_t>(codec_settings->maxFramerate) : 30;
  frame_rate_ = set_up_frame_rate_;
  // WebRTC gives startBitrate in kilobits per second and everything here counts in bits: 300
  // becomes 300000.
  target_bitrate_ = codec_settings->startBitrate * 1000;
  codec_mode_ = static_cast<int32_t>(codec_settings->mode);
  screen_share_ = codec_settings->mode == VideoCodecMode::kScreensharing;
  rate_updates_ = 0;
  // In single-NAL-unit mode every NAL unit travels in one RTP packet, so the
  // encoder must cut its slices to the payload size or the packetizer drops
  // every frame larger than one packet.
  auto mode = format_.parameters.find("packetization-mode");
  // Zero means no slice limit. process_output derives the packetization mode it reports from this
  // same field, so the limit and the reported mode cannot disagree.
  max_slice_bytes_ = mode != format_.parameters.end() && mode->second == "0"
                         ? static_cast<uint32_t>(settings.max_payload_size)
                         : 0;
  if (width_ == 0 || height_ == 0) {
    RTC_LOG(LS_ERROR) << "MF H264 encoder: unsupported dimensions " << width_ << "x" << height_;
    return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  }
  // The OK code is 0, so any other result is passed up and initialized_ stays false, which makes
  // Encode refuse frames.
  if (int rc = setup_transform(width_, height_)) return rc;
  initialized_ = true;
  return WEBRTC_VIDEO_CODEC_OK;
}

int32_t MfH264EncoderImpl::RegisterEncodeCompleteCallback(EncodedImageCallback* callback) {
  callback_ = callback;
  return WEBRTC_VIDEO_CODEC_OK;
}

// Stops the stream but keeps transform_, so a later InitEncode reuses it through the re-arm path
// of setup_transform. The join has to come first: the drain thread changes the queues, the credits
// and failed_ while it runs. Once this returns, that thread makes no more calls to the engine's
// callback.
int32_t MfH264EncoderImpl::Release() {
  stop_drain_thread();
  initialized_ = false;
  failed_ = false;
  drop_queues();
  need_input_credits_ = 0;
  return WEBRTC_VIDEO_CODEC_OK;
}

// Clears both queues together, since an in-flight entry left behind would be matched with the
// first output of the next stream.
void MfH264EncoderImpl::drop_queues() {
  std::lock_guard lock(queue_mutex_);
  pending_.clear();
  in_flight_.clear();
  pending_count_ = 0;
}

// Binds the callback to whatever async_ holds now, so a fresh state must be in place before this
// is called.
int32_t MfH264EncoderImpl::arm_events() { return transform_->begin_get_event(callback_for(async_)); }

// Prepares the transform for a size and starts the drain thread; callers must have stopped the old
// one and set width_ and height_, which configure_gop reads. A new transform is configured first
// and armed afterwards. A reused one is flushed, drained and armed again before it is configured.
// Any early return leaves no drain thread running.
int MfH264EncoderImpl::setup_transform(int width, int height) {
  const bool first_time = !transform_;
  if (first_time) {
    transform_ = source_();
    if (!transform_) {
      RTC_LOG(LS_ERROR) << "MF H264 encoder: no hardware encoder MFT available";
      return WEBRTC_VIDEO_CODEC_FALLBACK_SOFTWARE;
    }
  } else {
    transform_->send_message(h264::Message::CommandFlush);
    transform_->send_message(h264::Message::CommandDrain);
    // The old state still has its stop flag set, so a drain thread started on it would exit at
    // once; it may also hold events of the previous stream.
    async_ = std::make_shared<AsyncState>();
    int32_t hr = h264::status::kFail;
    // Arming a reused transform may fail for a while, so it is tried repeatedly; only a failure of
    // the last attempt sends the engine to software.
    for (int attempt = 0; attempt < kArmAttempts; ++attempt) {
      hr = arm_events();
      if (!h264::status::failed(hr)) break;
      std::this_thread::sleep_for(kArmRetryDelay);
    }
    if (h264::status::failed(hr)) {
      RTC_LOG(LS_ERROR) << "MF H264 encoder: BeginGetEvent failed " << hex_code(hr);
      return WEBRTC_VIDEO_CODEC_FALLBACK_SOFTWARE;
    }
    transform_->send_message(h264::Message::NotifyEndOfStream);
    transform_->send_message(h264::Message::NotifyEndStreaming);
  }

  configure_gop();
  // Unlike the GOP and latency settings, a refused slice limit fails the set-up, because
  // single-NAL packetization cannot carry larger slices.
  if (max_slice_bytes_ > 0) {
    const int32_t hr = transform_->set_property(EncoderProperty::MaxSliceBytes, max_slice_bytes_);
    if (h264::status::failed(hr)) {
      RTC_LOG(LS_ERROR) << "MF H264 encoder: slice size limit " << max_slice_bytes_ << " unavailable " << hex_code(hr);
      return WEBRTC_VIDEO_CODEC_FALLBACK_SOFTWARE;
    }
  }
  configure_rate_control(h264::choose_rate_control(screen_share_, std::getenv("TAVIX_MF_CAMERA_RATE_CONTROL")));
  // At the set-up rate after a size change too: the estimate may be a
  // resting window's one frame a second, which would size the rate
  // control's buffer and the speed preset for that.
  if (int rc = set_media_types(width, height, set_up_frame_rate_, target_bitrate_)) return rc;

  if (first_time) {
    async_ = std::make_shared<AsyncState>();
    const int32_t hr = arm_events();
    if (h264::status::failed(hr)) {
      RTC_LOG(LS_ERROR) << "MF H264 encoder: BeginGetEvent failed " << hex_code(hr);
      return WEBRTC_VIDEO_CODEC_FALLBACK_SOFTWARE;
    }
  }
  transform_->send_message(h264::Message::CommandFlush);
  transform_->send_message(h264::Message::NotifyBeginStreaming);
  transform_->send_message(h264::Message::NotifyStartOfStream);
  start_drain_thread();
  return WEBRTC_VIDEO_CODEC_OK;
}

// Plans the key-frame interval from the size, the set-up rate, the target bitrate and the measured
// key-frame size. A plan of 0 frames leaves the transform's own setting alone. The length kept in
// gop_frames_ is what SetRates compares later plans with.
void MfH264EncoderImpl::configure_gop() {
  double measured;
  {
    // The drain thread records sizes into stats_, so the value is copied under the lock and the
    // planning runs outside it.
    std::lock_guard lock(stats_mutex_);
    measured = stats_.keyframe_bytes;
  }
  const auto plan = h264::plan_gop(width_, height_, set_up_frame_rate_, target_bitrate_, measured);
  if (plan.intra_bytes > 0 && set_up_frame_rate_ > 0 && target_bitrate_ > 0) {
    if (plan.frames != 0) {
      const int32_t hr = transform_->set_property(EncoderProperty::GopSize, plan.frames);
      gop_frames_ = plan.frames;
      RTC_LOG(LS_WARNING) << "MF H264 encoder: gop frames=" << plan.frames << " width=" << width_
                          << " height=" << height_ << " fps=" << set_up_frame_rate_ << " target_bps=" << target_bitrate_
                          << " intra_bytes=" << static_cast<uint64_t>(plan.intra_bytes)
                          << " intra_source=" << (plan.measured ? "measured" : "estimate")
                          << " gop_hr=" << hex_code(hr);
    }
    if (plan.capped) {
      RTC_LOG(LS_WARNING) << "MF H264 encoder: gop duty target needs more than " << 10 << "s at " << width_ << "x"
                          << height_ << " / " << target_bitrate_ << "bps -- capped. This operating point cannot be "
                          << "made smooth by the keyframe interval alone; bound the shared resolution or raise the "
                          << "rate.";
    }
  }
  // B pictures refer to later frames and so hold output back, which is why their count goes to 0
  // for screen sharing. These four results are only logged: a transform that refuses one still
  // encodes.
  if (screen_share_) {
    const int32_t low = transform_->set_property(EncoderProperty::LowLatency, 1);
    const int32_t real_time = transform_->set_property(EncoderProperty::RealTime, 1);
    const int32_t b_frames = transform_->set_property(EncoderProperty::BPictureCount, 0);
    const int32_t refs = transform_->set_property(EncoderProperty::MaxNumRefFrame, 1);
    RTC_LOG(LS_WARNING) << "MF H264 encoder: low latency applied mf_low_latency_hr=" << hex_code(low)
                        << " codecapi_realtime_hr=" << hex_code(real_time) << " b_picture_hr=" << hex_code(b_frames)
                        << " ref_frame_hr=" << hex_code(refs);
  }
}

// Applies the chosen mode and its bitrates. With the driver's default nothing is set, and the log
// shows all three results at their initial not-implemented value. No result here fails the set-up.
void MfH264EncoderImpl::configure_rate_control(h264::RateControlChoice choice) {
  const char* mode_text = codec_mode_ == 1 ? "screensharing" : "realtime";
  int32_t mode_hr = h264::status::kNotImpl, mean_hr = h264::status::kNotImpl, max_hr = h264::status::kNotImpl;
  if (choice.mode != h264::RateControl::DriverDefault) {
    const bool peak = choice.mode == h264::RateControl::PeakVbr;
    mode_hr = transform_->set_property(EncoderProperty::RateControlMode,
                                       peak ? h264::kRateControlPeakVbr : h264::kRateControlCbr);
    // This result means the transform offers no property interface, so the bitrate calls would be
    // pointless.
    if (mode_hr == h264::status::kNoInterface) {
      RTC_LOG(LS_WARNING) << "MF H264 encoder: rate control selected=unavailable codec_mode=" << mode_text
                          << " codec_api_present=false source=" << choice.label;
      return;
    }
    if (target_bitrate_ != 0) mean_hr = transform_->set_property(EncoderProperty::MeanBitRate, target_bitrate_);
    // The peak is twice the mean, for example 5000000 for a target of 2500000. Widening before the
    // multiplication keeps a target above about 2.1 Gbit/s from wrapping in 32 bits.
    if (peak) max_hr = transform_->set_property(EncoderProperty::MaxBitRate, uint64_t{target_bitrate_} * 2);
  }
  RTC_LOG(LS_WARNING) << "MF H264 encoder: rate control selected=" << h264::rate_control_name(choice.mode)
                      << " codec_mode=" << mode_text << " source=" << choice.label << " target_bps=" << target_bitrate_
                      << " mode_hr=" << hex_code(mode_hr) << " mean_hr=" << hex_code(mean_hr)
                      << " max_hr=" << hex_code(max_hr);
}

// Sets the output type before the input type, the order Media Foundation encoders usually require.
// Either failure asks the engine to fall back to software.
int MfH264EncoderImpl::set_media_types(int width, int height, int frame_rate, uint32_t bitrate) {
  h264::VideoType output{static_cast<uint32_t>(width), static_cast<uint32_t>(height), static_cast<uint32_t>(frame_rate),
                         bitrate, 66};
  int32_t hr = transform_->set_output_type(output);
  if (h264::status::failed(hr)) {
    RTC_LOG(LS_ERROR) << "MF H264 encoder: SetOutputType failed " << hex_code(hr);
    return WEBRTC_VIDEO_CODEC_FALLBACK_SOFTWARE;
  }
  h264::VideoType input{static_cast<uint32_t>(width), static_cast<uint32_t>(height), static_cast<uint32_t>(frame_rate)};
  hr = transform_->set_input_type(input);
  if (h264::status::failed(hr)) {
    RTC_LOG(LS_ERROR) << "MF H264 encoder: SetInputType failed " << hex_code(hr);
    return WEBRTC_VIDEO_CODEC_FALLBACK_SOFTWARE;
  }
  // The transform always allocates its output samples.
  return WEBRTC_VIDEO_CODEC_OK;
}

// Takes the engine's new estimate without restarting the stream. The frame rate feeds sample
// durations and a log line, not the GOP.
void MfH264EncoderImpl::SetRates(const RateControlParameters& parameters) {
  // Rates below 1 keep the previous value, so the conversion cannot store 0; fractions are cut,
  // 29.97 giving 29.
  if (parameters.framerate_fps >= 1) frame_rate_ = static_cast<int32_t>(parameters.framerate_fps);
  const uint32_t sum = parameters.bitrate.get_sum_bps();
  // A sum of 0 keeps the last target, so neither the transform nor the GOP plan is ever given a
  // zero rate from here.
  if (sum == 0) return;
  // Stored before the transform is checked, because a size change sets the transform up again from
  // this field.
  target_bitrate_ = sum;
  if (!transform_) return;
  const int32_t mean_hr = transform_->set_property(EncoderProperty::MeanBitRate, target_bitrate_);
  if (mean_hr == h264::status::kNoInterface) return;
  const uint64_t call = ++rate_updates_;
  // Rate updates can be frequent, so the log takes the first call and then every sixtieth: 1, 60,
  // 120.
  if (call == 1 || call % 60 == 0) {
    RTC_LOG(LS_WARNING) << "MF H264 encoder: set_rates call=" << call << " requested_bps=" << sum
                        << " effective_bps=" << target_bitrate_ << " framerate=" << parameters.framerate_fps
                        << " mean_bitrate_hr=" << hex_code(mean_hr);
  }
  double measured;
  {
    std::lock_guard lock(stats_mutex_);
    measured = stats_.keyframe_bytes;
  }
  // Only the bitrate moves the GOP: it is counted at the set-up rate.
  const auto plan = h264::plan_gop(width_, height_, set_up_frame_rate_, target_bitrate_, measured);
  // The policy compares the length in use with the planned one, so that not every small bitrate
  // change has to touch the GOP.
  if (h264::gop_resize_due(gop_frames_, plan.frames)) {
    const int32_t hr = transform_->set_property(EncoderProperty::GopSize, plan.frames);
    RTC_LOG(LS_WARNING) << "MF H264 encoder: gop resized frames=" << plan.frames << " from=" << gop_frames_
                        << " target_bps=" << target_bitrate_ << " call=" << call << " gop_hr=" << hex_code(hr);
    gop_frames_ = plan.frames;
  }
}

VideoEncoder::EncoderInfo MfH264EncoderImpl::GetEncoderInfo() const {
  EncoderInfo info;
  // Once a transform exists its own answer replaces the hint, so the reported name and
  // acceleration flag can change after the first set-up.
  const bool hardware = transform_ ? transform_->hardware() : hardware_hint_;
  info.implementation_name = hardware ? "MF H264 Encoder (hardware)" : "MF H264 Encoder";
  info.is_hardware_accelerated = hardware;
  info.supports_native_handle = false;
  info.scaling_settings = VideoEncoder::ScalingSettings::kOff;
  info.supports_simulcast = false;
  info.preferred_pixel_formats = {VideoFrameBuffer::Type::kI420};
  return info;
}

// --- encode loop -------------------------------------------------------------------

int32_t MfH264EncoderImpl::Encode(const VideoFrame& frame, const std::vector<VideoFrameType>* frame_types) {
  if (!initialized_) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
  // Set by the drain thread on a transform error, or by a failed size change. It lasts until
  // Release clears it, so every frame until then reports the failure to the engine.
  if (failed_) return WEBRTC_VIDEO_CODEC_ENCODER_FAILURE;
  rtc::scoped_refptr<I420BufferInterface> i420 = frame.video_frame_buffer()->ToI420();
  if (!i420) {
    RTC_LOG(LS_ERROR) << "MF H264 encoder: failed to convert frame to I420";
    return WEBRTC_VIDEO_CODEC_ENCODER_FAILURE;
  }
  // A new frame size is handled here, without a new InitEncode. This call then waits for the drain
  // thread to end and for the whole set-up.
  if (i420->width() != width_ || i420->height() != height_) {
    if (int rc = reconfigure(i420->width(), i420->height())) {
      RTC_LOG(LS_ERROR) << "MF H264 encoder: in-place reconfiguration to " << i420->width() << "x" << i420->height()
                        << " failed (" << rc << "); dropping frame";
      return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    }
  }
  // Just the first entry is read, as the encoder produces a single stream.
  const bool keyframe = frame_types && !frame_types->empty() && (*frame_types)[0] == VideoFrameType::kVideoFrameKey;

  const int width = i420->width(), height = i420->height();
  // Interleaved chroma needs a whole U and V pair per two pixels, so odd sizes round up. For 5x3
  // the luma takes 15 bytes and the chroma 2 rows of 6, 27 in total. The luma rows stay packed at
  // the real width.
  const int even_width = (width + 1) & ~1;
  const size_t nv12_size = size_t(width) * height + size_t((height + 1) / 2) * even_width;
  auto sample = take_sample(nv12_size);
  uint8_t* y = sample->bytes.data();
  uint8_t* uv = y + size_t(width) * height;
  if (libyuv::I420ToNV12(i420->DataY(), i420->StrideY(), i420->DataU(), i420->StrideU(), i420->DataV(), i420->StrideV(),
                         y, width, uv, even_width, width, height) != 0) {
    RTC_LOG(LS_ERROR) << "MF H264 encoder: sample construction failed " << hex_code(h264::status::kFail);
    return WEBRTC_VIDEO_CODEC_ENCODER_FAILURE;
  }
  // Converts the 90 kHz RTP clock to units of 100 ns: 90000 ticks give 10000000, one second. The
  // 64-bit product cannot overflow for a 32-bit timestamp.
  sample->time = int64_t{frame.timestamp()} * 10000 / 90;
  // In the same 100 ns units; 30 frames a second give 333333.
  if (frame_rate_ > 0) sample->duration = 10'000'000 / frame_rate_;

  {
    std::lock_guard lock(queue_mutex_);
    const size_t limit = screen_share_ ? h264::kScreenSharePendingLimit : h264::kCameraPendingLimit;
    // When the policy finds no room the new frame is dropped and OK is still returned, so a
    // backlog is not reported as an encoder failure.
    if (!h264::make_room_for_input(pending_, keyframe, limit)) return WEBRTC_VIDEO_CODEC_OK;
    pending_.push_back({std::move(sample), frame.timestamp(), keyframe});
    pending_count_ = static_cast<int32_t>(pending_.size());
  }
  // The input is queued before this lock is taken, and the drain thread tests its wait condition
  // under the same mutex. Without the lock, the notification could fall between that test and the
  // sleep and be lost. The two mutexes are not held together here.
  if (auto state = async_) {
    std::lock_guard lock(state->mutex);
    ++state->inputs;
    state->cv.notify_all();
  }
  return WEBRTC_VIDEO_CODEC_OK;
}

// Returns a sample of the given size, reusing a kept one when its last holder has let go. The
// bytes are not cleared on reuse, so the caller must write all of them.
std::shared_ptr<h264::Sample> MfH264EncoderImpl::take_sample(size_t size) {
  // Enough for the samples queued, the one the transform encodes and the
  // next: more than that are in use only while the transform falls behind.
  constexpr size_t kKept = 4;
  // The sample handed out shares the kept one's bytes; when its last holder
  // lets it go, the kept sample is free to be taken again.
  const auto lend = [](std::shared_ptr<KeptSample> kept) {
    kept->lent.store(true, std::memory_order_relaxed);
    // Taken before kept is moved into the deleter below, since a function's arguments have no
    // fixed order of evaluation. The deleter's share keeps the memory alive even if the encoder
    // goes first.
    auto* sample = &kept->sample;
    return std::shared_ptr<h264::Sample>(
        sample, [kept = std::move(kept)](h264::Sample*) { kept->lent.store(false, std::memory_order_release); });
  };
  for (auto& kept : samples_) {
    // Whoever let it go last is done with its bytes before they are written.
    if (kept->lent.load(std::memory_order_acquire)) continue;
    auto& sample = kept->sample;
    sample.bytes.resize(size);  // no clearing at the same size: every byte is written next
    sample.time = 0;
    sample.duration = 0;
    sample.clean_point.reset();
    return lend(kept);
  }
  if (samples_.size() < kKept) {
    auto kept = std::make_shared<KeptSample>();
    kept->sample.bytes.resize(size);
    samples_.push_back(kept);
    return lend(std::move(kept));
  }
  // All kept samples are lent out, so this one is outside the pool and is freed with its last
  // holder.
  auto sample = std::make_shared<h264::Sample>();
  sample->bytes.resize(size);
  return sample;
}

// Restarts the stream at a new size, dropping frames queued or in flight at the old one. The
// thread is joined first because it reads width_ and height_ for each output, and both must be
// updated before setup_transform plans the GOP from them.
int MfH264EncoderImpl::reconfigure(int width, int height) {
  RTC_LOG(LS_INFO) << "MF H264 encoder: in-place resolution change to " << width << "x" << height;
  stop_drain_thread();
  drop_queues();
  // Credits belong to the stream that granted them; the restarted transform has to ask for input
  // again.
  need_input_credits_ = 0;
  width_ = width;
  height_ = height;
  if (int rc = setup_transform(width, height)) {
    RTC_LOG(LS_ERROR) << "MF H264 encoder: reconfiguration to " << width << "x" << height << " failed (" << rc << ")";
    // No drain thread runs now: later frames would queue with nobody to
    // take them. Report the encoder as failed until the engine releases it.
    failed_ = true;
    return rc;
  }
  return WEBRTC_VIDEO_CODEC_OK;
}

void MfH264EncoderImpl::start_drain_thread() {
  // Written here while no drain thread exists; afterwards that thread alone changes it.
  refused_ = false;
  // The thread keeps its own share of the current state, so replacing async_ later does not change
  // the one it waits on.
  drain_thread_ = std::thread([this, state = async_] {
    tavix::set_current_thread_name("mf-h264-drain");
    drain_events(state);
  });
}

// Asks the thread to stop and waits until it has, including any transform or engine call it is in
// the middle of. It must not be reached from OnEncodedImage on the drain thread, as a thread
// cannot join itself. With no thread running it returns at once.
void MfH264EncoderImpl::stop_drain_thread() {
  if (!drain_thread_.joinable()) return;
  if (auto state = async_) {
    // Setting the flag under the mutex keeps it from slipping between the thread's test of its
    // condition and its sleep.
    std::lock_guard lock(state->mutex);
    state->stop = true;
    state->cv.notify_all();
  }
  drain_thread_.join();
}

// Handles one event, or feeds one queued input, per turn. The mutex is held while waiting and
// while touching the state, but released around transform calls: an event callback made during
// such a call needs the same mutex.
void MfH264EncoderImpl::drain_events(std::shared_ptr<AsyncState> state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->cv.wait(lock, [&] {
      if (!state->events.empty() || state->stop) return true;
      // With no event waiting, work exists only if the transform has granted a credit and a frame
      // is queued. After a failure, just an event or a stop wakes the thread.
      if (failed_ || need_input_credits_ < 1 || pending_count_ < 1) return false;
      return !refused_ || state->inputs != refused_at_inputs_;
    });
    // Stop is tested before the events, so events still queued at that point are discarded.
    if (state->stop) return;
    if (!state->events.empty()) {
      const AsyncEvent ev = state->events.front();
      state->events.pop_front();
      lock.unlock();
      // Cleared before the attempt, so that a refusal inside feed_input stays set for the next
      // wait.
      refused_ = false;
      // An error event is not followed by a new request, so the thread goes idle until it is
      // stopped, while Encode reports the failure.
      if (h264::status::failed(ev.status)) {
        RTC_LOG(LS_ERROR) << "MF H264 encoder: async event error " << hex_code(ev.status);
        failed_ = true;
      } else if (ev.type == h264::event::kError) {
        RTC_LOG(LS_ERROR) << "MF H264 encoder: MEError from MFT";
        failed_ = true;
      } else {
        if (ev.type == h264::event::kNeedInput) {
          // A credit is kept when nothing is queued. The wait condition then lets the next Encode
          // use it without another event.
          ++need_input_credits_;
          if (!failed_) feed_input();
        } else if (ev.type == h264::event::kHaveOutput) {
          process_output();
        }
        // One request brings one event, so it is renewed after each. It uses this thread's own
        // state rather than async_, and is tried twice before the encoder counts as failed.
        int32_t hr = transform_->begin_get_event(callback_for(state));
        if (h264::status::failed(hr)) hr = transform_->begin_get_event(callback_for(state));
        if (h264::status::failed(hr)) {
          RTC_LOG(LS_ERROR) << "MF H264 encoder: BeginGetEvent re-arm failed " << hex_code(hr);
          failed_ = true;
        }
      }
    } else {
      lock.unlock();
      refused_ = false;
      if (need_input_credits_ > 0) feed_input();
    }
    lock.lock();
    // After a refusal, only a later input (or event) makes queued input a
    // reason to try again, so a refusing transform cannot make this spin.
    if (just_refused_) {
      refused_at_inputs_ = state->inputs;
      just_refused_ = false;
    }
  }
}

// Offers the oldest queued input to the transform. It stays in pending_ until accepted, so a
// refusal loses nothing, and the queue lock is released during the call so that Encode does not
// wait on the transform.
void MfH264EncoderImpl::feed_input() {
  std::shared_ptr<h264::Sample> sample;
  uint32_t rtp_timestamp;
  bool keyframe;
  {
    std::lock_guard lock(queue_mutex_);
    if (pending_.empty()) return;
    sample = pending_.front().sample;
    rtp_timestamp = pending_.front().rtp_timestamp;
    keyframe = pending_.front().keyframe;
  }
  // Requested right before the input it is meant for. If that input is refused, the request is
  // repeated with the next attempt.
  if (keyframe) transform_->set_property(EncoderProperty::ForceKeyFrame, 1);
  // The frame's timeline, by the encoder's RTP timestamp (the sender adds
  // its own offset to it later).
  tavix::frame_timeline::note_now("transform_fed", 0, 0, rtp_timestamp);
  const int32_t hr = transform_->process_input(sample);
  if (hr == h264::status::kNotAccepting) {
    refused_ = true;
    just_refused_ = true;
    return;
  }
  if (h264::status::failed(hr)) {
    RTC_LOG(LS_ERROR) << "MF H264 encoder: ProcessInput failed " << hex_code(hr);
    failed_ = true;
    return;
  }
  {
    std::lock_guard lock(queue_mutex_);
    // Encode may have dropped inputs meanwhile: remove exactly this one.
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      // The local share keeps this sample from being reused meanwhile, so equal pointers mean the
      // same frame. If Encode dropped the entry, the loop finds nothing, but the frame still
      // counts as in flight because the transform has it.
      if (it->sample == sample) {
        pending_.erase(it);
        break;
      }
    }
    in_flight_.push_back({rtp_timestamp, keyframe});
    pending_count_ = static_cast<int32_t>(pending_.size());
  }
  if (need_input_credits_ > 0) --need_input_credits_;
}

// Collects one output and matches it with the oldest in-flight entry, which relies on outputs
// coming in input order. Inputs are fed on this same thread, so an entry is in the queue before
// its output is collected.
void MfH264EncoderImpl::process_output() {
  std::shared_ptr<h264::Sample> out;
  const int32_t hr = transform_->process_output(out);
  // The transform wants a new output format: the first of up to 32 listed types that can be read
  // is set. No frame is taken from in_flight_, as no picture was delivered.
  if (hr == h264::status::kStreamChange) {
    for (uint32_t index = 0; index < 32; ++index) {
      h264::VideoType type;
      if (!h264::status::failed(transform_->output_type(index, type))) {
        transform_->set_output_type(type);
        break;
      }
    }
    return;
  }
  if (h264::status::failed(hr) || !out) {
    RTC_LOG(LS_WARNING) << "MF H264 encoder: ProcessOutput " << hex_code(hr);
    return;
  }
  InFlightFrame frame;
  {
    std::lock_guard lock(queue_mutex_);
    if (in_flight_.empty()) return;  // nothing waits for this output
    frame = in_flight_.front();
    in_flight_.pop_front();
  }
  tavix::frame_timeline::note_now("transform_done", 0, 0, frame.rtp_timestamp);
  // Tested after the entry was removed, so an empty output still uses up its frame and later ones
  // keep their timestamps.
  if (out->bytes.empty()) return;

  {
    std::lock_guard lock(stats_mutex_);
    // These sizes supply the measured key-frame size that configure_gop and SetRates plan with.
    stats_.record(out->bytes.size(), out->clean_point);
  }
  // A key frame is one the engine asked for or one the transform marked as
  // a clean point (its own GOP): an IDR picture reported as a delta frame
  // would miscount key frames and mislead the packet layers after us.
  const bool key = frame.keyframe || out->clean_point.value_or(false);

  // Create copies the bytes, so the image handed to the engine does not depend on the transform's
  // sample.
  encoded_image_.SetEncodedData(EncodedImageBuffer::Create(out->bytes.data(), out->bytes.size()));
  encoded_image_._encodedWidth = static_cast<uint32_t>(width_);
  encoded_image_._encodedHeight = static_cast<uint32_t>(height_);
  encoded_image_.SetTimestamp(frame.rtp_timestamp);
  encoded_image_.SetSpatialIndex(absl::nullopt);
  encoded_image_.capture_time_ms_ = 0;
  encoded_image_.ntp_time_ms_ = 0;
  encoded_image_.rotation_ = kVideoRotation_0;
  encoded_image_.content_type_ = VideoContentType::UNSPECIFIED;
  encoded_image_.timing_.flags = VideoSendTiming::kInvalid;
  encoded_image_._frameType = key ? VideoFrameType::kVideoFrameKey : VideoFrameType::kVideoFrameDelta;
  if (key) log_sps(out->bytes.data(), out->bytes.size());

  CodecSpecificInfo info;
  info.codecType = kVideoCodecH264;
  // The packetizer follows this mode: a stream negotiated as single NAL
  // unit must not be cut into fragmentation units.
  info.codecSpecific.H264.packetization_mode = max_slice_bytes_ > 0 ? H264PacketizationMode::SingleNalUnit
                                                                    : H264PacketizationMode::NonInterleaved;
  info.codecSpecific.H264.temporal_idx = kNoTemporalIdx;
  info.codecSpecific.H264.idr_frame = key;
  info.codecSpecific.H264.base_layer_sync = false;

  // Loaded once, so the pointer tested is the pointer called even if the engine registers another
  // meanwhile.
  if (auto* callback = callback_.load()) {
    const auto result = callback->OnEncodedImage(encoded_image_, &info);
    if (result.error != EncodedImageCallback::Result::OK) {
      RTC_LOG(LS_ERROR) << "MF H264 encoder: OnEncodedImage failed " << static_cast<int>(result.error);
    }
  }
}

void MfH264EncoderImpl::log_sps(const uint8_t* data, size_t size) {
  const auto sps = h264::find_sps_profile(data, size);
  // Logs the first parameter set found and then only changes; a key frame repeating the last one
  // stays silent.
  if (!sps || sps == sps_seen_) return;
  sps_seen_ = sps;
  RTC_LOG(LS_WARNING) << "MF H264 encoder: emitted SPS " << h264::describe_sps(*sps) << " at " << width_ << "x"
                      << height_ << "@" << frame_rate_.load() << "fps";
}

// --- factory -----------------------------------------------------------------------

namespace {

SdpVideoFormat mf_format(const char* packetization_mode) {
  return SdpVideoFormat(
      "H264",
      {{"profile-level-id", "42e01f"}, {"level-asymmetry-allowed", "1"}, {"packetization-mode", packetization_mode}});
}

}  // namespace

// Both packetization modes are listed, as an H.264 match compares them too. An empty source is
// passed on as it is and replaced in the encoder's constructor.
MfVideoEncoderFactory::MfVideoEncoderFactory(H264EncoderTransformSource source)
    : formats_{mf_format("1"), mf_format("0")}, source_(std::move(source)) {}

bool MfVideoEncoderFactory::hardware_encoder_available() { return h264::encoder_transform_available(); }

std::unique_ptr<VideoEncoder> MfVideoEncoderFactory::CreateVideoEncoder(const SdpVideoFormat& format) {
  for (const auto& listed : formats_) {
    if (format.IsSameCodec(listed)) {
      RTC_LOG(LS_INFO) << "Using MF hardware encoder (H264)";
      // The requested format is passed rather than the listed one, so the encoder reads the
      // negotiated packetization mode. The source is copied, which lets the factory create further
      // encoders, each with its own transform.
      return std::make_unique<MfH264EncoderImpl>(format, source_);
    }
  }
  return nullptr;
}

}  // namespace webrtc
