/*
 * Wraps engine frames for the bridge and assembles new ones from a buffer, a rotation and a
 * capture time. The builder's setters only store values, and build() passes them to the engine's
 * builder, so a buffer must be set first while rotation and time default to 0.
 */
#include "rtc/native/video_frame.hpp"

#include <api/video/video_frame.h>

#include "base/check.hpp"

namespace livekit_ffi {

VideoFrame::VideoFrame(const webrtc::VideoFrame& frame) : frame_(std::make_unique<webrtc::VideoFrame>(frame)) {}
VideoFrame::~VideoFrame() = default;

std::unique_ptr<VideoFrameBuffer> VideoFrame::video_frame_buffer() const {
  return std::make_unique<VideoFrameBuffer>(frame_->video_frame_buffer());
}
int32_t VideoFrame::rotation() const { return static_cast<int32_t>(frame_->rotation()); }
int64_t VideoFrame::timestamp_us() const { return frame_->timestamp_us(); }
uint32_t VideoFrame::rtp_timestamp() const { return frame_->timestamp(); }

VideoFrameBuilder::VideoFrameBuilder() = default;
VideoFrameBuilder::~VideoFrameBuilder() = default;

void VideoFrameBuilder::set_video_frame_buffer(const VideoFrameBuffer& buffer) { buffer_ = buffer.engine_buffer(); }

void VideoFrameBuilder::set_rotation(int32_t degrees) {
  // The engine's rotation enumerators equal their degrees, so this check is what makes the plain
  // cast in build() valid.
  TAVIX_CHECK_MSG(degrees == 0 || degrees == 90 || degrees == 180 || degrees == 270, "invalid VideoRotation");
  rotation_ = degrees;
}

void VideoFrameBuilder::set_timestamp_us(int64_t timestamp_us) { timestamp_us_ = timestamp_us; }

std::unique_ptr<VideoFrame> VideoFrameBuilder::build() const {
  TAVIX_CHECK_MSG(buffer_ != nullptr, "a video frame needs a buffer");
  // The builder keeps its fields, so a second build() gives another frame over the same buffer.
  auto frame = webrtc::VideoFrame::Builder()
                   .set_video_frame_buffer(buffer_)
                   .set_rotation(static_cast<webrtc::VideoRotation>(rotation_))
                   .set_timestamp_us(timestamp_us_)
                   .build();
  return std::make_unique<VideoFrame>(frame);
}

std::unique_ptr<VideoFrameBuilder> new_video_frame_builder() { return std::make_unique<VideoFrameBuilder>(); }

}  // namespace livekit_ffi
