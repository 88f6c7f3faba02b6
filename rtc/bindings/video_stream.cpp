#include "rtc/bindings/video_stream.hpp"

namespace tavix::rtc {

namespace {

class StreamObserver final : public livekit_ffi::VideoSinkWrapper {
 public:
  StreamObserver(std::shared_ptr<NativeVideoStream::Queue> queue, std::shared_ptr<PacketTrailerHandler> trailer)
      : queue_(std::move(queue)), trailer_(std::move(trailer)) {}

  // The engine's decoding thread.
  void on_frame(std::unique_ptr<livekit_ffi::VideoFrame> frame) override {
    const int32_t rotation = frame->rotation();
    if (rotation != 0 && rotation != 90 && rotation != 180 && rotation != 270) fatal("invalid VideoRotation");
    VideoFrame out;
    out.timestamp_us = frame->timestamp_us();
    out.rotation = static_cast<uint16_t>(rotation);
    out.rtp_timestamp = frame->rtp_timestamp();
    out.buffer = wrap_native_buffer(OwnedHandle<livekit_ffi::VideoFrameBuffer>(frame->video_frame_buffer()));
    if (trailer_) {
      // Each entry is handed out once: of two streams on one track, only
      // the first to see a frame gets its metadata.
      out.frame_metadata = trailer_->lookup(out.rtp_timestamp);
      if (out.frame_metadata) {
        trailer_->report_subscribe_timing(VideoTimingStage::Stage2, *out.frame_metadata->user_timestamp,
                                          out.frame_metadata->frame_id.value_or(0));
      }
    }
    queue_->push(std::move(out));
  }

 private:
  std::shared_ptr<NativeVideoStream::Queue> queue_;
  std::shared_ptr<PacketTrailerHandler> trailer_;
};

}  // namespace

NativeVideoStream::NativeVideoStream(const RtcVideoTrack& track, std::size_t capacity)
    : queue_(std::make_shared<Queue>(capacity, "libwebrtc::imp::video_stream", "native video stream queue overflow")) {
  auto native = track.handle().clone();
  native.deref();  // an empty handle stops here with the handle's message
  sinks_ = std::make_unique<livekit_ffi::VideoSinkList>(native.shared());
  sinks_->add_sink(
      livekit_ffi::new_native_video_sink(std::make_unique<StreamObserver>(queue_, track.packet_trailer_handler())));
}

NativeVideoStream::~NativeVideoStream() {
  sinks_.reset();  // no new frames once detached; a call already running may finish
  queue_->close();
}

}  // namespace tavix::rtc
