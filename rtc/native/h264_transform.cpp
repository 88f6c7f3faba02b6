#include "rtc/native/h264_transform.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>

#include "base/thread.hpp"
#include "rtc/native/h264_policy.hpp"

namespace tavix::h264 {

namespace {

// x264's "infinite" key-frame interval: IDR pictures come only from our own
// GOP counter and from forced key frames, so a GOP change applies at once.
constexpr int kUnboundedGop = 1 << 30;
// Slice threads of the software encoder and decoder. Slices split a picture
// without holding one back, so more of them shorten each frame's wait at the
// same CPU cost: a 1080p frame of changing content took x264 (superfast,
// about 17.5 ms of CPU) 6.5 ms with four and 4.6 ms with six, and its four
// slices took the decoder 4.3 ms on one thread and 1.3 ms on four (the
// 15-core build machine at a load of 7). The decoder has as many threads as
// our encoder makes slices: a 1080p ultrafast frame of changing content (six
// slices) took it 1.67 ms on one thread, 0.86 on four and 0.60 on six. In
// the live glass benchmark (one real 1080p window of changing content, a
// load of 4 to 5) the encode stage was 3.3 to 3.4 ms p50 with six, 3.0 with
// eight and 2.9 with ten, the sender's CPU 0.75, 0.78 and 0.81 cores: eight
// takes most of that gain for little of the cost. Not more than the
// machine's cores, so a small one is not oversubscribed by each share.
int slice_threads(int most) {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores, 1, most);
}
constexpr int kEncoderThreads = 8;
constexpr int kDecoderThreads = kEncoderThreads;

// From 1080p30's macroblock rate up the software encoder runs x264's
// "superfast" preset, below it "veryfast". Measured through this transform
// on the 15-core build machine under load, 150 frames of 1080p30: changing
// content (a shifting noise field, an eighth of it new each frame) at the
// 11.2 Mbit/s a window share starts at took 0.91 to 1.2 CPU seconds per
// second of video with veryfast and 0.61 to 0.68 with superfast, at the same
// output rate; the codec benchmark's screen-like picture at 4 Mbit/s 0.59
// and 0.50. Their difference is the motion search (diamond against hexagon,
// sub-pel refinement 1 against 2), which screen content needs least.
//
// A real-time input (a screen share) at that rate runs "ultrafast": each
// frame's encode is on the share's glass-to-glass path, and ultrafast cut it
// from 3.7-4.3 to 2.6-2.7 ms (six slice threads, the shifting noise field)
// and from 3.5-4.0 to 2.9-3.0 (a page of text scrolling 4 px a frame) with
// luma PSNR no lower: 45.8 against 38.7 dB on the noise at the same rate
// control, 40.9-41.4 against 40.3-40.7 on the text. What it leaves out is
// the deblocking filter (which blurs text and noise alike), sub-pel motion
// and the smaller intra partitions; a camera picture at a camera's rates
// needs those, so a camera stays on superfast.
constexpr uint64_t kSuperfastMacroblocksPerSecond = 120ULL * 68 * 30;

const char* software_preset(uint32_t width, uint32_t height, uint32_t fps, bool real_time) {
  const uint64_t mbs = uint64_t((width + 15) / 16) * ((height + 15) / 16) * fps;
  if (mbs < kSuperfastMacroblocksPerSecond) return "veryfast";
  return real_time ? "ultrafast" : "superfast";
}

struct AvBuffer {
  AVBufferRef* ref = nullptr;
  ~AvBuffer() { av_buffer_unref(&ref); }
};

AVBufferRef* open_vaapi_device() {
  const std::string node = vaapi_render_node();
  if (node.empty()) return nullptr;
  AVBufferRef* device = nullptr;
  if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, node.c_str(), nullptr, 0) < 0) return nullptr;
  return device;
}

// --- encoder -------------------------------------------------------------------

class LibavEncoderTransform final : public EncoderTransform {
 public:
  LibavEncoderTransform(const AVCodec* codec, AVBufferRef* device) : codec_(codec), device_(device) {
    worker_ = tavix::NamedThread({.name = "h264-encoder"}, [this] { run(); });
  }

