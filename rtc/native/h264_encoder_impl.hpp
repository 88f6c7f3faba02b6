#pragma once
// The "hardware" H.264 encoder and its factory: the engine's VideoEncoder
// over an asynchronous encoder transform (h264_transform.hpp). `Encode`
// never waits: frames queue as NV12 samples, and one drain thread per
// encoder answers the transform's events, feeding inputs and handing the
// encoded output to the engine.
//
// Internal to rtc/native and its tests: includes the engine's headers.

#include <api/video_codecs/sdp_video_format.h>
#include <api/video_codecs/video_encoder.h>
#include <api/video_codecs/video_encoder_factory.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "rtc/native/h264_policy.hpp"
#include "rtc/native/h264_transform.hpp"

namespace webrtc {

using H264EncoderTransformSource = std::function<std::unique_ptr<tavix::h264::EncoderTransform>()>;

class MfH264EncoderImpl : public VideoEncoder {
 public:
  struct PendingInput {
    std::shared_ptr<tavix::h264::Sample> sample;
    uint32_t rtp_timestamp = 0;
    bool keyframe = false;
  };
  struct InFlightFrame {
    uint32_t rtp_timestamp = 0;
    bool keyframe = false;
  };
  struct AsyncEvent {
    int32_t type = 0;
    int32_t status = 0;
  };
  struct AsyncState {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<AsyncEvent> events;
    bool stop = false;
    uint64_t inputs = 0;  // inputs queued so far (wakes a drain thread after a refusal)
  };

  // `source` finds the transform at the first set-up; the default is
  // `tavix::h264::find_encoder_transform`.
  explicit MfH264EncoderImpl(const SdpVideoFormat& format, H264EncoderTransformSource source = {});
  ~MfH264EncoderImpl() override;

  void SetFecControllerOverride(FecControllerOverride*) override {}
  int InitEncode(const VideoCodec* codec_settings, const VideoEncoder::Settings& settings) override;
  int32_t RegisterEncodeCompleteCallback(EncodedImageCallback* callback) override;
  int32_t Release() override;
  int32_t Encode(const VideoFrame& frame, const std::vector<VideoFrameType>* frame_types) override;
  void SetRates(const RateControlParameters& parameters) override;
  void OnPacketLossRateUpdate(float) override {}
  void OnRttUpdate(int64_t) override {}
  void OnLossNotification(const LossNotification&) override {}
  EncoderInfo GetEncoderInfo() const override;

  // For tests: the GOP length last applied, and the pending inputs.
  uint32_t gop_frames() const { return gop_frames_; }
  int32_t pending_count() const { return pending_count_.load(); }
  bool failed() const { return failed_.load(); }

 private:
  int setup_transform(int width, int height);
  int reconfigure(int width, int height);
  void configure_gop();
  void configure_rate_control(tavix::h264::RateControlChoice choice);
  int set_media_types(int width, int height, int frame_rate, uint32_t bitrate);
  int32_t arm_events();
  void start_drain_thread();
  void stop_drain_thread();
  void drop_queues();
  void drain_events(std::shared_ptr<AsyncState> state);
  void feed_input();
  void process_output();
  void log_sps(const uint8_t* data, size_t size);
  std::shared_ptr<tavix::h264::Sample> take_sample(size_t size);

  H264EncoderTransformSource source_;
  std::unique_ptr<tavix::h264::EncoderTransform> transform_;
  std::thread drain_thread_;
  std::shared_ptr<AsyncState> async_;
  std::mutex queue_mutex_;
  std::deque<PendingInput> pending_;     // guarded by queue_mutex_
  std::deque<InFlightFrame> in_flight_;  // guarded by queue_mutex_
  std::atomic<int32_t> pending_count_{0};
  SdpVideoFormat format_;
  std::atomic<EncodedImageCallback*> callback_{nullptr};
  std::atomic<bool> initialized_{false};
  std::atomic<bool> failed_{false};
  int32_t need_input_credits_ = 0;
  bool refused_ = false;  // the transform refused the last input (drain thread only)
  bool just_refused_ = false;
  uint64_t refused_at_inputs_ = 0;
  int32_t width_ = 0;
  int32_t height_ = 0;
  // The engine's estimate of the rate frames arrive at (from SetRates).
  std::atomic<int32_t> frame_rate_{30};
  // The rate the encoder was set up for, its maximum: the GOP and the
  // transform's media types are counted in frames of it (see `plan_gop`).
  int32_t set_up_frame_rate_ = 30;
  uint32_t target_bitrate_ = 0;
  int32_t codec_mode_ = 0;
  bool screen_share_ = false;
  uint64_t rate_updates_ = 0;
  std::optional<tavix::h264::SpsProfile> sps_seen_;
  uint32_t gop_frames_ = 0;
  uint32_t max_slice_bytes_ = 0;  // single-NAL packetization: NAL units must fit one packet
  bool hardware_hint_ = false;    // what GetEncoderInfo says before a transform exists
  std::mutex stats_mutex_;
  tavix::h264::OutputStats stats_;  // guarded by stats_mutex_
  EncodedImage encoded_image_;
  // Input samples kept for the frames after theirs (`Encode`'s sequence
  // only): a sample of 1080p is 3 MB, which a new one would clear and fault
  // in again for every frame. One is taken again once nothing else holds it:
  // the last holder's release clears `lent`, and the acquire load that sees
  // it cleared orders that holder's reads before the next frame's writes.
  struct KeptSample {
    tavix::h264::Sample sample;
    std::atomic<bool> lent{false};
  };
  std::vector<std::shared_ptr<KeptSample>> samples_;
};

class MfVideoEncoderFactory : public VideoEncoderFactory {
 public:
  explicit MfVideoEncoderFactory(H264EncoderTransformSource source = {});
  static bool hardware_encoder_available();

  std::vector<SdpVideoFormat> GetSupportedFormats() const override { return formats_; }
  std::vector<SdpVideoFormat> GetImplementations() const override { return formats_; }
  std::unique_ptr<VideoEncoder> CreateVideoEncoder(const SdpVideoFormat& format) override;

 private:
  std::vector<SdpVideoFormat> formats_;
  H264EncoderTransformSource source_;
};

}  // namespace webrtc
