// The sender encodings and announced layers that a video publish computes
// from its source size and options.

#include <gtest/gtest.h>

#include "rtc/room/options/publish_options.hpp"

namespace tavix::room {
namespace {

// The part of an encoding that the table of cases compares. The minimum bitrate and the
// scalability mode are not in it, so a change to either passes the table and needs a check of its
// own.
struct Enc {
  std::string rid;
  double scale;
  uint64_t bitrate;
  bool operator==(const Enc&) const = default;
};

// Scales are rounded to three decimals so that a ratio such as 480/360 = 1.3333... equals the
// 1.333 written in a case. An unset scale or bitrate becomes 0, which no case expects, so a
// missing value fails the comparison.
std::vector<Enc> summary(const std::vector<rtc::RtpEncodingParameters>& v) {
  std::vector<Enc> out;
  for (const auto& e : v)
    out.push_back({e.rid, std::round(e.scale_resolution_down_by.value_or(0) * 1000) / 1000, e.max_bitrate.value_or(0)});
  return out;
}

// GoogleTest finds this by argument-dependent lookup and prints readable encodings when a
// comparison fails, so it has to stay in the namespace of Enc.
std::ostream& operator<<(std::ostream& os, const Enc& e) {
  return os << "{" << e.rid << " x" << e.scale << " " << e.bitrate << "}";
}

// Starts from default options, so each case spells out only what it changes.
TrackPublishOptions with(std::function<void(TrackPublishOptions&)> f) {
  TrackPublishOptions o;
  f(o);
  return o;
}

// The expected lists run from the best layer down, and the lowest one is "q" however many there
// are: three give f, h, q, two give h, q, and one gives q alone.
TEST(PublishOptions, VideoEncodingsFollowSizeSourceCodecAndSimulcast) {
  struct Case {
    const char* what;
    uint32_t width, height;
    TrackPublishOptions options;
    std::vector<Enc> want;
  } cases[] = {
      {"1080p camera: three layers under the first wider preset",
       1920,
       1080,
       with([](auto& o) { o.source = TrackSource::Camera; }),
       {{"f", 1.0, 5'000'000}, {"h", 3.0, 450'000}, {"q", 6.0, 160'000}}},
      {"640x480 camera: two layers from the 4:3 presets",
       640,
       480,
       with([](auto&) {}),
       {{"h", 1.0, 450'000}, {"q", 1.333, 225'000}}},
      {"320x240: one layer", 320, 240, with([](auto&) {}), {{"q", 1.0, 225'000}}},
      {"1080p screen share: the top and one lower preset",
       1920,
       1080,
       with([](auto& o) { o.source = TrackSource::ScreenShare; }),
       {{"h", 1.0, 3'000'000}, {"q", 2.0, 150'000}}},
      {"AV1 scales the table's bitrate",
       1280,
       720,
       with([](auto& o) {
         // 2'100'000 is 0.7 of the 3'000'000 that the L3T3_KEY case expects at this same size with
         // the default codec.
         o.video_codec = VideoCodec::AV1;
         o.simulcast = false;
       }),
       {{"q", 1.0, 2'100'000}}},
      {"a caller's encoding is used unchanged",
       1280,
       720,
       with([](auto& o) {
         // VP9 is set to show that no codec factor touches a bitrate the caller gave: 999 comes
         // back as 999.
         o.video_codec = VideoCodec::VP9;
         o.simulcast = false;
         o.video_encoding = VideoEncoding{999, 10};
       }),
       {{"q", 1.0, 999}}},
      {"a preset larger than the source never scales up",
       640,
       360,
       with([](auto& o) {
         // The expected bitrate of 2 ties "q" to the 1280x720 preset. Its plain ratio, 360/720 =
         // 0.5, would enlarge the picture, so the scale is held at 1.0.
         o.simulcast_layers = std::vector<VideoPreset>{{{1, 1}, 960, 540}, {{2, 2}, 1280, 720}};
       }),
       {{"h", 1.0, 800'000}, {"q", 1.0, 2}}},
      {"an SVC mode gives one encoding whatever simulcast says",
       1280,
       720,
       with([](auto& o) { o.scalability_mode = "L3T3_KEY"; }),
       {{"q", 1.0, 3'000'000}}},
  };
  for (const auto& c : cases) EXPECT_EQ(summary(video_layers_for(c.width, c.height, c.options)), c.want) << c.what;

  auto svc = video_layers_for(1280, 720, with([](auto& o) { o.scalability_mode = "L3T3_KEY"; }));
  EXPECT_EQ(svc[0].scalability_mode, "L3T3_KEY");
  auto with_min = video_layers_for(1920, 1080, with([](auto& o) { o.min_bitrate = 100'000; }));
  EXPECT_EQ(with_min[0].min_bitrate, 100'000u) << "the highest-bitrate encoding gets the minimum";
  EXPECT_FALSE(with_min[1].min_bitrate);
}

TEST(PublishOptions, AnnouncedLayersAndTheSimulcastCodecEntry) {
  auto three = video_layers_for(1920, 1080, {});
  // The announced sizes follow from the scales: 1920/3 = 640 wide for the middle layer and 1080/6
  // = 180 high for the lowest.
  auto layers = video_layers_to_proto(1920, 1080, three);
  ASSERT_EQ(layers.size(), 3u);
  EXPECT_EQ(layers[0].quality(), livekit::HIGH);
  EXPECT_EQ(layers[1].quality(), livekit::MEDIUM);
  EXPECT_EQ(layers[2].quality(), livekit::LOW);
  EXPECT_EQ(layers[1].width(), 640u);
  EXPECT_EQ(layers[2].height(), 180u);
  EXPECT_EQ(layers[0].bitrate(), 5'000'000u);

  auto svc_options = with([](auto& o) { o.scalability_mode = "L3T3_KEY"; });
  // A single SVC encoding is announced as three spatial layers, listed from the lowest up, the
  // reverse of the simulcast list above. Widths halve at each step down: 1280, 640, 320.
  auto svc = video_layers_to_proto(1280, 720, video_layers_for(1280, 720, svc_options));
  ASSERT_EQ(svc.size(), 3u);
  EXPECT_EQ(svc[0].quality(), livekit::LOW);
  EXPECT_EQ(svc[0].width(), 320u);
  EXPECT_EQ(svc[1].width(), 640u);
  EXPECT_EQ(svc[2].quality(), livekit::HIGH);
  EXPECT_EQ(svc[2].bitrate(), 1'000'000u);
  // Even with no encodings at all, one layer is announced.
  EXPECT_EQ(video_layers_to_proto(640, 360, {}).size(), 1u);

  struct Case {
    TrackPublishOptions options;
    uint32_t width, height;
    // True needs either several encodings or one encoding with several spatial layers: L3T3_KEY
    // qualifies with its one encoding, while L1T3 and the 320x240 source do not.
    bool entry;
  } cases[] = {
      {with([](auto&) {}), 1920, 1080, true},
      {with([](auto& o) { o.simulcast = false; }), 1920, 1080, false},
      {svc_options, 1280, 720, true},
      {with([](auto& o) {
         o.scalability_mode = "L1T3";
         o.simulcast = false;
       }),
       1280, 720, false},
      {with([](auto&) {}), 320, 240, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wants_simulcast_codec(c.options, video_layers_for(c.width, c.height, c.options)), c.entry)
        << c.width << "x" << c.height;

  // The count is the number after a leading "L". Another prefix, no digits, a number too large for
  // 32 bits or an empty mode all fall back to 1.
  struct Mode {
    const char* mode;
    uint32_t layers;
  } modes[] = {{"L3T3_KEY", 3}, {"L1T3", 1}, {"S2T1", 1}, {"L", 1}, {"L99999999999T1", 1}, {"", 1}};
  for (const auto& m : modes) EXPECT_EQ(spatial_layer_count(m.mode), m.layers) << m.mode;

  EXPECT_EQ(audio_encoding_for({}).max_bitrate, 48'000u);
  EXPECT_EQ(audio_encoding_for(with([](auto& o) { o.audio_encoding = AudioEncoding{128'000}; })).max_bitrate, 128'000u);
}

}  // namespace
}  // namespace tavix::room
