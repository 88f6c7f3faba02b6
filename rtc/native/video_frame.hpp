#pragma once
// Owned copies of engine video frames and the builder the core assembles its
// captured frames with. Copying a frame shares its buffer.

#include <cstdint>
#include <memory>

#include "rtc/native/video_frame_buffer.hpp"

namespace webrtc {
class VideoFrame;
}

namespace livekit_ffi {

class VideoFrame {
 public:
  static constexpr const char* kTypeName = "VideoFrame";

  explicit VideoFrame(const webrtc::VideoFrame& frame);
  ~VideoFrame();

  std::unique_ptr<VideoFrameBuffer> video_frame_buffer() const;
  int32_t rotation() const;        // degrees: 0, 90, 180 or 270
  int64_t timestamp_us() const;    // the frame's capture time, microseconds
  uint32_t rtp_timestamp() const;  // 90 kHz; 0 on frames the core built

  const webrtc::VideoFrame& engine_frame() const { return *frame_; }

 private:
  std::unique_ptr<webrtc::VideoFrame> frame_;
};

class VideoFrameBuilder {
 public:
  static constexpr const char* kTypeName = "VideoFrameBuilder";

  VideoFrameBuilder();
  ~VideoFrameBuilder();

  // Takes its own reference; the caller's handle stays valid.
  void set_video_frame_buffer(const VideoFrameBuffer& buffer);
  // 0, 90, 180 or 270; any other value ends the process.
  void set_rotation(int32_t degrees);
  void set_timestamp_us(int64_t timestamp_us);
  // A frame without a buffer ends the process.
  std::unique_ptr<VideoFrame> build() const;

 private:
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer_;
  int32_t rotation_ = 0;
  int64_t timestamp_us_ = 0;
};

std::unique_ptr<VideoFrameBuilder> new_video_frame_builder();

}  // namespace livekit_ffi
