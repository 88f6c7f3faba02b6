/*
 * Fills the meeting core's audio hooks with calls into the audio subsystem. The prepare hook wraps
 * a microphone in a type the meeting core sees only by its base, and the publish, unpublish, mute
 * and record hooks take that same object back and unwrap it. Errors leave here as plain strings.
 */
#include "app/audio_hooks.hpp"

#include "media/audio/audio_session.hpp"

namespace tavix::app {
namespace {

// The audio subsystem's prepared microphone behind the meeting core's opaque
// handle.
struct WrappedMicrophone final : meeting::PreparedMicrophone {
  explicit WrappedMicrophone(audio::PreparedMicrophone prepared) : prepared(std::move(prepared)) {}
  audio::PreparedMicrophone prepared;
};

// The cast is unchecked: `mic` must be an object made by the `prepare_microphone` hook below.
// Another subclass of the base would be undefined behaviour here.
audio::PreparedMicrophone& unwrap(meeting::PreparedMicrophone& mic) {
  return static_cast<WrappedMicrophone&>(mic).prepared;
}

// Coroutines of their own with their arguments by value, so that nothing
// they use lives in a closure.
Task<expected<void, std::string>> publish_microphone(std::shared_ptr<meeting::PreparedMicrophone> mic,
                                                     room::Room room) {
  // `unwrap` gives a reference into `*mic`; the shared_ptr held in the coroutine frame keeps it
  // valid while this is suspended.
  auto published = co_await audio::publish_microphone_track(room, unwrap(*mic));
  if (!published) co_return unexpected(published.error().display());
  co_return expected<void, std::string>{};
}

Task<expected<void, std::string>> unpublish_microphone(std::shared_ptr<meeting::PreparedMicrophone> mic,
                                                       room::Room room) {
  // `auto` makes a copy, so the call works on a track held in this frame and not on the record's
  // member.
  auto track = unwrap(*mic).track;
  auto done = co_await audio::unpublish_microphone_track(room, track);
  if (!done) co_return unexpected(done.error().display());
  co_return expected<void, std::string>{};
}

}  // namespace

void install_audio_hooks(meeting::MeetingHooks& hooks, Runtime& runtime) {
  auto& audio_hooks = hooks.audio;
  audio_hooks.prepare_microphone =
      [&runtime](std::optional<std::string> device,
                 bool muted) -> expected<std::shared_ptr<meeting::PreparedMicrophone>, std::string> {
    auto prepared = audio::prepare_microphone(std::move(device), muted, runtime);
    if (!prepared) return unexpected(prepared.error().display());
    return std::make_shared<WrappedMicrophone>(std::move(*prepared));
  };
  audio_hooks.publish_microphone_track = publish_microphone;
  audio_hooks.unpublish_microphone_track = unpublish_microphone;
  audio_hooks.mute_track = [](meeting::PreparedMicrophone& mic) { unwrap(mic).track.mute(); };
  audio_hooks.microphone_record =
      [](std::shared_ptr<meeting::PreparedMicrophone> mic) -> std::shared_ptr<session::LiveMicrophone> {
    return audio::microphone_record_from_prepared(unwrap(*mic));
  };
  audio_hooks.enable_playout =
      [](std::optional<std::string> device) -> expected<std::shared_ptr<session::SpeakerPlayout>, std::string> {
    auto playout = audio::enable_playout(std::move(device));
    // This error goes out as it is, where the microphone errors above need `display()` to become
    // text.
    if (!playout) return unexpected(playout.error());
    return std::shared_ptr<session::SpeakerPlayout>(std::move(*playout));
  };
}

}  // namespace tavix::app
