/*
 * Works out the encoder settings for window shares and cameras from capture size, quality, frame
 * rate and a few environment variables. For a share, lower_rungs gives the smaller simulcast
 * layers, top_ceiling the limit of the full-size one, and share_budget divides a common bitrate
 * budget between them. full_share_publish_options turns the outcome into publish options, while
 * window_share_encodings gives a similar plan as a list keyed by rid. Parsers of the variables
 * take the value as an argument, apart from the functions that read the environment. The one piece
 * of shared mutable state is the flag that limits the cadence warning to a single log line.
 */
#include "share/publisher/publish_options.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/unicode.hpp"
#include "logging/log.hpp"
#include "logging/redact.hpp"

namespace tavix::publisher {

namespace {

constexpr const char* kTarget = "desktop_lib::transport::publisher";
// Wide enough for the product of two 64-bit rates when share_budget rescales; __extension__ keeps
// pedantic builds quiet about the non-standard type.
__extension__ using U128 = unsigned __int128;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Process-wide, so one share's warning also silences those of later shares.
std::atomic<bool> g_cadence_warned{false};

// Overflow sticks at the maximum instead of wrapping, so a huge size ends at the upper clamp of a
// rate formula and not at a small random value.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? kU64Max : out;
}

std::optional<std::string> read_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Scales by area from 1.25 Mbps at 960x540 and clamps to 1.25 to 6 Mbps. For example, 1280x720
// gives 921,600 * 1,250,000 / 518,400 = 2,222,222 bps. Multiplying before dividing keeps the
// precision of the integer arithmetic.
std::uint64_t base_rate(std::uint32_t w, std::uint32_t h) {
  const std::uint64_t raw = sat_mul(sat_mul(w, h), 1'250'000) / 518'400;
  return std::clamp<std::uint64_t>(raw, 1'250'000, 6'000'000);
}

// f64 to u64 the way a saturating cast does: negative and NaN give 0.
std::uint64_t to_u64(double value) {
  // Written as a negated comparison because NaN fails every ordering test and so lands here too.
  if (!(value > 0)) return 0;
  // The literal rounds to 2^64 as a double, so whatever passes this test fits, and the cast below
  // is never out of range, which would be undefined behaviour.
  if (value >= 18446744073709551615.0) return kU64Max;
  return static_cast<std::uint64_t>(value);
}

// Allows 0.18 bits per pixel and frame, clamped to 4 to 16 Mbps. 1920x1080 at 30 fps gives
// 2,073,600 * 18 * 30 / 100 = 11,197,440 bps; at 60 fps the raw 22,394,880 is cut to 16,000,000.
std::uint64_t top_ceiling(std::uint32_t w, std::uint32_t h, double rate) {
  const std::uint64_t rounded = to_u64(std::round(rate));
  const std::uint64_t raw = sat_mul(sat_mul(sat_mul(w, h), 18), rounded) / 100;
  return std::clamp<std::uint64_t>(raw, 4'000'000, 16'000'000);
}

// These are the ladders with two lower rungs, whose full-size encoding therefore takes the rid
// "f".
bool low_ladder(ShareLadder ladder) {
  return ladder == ShareLadder::Legacy || ladder == ShareLadder::LegacyBottom30 || ladder == ShareLadder::Raised;
}

// The order must match lower_rungs, smallest first, because callers pair rids with rungs by index.
std::vector<std::string> lower_rids(ShareLadder ladder) {
  if (low_ladder(ladder)) return {"q", "h"};
  if (ladder == ShareLadder::HighOnly) return {};
  return {"q"};
}

// The 13 Mbps budget shared between the lower rungs and the top: rescales
// the rungs when the largest would not leave the top its room, and answers
// what is left for the top.
std::uint64_t share_budget(std::vector<std::uint64_t*> rates, std::uint64_t top) {
  constexpr std::uint64_t kBudget = 13'000'000;
  auto left_of = [&] {
    std::uint64_t sum = 0;
    for (auto* r : rates) sum = sum + *r < sum ? kU64Max : sum + *r;
    // Testing the sum first avoids unsigned underflow. The top is offered at least 1.5 Mbps even
    // when the rungs use up the whole budget.
    return std::max<std::uint64_t>(sum >= kBudget ? 0 : kBudget - sum, 1'500'000);
  };
  std::uint64_t sum = 0, largest = 0;
  for (auto* r : rates) {
    sum = sum + *r < sum ? kU64Max : sum + *r;
    largest = std::max(largest, *r);
  }
  const std::uint64_t left = left_of();
  if (sum > 0 && largest >= std::min(left, top)) {
    // This is the new total for all lower rungs together: three quarters of the top's ceiling, at
    // most 5,687,500. Each rung keeps its share of the old sum, and the division rounds down.
    const std::uint64_t g = std::min<std::uint64_t>(3 * top / 4, 5'687'500);
    for (auto* r : rates) {
      *r = static_cast<std::uint64_t>(static_cast<U128>(*r) * g / sum);
    }
  }
  // The remainder is computed again because the rescale may have changed the rates behind the
  // pointers.
  return std::min(left_of(), top);
}

// Only ASCII letters change, independent of the locale; the bytes of multi-byte characters pass
// through as they are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// parse_share_ladder compares against these strings, so renaming one also changes which values the
// environment variable accepts.
std::string_view ladder_name(ShareLadder ladder) {
  switch (ladder) {
    case ShareLadder::Legacy: return "legacy";
    case ShareLadder::LegacyBottom30: return "legacy-bottom30";
    case ShareLadder::Raised: return "raised";
    case ShareLadder::TwoRung: return "two-rung";
    case ShareLadder::HighOnly: return "high-only";
    case ShareLadder::ReducedQ: return "reduced-q";
  }
  return "two-rung";
}

std::string_view track_quality_name(TrackQuality quality) {
  return quality == TrackQuality::Reduced ? "Reduced" : "Full";
}

std::string_view publish_codec_name(room::VideoCodec codec) {
  switch (codec) {
    case room::VideoCodec::VP8: return "VP8";
    case room::VideoCodec::H264: return "H264";
    case room::VideoCodec::VP9: return "VP9";
    case room::VideoCodec::AV1: return "AV1";
    case room::VideoCodec::H265: return "H265";
  }
  return "H264";
}

std::string_view encoder_backend_name(EncoderBackend backend) {
  switch (backend) {
    case EncoderBackend::Auto: return "Auto";
    case EncoderBackend::Software: return "Software";
    case EncoderBackend::Hardware: return "Hardware";
    case EncoderBackend::Nvenc: return "Nvenc";
    case EncoderBackend::Vaapi: return "Vaapi";
    case EncoderBackend::VideoToolbox: return "VideoToolbox";
  }
  return "Auto";
}

// The match is exact and case-sensitive after trimming, so "raised" is accepted and "Raised" is
// refused. An unset variable means TwoRung, whereas an unknown value is an error and not a
// fallback.
Result<ShareLadder> parse_share_ladder(const std::optional<std::string>& value) {
  if (!value) return ShareLadder::TwoRung;
  // Checked before anything else, so bytes that are not valid UTF-8 are never put into the error
  // text.
  if (!is_valid_utf8(*value)) {
    return tl::make_unexpected(fmt::format(
        "{} must be unset, legacy, legacy-bottom30, raised, two-rung, high-only, or reduced-q", kShareLadderVar));
  }
  const auto trimmed = trim_white_space(*value);
  for (auto ladder : {ShareLadder::Legacy, ShareLadder::LegacyBottom30, ShareLadder::Raised, ShareLadder::TwoRung,
                      ShareLadder::HighOnly, ShareLadder::ReducedQ}) {
    if (trimmed == ladder_name(ladder)) return ladder;
  }
  if (trimmed == "default") {
    return tl::make_unexpected(
        fmt::format("{}=default is no longer accepted; pick legacy or two-rung explicitly", kShareLadderVar));
  }
  return tl::make_unexpected(fmt::format(
      "unsupported {}={}; expected unset, legacy, legacy-bottom30, raised, two-rung, high-only, or reduced-q",
      kShareLadderVar, logging::quoted_text(*value)));
}

Result<ShareLadder> share_ladder_from_env() { return parse_share_ladder(read_env(kShareLadderVar)); }

// Rungs come smallest first, and the full-size encoding is never among them. For 1920x1080 the
// quarter is 480x270, the half 960x540 and the three-quarter size 1440x810. Each edge is kept at 1
// or more, so tiny captures never produce an empty layer.
std::vector<SimulcastRung> lower_rungs(std::uint32_t width, std::uint32_t height, ShareLadder ladder) {
  const std::uint32_t hw = std::max<std::uint32_t>(1, width / 2), hh = std::max<std::uint32_t>(1, height / 2);
  const std::uint32_t qw = std::max<std::uint32_t>(1, hw / 2), qh = std::max<std::uint32_t>(1, hh / 2);
  // Widened to 64 bits first, since width * 3 can overflow 32 bits.
  const auto tw = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, std::uint64_t{width} * 3 / 4));
  const auto th = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, std::uint64_t{height} * 3 / 4));
  const SimulcastRung half{base_rate(hw, hh), 30, hw, hh};
  switch (ladder) {
    case ShareLadder::Legacy:
    case ShareLadder::LegacyBottom30: {
      // The frame rate of the bottom rung is the only difference between these two ladders.
      const double quarter_fps = ladder == ShareLadder::Legacy ? 15 : 30;
      // base_rate never goes below 1,250,000, so this rung lies between 625,000 and 2,500,000 bps.
      return {{std::min<std::uint64_t>(base_rate(qw, qh) / 2, 2'500'000), quarter_fps, qw, qh}, half};
    }
    case ShareLadder::Raised: return {half, {base_rate(tw, th), 30, tw, th}};
    case ShareLadder::TwoRung:
    case ShareLadder::ReducedQ: return {half};
    case ShareLadder::HighOnly: return {};
  }
  return {};
}

