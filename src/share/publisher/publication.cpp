/*
 * Publishes a window share as a video track, starts the background work that belongs to it, and
 * takes it down again. publish_window_share refuses an oversized capture or a bad ladder variable
 * before it creates a source or track, then gathers what later steps need into one PublishedVideo.
 * start_window_share_tasks copies that object's shared pointers and token into tasks on the
 * runtime, so it has to follow a successful publish. unpublish_track cancels the same token before
 * it removes the track, and unpublish_for_recovery adds an optional time limit around it.
 */
#include "share/publisher/publication.hpp"

#include "logging/log.hpp"
#include "rtc/bindings/packet_trailer.hpp"
#include "rtc/bindings/peer_connection_factory.hpp"
#include "rtc/bindings/video_source.hpp"
#include "rtc/rtc_engine/lk_runtime.hpp"

namespace tavix::publisher {

namespace {
constexpr const char* kTarget = "desktop_lib::transport::publisher";
}

// The track handle stays in a named local because the video pointer is obtained from it. A track
// without a video side gives null.
std::shared_ptr<rtc::PacketTrailerHandler> sender_trailer(const room::LocalTrack& track) {
  auto native = track.rtc_track();
  const auto* video = native.video();
  return video ? video->packet_trailer_handler() : nullptr;
}

Task<Result<PublishedVideo>> publish_window_share(room::Room room, WindowShareRequest request) {
  if (auto size = check_share_capture_size(request.width, request.height); !size) {
    co_return tl::make_unexpected("invalid video publish configuration: " + size.error());
  }
  auto ladder = share_ladder_from_env();
  if (!ladder) co_return tl::make_unexpected("invalid video publish configuration: " + ladder.error());
  // The variable is validated, but every window share runs one encoding.
  const ShareLadder in_force = ShareLadder::HighOnly;

  auto runtime = rtc_engine::LkRuntime::get();
  if (!runtime) co_return tl::make_unexpected("failed to publish video track: no peer connection factory");
  rtc::NativeVideoSource source({request.width, request.height}, true);
  auto native_track = rtc::create_video_track(runtime->factory(), rtc::PeerConnectionFactory::create_random_uuid(),
                                              source);
  const std::string name = window_track_name(request.window_id);
  auto track = room::LocalTrack::video(name, native_track, request.width, request.height, source);

  auto built = full_share_publish_options(request.width, request.height, request.quality, in_force,
                                          request.single_encoding, request.force_software, request.requested_fps);
  // Formatting runs before the publish, so options without a top encoding end the share here and
  // nothing reaches the room.
  auto described = describe_ladder(in_force, request.width, request.height, built.options);
  if (!described) co_return tl::make_unexpected(described.error());
  TAVIX_INFO(kTarget, "publisher: full-share simulcast {}", *described);

  auto options = built.options;
  auto participant = room.local_participant();
  auto published = co_await participant.publish_track(track, options);
  if (!published) co_return tl::make_unexpected("room connect failed: " + published.error().display());

  // The publish put the trailer writer on the sender (before the frame
  // cryptor of an encrypted room, which wraps it) and on the source.
  auto trailer = sender_trailer(track);
  if (!trailer)
    TAVIX_WARN(kTarget, "publisher: local video track {} has no trailer writer; its frames carry no capture time",
               name);

  // push is null at first and filled in below, because its options take the sender from this same
  // object. start_window_share_tasks dereferences push, so it needs the finished object.
  PublishedVideo out{room, track, CancellationToken{}, nullptr, track_video_sender(track)};
  out.ladder = in_force;
  out.floor_bps = built.options.min_bitrate;
  out.sid = published->sid();
  out.trailer = trailer;
  {
    // The statistics poll later shares this quality object, so the value is written under its
    // mutex. The small scope releases the lock before the remaining setup.
    std::lock_guard lock(out.quality->mutex);
    out.quality->quality = request.quality;
  }
  PushStateOptions push;
  push.track_name = name;
  push.width = request.width;
  push.height = request.height;
  // This uses the same function and inputs as the encoder's frame rate, so pushing and encoding
  // agree: a 3840x2160 share that asks for 120 fps gets 60 in both.
  push.cadence = static_cast<std::uint32_t>(
      std::lround(window_share_cadence(request.quality, request.width, request.height, request.requested_fps)));
  // HighOnly has no lower rungs, so this comes out as 4 pixels.
  push.min_edge = min_rung_edge(in_force);
  push.sink = source_sink(source);
  push.sender = out.sender;
  out.push = std::make_shared<PushState>(std::move(push));
  TAVIX_INFO(kTarget, "Published video track '{}' sid={} {}x{} ({}, requested encoder: {}, quality: {})", name, out.sid,
             request.width, request.height, publish_codec_name(built.requested_codec),
             encoder_backend_name(built.options.video_encoder_backend), track_quality_name(request.quality));
  co_return out;
}

void start_window_share_tasks(Runtime& runtime, const PublishedVideo& published,
                              std::optional<WedgedEncoderRecovery> recovery) {
  WindowSharePollInputs poll;
  poll.sender = published.sender;
  poll.pushed_frames = published.push->pushed_frames_counter();
  // The lambda holds its own shared_ptr, so the size can still be read after the caller's
  // PublishedVideo is gone.
  poll.published_size = [push = published.push] {
    return std::pair{push->published_width(), push->published_height()};
  };
  poll.quality = published.quality;
  poll.ladder = published.ladder;
  poll.token = published.token;
  poll.recovery = std::move(recovery);
  runtime.spawn("publisher-stats-poll", poll_window_share_encoder_stats(std::move(poll)));
  // The lambda captures nothing and takes the sender and token as parameters. Parameters are kept
  // in the coroutine frame, while captures would live in the temporary lambda and dangle once it
  // is destroyed.
  runtime.spawn("publisher-encoder-confirmation",
                [](std::shared_ptr<VideoSender> sender, CancellationToken token) -> Task<void> {
                  co_await confirm_encoder_implementation(std::move(sender), std::move(token), false, std::nullopt);
                }(published.sender, published.token));
  if (published.floor_bps) {
    runtime.spawn("publisher-floor-holder",
                  hold_bitrate_floor(published.sender, published.token, *published.floor_bps));
  }
}

// This coroutine takes a reference, so the PublishedVideo must stay alive until the task has
// finished.
Task<room::RoomResult<>> unpublish_track(const PublishedVideo& published) {
  auto token = published.token;  // shares the publication's state
  token.cancel();
  auto participant = published.room.local_participant();
  const std::string sid = published.track.sid();
  auto removed = co_await participant.unpublish_track(sid);
  if (!removed) co_return tl::make_unexpected(removed.error());
  co_return room::RoomResult<>{};
}

Task<tavix::expected<void, RecoveryUnpublishError>> unpublish_for_recovery(
    const PublishedVideo& published, std::optional<std::chrono::steady_clock::duration> limit) {
  if (!limit) {
    auto done = co_await unpublish_track(published);
    if (!done) co_return tl::make_unexpected(RecoveryUnpublishError(done.error()));
    co_return tavix::expected<void, RecoveryUnpublishError>{};
  }
  // The result is nested: the outer level fails when the limit runs out, the inner one carries the
  // room's own error. After a timeout the token can already be cancelled although the removal was
  // not confirmed.
  auto bounded = co_await with_timeout(unpublish_track(published), *limit);
  if (!bounded) co_return tl::make_unexpected(RecoveryUnpublishError(UnpublishTimedOut{}));
  if (!*bounded) co_return tl::make_unexpected(RecoveryUnpublishError(bounded->error()));
  co_return tavix::expected<void, RecoveryUnpublishError>{};
}

}  // namespace tavix::publisher
