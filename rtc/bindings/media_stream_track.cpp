/*
 * Wraps native audio and video tracks and streams in typed handles. The id, enabled and state
 * calls convert the typed native pointer to the generic track view and check the result before
 * use; content hints go straight to the video handle. A generic track coming in is sorted by kind
 * into one of the two wrappers, and can be turned back into the generic view. Packet-trailer
 * handlers live in a slot shared by copies of one video wrapper, not on the native track.
 */
#include "rtc/bindings/media_stream_track.hpp"

#include "rtc/bindings/enums.hpp"

namespace tavix::rtc {

namespace {

// Every track operation goes through the generic native view.
livekit_ffi::MediaStreamTrack& generic(const std::shared_ptr<livekit_ffi::MediaStreamTrack>& track) {
  // Callers pass shared() rather than deref(), so a null conversion result ends the process here,
  // named MediaStreamTrack for both kinds.
  if (!track) fatal("called deref on a null SharedPtr<MediaStreamTrack>");
  return *track;
}

TrackState state_of(livekit_ffi::MediaStreamTrack& track) {
  // 1 is the highest known state: 0 gives Live, 1 gives Ended, and 2 or a negative number is
  // logged and becomes Unknown.
  return enum_from_engine<TrackState>(track.state(), 1, "unknown TrackState");
}

std::string track_debug(std::string_view name, const std::string& id, bool enabled, TrackState state) {
  return std::string(name) + " { id: \"" + id + "\", enabled: " + (enabled ? "true" : "false") +
         ", state: " + std::string(track_state_name(state)) + " }";
}

}  // namespace

std::string_view track_state_name(TrackState state) {
  switch (state) {
    case TrackState::Live: return "Live";
    case TrackState::Ended: return "Ended";
    case TrackState::Unknown: break;
  }
  return "Unknown";
}

std::string RtcAudioTrack::id() const { return generic(livekit_ffi::audio_to_media(handle_.shared())).id(); }
bool RtcAudioTrack::enabled() const { return generic(livekit_ffi::audio_to_media(handle_.shared())).enabled(); }
bool RtcAudioTrack::set_enabled(bool enabled) {
  return generic(livekit_ffi::audio_to_media(handle_.shared())).set_enabled(enabled);
}
TrackState RtcAudioTrack::state() const { return state_of(generic(livekit_ffi::audio_to_media(handle_.shared()))); }
std::string RtcAudioTrack::debug_string() const { return track_debug("RtcAudioTrack", id(), enabled(), state()); }

// Each construction from a handle makes a fresh slot, whereas copying the wrapper shares it. Two
// wrappers built separately on one native track therefore do not see each other's handler.
RtcVideoTrack::RtcVideoTrack(SharedHandle<livekit_ffi::VideoTrack> handle)
    : handle_(std::move(handle)), trailer_(std::make_shared<TrailerSlot>()) {}

std::string RtcVideoTrack::id() const { return generic(livekit_ffi::video_to_media(handle_.shared())).id(); }
bool RtcVideoTrack::enabled() const { return generic(livekit_ffi::video_to_media(handle_.shared())).enabled(); }
bool RtcVideoTrack::set_enabled(bool enabled) {
  return generic(livekit_ffi::video_to_media(handle_.shared())).set_enabled(enabled);
}
TrackState RtcVideoTrack::state() const { return state_of(generic(livekit_ffi::video_to_media(handle_.shared()))); }
void RtcVideoTrack::set_content_hint(ContentHint hint) { handle_.deref().set_content_hint(hint); }

void RtcVideoTrack::set_packet_trailer_handler(std::shared_ptr<PacketTrailerHandler> handler) {
  std::lock_guard lock(trailer_->mutex);
  trailer_->handler = std::move(handler);
}

std::shared_ptr<PacketTrailerHandler> RtcVideoTrack::packet_trailer_handler() const {
  std::lock_guard lock(trailer_->mutex);
  return trailer_->handler;
}

std::string RtcVideoTrack::debug_string() const { return track_debug("RtcVideoTrack", id(), enabled(), state()); }

std::optional<MediaStreamTrack> MediaStreamTrack::from_native(SharedHandle<livekit_ffi::MediaStreamTrack> track) {
  // The kind is read before take() empties the handle. An empty handle ends the process in
  // deref(); with an unrecognised kind nothing is taken, and the argument's own reference goes
  // away with it.
  auto kind = track.deref().kind();
  if (kind == "audio") {
    return MediaStreamTrack(
        RtcAudioTrack(SharedHandle<livekit_ffi::AudioTrack>(livekit_ffi::media_to_audio(track.take()))));
  }
  if (kind == "video") {
    return MediaStreamTrack(
        RtcVideoTrack(SharedHandle<livekit_ffi::VideoTrack>(livekit_ffi::media_to_video(track.take()))));
  }
  TAVIX_ERROR("tavix::rtc", "unknown track kind");
  return std::nullopt;
}

std::string MediaStreamTrack::id() const {
  return std::visit([](const auto& t) { return t.id(); }, track_);
}

std::string MediaStreamTrack::debug_string() const {
  if (auto* a = audio()) return "Audio(" + a->debug_string() + ")";
  // The variant has just two alternatives, so when audio() is null, video() is not.
  return "Video(" + video()->debug_string() + ")";
}

SharedHandle<livekit_ffi::MediaStreamTrack> MediaStreamTrack::native() const {
  if (auto* a = audio())
    return SharedHandle<livekit_ffi::MediaStreamTrack>(livekit_ffi::audio_to_media(a->handle().shared()));
  return SharedHandle<livekit_ffi::MediaStreamTrack>(livekit_ffi::video_to_media(video()->handle().shared()));
}

std::string MediaStream::id() const { return handle_.deref().id(); }

std::vector<RtcAudioTrack> MediaStream::audio_tracks() const {
  std::vector<RtcAudioTrack> out;
  for (auto& track : handle_.deref().audio_tracks()) out.emplace_back(SharedHandle<livekit_ffi::AudioTrack>(track));
  return out;
}

// The wrappers are new on every call, so each video track starts with an empty trailer slot; a
// handler set on a track from an earlier call does not show here.
std::vector<RtcVideoTrack> MediaStream::video_tracks() const {
  std::vector<RtcVideoTrack> out;
  for (auto& track : handle_.deref().video_tracks()) out.emplace_back(SharedHandle<livekit_ffi::VideoTrack>(track));
  return out;
}

std::string MediaStream::debug_string() const {
  std::string out = "MediaStream { id: \"" + id() + "\", audio_tracks: [";
  auto audio = audio_tracks();
  // The separator precedes every entry but the first, so two tracks read "a, b" and no tracks
  // leave the brackets empty.
  for (std::size_t i = 0; i < audio.size(); ++i) out += (i ? ", " : "") + audio[i].debug_string();
  out += "], video_tracks: [";
  auto video = video_tracks();
  for (std::size_t i = 0; i < video.size(); ++i) out += (i ? ", " : "") + video[i].debug_string();
  out += "] }";
  return out;
}

std::vector<MediaStream> wrap_streams(std::vector<std::shared_ptr<livekit_ffi::MediaStream>> streams) {
  std::vector<MediaStream> out;
  out.reserve(streams.size());
  // Moving the pointer passes the vector's reference on to the wrapper instead of adding another.
  for (auto& stream : streams) out.emplace_back(SharedHandle<livekit_ffi::MediaStream>(std::move(stream)));
  return out;
}

}  // namespace tavix::rtc
