#include "rtc/native/video_track_source.hpp"

#include <api/media_stream_interface.h>
#include <api/peer_connection_interface.h>
#include <api/video/i420_buffer.h>
#include <api/video/video_frame.h>
#include <media/base/adapted_video_track_source.h>
#include <rtc_base/ref_counted_object.h>
#include <rtc_base/time_utils.h>
#include <rtc_base/timestamp_aligner.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>

#include "base/check.hpp"
#include "rtc/native/media_stream.hpp"
#include "rtc/native/packet_trailer.hpp"
#include "rtc/native/peer_connection_factory.hpp"
#include "rtc/native/webrtc.hpp"

namespace livekit_ffi {

namespace {

std::atomic<uint64_t> g_degenerate_frames{0};

}  // namespace

// ---- the engine half of a source ----

class VideoTrackSource::InternalSource : public rtc::AdaptedVideoTrackSource {
 public:
  InternalSource(VideoResolution resolution, bool is_screencast)
      : rtc::AdaptedVideoTrackSource(/*required_alignment=*/4),
        resolution_(resolution),
        is_screencast_(is_screencast) {}

  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  bool is_screencast() const override { return is_screencast_; }
  absl::optional<bool> needs_denoising() const override { return false; }

  VideoResolution video_resolution() const {
    std::lock_guard lock(mutex_);
    return resolution_;
  }

  void set_packet_trailer_handler(std::shared_ptr<PacketTrailerHandler> handler) {
    std::shared_ptr<PacketTrailerHandler> previous;
    std::lock_guard lock(mutex_);
    previous = std::exchange(trailer_, std::move(handler));
  }

  bool on_captured_frame(const webrtc::VideoFrame& frame, const FrameMetadata& metadata) {
    std::shared_ptr<PacketTrailerHandler> trailer;
    int64_t aligned_us = 0;
    {
      std::lock_guard lock(mutex_);
      trailer = trailer_;
      aligned_us = align_locked(frame, metadata, trailer.get());
    }
    // The adaptation runs without the source's mutex too: the engine asks
    // its broadcaster, under the broadcaster's lock, whether a sink wants
    // the frame, and tells every sink of a frame its adapter drops. Under
    // our mutex that would run the sinks' callbacks inside it and put our
    // mutex before the broadcaster's lock and the sinks' own, and a sink's
    // owner that asks this source its size while holding its sink's lock
    // would close the cycle.
    std::optional<webrtc::VideoFrame> adapted = adapt(frame, aligned_us);
    if (!adapted) return false;
    // Stage 0 and the hand-off run without the source's mutex: the core's
    // observer may call back into this source (its size, its handler), and
    // the sinks take locks of their own.
    if (trailer) {
      trailer->notify_publish_timing(0, metadata.has_metadata ? metadata.user_timestamp : 0,
                                     metadata.has_metadata ? metadata.frame_id : 0);
    }
    OnFrame(*adapted);
    return true;
  }

 private:
  // The frame's capture time on the engine's clock. Its metadata is
  // recorded before adaptation: a frame dropped there has been recorded.
  int64_t align_locked(const webrtc::VideoFrame& frame, const FrameMetadata& metadata, PacketTrailerHandler* trailer) {
    const int64_t aligned_us = aligner_.TranslateTimestamp(frame.timestamp_us(), rtc::TimeMicros());
    if (metadata.has_metadata && trailer) {
      trailer->record_frame_metadata(aligned_us, metadata.user_timestamp, metadata.frame_id);
    }
    if (resolution_.width == 0 || resolution_.height == 0) {
      resolution_ = {static_cast<uint32_t>(frame.width()), static_cast<uint32_t>(frame.height())};
    }
    return aligned_us;
  }

  // The frame as it goes on to the sinks, or none when it is declined or
  // degenerate. The engine's adapter and broadcaster lock for themselves.
  std::optional<webrtc::VideoFrame> adapt(const webrtc::VideoFrame& frame, int64_t aligned_us) {
    rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer = frame.video_frame_buffer();
    int adapted_w = 0, adapted_h = 0, crop_w = 0, crop_h = 0, crop_x = 0, crop_y = 0;
    if (!AdaptFrame(buffer->width(), buffer->height(), aligned_us, &adapted_w, &adapted_h, &crop_w, &crop_h, &crop_x,
                    &crop_y)) {
      return std::nullopt;
    }

    if (adapted_w <= 0 || adapted_h <= 0 || crop_w <= 0 || crop_h <= 0) {
      // The first degenerate frame of the process and every 300th after it
      // are logged; a broken capturer would otherwise flood the log.
      if (g_degenerate_frames.fetch_add(1) % 300 == 0) {
        const char* which = (adapted_w <= 0 || adapted_h <= 0) ? "adapted" : "crop";
        engine_log(LogSeverity::Warning,
                   std::string("VideoTrackSource: dropping degenerate frame (") + which + " size zero)");
      }
      return std::nullopt;
    }

    if (adapted_w != frame.width() || adapted_h != frame.height()) {
      buffer = buffer->CropAndScale(crop_x, crop_y, crop_w, crop_h, adapted_w, adapted_h);
    }

    webrtc::VideoRotation rotation = frame.rotation();
    if (apply_rotation() && rotation != webrtc::kVideoRotation_0) {
      // The base rotates I420 buffers only.
      buffer = buffer->ToI420();
    }

    return webrtc::VideoFrame::Builder()
        .set_video_frame_buffer(buffer)
        .set_rotation(rotation)
        .set_timestamp_us(aligned_us)
        .build();
  }

