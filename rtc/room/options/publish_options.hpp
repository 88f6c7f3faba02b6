#pragma once
// How a local track is published: the caller's options, and the pure
// computations that turn a video source's size and those options into the
// sender encodings of its transceiver and the layers announced to the server.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/bindings/rtp_parameters.hpp"
#include "rtc/bindings/rtp_sender.hpp"
#include "rtc/protocol/livekit.hpp"

namespace tavix::room {

enum class TrackSource : uint8_t { Unknown = 0, Camera = 1, Microphone = 2, ScreenShare = 3, ScreenShareAudio = 4 };
enum class VideoCodec : uint8_t { VP8 = 0, H264 = 1, VP9 = 2, AV1 = 3, H265 = 4 };

std::string_view video_codec_name(VideoCodec codec);  // "vp8", "h264", "vp9", "av1", "h265"
livekit::TrackSource track_source_to_proto(TrackSource source);
TrackSource track_source_from_proto(livekit::TrackSource source);

struct VideoEncoding {
  uint64_t max_bitrate = 0;  // bit/s
  double max_framerate = 0;
};

struct AudioEncoding {
  uint64_t max_bitrate = 0;  // bit/s
};

struct VideoPreset {
  VideoEncoding encoding;
  uint32_t width = 0;
  uint32_t height = 0;
};

struct TrackPublishOptions {
  std::optional<VideoEncoding> video_encoding;
  std::optional<uint64_t> min_bitrate;
  std::optional<AudioEncoding> audio_encoding;
  std::string stream;
  std::optional<std::vector<VideoPreset>> simulcast_layers;
  std::optional<std::string> scalability_mode;
  std::optional<rtc::DegradationPreference> degradation_preference;
  bool packet_trailer_user_timestamp = false;
  bool packet_trailer_frame_id = false;
  bool dtx = true;
  bool red = true;
  bool simulcast = true;
  bool preconnect_buffer = false;
  bool prefer_h264_high_profile = false;
  // Set by window shares; kept with the publication and carried into a
  // republish, read by nothing on the wire.
  bool window_share = false;
  VideoCodec video_codec = VideoCodec::VP8;
  TrackSource source = TrackSource::Unknown;
  rtc::VideoEncoderBackend video_encoder_backend = rtc::VideoEncoderBackend::Auto;
};

extern const std::vector<VideoPreset> kPresets43;
extern const std::vector<VideoPreset> kPresets169;
extern const std::vector<VideoPreset> kPresetsScreenShare;

// The number of spatial layers of an SVC mode: the digits after a leading
// "L" ("L3T3_KEY" is 3); 1 for any other mode or unreadable digits.
uint32_t spatial_layer_count(std::string_view scalability_mode);

// The sender encodings of a video track whose source is width x height.
std::vector<rtc::RtpEncodingParameters> video_layers_for(uint32_t width, uint32_t height,
                                                         const TrackPublishOptions& options);
// One encoding per preset (at most three), highest layer first.
std::vector<rtc::RtpEncodingParameters> compute_simulcast_encodings(uint32_t width, uint32_t height,
                                                                    const std::vector<VideoPreset>& presets);
std::vector<VideoPreset> compute_default_simulcast_presets(bool screen_share, const VideoPreset& top);
// The layers an AddTrack request announces for these encodings.
std::vector<livekit::VideoLayer> video_layers_to_proto(uint32_t width, uint32_t height,
                                                       const std::vector<rtc::RtpEncodingParameters>& encodings);

// The single encoding of an audio track.
rtc::RtpEncodingParameters audio_encoding_for(const TrackPublishOptions& options);

// Whether the request announces a simulcast codec entry for these encodings.
bool wants_simulcast_codec(const TrackPublishOptions& options,
                           const std::vector<rtc::RtpEncodingParameters>& encodings);

}  // namespace tavix::room
