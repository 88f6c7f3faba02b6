/*
 * Publishes the camera as a video track and feeds NV12 frames into it. publish_camera_track builds
 * one video source, shared by the published track and the push state's sink, and returns a context
 * once publishing has succeeded. push_camera_nv12 needs that context, and unpublish_camera_track
 * takes it to end the publication. The background tasks take the context's sender and token, the
 * latter being how they are told to stop.
 */
#include "share/publisher/camera_track.hpp"

#include <cmath>
#include <limits>

#include "logging/log.hpp"
#include "rtc/rtc_engine/lk_runtime.hpp"
#include "share/publisher/encoder_health.hpp"
#include "share/publisher/publish_options.hpp"

namespace tavix::publisher {

namespace {
constexpr const char* kCameraTarget = "desktop_lib::transport::publisher";

std::string_view degradation_name(const std::optional<rtc::DegradationPreference>& d) {
  if (!d) return "default";
  switch (*d) {
    case rtc::DegradationPreference::Disabled: return "disabled";
    case rtc::DegradationPreference::MaintainFramerate: return "maintain-framerate";
    case rtc::DegradationPreference::MaintainResolution: return "maintain-resolution";
    case rtc::DegradationPreference::Balanced: return "balanced";
  }
  // Reached only by a value outside the enumerators; it reads the same as an unset preference.
  return "default";
}
}  // namespace

// NaN, zero and negative rates give 0, and so does a positive rate below one half, such as 0.4.
std::uint32_t whole_frame_rate(double fps) {
  if (std::isnan(fps) || fps <= 0) return 0;
  const double r = std::round(fps);
  // Capped before the cast, since converting a double that does not fit the integer type is
  // undefined; infinity ends here too.
  if (r >= double(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

// Content type and the screencast flag are fixed texts for a camera, not read from `options`; the
// remaining settings are the requested ones, not what the encoder settled on.
std::string camera_track_line(std::string_view name, std::uint32_t width, std::uint32_t height,
                              const room::TrackPublishOptions& options) {
  return fmt::format(
      "Published camera track '{}' {}x{} (H.264, content type: {} (is_screencast={}), requested encoder: {}, "
      "max bitrate: {} kbps, max fps: {}, startup floor: {} kbps, degradation: {})",
      name, width, height, "realtime-video", false, encoder_backend_name(options.video_encoder_backend),
      options.video_encoding ? options.video_encoding->max_bitrate / 1000 : 0,
      options.video_encoding ? options.video_encoding->max_framerate : 0.0,
      options.min_bitrate ? *options.min_bitrate / 1000 : 0, degradation_name(options.degradation_preference));
}

Task<Result<std::shared_ptr<CameraPushContext>>> publish_camera_track(Runtime& runtime, room::Room room,
                                                                      std::string identity, std::uint32_t width,
                                                                      std::uint32_t height, double frame_rate) {
  auto engine = rtc_engine::LkRuntime::get();
  if (!engine) co_return tl::make_unexpected("failed to publish camera track: no peer connection factory");
  rtc::NativeVideoSource source({width, height}, false);
  const std::string name = camera_track_name(identity);
  auto native_track = rtc::create_video_track(engine->factory(), rtc::PeerConnectionFactory::create_random_uuid(),
                                              source);
  auto track = room::LocalTrack::video(name, native_track, width, height, source);
  auto options = camera_publish_options(width, height, frame_rate);
  auto participant = room.local_participant();
  auto published = co_await participant.publish_track(track, options);
  // Leaves before any task is spawned, so a failed publication has nothing to cancel.
  if (!published) co_return tl::make_unexpected("room connect failed: " + published.error().display());

  auto trailer = sender_trailer(track);
  TAVIX_INFO(kCameraTarget, "{}", camera_track_line(name, width, height, options));

  PublishedVideo video{room, track, CancellationToken{}, nullptr, track_video_sender(track)};
  // Positional: the 0 is frame_rate, filled in below, and the 4 is min_edge. The push state starts
  // out null because it needs the sender held by this context.
  auto context = std::make_shared<CameraPushContext>(CameraPushContext{std::move(video), 0, 4});
  context->published.floor_bps = options.min_bitrate;
  context->published.sid = published->sid();
  context->published.trailer = trailer;
  context->frame_rate = whole_frame_rate(frame_rate);
  PushStateOptions push;
  push.track_name = name;
  push.width = width;
  push.height = height;
  // At least 1, because whole_frame_rate can give 0: a camera at 0.4 fps gets a cadence of 1,
  // while context->frame_rate stays 0.
  push.cadence = std::max<std::uint32_t>(context->frame_rate, 1);
  push.min_edge = context->min_edge;
  push.sink = source_sink(source);
  push.sender = context->published.sender;
  // Must be set before the context is returned, as push_camera_nv12 dereferences it without a
  // test.
  context->published.push = std::make_shared<PushState>(std::move(push));

  const auto& p = context->published;
  if (p.floor_bps) runtime.spawn("publisher-floor-holder", hold_bitrate_floor(p.sender, p.token, *p.floor_bps));
  // The lambda captures nothing and takes sender and token by value, so both live in the
  // coroutine's own frame. Captures would belong to the temporary closure, which is gone once this
  // statement ends.
  runtime.spawn("publisher-encoder-confirmation",
                [](std::shared_ptr<VideoSender> sender, CancellationToken token) -> Task<void> {
                  co_await confirm_encoder_implementation(std::move(sender), std::move(token), false, std::nullopt);
                }(p.sender, p.token));
  // Decided once per publication: turning debug logging on later does not start the poll for a
  // track already published.
  if (auto* logger = logging::logger(); logger != nullptr && logging::level_enabled(logging::Level::debug) &&
                                        logger->enabled(logging::Level::debug, kCameraTarget)) {
    runtime.spawn("publisher-camera-stats-poll", poll_camera_encoder_stats(p.sender, p.token));
  }
  co_return context;
}

bool push_camera_nv12(CameraPushContext& context, std::span<const std::uint8_t> y, std::span<const std::uint8_t> uv,
                      std::uint32_t width, std::uint32_t height, std::uint64_t capture_us) {
  // The interleaved UV plane has the same stride as Y: at 640 pixels a row holds 320 pairs of two
  // bytes, again 640.
  Nv12Payload payload{y, width, uv, width};
  auto report = push_camera_frame(*context.published.push, payload, width, height, capture_us);
  // One frame goes in per call, so any accepted count other than 1 is reported as a drop.
  return report.accepted != 1;
}

Task<room::RoomResult<>> unpublish_camera_track(const CameraPushContext& context) {
  co_return co_await unpublish_track(context.published);
}

}  // namespace tavix::publisher
