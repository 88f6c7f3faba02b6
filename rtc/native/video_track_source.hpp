#pragma once
// Publishing video: the core pushes its frames into a VideoTrackSource, whose
// engine half (an adapted source) crops and scales each frame to what the
// attached sinks (the encoders) want. Receiving video: a NativeVideoSink
// attached to a video track forwards every frame to a core callback object.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/scoped_refptr.h"
#include "rtc/native/bridge.hpp"
#include "rtc/native/video_frame.hpp"

namespace livekit_ffi {

class PeerConnectionFactory;
class PacketTrailerHandler;
class VideoTrack;

struct VideoResolution {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const VideoResolution&) const = default;
};

// What the core knows about one captured frame. `has_metadata` is set
// whenever the frame carries any; a missing value is sent as 0.
struct FrameMetadata {
  bool has_metadata = false;
  uint64_t user_timestamp = 0;
  uint32_t frame_id = 0;
};

class VideoTrackSource {
 public:
  static constexpr const char* kTypeName = "VideoTrackSource";
  class InternalSource;

  VideoTrackSource(VideoResolution resolution, bool is_screencast);
  ~VideoTrackSource();

  // True when the frame went on to the engine's sinks; false when the
  // adapter declined it (no sink, rate limit) or it was degenerate. The
  // source works on its own copy; `frame` stays the caller's. Any thread.
  bool on_captured_frame(const VideoFrame& frame, const FrameMetadata& metadata);
  // The creation size, or the first frame's size when created with a zero
  // width or height.
  VideoResolution video_resolution() const;
  // Replaces the stored handler (null clears it). From the next frame on,
  // each captured frame's metadata is recorded in the handler's send table
  // under its aligned capture time, and publish stage 0 is reported for
  // every frame that goes on to the sinks.
  void set_packet_trailer_handler(std::shared_ptr<PacketTrailerHandler> handler);

  InternalSource* internal_source() const { return source_.get(); }

 private:
  rtc::scoped_refptr<InternalSource> source_;
};

std::shared_ptr<VideoTrackSource> new_video_track_source(VideoResolution resolution, bool is_screencast);

// Degenerate frames dropped in this process so far (one counter shared by
// every source).
uint64_t degenerate_frame_count();

// The factory's video track with `label` as its id, over the source.
std::shared_ptr<VideoTrack> create_video_track(PeerConnectionFactory& factory, const std::string& label,
                                               const std::shared_ptr<VideoTrackSource>& source);

// An absent rate is 0.0 with its flag false.
struct SinkConstraints {
  bool has_min_fps = false;
  double min_fps = 0.0;
  bool has_max_fps = false;
  double max_fps = 0.0;
};

// The core's callbacks for one sink. They arrive on whichever engine thread
// delivers frames (for remote tracks, the decoding thread) with no lock of
// ours held.
class VideoSinkWrapper {
 public:
  virtual ~VideoSinkWrapper() = default;
  virtual void on_frame(std::unique_ptr<VideoFrame> frame) = 0;
  virtual void on_discarded_frame() {}
  virtual void on_constraints_changed(const SinkConstraints& /*constraints*/) {}
};

class NativeVideoSink {
 public:
  static constexpr const char* kTypeName = "NativeVideoSink";
  class Adapter;

  explicit NativeVideoSink(std::unique_ptr<VideoSinkWrapper> observer);
  ~NativeVideoSink();

  Adapter* adapter() const { return adapter_.get(); }

 private:
  std::unique_ptr<Adapter> adapter_;
};

std::shared_ptr<NativeVideoSink> new_native_video_sink(std::unique_ptr<VideoSinkWrapper> observer);

// The sinks attached to one video track, in order of attachment
// (duplicates allowed). Destroying the list detaches every sink first.
class VideoSinkList {
 public:
  explicit VideoSinkList(std::shared_ptr<VideoTrack> track);
  ~VideoSinkList();
  VideoSinkList(const VideoSinkList&) = delete;
  VideoSinkList& operator=(const VideoSinkList&) = delete;

  // Attaches with default wants (no constraints) and appends.
  void add_sink(const std::shared_ptr<NativeVideoSink>& sink);
  // Erases every entry holding the sink and detaches it from the engine
  // track; a sink that is not listed is left alone.
  void remove_sink(const std::shared_ptr<NativeVideoSink>& sink);
  std::size_t size() const;

 private:
  std::shared_ptr<VideoTrack> track_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<NativeVideoSink>> sinks_;  // guarded by mutex_
};

}  // namespace livekit_ffi
