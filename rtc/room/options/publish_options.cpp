/*
 * Turns a source's size and the publish options into the encodings its sender uses and the layers
 * announced to the server. video_layers_for picks a top encoding, from the options or from a
 * preset table, adds lower simulcast layers when the size allows, and has
 * compute_simulcast_encodings name and scale them. video_layers_to_proto then describes that
 * result and wants_simulcast_codec judges it, so both must be given the encodings that came out of
 * the first step. The functions keep no state beyond the constant tables, whose row order the
 * lookup depends on.
 */
#include "rtc/room/options/publish_options.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavix::room {

namespace {
VideoPreset preset(uint32_t w, uint32_t h, uint64_t bps, double fps) { return VideoPreset{{bps, fps}, w, h}; }

// 16:9 when the ratio is nearer to it than to 4:3; ties go to 4:3.
bool is_16_9(uint32_t width, uint32_t height) {
  float lo = static_cast<float>(std::min(width, height));
  float hi = static_cast<float>(std::max(width, height));
  // A zero side would make the ratio infinite or undefined, so such a size counts as 4:3.
  if (lo == 0.0f) return false;
  float r = hi / lo;
  return std::fabs(r - 16.0f / 9.0f) < std::fabs(r - 4.0f / 3.0f);
}

// Scales in floating point and saturates at both ends: a NaN, zero or negative product gives 0.
// With 3'000'000 and 0.7f the result is about 2'100'000.
uint64_t scale_bitrate(uint64_t bps, float factor) {
  float v = static_cast<float>(bps) * factor;
  if (!(v > 0.0f)) return 0;
  // The maximum rounds up to 2^64 as a float, so >= also stops the first value the cast below
  // could not represent.
  if (v >= static_cast<float>(std::numeric_limits<uint64_t>::max())) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

// Drops the fraction and saturates, because casting an out-of-range double to an integer is
// undefined. The negated test also turns NaN into 0.
uint32_t clamp_u32(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(v);
}
}  // namespace

// Rows must stay sorted by width: video_layers_for takes the first row wider than the source, and
// the last row when none is.
const std::vector<VideoPreset> kPresets43 = {
    preset(160, 120, 80'000, 15),    preset(240, 180, 100'000, 15),     preset(320, 240, 150'000, 15),
    preset(480, 360, 225'000, 20),   preset(640, 480, 300'000, 20),     preset(720, 540, 450'000, 25),
    preset(960, 720, 1'500'000, 30), preset(1440, 1080, 2'500'000, 30), preset(1920, 1440, 3'500'000, 30),
};
const std::vector<VideoPreset> kPresets169 = {
    preset(160, 90, 90'000, 15),       preset(320, 180, 160'000, 15),     preset(384, 216, 180'000, 15),
    preset(640, 360, 450'000, 20),     preset(960, 540, 800'000, 25),     preset(1280, 720, 1'700'000, 30),
    preset(1920, 1080, 3'000'000, 30), preset(2560, 1440, 5'000'000, 30), preset(3840, 2160, 8'000'000, 30),
};
// Where two rows share a width the width scan stops at the earlier one. A source 1920 wide finds
// no wider row and gets the last, 3'000'000 at 30 fps.
const std::vector<VideoPreset> kPresetsScreenShare = {
    preset(640, 360, 200'000, 3),      preset(1280, 720, 400'000, 5),     preset(1280, 720, 1'000'000, 15),
    preset(1920, 1080, 1'500'000, 15), preset(1920, 1080, 3'000'000, 30),
};

std::string_view video_codec_name(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::VP8: return "vp8";
    case VideoCodec::H264: return "h264";
    case VideoCodec::VP9: return "vp9";
    case VideoCodec::AV1: return "av1";
    case VideoCodec::H265: return "h265";
  }
  // Reached only by a value outside the enumerators, for instance one made by a cast.
  return "vp8";
}

livekit::TrackSource track_source_to_proto(TrackSource source) {
  switch (source) {
    case TrackSource::Camera: return livekit::CAMERA;
    case TrackSource::Microphone: return livekit::MICROPHONE;
    case TrackSource::ScreenShare: return livekit::SCREEN_SHARE;
    case TrackSource::ScreenShareAudio: return livekit::SCREEN_SHARE_AUDIO;
    case TrackSource::Unknown: break;
  }
  return livekit::UNKNOWN;
}

TrackSource track_source_from_proto(livekit::TrackSource source) {
  switch (source) {
    case livekit::CAMERA: return TrackSource::Camera;
    case livekit::MICROPHONE: return TrackSource::Microphone;
    case livekit::SCREEN_SHARE: return TrackSource::ScreenShare;
    case livekit::SCREEN_SHARE_AUDIO: return TrackSource::ScreenShareAudio;
    default: return TrackSource::Unknown;
  }
}

uint32_t spatial_layer_count(std::string_view mode) {
  if (mode.empty() || mode[0] != 'L') return 1;
  uint64_t n = 0;
  std::size_t i = 1;
  for (; i < mode.size() && mode[i] >= '0' && mode[i] <= '9'; ++i) {
    n = n * 10 + static_cast<uint64_t>(mode[i] - '0');
    // Checked after each digit, so n is at most 2^32 - 1 before the next multiplication and the
    // 64-bit sum cannot wrap. "L4294967296" therefore reads as 1.
    if (n > std::numeric_limits<uint32_t>::max()) return 1;
  }
  if (i == 1) return 1;
  return static_cast<uint32_t>(n);
}

// Expects the presets lowest first: the rid follows the position, so the first is "q", the second
// "h" and the third "f". Presets after the third are ignored.
std::vector<rtc::RtpEncodingParameters> compute_simulcast_encodings(uint32_t width, uint32_t height,
                                                                    const std::vector<VideoPreset>& presets) {
  static const char* rids[] = {"q", "h", "f"};
  std::vector<rtc::RtpEncodingParameters> out;
  for (std::size_t i = 0; i < presets.size() && i < 3; ++i) {
    const auto& p = presets[i];
    rtc::RtpEncodingParameters e;
    e.rid = rids[i];
    e.active = true;
    e.priority = rtc::Priority::Low;
    e.max_bitrate = p.encoding.max_bitrate;
    e.max_framerate = p.encoding.max_framerate;
    // Shorter sides are compared, so orientation does not matter: 1280x720 against 640x360 gives
    // 720 / 360 = 2. The floor of 1.0 prevents upscaling when the preset is larger than the
    // source.
    double own = static_cast<double>(std::min(width, height));
    double theirs = static_cast<double>(std::min(p.width, p.height));
    e.scale_resolution_down_by = theirs > 0 ? std::max(own / theirs, 1.0) : 1.0;
    out.push_back(std::move(e));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<VideoPreset> compute_default_simulcast_presets(bool screen_share, const VideoPreset& top) {
  if (screen_share) {
    // The lower layer has half of each side and 3 fps, so its share is 4 times the frame rate
    // ratio. A top of 3'000'000 at 30 fps gives k = 10, a divisor of 40 and 75'000, which the
    // floor lifts to 150'000. Below 3 fps k is 0 and the top bitrate is used undivided.
    uint64_t k = static_cast<uint64_t>(top.encoding.max_framerate / 3.0);
    uint64_t divisor = 4 * k;
    uint64_t bps = divisor ? top.encoding.max_bitrate / divisor : top.encoding.max_bitrate;
    return {preset(top.width / 2, top.height / 2, std::max<uint64_t>(150'000, bps), 3)};
  }
  if (is_16_9(top.width, top.height)) return {preset(320, 180, 160'000, 15), preset(640, 360, 450'000, 20)};
  return {preset(240, 180, 100'000, 15), preset(480, 360, 225'000, 20)};
}

std::vector<rtc::RtpEncodingParameters> video_layers_for(uint32_t width, uint32_t height,
                                                         const TrackPublishOptions& options) {
  const bool screen = options.source == TrackSource::ScreenShare;
  VideoEncoding top_encoding;
  // An encoding given by the caller is taken as it is; the codec factors below apply only to table
  // values.
  if (options.video_encoding) {
    top_encoding = *options.video_encoding;
  } else {
    const auto& table = screen ? kPresetsScreenShare : (is_16_9(width, height) ? kPresets169 : kPresets43);
    const uint32_t size = std::max(width, height);
    // The comparison is strict, so a 1280x720 camera gets the 1920 row: 3'000'000 at 30 fps.
    const VideoPreset* row = &table.back();
    for (const auto& p : table)
      if (p.width > size) {
        row = &p;
        break;
      }
    top_encoding = row->encoding;
    if (options.video_codec == VideoCodec::AV1)
      top_encoding.max_bitrate = scale_bitrate(top_encoding.max_bitrate, 0.7f);
    else if (options.video_codec == VideoCodec::VP9)
      top_encoding.max_bitrate = scale_bitrate(top_encoding.max_bitrate, 0.85f);
  }
  const VideoPreset top{top_encoding, width, height};

  std::vector<rtc::RtpEncodingParameters> encodings;
  // A scalability mode outranks simulcast: one encoding carries all the layers, whatever
  // options.simulcast says.
  if (options.scalability_mode) {
    encodings = compute_simulcast_encodings(width, height, {top});
    encodings.front().scalability_mode = *options.scalability_mode;
  } else if (!options.simulcast) {
    encodings = compute_simulcast_encodings(width, height, {top});
  } else {
    // The lower layers must be listed lowest first, since they are taken from the end. A longer
    // side of 1280 sends two of them plus the top, 640 sends the last one plus the top, and 320
    // only the top.
    auto lower = options.simulcast_layers ? *options.simulcast_layers : compute_default_simulcast_presets(screen, top);
    const std::size_t n = lower.size();
    const uint32_t size = std::max(width, height);
    if (n >= 2 && size >= 960)
      encodings = compute_simulcast_encodings(width, height, {lower[n - 2], lower[n - 1], top});
    else if (n >= 1 && size >= 480) encodings = compute_simulcast_encodings(width, height, {lower[n - 1], top});
    else encodings = compute_simulcast_encodings(width, height, {top});
  }

  if (options.min_bitrate && !encodings.empty()) {
    std::size_t best = 0;
    // The minimum goes to the encoding with the highest maximum; >= lets the later entry win a
    // tie.
    for (std::size_t i = 0; i < encodings.size(); ++i)
      if (encodings[i].max_bitrate.value_or(0) >= encodings[best].max_bitrate.value_or(0)) best = i;
    encodings[best].min_bitrate = *options.min_bitrate;
  }
  return encodings;
}

std::vector<livekit::VideoLayer> video_layers_to_proto(uint32_t width, uint32_t height,
                                                       const std::vector<rtc::RtpEncodingParameters>& encodings) {
  std::vector<livekit::VideoLayer> out;
  if (encodings.empty()) {
    livekit::VideoLayer l;
    l.set_quality(livekit::HIGH);
    l.set_width(width);
    l.set_height(height);
    out.push_back(std::move(l));
    return out;
  }
  if (encodings.size() == 1 && encodings[0].scalability_mode) {
    uint32_t s = spatial_layer_count(*encodings[0].scalability_mode);
    if (s >= 2) {
      uint64_t each = encodings[0].max_bitrate.value_or(0) / s;
      for (uint32_t i = 0; i < s; ++i) {
        livekit::VideoLayer l;
        // Each layer below the top halves both sides: three layers of 1280x720 are 320x180,
        // 640x360 and 1280x720, each with a third of the bitrate. A shift of 32 or more is
        // undefined for a 32-bit value, so it is replaced by 0.
        uint32_t shift = s - 1 - i;
        l.set_width(shift >= 32 ? 0 : width >> shift);
        l.set_height(shift >= 32 ? 0 : height >> shift);
        l.set_quality(i == s - 1 ? livekit::HIGH : (i == s - 2 ? livekit::MEDIUM : livekit::LOW));
        l.set_bitrate(static_cast<uint32_t>(each));
        out.push_back(std::move(l));
      }
      return out;
    }
  }
  for (const auto& e : encodings) {
    livekit::VideoLayer l;
    if (e.rid == "q") l.set_quality(livekit::LOW);
    else if (e.rid == "h") l.set_quality(livekit::MEDIUM);
    else l.set_quality(livekit::HIGH);
    double f = e.scale_resolution_down_by.value_or(1.0);
    l.set_width(clamp_u32(static_cast<double>(width) / f));
    l.set_height(clamp_u32(static_cast<double>(height) / f));
    l.set_bitrate(static_cast<uint32_t>(e.max_bitrate.value_or(0) & 0xffffffffu));
    out.push_back(std::move(l));
  }
  return out;
}

rtc::RtpEncodingParameters audio_encoding_for(const TrackPublishOptions& options) {
  rtc::RtpEncodingParameters e;
  e.active = true;
  e.priority = rtc::Priority::Low;
  e.max_bitrate = options.audio_encoding ? options.audio_encoding->max_bitrate : 48'000;
  return e;
}

bool wants_simulcast_codec(const TrackPublishOptions& options,
                           const std::vector<rtc::RtpEncodingParameters>& encodings) {
  // Simulcast needs two real encodings, not just the option: a small source may have ended up with
  // one. A single encoding still qualifies when its mode has two or more spatial layers.
  if (options.simulcast && encodings.size() >= 2) return true;
  return encodings.size() == 1 && encodings[0].scalability_mode &&
         spatial_layer_count(*encodings[0].scalability_mode) >= 2;
}

}  // namespace tavix::room