  ~LibavEncoderTransform() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      cv_.notify_all();
    }
    worker_.join();
    close_codec();
    av_buffer_unref(&device_);
  }

  std::string name() const override { return codec_->name; }
  bool hardware() const override { return device_ != nullptr; }

  int32_t set_property(EncoderProperty property, uint64_t value) override {
    std::lock_guard lock(mutex_);
    switch (property) {
      case EncoderProperty::GopSize: gop_ = static_cast<uint32_t>(value); break;
      case EncoderProperty::RateControlMode:
        if (value != kRateControlCbr && value != kRateControlPeakVbr) return status::kInvalidArg;
        rate_mode_ = static_cast<int>(value);
        break;
      case EncoderProperty::MeanBitRate:
        mean_bitrate_ = value;
        rates_changed_ = true;
        break;
      case EncoderProperty::MaxBitRate:
        max_bitrate_ = value;
        rates_changed_ = true;
        break;
      case EncoderProperty::ForceKeyFrame: force_key_ = value != 0; break;
      case EncoderProperty::LowLatency: low_latency_ = value != 0; break;
      case EncoderProperty::RealTime: real_time_ = value != 0; break;
      case EncoderProperty::BPictureCount: b_frames_ = static_cast<int>(value); break;
      case EncoderProperty::MaxNumRefFrame: refs_ = static_cast<int>(value); break;
      case EncoderProperty::MaxSliceBytes:
        if (device_) return status::kNotImpl;
        max_slice_bytes_ = static_cast<uint32_t>(value);
        break;
    }
    return status::kOk;
  }

  int32_t set_output_type(const VideoType& type) override {
    if (type.width == 0 || type.height == 0 || type.frame_rate == 0) return status::kInvalidArg;
    // 4:2:0 needs even sizes; refused here, before the codec sees them (a
    // failed libx264 open leaks its half-built encoder).
    if (type.width % 2 || type.height % 2) return status::kInvalidArg;
    std::lock_guard lock(mutex_);
    output_ = type;
    return status::kOk;
  }

  // The codec opens here, with every property set so far: a size or rate
  // the codec refuses fails the media type, as a platform encoder would.
  int32_t set_input_type(const VideoType& type) override {
    {
      std::lock_guard lock(mutex_);
      if (!output_ || output_->width != type.width || output_->height != type.height) return status::kTypeNotSet;
      input_type_ = type;
    }
    return open_codec();
  }

  int32_t output_type(uint32_t index, VideoType& type) const override {
    std::lock_guard lock(mutex_);
    if (index > 0 || !output_) return status::kNotFound;
    type = *output_;
    return status::kOk;
  }

  void clear_types() override {
    close_codec();
    std::lock_guard lock(mutex_);
    output_.reset();
    input_type_.reset();
  }

  int32_t send_message(Message message) override {
    std::lock_guard lock(mutex_);
    switch (message) {
      case Message::CommandFlush:
        ++generation_;
        input_.reset();
        outputs_.clear();
        events_.clear();
        if (streaming_) events_.push_back({event::kNeedInput, status::kOk});
        break;
      case Message::CommandDrain: events_.push_back({event::kDrainComplete, status::kOk}); break;
      case Message::NotifyBeginStreaming: break;
      case Message::NotifyStartOfStream:
        if (!streaming_) {
          streaming_ = true;
          events_.push_back({event::kNeedInput, status::kOk});
        }
        break;
      case Message::NotifyEndOfStream: break;
      case Message::NotifyEndStreaming:
        streaming_ = false;
        ++generation_;
        input_.reset();
        break;
    }
    cv_.notify_all();
    return status::kOk;
  }

  int32_t begin_get_event(EventCallback callback) override {
    std::lock_guard lock(mutex_);
    if (stop_) return status::kShutdown;
    armed_ = std::move(callback);
    cv_.notify_all();
    return status::kOk;
  }

  int32_t process_input(std::shared_ptr<Sample> sample) override {
    std::lock_guard lock(mutex_);
    if (!streaming_ || input_) return status::kNotAccepting;
    if (!input_type_) return status::kTypeNotSet;
    const auto& t = *input_type_;
    const std::size_t even_width = (t.width + 1) & ~1u;
    if (sample->bytes.size() < std::size_t{t.width} * t.height + ((t.height + 1) / 2) * even_width) {
      return status::kInvalidArg;
    }
    input_ = std::move(sample);
    cv_.notify_all();
    return status::kOk;
  }

  int32_t process_output(std::shared_ptr<Sample>& sample) override {
    std::lock_guard lock(mutex_);
    if (outputs_.empty()) return status::kNeedMoreInput;
    sample = std::move(outputs_.front());
    outputs_.pop_front();
    return status::kOk;
  }

 private:
  struct Rates {
    int mode;
    uint64_t mean;
    uint64_t max;
  };

  static void apply_rates(AVCodecContext* ctx, const Rates& rates) {
    ctx->bit_rate = static_cast<int64_t>(rates.mean);
    if (rates.mean == 0) return;
    if (rates.mode == static_cast<int>(kRateControlCbr)) {
      ctx->rc_max_rate = static_cast<int64_t>(rates.mean);
      const uint32_t fps = ctx->framerate.den > 0 && ctx->framerate.num > 0
                               ? static_cast<uint32_t>(ctx->framerate.num / ctx->framerate.den)
                               : 0;
      ctx->rc_buffer_size = static_cast<int>(std::min<uint64_t>(cbr_buffer_bits(rates.mean, fps), INT32_MAX));
    } else if (rates.mode == static_cast<int>(kRateControlPeakVbr)) {
      const uint64_t peak = rates.max ? rates.max : rates.mean * 2;
      ctx->rc_max_rate = static_cast<int64_t>(peak);
      ctx->rc_buffer_size = static_cast<int>(std::min<uint64_t>(peak, INT32_MAX));
    }
  }

  int32_t open_codec() {
    close_codec();
    std::lock_guard codec_lock(codec_mutex_);
    VideoType type;
    Rates rates{};
    bool low_latency = false, real_time = false;
    int refs = -1;
    uint32_t max_slice_bytes = 0;
    {
      std::lock_guard lock(mutex_);
      type = *input_type_;
      rates = {rate_mode_, mean_bitrate_, max_bitrate_};
      if (output_->bitrate && rates.mean == 0 && rate_mode_ >= 0) rates.mean = output_->bitrate;
      low_latency = low_latency_ || real_time_;
      real_time = real_time_;
      refs = refs_;
      max_slice_bytes = max_slice_bytes_;
      rates_changed_ = false;
    }
    AVCodecContext* ctx = avcodec_alloc_context3(codec_);
    if (!ctx) return status::kFail;
    ctx->width = static_cast<int>(type.width);
    ctx->height = static_cast<int>(type.height);
    ctx->time_base = AVRational{1, static_cast<int>(type.frame_rate)};
    ctx->framerate = AVRational{static_cast<int>(type.frame_rate), 1};
    ctx->gop_size = kUnboundedGop;
    ctx->max_b_frames = 0;
    if (refs > 0) ctx->refs = refs;
    apply_rates(ctx, rates);
    if (device_) {
      ctx->pix_fmt = AV_PIX_FMT_VAAPI;
      AVBufferRef* frames = av_hwframe_ctx_alloc(device_);
      if (!frames) {
        avcodec_free_context(&ctx);
        return status::kFail;
      }
      auto* fc = reinterpret_cast<AVHWFramesContext*>(frames->data);
      fc->format = AV_PIX_FMT_VAAPI;
      fc->sw_format = AV_PIX_FMT_NV12;
      fc->width = ctx->width;
      fc->height = ctx->height;
      fc->initial_pool_size = 8;
      if (av_hwframe_ctx_init(frames) < 0) {
        av_buffer_unref(&frames);
        avcodec_free_context(&ctx);
        return status::kFail;
      }
      ctx->hw_frames_ctx = frames;
      ctx->profile = FF_PROFILE_H264_CONSTRAINED_BASELINE;
    } else {
      ctx->pix_fmt = AV_PIX_FMT_NV12;
      ctx->thread_count = slice_threads(kEncoderThreads);
      av_opt_set(ctx->priv_data, "preset", software_preset(type.width, type.height, type.frame_rate, real_time), 0);
      // Every frame comes out of the call that took it in: a transform that
      // held frames back for look-ahead would stall real-time pacing.
      av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
      av_opt_set(ctx->priv_data, "profile", "baseline", 0);
      av_opt_set(ctx->priv_data, "forced-idr", "1", 0);
      std::string params = low_latency ? "scenecut=0:ref=1" : "scenecut=0";
      if (max_slice_bytes > 0) params += ":slice-max-size=" + std::to_string(max_slice_bytes);
      av_opt_set(ctx->priv_data, "x264-params", params.c_str(), 0);
    }
    if (avcodec_open2(ctx, codec_, nullptr) < 0) {
      avcodec_free_context(&ctx);
      return status::kFail;
    }
    ctx_ = ctx;
    frame_index_ = 0;
    since_key_ = 0;
    last_input_.reset();
    times_.clear();
    return status::kOk;
  }

  void close_codec() {
    std::lock_guard codec_lock(codec_mutex_);
    if (ctx_) avcodec_free_context(&ctx_);
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || (input_ && streaming_) || (armed_ && !events_.empty()); });
      if (stop_) return;
      if (input_ && streaming_) {
        auto sample = std::move(input_);
        input_.reset();
        const uint64_t generation = generation_;
        bool force = force_key_;
        force_key_ = false;
        const uint32_t gop = gop_;
        std::optional<Rates> rates;
        if (rates_changed_) rates = Rates{rate_mode_, mean_bitrate_, max_bitrate_};
        rates_changed_ = false;
        lock.unlock();
        std::vector<std::shared_ptr<Sample>> out;
        const int32_t code = encode(std::move(sample), force, gop, rates, out);
        lock.lock();
        if (generation != generation_) continue;  // flushed meanwhile
        for (auto& s : out) {
          outputs_.push_back(std::move(s));
          events_.push_back({event::kHaveOutput, status::kOk});
        }
        if (status::failed(code)) {
          events_.push_back({event::kError, code});
        } else {
          events_.push_back({event::kNeedInput, status::kOk});
        }
        continue;
      }
      auto [type, code] = events_.front();
      events_.pop_front();
      auto callback = std::move(armed_);
      armed_ = nullptr;
      lock.unlock();
      callback(type, code);
      lock.lock();
    }
  }

  // An NV12 frame over the bytes of `sample`, which it keeps while the
  // codec holds the frame; null when one cannot be made.
  AVFrame* frame_over(const std::shared_ptr<Sample>& sample) {
    AVFrame* frame = av_frame_alloc();
    if (!frame) return nullptr;
    frame->format = AV_PIX_FMT_NV12;
    frame->width = ctx_->width;
    frame->height = ctx_->height;
    const int even_width = (ctx_->width + 1) & ~1;
    uint8_t* base = sample->bytes.data();
    auto* holder = new std::shared_ptr<Sample>(sample);
    frame->buf[0] = av_buffer_create(
        base, sample->bytes.size(),
        [](void* opaque, uint8_t*) { delete static_cast<std::shared_ptr<Sample>*>(opaque); }, holder, 0);
    if (!frame->buf[0]) {
      delete holder;
      av_frame_free(&frame);
      return nullptr;
    }
    frame->data[0] = base;
    frame->linesize[0] = ctx_->width;
    frame->data[1] = base + std::size_t(ctx_->width) * ctx_->height;
    frame->linesize[1] = even_width;
    return frame;
  }

  // Fills the rate control's buffer for a key frame after a rest of `gap`
  // (see `rest_funding`): the last picture is encoded once more at the
  // rate whose one frame's share is the rest's bits, and that output is
  // thrown away. Nobody needs it: the key frame that follows resets every
  // reference. The key frame is then made at the mean rate in the buffer so
  // filled; the buffer size to restore after it is returned. Only the
  // software encoder changes its rates between frames.
  std::optional<int> fund_key_frame(int64_t gap) {
    if (device_ || !last_input_ || ctx_->rc_buffer_size <= 0 || ctx_->rc_max_rate <= 0) return std::nullopt;
    const uint32_t fps = ctx_->framerate.den > 0 ? uint32_t(ctx_->framerate.num / ctx_->framerate.den) : 0;
    const auto funding = rest_funding(uint64_t(ctx_->bit_rate), fps, gap);
    if (funding.refill_bps == 0) return std::nullopt;
    const int64_t mean = ctx_->bit_rate, max = ctx_->rc_max_rate;
    const int buffer = ctx_->rc_buffer_size;
    const double scale = double(funding.refill_bps) / double(mean);
    const auto most = double(std::numeric_limits<int64_t>::max()) / 2;
    ctx_->bit_rate = int64_t(std::min(double(mean) * scale, most));
    ctx_->rc_max_rate = int64_t(std::min(double(max) * scale, most));
    ctx_->rc_buffer_size = int(
        std::min<uint64_t>(std::max<uint64_t>(funding.buffer_bits, uint64_t(buffer)), INT32_MAX));
    if (AVFrame* again = frame_over(last_input_)) {
      again->pts = frame_index_++;
      again->pict_type = AV_PICTURE_TYPE_P;
      const int sent = avcodec_send_frame(ctx_, again);
      av_frame_free(&again);
      if (AVPacket* packet = sent >= 0 ? av_packet_alloc() : nullptr) {
        while (avcodec_receive_packet(ctx_, packet) == 0) av_packet_unref(packet);
        av_packet_free(&packet);
      }
    }
    ctx_->bit_rate = mean;
    ctx_->rc_max_rate = max;
    return buffer;
  }

  int32_t encode(std::shared_ptr<Sample> sample, bool force, uint32_t gop, const std::optional<Rates>& rates,
                 std::vector<std::shared_ptr<Sample>>& out) {
    std::lock_guard codec_lock(codec_mutex_);
    if (!ctx_) return status::kTypeNotSet;
    if (rates) apply_rates(ctx_, *rates);
    // A rest: no input for a while. A still refresh: the same picture again
    // after one (the frame pump repeats a still window's last picture).
    const int64_t gap = last_input_ && sample->time > last_input_->time ? sample->time - last_input_->time : 0;
    const bool still = gap >= kRestGap && last_input_->bytes == sample->bytes;
    if (periodic_key_due(since_key_, gop, still)) force = true;
    if (frame_index_ == 0) force = true;
    std::optional<int> restore_buffer;
    if (force && frame_index_ > 0 && gap >= kRestGap) restore_buffer = fund_key_frame(gap);

    AVFrame* frame = frame_over(sample);
    if (!frame) return status::kFail;
    frame->pts = frame_index_++;
    frame->pict_type = force ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    times_.push_back({frame->pts, sample->time, sample->duration});
    last_input_ = std::move(sample);

    AVFrame* send = frame;
    AVFrame* hw = nullptr;
    if (device_) {
      hw = av_frame_alloc();
      if (!hw || av_hwframe_get_buffer(ctx_->hw_frames_ctx, hw, 0) < 0 || av_hwframe_transfer_data(hw, frame, 0) < 0) {
        av_frame_free(&hw);
        av_frame_free(&frame);
        return status::kFail;
      }
      hw->pts = frame->pts;
      hw->pict_type = frame->pict_type;
      send = hw;
    }
    int rc = avcodec_send_frame(ctx_, send);
    av_frame_free(&hw);
    av_frame_free(&frame);
    // The frames after it have the buffer of moving content again.
    if (restore_buffer) ctx_->rc_buffer_size = *restore_buffer;
    if (rc < 0) return status::kFail;

    AVPacket* packet = av_packet_alloc();
    if (!packet) return status::kFail;
    for (;;) {
      rc = avcodec_receive_packet(ctx_, packet);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
      if (rc < 0) {
        av_packet_free(&packet);
        return status::kFail;
      }
      auto encoded = std::make_shared<Sample>();
      encoded->bytes.assign(packet->data, packet->data + packet->size);
      const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
      encoded->clean_point = key;
      while (!times_.empty() && times_.front().pts < packet->pts) times_.pop_front();
      if (!times_.empty() && times_.front().pts == packet->pts) {
        encoded->time = times_.front().time;
        encoded->duration = times_.front().duration;
        times_.pop_front();
      }
      since_key_ = key ? 1 : since_key_ + 1;
      out.push_back(std::move(encoded));
      av_packet_unref(packet);
    }
    av_packet_free(&packet);
    return status::kOk;
  }

  struct FrameTime {
    int64_t pts;
    int64_t time;
    int64_t duration;
  };

  const AVCodec* codec_;
  AVBufferRef* device_;

  mutable std::mutex mutex_;  // guards everything below up to codec_mutex_
  std::condition_variable cv_;
  bool stop_ = false;
  bool streaming_ = false;
  uint64_t generation_ = 0;
  std::optional<VideoType> output_;
  std::optional<VideoType> input_type_;
  uint32_t gop_ = 0;
  int rate_mode_ = -1;  // driver default
  uint64_t mean_bitrate_ = 0;
  uint64_t max_bitrate_ = 0;
  bool rates_changed_ = false;
  bool force_key_ = false;
  bool low_latency_ = false;
  bool real_time_ = false;
  int b_frames_ = 0;
  int refs_ = -1;
  uint32_t max_slice_bytes_ = 0;
  std::shared_ptr<Sample> input_;
  std::deque<std::shared_ptr<Sample>> outputs_;
  std::deque<std::pair<int32_t, int32_t>> events_;
  EventCallback armed_;

  std::mutex codec_mutex_;  // guards the codec context and its counters
  AVCodecContext* ctx_ = nullptr;
  int64_t frame_index_ = 0;
  uint32_t since_key_ = 0;
  // The last input, kept for the next one to compare with and for a key
  // frame's funding; its samples are not handed out again meanwhile.
  std::shared_ptr<Sample> last_input_;
  std::deque<FrameTime> times_;

  tavix::NamedThread worker_;
};

