#pragma once
// Tracks and media streams as the core sees them. Track operations may be
// called from any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rtc/bindings/handle.hpp"
#include "rtc/native/media_stream.hpp"

namespace tavix::rtc {

class PacketTrailerHandler;

enum class TrackState : int32_t { Live = 0, Ended = 1, Unknown = -1 };
std::string_view track_state_name(TrackState state);  // "Live", "Ended"

// 0 none, 1 fluid, 2 detailed (screen share), 3 text; passed through.
using ContentHint = uint32_t;
inline constexpr ContentHint kContentHintDetailed = 2;

class RtcAudioTrack {
 public:
  explicit RtcAudioTrack(SharedHandle<livekit_ffi::AudioTrack> handle) : handle_(std::move(handle)) {}

  std::string id() const;
  bool enabled() const;
  bool set_enabled(bool enabled);
  TrackState state() const;
  std::string debug_string() const;

  const SharedHandle<livekit_ffi::AudioTrack>& handle() const { return handle_; }

 private:
  SharedHandle<livekit_ffi::AudioTrack> handle_;
};

class RtcVideoTrack {
 public:
  // A new, empty packet-trailer slot.
  explicit RtcVideoTrack(SharedHandle<livekit_ffi::VideoTrack> handle);

  std::string id() const;
  bool enabled() const;
  bool set_enabled(bool enabled);
  TrackState state() const;
  void set_content_hint(ContentHint hint);
  // Replaces the handler; only video streams created afterwards see it.
  void set_packet_trailer_handler(std::shared_ptr<PacketTrailerHandler> handler);
  std::shared_ptr<PacketTrailerHandler> packet_trailer_handler() const;
  std::string debug_string() const;

  const SharedHandle<livekit_ffi::VideoTrack>& handle() const { return handle_; }

 private:
  struct TrailerSlot {
    std::mutex mutex;
    std::shared_ptr<PacketTrailerHandler> handler;
  };
  SharedHandle<livekit_ffi::VideoTrack> handle_;
  std::shared_ptr<TrailerSlot> trailer_;  // shared by copies
};

// Either kind of track.
class MediaStreamTrack {
 public:
  explicit MediaStreamTrack(RtcAudioTrack track) : track_(std::move(track)) {}
  explicit MediaStreamTrack(RtcVideoTrack track) : track_(std::move(track)) {}

  // Chooses the kind from the native track's kind text: "audio" or "video";
  // any other kind is logged ("unknown track kind") and gives none.
  static std::optional<MediaStreamTrack> from_native(SharedHandle<livekit_ffi::MediaStreamTrack> track);

  bool is_audio() const { return std::holds_alternative<RtcAudioTrack>(track_); }
  bool is_video() const { return std::holds_alternative<RtcVideoTrack>(track_); }
  const RtcAudioTrack* audio() const { return std::get_if<RtcAudioTrack>(&track_); }
  const RtcVideoTrack* video() const { return std::get_if<RtcVideoTrack>(&track_); }
  RtcAudioTrack* audio() { return std::get_if<RtcAudioTrack>(&track_); }
  RtcVideoTrack* video() { return std::get_if<RtcVideoTrack>(&track_); }
  std::string id() const;
  // "Audio(RtcAudioTrack { ... })" or "Video(...)"
  std::string debug_string() const;
  // The generic native view (for add_transceiver).
  SharedHandle<livekit_ffi::MediaStreamTrack> native() const;

 private:
  std::variant<RtcAudioTrack, RtcVideoTrack> track_;
};

class MediaStream {
 public:
  explicit MediaStream(SharedHandle<livekit_ffi::MediaStream> handle) : handle_(std::move(handle)) {}

  std::string id() const;
  std::vector<RtcAudioTrack> audio_tracks() const;
  std::vector<RtcVideoTrack> video_tracks() const;
  std::string debug_string() const;

 private:
  SharedHandle<livekit_ffi::MediaStream> handle_;
};

std::vector<MediaStream> wrap_streams(std::vector<std::shared_ptr<livekit_ffi::MediaStream>> streams);

}  // namespace tavix::rtc