// Measures the ladder on a 1200x1200 square, which divides evenly by 2, 4 and 4/3. The reduction
// factor, rounded up, is doubled once per lower rung. Legacy has a smallest edge of 300, so 4 << 2
// = 16; Raised has 600, so 2 << 2 = 8.
std::uint32_t min_rung_edge(ShareLadder ladder) {
  const auto rungs = lower_rungs(1200, 1200, ladder);
  std::uint32_t smallest = 1200;
  for (const auto& r : rungs) smallest = std::min(smallest, std::min(r.width, r.height));
  smallest = std::max<std::uint32_t>(smallest, 1);
  const std::uint32_t edge = ((1200 + smallest - 1) / smallest) << rungs.size();
  // Results up to 4 become 4, which covers HighOnly (1) and TwoRung (2 << 1 = 4).
  return edge < 5 ? 4 : edge;
}

// Counts 16x16 blocks, with partial ones rounded up, and picks the rate that stays within
// 2,073,600 blocks per second: 17,280 * 120, 34,560 * 60 and 69,120 * 30 all equal it. 1920x1080
// has 120 * 68 = 8,160 blocks and may run at 120; 3840x2160 has 32,400 and gets 60.
std::optional<std::uint32_t> macroblock_fps_cap(std::uint32_t width, std::uint32_t height) {
  const std::uint64_t mb = ((std::uint64_t{width} + 15) / 16) * ((std::uint64_t{height} + 15) / 16);
  if (mb <= 17'280) return 120;
  if (mb <= 34'560) return 60;
  if (mb <= 69'120) return 30;
  return std::nullopt;
}

void log_cadence_cap(std::uint32_t width, std::uint32_t height, double requested_fps) {
  // The exchange reads and sets the flag in one atomic step, so only one of several concurrent
  // callers logs.
  if (g_cadence_warned.exchange(true)) return;
  const auto cap = macroblock_fps_cap(width, height);
  TAVIX_WARN(kTarget,
             "publisher: capping the window share's encode cadence to {} fps at {}x{} (requested {} fps): above {} "
             "macroblocks/s the stream needs H.264 level 6.x, which hardware decoders do not universally carry -- 4K "
             "keeps 60 fps and 1080p/1440p keep 120",
             cap.value_or(0), width, height, requested_fps, 2'073'600);
}

// A requested rate replaces the quality's default, also for Reduced, and is then held to the
// macroblock cap. Without a request, the size plays no part and the answer is 4 or 30.
double window_share_cadence(TrackQuality quality, std::uint32_t width, std::uint32_t height,
                            std::optional<std::uint32_t> requested_fps) {
  if (!requested_fps) return quality == TrackQuality::Reduced ? 4.0 : 30.0;
  const auto cap = macroblock_fps_cap(width, height);
  // The table gives no cap for sizes above its last row, and the request is then used unchanged.
  if (!cap) return *requested_fps;
  if (*requested_fps > *cap) log_cadence_cap(width, height, *requested_fps);
  return std::min(*requested_fps, *cap);
}

// Lists the encodings from the smallest to full size. TwoRung at 1920x1080 in Full quality gives
// "q" with 1,250,000 bps and "h" with 11,197,440, both at 30 fps; the 11,750,000 left in the
// budget does not limit the top.
std::vector<RidEncoding> window_share_encodings(TrackQuality quality, std::uint32_t width, std::uint32_t height,
                                                ShareLadder ladder) {
  const bool reduced = quality == TrackQuality::Reduced;
  const auto rungs = lower_rungs(width, height, ladder);
  const auto rids = lower_rids(ladder);
  std::vector<RidEncoding> out;
  for (std::size_t i = 0; i < rungs.size() && i < rids.size(); ++i) {
    // Reduced halves the rate but not below 400,000 bps: a Legacy bottom rung of 625,000 would be
    // 312,500 and is raised to 400,000.
    std::uint64_t rate = reduced ? std::max<std::uint64_t>(rungs[i].max_bitrate_bps / 2, 400'000)
                                 : rungs[i].max_bitrate_bps;
    if (ladder == ShareLadder::ReducedQ && rids[i] == "q") rate = std::min<std::uint64_t>(rate, 400'000);
    out.push_back({rids[i], rate, reduced ? 4.0 : rungs[i].max_framerate});
  }
  // The rate is passed explicitly, so the macroblock cap applies here even though nobody asked for
  // a particular rate.
  const double rate = window_share_cadence(quality, width, height, reduced ? 4u : 30u);
  std::uint64_t ceiling = top_ceiling(width, height, rate);
  if (reduced) ceiling >>= 1;
  std::vector<std::uint64_t*> rates;
  // Pointers are taken only after the loop has finished growing the vector. The push_back of the
  // top encoding below may reallocate and invalidate them, so they must not be used after it.
  for (auto& e : out) rates.push_back(&e.max_bitrate_bps);
  const std::uint64_t top = share_budget(rates, ceiling);
  const char* top_rid = low_ladder(ladder) ? "f" : ladder == ShareLadder::HighOnly ? "q" : "h";
  out.push_back({top_rid, top, rate});
  return out;
}

// HighOnly names its single encoding "q", so for that ladder the search finds nothing and the
// result is none.
std::optional<RidEncoding> top_rung_encoding(TrackQuality quality, std::uint32_t width, std::uint32_t height,
                                             ShareLadder ladder) {
  const char* wanted = low_ladder(ladder) ? "f" : "h";
  for (auto& e : window_share_encodings(quality, width, height, ladder)) {
    if (e.rid == wanted) return e;
  }
  return std::nullopt;
}

// Only the longer edge counts, so portrait and landscape captures are treated alike, and an edge
// exactly at the limit passes.
Result<void> check_share_capture_size(std::uint32_t width, std::uint32_t height) {
  if (std::max(width, height) > kMaxShareLongEdge) {
    return tl::make_unexpected(
        fmt::format("share capture size {}x{} exceeds VideoToolbox H.264 guardrail ({}px long edge)", width, height,
                    kMaxShareLongEdge));
  }
  return {};
}

// Without layers, the full-size encoding stands alone and share_budget is not used. HighOnly at
// 1920x1080, Full and 60 fps starts from 16,000,000 bps, is capped to 11,750,000, and gets a floor
// of the same value.
SharePublishOptions full_share_publish_options(std::uint32_t width, std::uint32_t height, TrackQuality quality,
                                               ShareLadder ladder, bool single_encoding, bool force_software,
                                               std::optional<std::uint32_t> requested_fps) {
  const bool reduced = quality == TrackQuality::Reduced;
  room::TrackPublishOptions options;
  std::vector<SimulcastRung> rungs;
  const bool layered = !single_encoding && ladder != ShareLadder::HighOnly;
  if (layered) {
    rungs = lower_rungs(width, height, ladder);
    for (auto& r : rungs) {
      if (ladder == ShareLadder::ReducedQ) r.max_bitrate_bps = std::min<std::uint64_t>(r.max_bitrate_bps, 400'000);
      if (reduced) {
        // The lower bound keeps a ReducedQ rung at 400,000, since the cap above has already
        // brought it there and halving alone would give 200,000.
        r.max_bitrate_bps = std::max<std::uint64_t>(r.max_bitrate_bps / 2, 400'000);
        r.max_framerate = 4.0;
      } else {
        r.max_framerate = std::min(r.max_framerate, 30.0);
      }
    }
  }
  const room::VideoCodec requested = force_codec_from_env();
  const double rate = window_share_cadence(quality, width, height, requested_fps);
  std::uint64_t top = top_ceiling(width, height, rate);
  // Halving comes after the clamp in top_ceiling, so the Reduced ceiling lies between 2 and 8
  // Mbps.
  if (reduced) top >>= 1;
  std::uint64_t top_max = 0;
  if (rungs.empty()) {
    top_max = ladder == ShareLadder::HighOnly ? std::min<std::uint64_t>(top, 11'750'000) : top;
  } else {
    std::vector<std::uint64_t*> rates;
    for (auto& r : rungs) rates.push_back(&r.max_bitrate_bps);
    top_max = share_budget(rates, top);
    if (ladder == ShareLadder::ReducedQ) top_max = std::min<std::uint64_t>(top_max, 11'750'000);
  }
  options.video_encoding = room::VideoEncoding{top_max, rate};
  // A divisor of 1 lets the floor rise to the ceiling itself: whenever top_max is below 12 Mbps,
  // the two become equal.
  options.min_bitrate = bitrate_floor("window-share", 12'000'000, top_max, 1);
  options.simulcast = layered;
  if (layered) {
    std::vector<room::VideoPreset> presets;
    // The order of the rungs is kept, because describe_ladder assigns rids to these layers by
    // position.
    for (const auto& r : rungs) presets.push_back({{r.max_bitrate_bps, r.max_framerate}, r.width, r.height});
    options.simulcast_layers = std::move(presets);
  }
  options.video_codec = engine_codec_for(requested);
  options.source = room::TrackSource::ScreenShare;
  options.video_encoder_backend = select_encoder_backend(force_software);
  options.packet_trailer_user_timestamp = true;
  options.packet_trailer_frame_id = true;
  options.window_share = true;
  // The requested codec travels beside the options, which hold the codec really used, so the
  // publish log can name what was asked for.
  return {std::move(options), requested};
}

// Builds one log line, lower layers first. A HighOnly share of 1920x1080 in Full quality at 30 fps
// reads "ladder=high-only rid=native 1920x1080 30fps 11197440bps".
Result<std::string> describe_ladder(ShareLadder ladder, std::uint32_t width, std::uint32_t height,
                                    const room::TrackPublishOptions& options) {
  if (!options.video_encoding) {
    return tl::make_unexpected(std::string("full-share publish options always include a top encoding"));
  }
  std::vector<std::string> entries;
  const auto rids = lower_rids(ladder);
  if (options.simulcast_layers) {
    for (std::size_t i = 0; i < options.simulcast_layers->size() && i < rids.size(); ++i) {
      const auto& layer = (*options.simulcast_layers)[i];
      entries.push_back(fmt::format("rid={} {}x{} {:.0f}fps {}bps", rids[i], layer.width, layer.height,
                                    layer.encoding.max_framerate, layer.encoding.max_bitrate));
    }
  }
  const char* top_rid = !options.simulcast ? "native" : low_ladder(ladder) ? "f" : "h";
  entries.push_back(fmt::format("rid={} {}x{} {:.0f}fps {}bps", top_rid, width, height,
                                options.video_encoding->max_framerate, options.video_encoding->max_bitrate));
  std::string joined;
  for (std::size_t i = 0; i < entries.size(); ++i) joined += (i ? "; " : "") + entries[i];
  return fmt::format("ladder={} {}", ladder_name(ladder), joined);
}

// Unlike the ladder variable, a bad value here never fails the publish: it falls back to H264.
// Matching ignores ASCII case, and "hevc" is another spelling of h265.
room::VideoCodec parse_force_codec(const std::optional<std::string>& value) {
  if (!value || !is_valid_utf8(*value)) return room::VideoCodec::H264;
  const std::string trimmed(trim_white_space(*value));
  const std::string lower = ascii_lower(trimmed);
  if (lower == "h264") return room::VideoCodec::H264;
  std::optional<room::VideoCodec> forced;
  if (lower == "av1") forced = room::VideoCodec::AV1;
  if (lower == "h265" || lower == "hevc") forced = room::VideoCodec::H265;
  if (forced) {
    TAVIX_WARN(kTarget, "{}={} set: publishing window share with {} for the encoder readback spike", kForceCodecVar,
               trimmed, publish_codec_name(*forced));
    return *forced;
  }
  TAVIX_WARN(kTarget, "ignoring unsupported {}={}; expected h264, av1, or h265", kForceCodecVar, *value);
  return room::VideoCodec::H264;
}

room::VideoCodec force_codec_from_env() { return parse_force_codec(read_env(kForceCodecVar)); }

// The answer is H264 for every input; a request for AV1 or H265 only adds the warning.
room::VideoCodec engine_codec_for(room::VideoCodec requested) {
  if (requested == room::VideoCodec::AV1 || requested == room::VideoCodec::H265) {
    TAVIX_WARN(kTarget, "publisher: this engine has no {} encoder; the window share is published with H264 instead",
               publish_codec_name(requested));
  }
  return room::VideoCodec::H264;
}

EncoderBackend select_encoder_backend(bool force_software) {
  if (force_software) {
    TAVIX_WARN(kTarget,
               "select_encoder_backend: forcing the software video encoder for this publication (wedged-encoder "
               "recovery)");
    return EncoderBackend::Software;
  }
  // The variable's presence decides, not its content: a value of "0" selects the software encoder
  // as well.
  if (auto value = read_env(kForceSoftwareVar); value && is_valid_utf8(*value)) {
    TAVIX_WARN(kTarget, "TAVIX_FORCE_SOFTWARE_ENCODE set: forcing the software video encoder");
    return EncoderBackend::Software;
  }
  return EncoderBackend::Hardware;
}

// The guard is the ceiling divided by the divisor, and the lower of guard and request wins. With a
// ceiling of 2,500,000 and a divisor of 2, a request of 2,000,000 is cut to 1,250,000. A divisor
// of 0 counts as 1 to avoid dividing by zero.
std::uint64_t bitrate_floor(std::string_view kind, std::uint64_t requested_floor, std::uint64_t ceiling,
                            std::uint32_t divisor) {
  const std::uint64_t guard = ceiling / std::max<std::uint32_t>(divisor, 1);
  if (guard < requested_floor) {
    TAVIX_WARN(kTarget,
               "publisher: {0} min bitrate floor={1}bps exceeds the guard ceiling of {2}bps (1/{3} of the {4}bps "
               "ceiling); clamping to {2}bps so the congestion controller keeps room to back off",
               kind, requested_floor, guard, divisor, ceiling);
    return guard;
  }
  TAVIX_INFO(kTarget, "publisher: {} min bitrate floor={}bps ceiling={}bps", kind, requested_floor, ceiling);
  return requested_floor;
}

room::TrackPublishOptions camera_publish_options(std::uint32_t width, std::uint32_t height, double fps) {
  // NaN needs its own test because std::clamp would hand it back unchanged.
  const double rate = std::isnan(fps) ? 0.0 : std::clamp(fps, 0.0, 60.0);
  // The reference point is 2.5 Mbps for 1280x720 at 30 fps, scaled by area and rate. 640x480 at 15
  // fps gives 416,667, which the clamp raises to 500,000.
  const double raw = std::round((rate / 30.0) * (double(width) * double(height) / 921'600.0) * 2'500'000.0);
  const std::uint64_t ceiling = std::clamp<std::uint64_t>(to_u64(raw), 500'000, 16'000'000);
  // Half the ceiling equals the guard that bitrate_floor applies with divisor 2, so the default
  // passes through it unclamped.
  const std::uint64_t default_floor = ceiling / 2;

  // An empty optional later means that no floor is set at all, which differs from a small floor.
  std::optional<std::uint64_t> chosen = default_floor;
  auto value = read_env(kCameraMinBitrateVar);
  if (value && is_valid_utf8(*value) && !trim_white_space(*value).empty()) {
    std::string_view digits = trim_white_space(*value);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::optional<std::uint64_t> parsed;
    // Requiring plain digits after one optional plus sign rejects signs such as "-5", decimals and
    // inner spaces.
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      std::uint64_t n = 0;
      bool overflow = false;
      for (char c : digits) {
        // Either step can exceed 64 bits. The wrapped number left in n is then discarded, and the
        // value is treated as invalid.
        if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, std::uint64_t(c - '0'), &n)) {
          overflow = true;
          break;
        }
      }
      if (!overflow) parsed = n;
    }
    if (!parsed) {
      TAVIX_WARN(kTarget,
                 "publisher: ignoring invalid {}={} (expected a non-negative integer number of bits per second; 0 "
                 "disables the floor); using the {} bps default",
                 kCameraMinBitrateVar, *value, default_floor);
    } else if (*parsed == 0) {
      TAVIX_INFO(kTarget, "publisher: {} min bitrate floor disabled by {}=0", "camera", kCameraMinBitrateVar);
      chosen.reset();
    } else {
      chosen = parsed;
    }
  }

  room::TrackPublishOptions options;
  options.video_encoding = room::VideoEncoding{ceiling, rate};
  if (chosen) options.min_bitrate = bitrate_floor("camera", *chosen, ceiling, 2);
  options.simulcast = false;
  options.video_codec = room::VideoCodec::H264;
  options.source = room::TrackSource::Camera;
  options.video_encoder_backend = select_encoder_backend(false);
  options.packet_trailer_user_timestamp = true;
  options.packet_trailer_frame_id = true;
  return options;
}

// Each run of other characters becomes one dash between kept ones, and none is written at either
// end: "Room A__7!" gives "tavix-camera-room-a-7". Bytes outside ASCII count as separators.
// Different identities can share a name, as "a.b" and "a-b" do.
std::string camera_track_name(std::string_view identity) {
  std::string slug;
  bool pending_separator = false;
  for (unsigned char c : identity) {
    char lower = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9')) {
      if (pending_separator && !slug.empty()) slug += '-';
      pending_separator = false;
      slug += lower;
    } else {
      pending_separator = true;
    }
  }
  return "tavix-camera-" + (slug.empty() ? std::string("anon") : slug);
}

std::string window_track_name(std::optional<std::uint32_t> window_id) {
  return window_id ? "tavix-window-" + std::to_string(*window_id) : std::string("tavix-window-capture");
}

// Walks the parameters separated by semicolons and returns the first match: "packetization-mode=1;
// profile-level-id=42e01f" gives "42e01f". The result is a view into the caller's text, which must
// outlive it.
std::optional<std::string_view> profile_level_id(std::string_view fmtp_line) {
  while (true) {
    const auto semi = fmtp_line.find(';');
    auto part = trim_white_space(fmtp_line.substr(0, semi));
    const auto eq = part.find('=');
    // The key is 16 characters long, so testing the position of the equals sign first avoids a
    // lowercase copy for most other keys.
    if (eq != std::string_view::npos && eq == 16 && ascii_lower(part.substr(0, eq)) == "profile-level-id") {
      return trim_white_space(part.substr(eq + 1));
    }
    // This exit must come before the advance: npos + 1 wraps to 0, so nothing would be removed and
    // the loop would never end.
    if (semi == std::string_view::npos) return std::nullopt;
    fmtp_line.remove_prefix(semi + 1);
  }
}

namespace testing {
// Arms the warning again, so that a test does not depend on whether an earlier one already
// triggered it.
void reset_cadence_warning() { g_cadence_warned.store(false); }
}  // namespace testing

}  // namespace tavix::publisher