// --- decoder -------------------------------------------------------------------

// The 8-bit outputs the decoder hands on, with their chroma subsampling
// (log2, horizontal and vertical); none for any other.
std::optional<std::pair<uint8_t, uint8_t>> chroma_shifts(int format) {
  switch (format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_NV12: return std::pair<uint8_t, uint8_t>{1, 1};
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUVJ422P: return std::pair<uint8_t, uint8_t>{1, 0};
    case AV_PIX_FMT_YUV444P:
    case AV_PIX_FMT_YUVJ444P: return std::pair<uint8_t, uint8_t>{0, 0};
    default: return std::nullopt;
  }
}

class LibavDecoderTransform final : public DecoderTransform {
 public:
  static std::unique_ptr<LibavDecoderTransform> open(AVBufferRef* device) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) {
      av_buffer_unref(&device);
      return nullptr;
    }
    std::unique_ptr<LibavDecoderTransform> t(new LibavDecoderTransform(codec, device));
    if (!t->ctx_) return nullptr;
    return t;
  }

  ~LibavDecoderTransform() override {
    av_frame_free(&frame_);
    av_frame_free(&sw_frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&ctx_);
    av_buffer_unref(&device_);
  }

  std::string name() const override { return device_ ? "h264 (vaapi)" : "h264"; }
  bool hardware() const override { return device_ != nullptr; }
  int32_t set_low_latency(bool) override { return status::kOk; }  // opened for low delay already

  int32_t send_message(Message message) override {
    if (message == Message::CommandFlush) {
      avcodec_flush_buffers(ctx_);
      have_picture_ = false;
    }
    return status::kOk;
  }

  int32_t process_input(const uint8_t* data, std::size_t size, int64_t time) override {
    if (have_picture_) return status::kNotAccepting;
    if (av_new_packet(packet_, static_cast<int>(size)) < 0) return status::kFail;
    std::copy_n(data, size, packet_->data);
    packet_->pts = time;
    const int rc = avcodec_send_packet(ctx_, packet_);
    av_packet_unref(packet_);
    if (rc == AVERROR(EAGAIN)) return status::kNotAccepting;
    return rc < 0 ? status::kFail : status::kOk;
  }

  int32_t process_output(Picture& picture) override {
    if (!have_picture_) {
      const int rc = avcodec_receive_frame(ctx_, frame_);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return status::kNeedMoreInput;
      if (rc < 0) return status::kFail;
      if (frame_->format == AV_PIX_FMT_VAAPI) {
        av_frame_unref(sw_frame_);
        sw_frame_->format = AV_PIX_FMT_NV12;
        if (av_hwframe_transfer_data(sw_frame_, frame_, 0) < 0) return status::kFail;
        sw_frame_->pts = frame_->pts;
        av_frame_unref(frame_);
        av_frame_move_ref(frame_, sw_frame_);
      }
      if (!chroma_shifts(frame_->format)) {
        av_frame_unref(frame_);
        return status::kFail;  // high bit depth or 4:4:0: not an output this transform has
      }
      have_picture_ = true;
    }
    if (static_cast<uint32_t>(frame_->width) != type_.width || static_cast<uint32_t>(frame_->height) != type_.height ||
        frame_->linesize[0] != stride_) {
      return status::kStreamChange;
    }
    have_picture_ = false;
    picture = Picture{};
    picture.nv12 = frame_->format == AV_PIX_FMT_NV12;
    std::tie(picture.chroma_shift_x, picture.chroma_shift_y) = *chroma_shifts(frame_->format);
    for (int i = 0; i < 3; ++i) {
      picture.planes[i] = frame_->data[i];
      picture.strides[i] = frame_->linesize[i];
    }
    picture.width = type_.width;
    picture.height = type_.height;
    picture.time = frame_->pts;
    // A reference of its own to the codec's picture: a planar picture can
    // then be shown without copying it out (the codec's pool gives a
    // picture still referenced to no later frame).
    if (!picture.nv12) {
      if (AVFrame* held = av_frame_clone(frame_)) {
        picture.owner = std::shared_ptr<const void>(held, [](const void* f) {
          auto* frame = static_cast<AVFrame*>(const_cast<void*>(f));
          av_frame_free(&frame);
        });
      }
    }
    return status::kOk;
  }

  int32_t output_type(VideoType& type, int32_t& stride) const override {
    if (!have_picture_) {
      if (ctx_->width == 0) return status::kTypeNotSet;
      type = VideoType{static_cast<uint32_t>(ctx_->coded_width), static_cast<uint32_t>(ctx_->coded_height)};
      stride = 0;
      return status::kOk;
    }
    type = VideoType{static_cast<uint32_t>(frame_->width), static_cast<uint32_t>(frame_->height)};
    stride = frame_->linesize[0];
    return status::kOk;
  }

  int32_t set_output_type(const VideoType& type) override {
    type_ = type;
    stride_ = have_picture_ ? frame_->linesize[0] : 0;
    return status::kOk;
  }

 private:
  LibavDecoderTransform(const AVCodec* codec, AVBufferRef* device) : device_(device) {
    frame_ = av_frame_alloc();
    sw_frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (!frame_ || !sw_frame_ || !packet_ || !ctx) {
      avcodec_free_context(&ctx);
      return;
    }
    // Coded size out, cropping left to the SPS reading of the caller; slice
    // threads only and low delay, so each access unit yields its picture at
    // once (frame threads would hand each picture out a frame late).
    ctx->apply_cropping = 0;
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx->thread_type = FF_THREAD_SLICE;
    ctx->thread_count = slice_threads(kDecoderThreads);
    if (device_) {
      ctx->hw_device_ctx = av_buffer_ref(device_);
      ctx->get_format = [](AVCodecContext*, const AVPixelFormat* formats) {
        for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f) {
          if (*f == AV_PIX_FMT_VAAPI) return *f;
        }
        return formats[0];
      };
    }
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
      avcodec_free_context(&ctx);
      return;
    }
    ctx_ = ctx;
  }

  AVBufferRef* device_ = nullptr;
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVFrame* sw_frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  bool have_picture_ = false;
  VideoType type_;
  int stride_ = 0;
};

}  // namespace

