#pragma once
// The decoded frames of a video track as a stream the core polls. A native
// sink on the track feeds a bounded queue on the engine's decoding thread;
// by default the queue is a single slot holding the newest frame, so a
// slow consumer skips frames rather than falling behind.

#include <cstdint>
#include <memory>
#include <optional>

#include "rtc/bindings/frame_queue.hpp"
#include "rtc/bindings/handle.hpp"
#include "rtc/bindings/media_stream_track.hpp"
#include "rtc/bindings/packet_trailer.hpp"
#include "rtc/bindings/video_frame_buffer.hpp"
#include "rtc/native/video_frame_buffer.hpp"
#include "rtc/native/video_track_source.hpp"

namespace tavix::rtc {

struct VideoFrame {
  std::unique_ptr<VideoBuffer> buffer;  // any kind; keeps the pixels alive
  int64_t timestamp_us = 0;
  uint16_t rotation = 0;  // degrees: 0, 90, 180 or 270
  uint32_t rtp_timestamp = 0;
  // From the track's packet trailer, when it carried values for this frame.
  std::optional<FrameMetadata> frame_metadata;
};

class NativeVideoStream {
 public:
  using Queue = FrameQueue<VideoFrame>;
  static constexpr std::size_t kSingleSlot = 1;

  // Attaches a sink to `track`; frames flow from here on. `capacity` 0 is
  // unbounded, 1 the single slot, n a ring of n frames. The track's
  // packet-trailer handler, if it has one now, gives each decoded frame its
  // metadata and reports subscribe stage 2.
  explicit NativeVideoStream(const RtcVideoTrack& track, std::size_t capacity = kSingleSlot);
  // Detaches the sink, ends the stream and drops every queued frame.
  ~NativeVideoStream();
  NativeVideoStream(const NativeVideoStream&) = delete;
  NativeVideoStream& operator=(const NativeVideoStream&) = delete;

  // The next frame; or none yet, with `waker` called once one arrives; or
  // ended. Consumer side, one task at a time.
  Queue::Poll poll(const Queue::Waker& waker) { return queue_->poll(waker); }
  std::optional<VideoFrame> try_next() { return queue_->try_pop(); }
  uint64_t dropped_frames() const { return queue_->dropped_frames(); }

 private:
  std::shared_ptr<Queue> queue_;  // shared with the sink's observer
  std::unique_ptr<livekit_ffi::VideoSinkList> sinks_;
};

}  // namespace tavix::rtc
