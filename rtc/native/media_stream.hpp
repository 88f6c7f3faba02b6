#pragma once
// Media stream tracks (audio and video) and media streams over the engine's
// objects. Tracks are unique per engine track while they live
// (RtcRuntime::wrap_track); streams are wrapped afresh on every call.
// Operations call the engine object directly on the caller's thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/scoped_refptr.h"

namespace webrtc {
class MediaStreamTrackInterface;
class MediaStreamInterface;
}  // namespace webrtc

namespace livekit_ffi {

class RtcRuntime;

enum class TrackState : int32_t { Live = 0, Ended = 1 };

class MediaStreamTrack {
 public:
  static constexpr const char* kTypeName = "MediaStreamTrack";

  MediaStreamTrack(std::shared_ptr<RtcRuntime> runtime, rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track);
  virtual ~MediaStreamTrack();

  std::string kind() const;  // "audio" or "video"
  std::string id() const;
  bool enabled() const;
  bool set_enabled(bool enabled);
  int32_t state() const;  // the engine's value, TrackState

  webrtc::MediaStreamTrackInterface* engine_track() const { return track_.get(); }

 protected:
  std::shared_ptr<RtcRuntime> runtime_;
  rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track_;
};

class AudioTrack : public MediaStreamTrack {
 public:
  static constexpr const char* kTypeName = "AudioTrack";
  using MediaStreamTrack::MediaStreamTrack;
};

class VideoTrack : public MediaStreamTrack {
 public:
  static constexpr const char* kTypeName = "VideoTrack";
  using MediaStreamTrack::MediaStreamTrack;

  // 0 none, 1 fluid, 2 detailed, 3 text (the engine's numbering); a value
  // outside that range is ignored.
  void set_content_hint(uint32_t hint);
  uint32_t content_hint() const;
};

// The conversions never look at the kind: read `kind()` first.
std::shared_ptr<MediaStreamTrack> audio_to_media(std::shared_ptr<AudioTrack> track);
std::shared_ptr<MediaStreamTrack> video_to_media(std::shared_ptr<VideoTrack> track);
std::shared_ptr<AudioTrack> media_to_audio(std::shared_ptr<MediaStreamTrack> track);
std::shared_ptr<VideoTrack> media_to_video(std::shared_ptr<MediaStreamTrack> track);

class MediaStream {
 public:
  static constexpr const char* kTypeName = "MediaStream";

  MediaStream(std::shared_ptr<RtcRuntime> runtime, rtc::scoped_refptr<webrtc::MediaStreamInterface> stream);
  ~MediaStream();

  std::string id() const;
  std::vector<std::shared_ptr<AudioTrack>> audio_tracks() const;
  std::vector<std::shared_ptr<VideoTrack>> video_tracks() const;

 private:
  std::shared_ptr<RtcRuntime> runtime_;
  rtc::scoped_refptr<webrtc::MediaStreamInterface> stream_;
};

}  // namespace livekit_ffi
