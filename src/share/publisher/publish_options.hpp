#pragma once
// What is decided before a video track goes to the room model: the
// simulcast ladder of a window share and its encodings, the codec, the
// encoder backend, the bitrate ceiling and floor, the frame-rate cap, the
// track names, and the camera's options. Pure functions and three
// environment readers; the only state is the once flag of the cadence
// warning.
//
// Every window share runs the high-only ladder (one encoding). The ladder
// variable is still validated, and the other ladders stay computable for
// the encoder-health code that asks about expected encodings.
//
// This engine carries H.264 only for window shares: "Hardware" is our
// libavcodec H.264 encoder and "Software" the engine's OpenH264. It has no
// AV1 or H.265 encoder, so a forced AV1 or H.265 keeps its warning and the
// share is published with H.264, saying so.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "rtc/room/options/publish_options.hpp"

namespace tavix::publisher {

enum class ShareLadder : std::uint8_t {
  Legacy = 0,
  LegacyBottom30 = 1,
  Raised = 2,
  TwoRung = 3,
  HighOnly = 4,
  ReducedQ = 5
};
std::string_view ladder_name(ShareLadder ladder);  // "legacy", ..., "reduced-q"

enum class TrackQuality : std::uint8_t { Full, Reduced };
std::string_view track_quality_name(TrackQuality quality);  // "Full", "Reduced"

std::string_view publish_codec_name(room::VideoCodec codec);  // "VP8", "H264", ...

using EncoderBackend = rtc::VideoEncoderBackend;
std::string_view encoder_backend_name(EncoderBackend backend);  // "Auto", "Software", "Hardware", ...

struct SimulcastRung {
  std::uint64_t max_bitrate_bps = 0;
  double max_framerate = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const SimulcastRung&, const SimulcastRung&) = default;
};

struct RidEncoding {
  std::string rid;
  std::uint64_t max_bitrate_bps = 0;
  double max_framerate = 0;
  friend bool operator==(const RidEncoding&, const RidEncoding&) = default;
};

// What a window share is published with, beside the room model's record:
// the codec asked for and the one the engine will encode.
struct SharePublishOptions {
  room::TrackPublishOptions options;
  room::VideoCodec requested_codec = room::VideoCodec::H264;
};

inline constexpr std::uint32_t kMaxShareLongEdge = 4096;
inline constexpr const char* kShareLadderVar = "TAVIX_SHARE_LADDER";
inline constexpr const char* kForceCodecVar = "TAVIX_FORCE_CODEC";
inline constexpr const char* kForceSoftwareVar = "TAVIX_FORCE_SOFTWARE_ENCODE";
inline constexpr const char* kCameraMinBitrateVar = "TAVIX_CAMERA_MIN_BITRATE";

// The ladder a variable value names; `value` none for unset. Errors carry
// the texts the share start reports.
Result<ShareLadder> parse_share_ladder(const std::optional<std::string>& value);
Result<ShareLadder> share_ladder_from_env();

std::vector<SimulcastRung> lower_rungs(std::uint32_t width, std::uint32_t height, ShareLadder ladder);
std::vector<RidEncoding> window_share_encodings(TrackQuality quality, std::uint32_t width, std::uint32_t height,
                                                ShareLadder ladder);
std::optional<RidEncoding> top_rung_encoding(TrackQuality quality, std::uint32_t width, std::uint32_t height,
                                             ShareLadder ladder);
std::uint32_t min_rung_edge(ShareLadder ladder);

// None when no cap applies (above 69,120 macroblocks a frame).
std::optional<std::uint32_t> macroblock_fps_cap(std::uint32_t width, std::uint32_t height);
double window_share_cadence(TrackQuality quality, std::uint32_t width, std::uint32_t height,
                            std::optional<std::uint32_t> requested_fps);
// The once-per-process warning of a capped cadence.
void log_cadence_cap(std::uint32_t width, std::uint32_t height, double requested_fps);

// The share-start check of the capture's size ("share capture size ...").
Result<void> check_share_capture_size(std::uint32_t width, std::uint32_t height);

SharePublishOptions full_share_publish_options(std::uint32_t width, std::uint32_t height, TrackQuality quality,
                                               ShareLadder ladder, bool single_encoding, bool force_software,
                                               std::optional<std::uint32_t> requested_fps);
Result<std::string> describe_ladder(ShareLadder ladder, std::uint32_t width, std::uint32_t height,
                                    const room::TrackPublishOptions& options);

room::VideoCodec parse_force_codec(const std::optional<std::string>& value);
room::VideoCodec force_codec_from_env();
// The codec the engine encodes a share with: H.264 for every request,
// with an INFO line when the request named a codec the engine lacks.
room::VideoCodec engine_codec_for(room::VideoCodec requested);

EncoderBackend select_encoder_backend(bool force_software);
std::uint64_t bitrate_floor(std::string_view kind, std::uint64_t requested_floor, std::uint64_t ceiling,
                            std::uint32_t divisor);

room::TrackPublishOptions camera_publish_options(std::uint32_t width, std::uint32_t height, double fps);
std::string camera_track_name(std::string_view identity);
// "tavix-window-<id>", or "tavix-window-capture" without a token.
std::string window_track_name(std::optional<std::uint32_t> window_id);
std::optional<std::string_view> profile_level_id(std::string_view fmtp_line);

namespace testing {
// Lets a test see the once-per-process warning again.
void reset_cadence_warning();
}  // namespace testing

}  // namespace tavix::publisher
