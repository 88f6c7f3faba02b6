#pragma once
// A published video track and what it leaves behind: publishing a window
// share in the fixed order of a share start (size guard, ladder check,
// source and track, options, publish), the background tasks of the new
// publication, and unpublishing it again.
//
// Every publication owns one cancellation token; its background tasks
// watch it at every wait, and unpublishing cancels it before anything else.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/cancellation.hpp"
#include "base/expected.hpp"
#include "base/runtime.hpp"
#include "rtc/bindings/packet_trailer.hpp"
#include "rtc/room/room.hpp"
#include "share/publisher/encoder_health.hpp"
#include "share/publisher/frame_push.hpp"
#include "share/publisher/publish_options.hpp"
#include "share/publisher/video_sender.hpp"

namespace tavix::publisher {

struct PublishedVideo {
  room::Room room;
  room::LocalTrack track;
  CancellationToken token;
  std::shared_ptr<PushState> push;
  std::shared_ptr<VideoSender> sender;
  std::shared_ptr<SharedTrackQuality> quality = std::make_shared<SharedTrackQuality>();
  ShareLadder ladder = ShareLadder::HighOnly;
  std::optional<std::uint64_t> floor_bps;
  std::string sid;
  // The sender's trailer writer (none when the publish set up none); its
  // publish-timing observer sees each frame's capture time at the encoder.
  std::shared_ptr<rtc::PacketTrailerHandler> trailer;
};

struct WindowShareRequest {
  std::optional<std::uint32_t> window_id;  // the capture-target token
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  TrackQuality quality = TrackQuality::Full;
  bool single_encoding = false;  // the target has a catalog record (a region)
  bool force_software = false;   // wedged-encoder recovery, step 1
  std::optional<std::uint32_t> requested_fps;
};

// Publishes a window share; errors are the texts the share start reports.
Task<Result<PublishedVideo>> publish_window_share(room::Room room, WindowShareRequest request);

// The sender's packet-trailer writer that the publish set up on `track`
// (fed the capture time and frame id of each frame pushed into the track's
// source); none when the publish asked for no trailer.
std::shared_ptr<rtc::PacketTrailerHandler> sender_trailer(const room::LocalTrack& track);

// Starts the statistics poll, the encoder confirmation and the floor
// holder of a new window-share publication on the runtime.
void start_window_share_tasks(Runtime& runtime, const PublishedVideo& published,
                              std::optional<WedgedEncoderRecovery> recovery);

// Cancels the token, then unpublishes; the room model's error unchanged.
Task<room::RoomResult<>> unpublish_track(const PublishedVideo& published);

struct UnpublishTimedOut {};
using RecoveryUnpublishError = std::variant<room::RoomModelError, UnpublishTimedOut>;
// The same under the caller's limit (none: wait for the unpublish).
Task<tavix::expected<void, RecoveryUnpublishError>> unpublish_for_recovery(
    const PublishedVideo& published, std::optional<std::chrono::steady_clock::duration> limit);

}  // namespace tavix::publisher