  mutable std::mutex mutex_;
  std::shared_ptr<PacketTrailerHandler> trailer_;  // guarded by mutex_
  rtc::TimestampAligner aligner_;                  // guarded by mutex_
  VideoResolution resolution_;                     // guarded by mutex_
  const bool is_screencast_;
};

VideoTrackSource::VideoTrackSource(VideoResolution resolution, bool is_screencast)
    : source_(rtc::make_ref_counted<InternalSource>(resolution, is_screencast)) {}
VideoTrackSource::~VideoTrackSource() = default;

bool VideoTrackSource::on_captured_frame(const VideoFrame& frame, const FrameMetadata& metadata) {
  return source_->on_captured_frame(frame.engine_frame(), metadata);
}

VideoResolution VideoTrackSource::video_resolution() const { return source_->video_resolution(); }

void VideoTrackSource::set_packet_trailer_handler(std::shared_ptr<PacketTrailerHandler> handler) {
  source_->set_packet_trailer_handler(std::move(handler));
}

std::shared_ptr<VideoTrackSource> new_video_track_source(VideoResolution resolution, bool is_screencast) {
  return std::make_shared<VideoTrackSource>(resolution, is_screencast);
}

uint64_t degenerate_frame_count() { return g_degenerate_frames.load(); }

std::shared_ptr<VideoTrack> create_video_track(PeerConnectionFactory& factory, const std::string& label,
                                               const std::shared_ptr<VideoTrackSource>& source) {
  auto track = factory.engine_factory()->CreateVideoTrack(
      label, static_cast<webrtc::VideoTrackSourceInterface*>(source->internal_source()));
  return factory.runtime()->wrap_video_track(std::move(track));
}

// ---- sinks ----

class NativeVideoSink::Adapter : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  explicit Adapter(std::unique_ptr<VideoSinkWrapper> observer) : observer_(std::move(observer)) {}

  void OnFrame(const webrtc::VideoFrame& frame) override { observer_->on_frame(std::make_unique<VideoFrame>(frame)); }
  void OnDiscardedFrame() override { observer_->on_discarded_frame(); }
  void OnConstraintsChanged(const webrtc::VideoTrackSourceConstraints& constraints) override {
    SinkConstraints out;
    if (constraints.min_fps) {
      out.has_min_fps = true;
      out.min_fps = *constraints.min_fps;
    }
    if (constraints.max_fps) {
      out.has_max_fps = true;
      out.max_fps = *constraints.max_fps;
    }
    observer_->on_constraints_changed(out);
  }

 private:
  std::unique_ptr<VideoSinkWrapper> observer_;
};

NativeVideoSink::NativeVideoSink(std::unique_ptr<VideoSinkWrapper> observer)
    : adapter_(std::make_unique<Adapter>(std::move(observer))) {}
NativeVideoSink::~NativeVideoSink() = default;

std::shared_ptr<NativeVideoSink> new_native_video_sink(std::unique_ptr<VideoSinkWrapper> observer) {
  TAVIX_CHECK(observer != nullptr);
  return std::make_shared<NativeVideoSink>(std::move(observer));
}

namespace {

webrtc::VideoTrackInterface* engine_video_track(const VideoTrack& track) {
  return static_cast<webrtc::VideoTrackInterface*>(track.engine_track());
}

}  // namespace

VideoSinkList::VideoSinkList(std::shared_ptr<VideoTrack> track) : track_(std::move(track)) {
  TAVIX_CHECK(track_ != nullptr);
}

VideoSinkList::~VideoSinkList() {
  std::lock_guard lock(mutex_);
  while (!sinks_.empty()) {
    auto sink = sinks_.front();
    engine_video_track(*track_)->RemoveSink(sink->adapter());
    std::erase(sinks_, sink);
  }
}

void VideoSinkList::add_sink(const std::shared_ptr<NativeVideoSink>& sink) {
  std::lock_guard lock(mutex_);
  engine_video_track(*track_)->AddOrUpdateSink(sink->adapter(), rtc::VideoSinkWants());
  sinks_.push_back(sink);
}

void VideoSinkList::remove_sink(const std::shared_ptr<NativeVideoSink>& sink) {
  std::lock_guard lock(mutex_);
  // The engine stops the process when asked to detach a sink it does not
  // hold, so only listed sinks are detached (once, however often listed).
  if (std::erase(sinks_, sink) > 0) engine_video_track(*track_)->RemoveSink(sink->adapter());
}

std::size_t VideoSinkList::size() const {
  std::lock_guard lock(mutex_);
  return sinks_.size();
}

}  // namespace livekit_ffi