std::string vaapi_render_node() {
  std::error_code ec;
  std::vector<std::string> nodes;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    const auto name = entry.path().filename().string();
    if (name.rfind("renderD", 0) == 0) nodes.push_back(entry.path().string());
  }
  std::sort(nodes.begin(), nodes.end());
  return nodes.empty() ? std::string() : nodes.front();
}

// libavcodec's own log goes to stderr; only its errors are worth that.
void quiet_libav() {
  static const bool quiet = [] {
    av_log_set_level(AV_LOG_ERROR);
    return true;
  }();
  (void)quiet;
}

std::unique_ptr<EncoderTransform> find_encoder_transform() {
  quiet_libav();
  if (const AVCodec* vaapi = avcodec_find_encoder_by_name("h264_vaapi")) {
    if (AVBufferRef* device = open_vaapi_device()) return std::make_unique<LibavEncoderTransform>(vaapi, device);
  }
  if (const AVCodec* x264 = avcodec_find_encoder_by_name("libx264")) {
    return std::make_unique<LibavEncoderTransform>(x264, nullptr);
  }
  return nullptr;
}

bool encoder_transform_available() {
  if (avcodec_find_encoder_by_name("libx264")) return true;
  if (!avcodec_find_encoder_by_name("h264_vaapi")) return false;
  AvBuffer device{open_vaapi_device()};
  return device.ref != nullptr;
}

std::unique_ptr<DecoderTransform> find_decoder_transform(bool& hardware) {
  quiet_libav();
  if (AVBufferRef* device = open_vaapi_device()) {
    if (auto t = LibavDecoderTransform::open(device)) {
      hardware = true;
      return t;
    }
  }
  hardware = false;
  return LibavDecoderTransform::open(nullptr);
}

bool decoder_transform_available() { return avcodec_find_decoder(AV_CODEC_ID_H264) != nullptr; }

}  // namespace tavix::h264
