// The H.264 codec rules that need no codec: GOP sizing, key frames while a
// picture rests, rate control, the pending-input drop rule, output
// statistics and SPS reading.
#include "rtc/native/h264_policy.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <vector>

namespace h264 = tavix::h264;

namespace {

// Writes an SPS bit by bit, exp-Golomb included.
struct BitWriter {
  std::vector<uint8_t> bytes;
  int used = 8;
  void bit(uint32_t b) {
    if (used == 8) {
      bytes.push_back(0);
      used = 0;
    }
    if (b) bytes.back() |= uint8_t(0x80 >> used);
    ++used;
  }
  void bits(uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) bit((value >> i) & 1u);
  }
  void ue(uint32_t value) {
    const uint64_t v = uint64_t{value} + 1;
    int n = 0;
    while ((v >> (n + 1)) != 0) ++n;
    bits(0, n);
    bits(static_cast<uint32_t>(v), n + 1);
  }
  void se(int32_t value) { ue(value > 0 ? uint32_t(2 * value - 1) : uint32_t(-2 * value)); }
  void trailing() {
    bit(1);
    while (used != 8) bit(0);
  }
};

struct SpsSpec {
  uint8_t profile = 66;
  bool scaling_matrix = false;
  uint32_t poc_type = 0;
  bool frame_mbs_only = true;
  std::optional<h264::SpsCrop> crop;  // coded offsets (half the pixels)
  bool truncate_before_flags = false;
};

// NAL header + SPS payload for a 1920 × 1088 coded picture.
std::vector<uint8_t> sps_nal(const SpsSpec& spec) {
  BitWriter w;
  w.bits(0x67, 8);
  w.bits(spec.profile, 8);
  w.bits(0xc0, 8);
  w.bits(40, 8);
  w.ue(0);  // seq_parameter_set_id
  if (spec.profile == 100) {
    w.ue(1);  // chroma_format_idc
    w.ue(0);
    w.ue(0);
    w.bit(0);
    w.bit(spec.scaling_matrix);
    if (spec.scaling_matrix) {
      for (int list = 0; list < 8; ++list) {
        const bool present = list == 0 || list == 6;
        w.bit(present);
        if (!present) continue;
        const int entries = list < 6 ? 16 : 64;
        // A few deltas, then one that makes nextScale 0: the rest is implied.
        w.se(3);
        w.se(-2);
        w.se(-9);
        (void)entries;
      }
    }
  }
  w.ue(0);  // log2_max_frame_num_minus4
  w.ue(spec.poc_type);
  if (spec.poc_type == 0) {
    w.ue(2);
  } else if (spec.poc_type == 1) {
    w.bit(0);
    w.se(-1);
    w.se(2);
    w.ue(2);
    w.se(1);
    w.se(-1);
  }
  w.ue(1);  // max_num_ref_frames
  w.bit(0);
  w.ue(119);  // 120 macroblocks wide
  // Cut here, the height's exp-Golomb code runs into the end (zero padding).
  if (spec.truncate_before_flags) return w.bytes;
  w.ue(67);  // 68 high
  w.bit(spec.frame_mbs_only);
  if (!spec.frame_mbs_only) w.bit(0);
  w.bit(1);  // direct_8x8_inference_flag
  w.bit(spec.crop.has_value());
  if (spec.crop) {
    w.ue(spec.crop->left);
    w.ue(spec.crop->right);
    w.ue(spec.crop->top);
    w.ue(spec.crop->bottom);
  }
  w.bit(0);  // vui_parameters_present_flag
  w.trailing();
  return w.bytes;
}

std::vector<uint8_t> access_unit(std::initializer_list<std::vector<uint8_t>> nals, bool short_codes = false) {
  std::vector<uint8_t> out;
  for (const auto& nal : nals) {
    if (short_codes) {
      out.insert(out.end(), {0, 0, 1});
    } else {
      out.insert(out.end(), {0, 0, 0, 1});
    }
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

const std::vector<uint8_t> kPps{0x68, 0xce, 0x38, 0x80};
const std::vector<uint8_t> kIdr{0x65, 0x88, 0x84, 0x00, 0x33, 0xff};

}  // namespace

TEST(GopPlan, KeyframeDutyWithinTwoToTenSeconds) {
  struct Case {
    uint32_t width, height, fps, bps;
    double measured;
    uint32_t frames;
    double seconds;
    bool capped;
  };
  const Case cases[] = {
      {1280, 720, 30, 1'500'000, 0, 300, 10, true},         // 414,720 B estimate: 44 s, capped at 10 s
      {1280, 720, 30, 1'000'000'000, 0, 60, 2, false},      // under 2 s: raised to 2 s
      {1280, 720, 30, 8'000'000, 40'000, 60, 2, false},     // measured: 0.8 s -> 2 s
      {1920, 1080, 30, 4'000'000, 100'000, 120, 4, false},  // measured: exactly 4 s
      {1920, 1080, 15, 4'000'000, 100'000, 60, 4, false},   // the same duration at half the rate
      {1920, 1080, 60, 0, 0, 0, 0, false},                  // no bitrate: nothing to apply
      {1920, 1080, 0, 1'000'000, 0, 0, 0, false},           // no frame rate
  };
  for (const auto& c : cases) {
    const auto plan = h264::plan_gop(c.width, c.height, c.fps, c.bps, c.measured);
    EXPECT_EQ(plan.frames, c.frames) << c.width << "x" << c.height << " " << c.bps;
    EXPECT_DOUBLE_EQ(plan.seconds, c.seconds) << c.width << "x" << c.height << " " << c.bps;
    EXPECT_EQ(plan.capped, c.capped) << c.bps;
    EXPECT_EQ(plan.measured, c.measured > 0);
  }
  EXPECT_DOUBLE_EQ(h264::plan_gop(1280, 720, 30, 1'500'000, 0).intra_bytes, 414'720.0);
}

TEST(GopPlan, ResizeOnlyWhenTheLengthMovesByMoreThanAFifth) {
  EXPECT_FALSE(h264::gop_resize_due(300, 250));  // 5 × 50 = 250, not above 300
  EXPECT_TRUE(h264::gop_resize_due(300, 239));
  EXPECT_TRUE(h264::gop_resize_due(60, 300));
  EXPECT_FALSE(h264::gop_resize_due(300, 300));
  EXPECT_FALSE(h264::gop_resize_due(0, 300));  // no GOP applied before
  EXPECT_FALSE(h264::gop_resize_due(300, 0));
}

// A key frame after a rest is made in a buffer refilled for the rest: the
// rate whose one frame's share is the rest's bits, and a buffer of up to a
// second of the mean rate. Shorter gaps are no rest.
TEST(RestingPicture, AKeyFrameAfterARestIsFundedForIt) {
  struct Case {
    uint64_t mean_bps;
    uint32_t fps;
    int64_t gap;  // 100 ns
    uint64_t refill_bps, buffer_bits;
  };
  const Case cases[] = {
      {4'000'000, 30, 10'000'000, 120'000'000, 4'000'000},  // a 1 s refresh at 30 fps
      {4'000'000, 15, 20'000'000, 120'000'000, 4'000'000},  // 2 s at 15 fps: the buffer stays a second
      {4'000'000, 30, 5'000'000, 60'000'000, 2'000'000},    // exactly the rest gap: half a second
      {4'000'000, 30, 4'999'999, 0, 0},                     // just under it: moving content
      {4'000'000, 30, 333'333, 0, 0},                       // one frame interval
      {0, 30, 20'000'000, 0, 0},                            // no rate
      {4'000'000, 0, 20'000'000, 0, 0},                     // no frame rate
      {4'000'000, 30, -20'000'000, 0, 0},                   // time went back
  };
  for (const auto& c : cases) {
    const auto f = h264::rest_funding(c.mean_bps, c.fps, c.gap);
    EXPECT_EQ(f.refill_bps, c.refill_bps) << c.mean_bps << " bps, " << c.fps << " fps, gap " << c.gap;
    EXPECT_EQ(f.buffer_bits, c.buffer_bits) << c.mean_bps << " bps, " << c.fps << " fps, gap " << c.gap;
  }
}

TEST(RestingPicture, APeriodicKeyFrameSkipsTheRefreshOfAStillPicture) {
  struct Case {
    uint32_t since_key, gop;
    bool still, due;
  };
  const Case cases[] = {
      {60, 60, false, true},   // the GOP's end on a changing picture
      {61, 60, false, true},   // or after it
      {60, 60, true, false},   // a still refresh after a rest: it waits
      {59, 60, false, false},  // not yet
      {500, 0, false, false},  // no GOP
  };
  for (const auto& c : cases)
    EXPECT_EQ(h264::periodic_key_due(c.since_key, c.gop, c.still), c.due)
        << c.since_key << " of " << c.gop << (c.still ? ", still" : "");
}

TEST(RateControl, CbrBufferHoldsFiveFramesWithinOneSecond) {
  struct Case {
    uint64_t mean_bps;
    uint32_t fps;
    uint64_t bits;
  };
  const Case cases[] = {
      {11'197'440, 30, 373'248 * 5},  // a 1080p30 share: five frames, not a second
      {3'000'000, 60, 250'000},       // the frame rate sets the frame's share
      {3'000'000, 0, 500'000},        // no frame rate: 30
      {3'000'000, 4, 3'000'000},      // a slow cadence: never more than a second
      {10, 30, 5},                    // at least one bit a frame
  };
  for (const auto& c : cases)
    EXPECT_EQ(h264::cbr_buffer_bits(c.mean_bps, c.fps), c.bits) << c.mean_bps << " bps at " << c.fps << " fps";
}

TEST(RateControl, ScreenShareIsCbrAndCameraFollowsTheVariable) {
  struct Case {
    bool screen;
    const char* env;
    h264::RateControl mode;
    const char* label;
  };
  const Case cases[] = {
      {true, "peak-vbr", h264::RateControl::Cbr, "screenshare-default"},
      {false, nullptr, h264::RateControl::Cbr, "camera-default"},
      {false, "default", h264::RateControl::DriverDefault, "env-camera-default"},
      {false, "peak-vbr", h264::RateControl::PeakVbr, "env-camera-peak-vbr"},
      {false, "PEAK-VBR", h264::RateControl::Cbr, "env-camera-cbr"},
      {false, "", h264::RateControl::Cbr, "env-camera-cbr"},
  };
  for (const auto& c : cases) {
    const auto choice = h264::choose_rate_control(c.screen, c.env);
    EXPECT_EQ(choice.mode, c.mode) << (c.env ? c.env : "(unset)");
    EXPECT_STREQ(choice.label, c.label);
  }
}

namespace {
struct Input {
  int id;
  bool keyframe;
};
std::vector<int> ids(const std::deque<Input>& q) {
  std::vector<int> out;
  for (const auto& i : q) out.push_back(i.id);
  return out;
}
}  // namespace

TEST(PendingInputs, DropRuleKeepsKeyframeRequests) {
  {  // two delta inputs: a new delta drops the older one
    std::deque<Input> q{{1, false}, {2, false}};
    EXPECT_TRUE(h264::make_room_for_input(q, false, 2));
    EXPECT_EQ(ids(q), (std::vector<int>{2}));
  }
  {  // a key-frame request drops the oldest, whatever it is
    std::deque<Input> q{{1, true}, {2, false}};
    EXPECT_TRUE(h264::make_room_for_input(q, true, 2));
    EXPECT_EQ(ids(q), (std::vector<int>{2}));
  }
  {  // a delta passes over a waiting key-frame request
    std::deque<Input> q{{1, true}, {2, false}};
    EXPECT_TRUE(h264::make_room_for_input(q, false, 2));
    EXPECT_EQ(ids(q), (std::vector<int>{1}));
  }
  {  // every waiting input requests a key frame: the new delta is dropped
    std::deque<Input> q{{1, true}, {2, true}};
    EXPECT_FALSE(h264::make_room_for_input(q, false, 2));
    EXPECT_EQ(ids(q), (std::vector<int>{1, 2}));
  }
  {  // below the limit nothing goes
    std::deque<Input> q{{1, false}};
    EXPECT_TRUE(h264::make_room_for_input(q, false, 2));
    EXPECT_EQ(ids(q), (std::vector<int>{1}));
  }
  {  // the camera bound holds the queue at its limit
    std::deque<Input> q;
    for (int i = 0; i < 100; ++i) {
      if (h264::make_room_for_input(q, i == 0, h264::kCameraPendingLimit)) q.push_back({i, i == 0});
    }
    EXPECT_EQ(q.size(), h264::kCameraPendingLimit);
    EXPECT_EQ(q.front().id, 0);  // the key-frame request survived
    EXPECT_EQ(q.back().id, 99);
  }
}

TEST(OutputStats, KeyframesByCleanPointOrBySize) {
  h264::OutputStats stats;
  stats.mean_bytes = 50'000;
  EXPECT_TRUE(stats.record(250'000, std::nullopt));  // 250,000 >= max(250,000, 200,000)
  EXPECT_DOUBLE_EQ(stats.keyframe_bytes, 250'000);
  stats.mean_bytes = 60'000;
  EXPECT_FALSE(stats.record(250'000, std::nullopt));  // threshold 300,000
  EXPECT_TRUE(stats.record(10'000, true));            // the mark wins over the size
  EXPECT_DOUBLE_EQ(stats.keyframe_bytes, 130'000);    // (10,000 + 250,000) / 2
  EXPECT_FALSE(stats.record(900'000, false));

  h264::OutputStats fresh;  // no average yet: the 200,000-byte floor decides
  EXPECT_TRUE(fresh.record(200'000, std::nullopt));
  EXPECT_FALSE(fresh.record(150'000, std::nullopt));  // the running mean is now 200,000
  for (int i = 0; i < 298; ++i) fresh.record(1'000, false);
  EXPECT_EQ(fresh.count, 0u);  // 300 outputs: the long-term mean is taken
  EXPECT_EQ(fresh.mean_bytes, (150'000u + 200'000u + 298'000u) / 300u);
}

TEST(SpsCrop, ReadsTheFirstSpsOfAnAccessUnit) {
  struct Case {
    const char* name;
    std::vector<uint8_t> unit;
    std::optional<h264::SpsCrop> expected;
  };
  const h264::SpsCrop bottom4{0, 0, 0, 4};
  const Case cases[] = {
      {"1080p crop", access_unit({sps_nal({.crop = bottom4}), kPps, kIdr}), h264::SpsCrop{0, 0, 0, 8}},
      {"no cropping", access_unit({sps_nal({}), kPps, kIdr}), h264::SpsCrop{}},
      {"short start codes", access_unit({sps_nal({.crop = bottom4}), kPps}, true), h264::SpsCrop{0, 0, 0, 8}},
      {"sps last in unit", access_unit({kIdr, sps_nal({.crop = h264::SpsCrop{1, 2, 3, 4}})}),
       h264::SpsCrop{2, 4, 6, 8}},
      {"high profile scaling lists",
       access_unit({sps_nal({.profile = 100, .scaling_matrix = true, .crop = bottom4}), kPps}),
       h264::SpsCrop{0, 0, 0, 8}},
      {"poc type 1, fields", access_unit({sps_nal({.poc_type = 1, .frame_mbs_only = false, .crop = bottom4})}),
       h264::SpsCrop{0, 0, 0, 8}},
      {"no sps", access_unit({kPps, kIdr}), std::nullopt},
      {"sps ends before its flags", access_unit({sps_nal({.truncate_before_flags = true})}), std::nullopt},
      {"under 8 bytes", {0, 0, 0, 1, 0x67, 0x42, 0xc0}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(h264::scan_sps_crop(c.unit.data(), c.unit.size()), c.expected) << c.name;
  }
}

TEST(SpsCrop, ExpGolombPastTheEndReadsZero) {
  const uint8_t zeros[] = {0x00, 0x00};
  h264::SpsBitReader reader(zeros, sizeof zeros);
  EXPECT_EQ(reader.read_ue(), 0u);  // the zeros reach the end
  const uint8_t one[] = {0x80};
  h264::SpsBitReader past(one, 1, 8);
  EXPECT_EQ(past.read_bit(), 0u);
  EXPECT_EQ(past.position(), 8u);
  const uint8_t values[] = {0b01001100, 0b10100000};  // "010" "011" "00101": ue 1, ue 2, se -2
  h264::SpsBitReader r(values, sizeof values);
  EXPECT_EQ(r.read_ue(), 1u);
  EXPECT_EQ(r.read_ue(), 2u);
  EXPECT_EQ(r.read_se(), -2);  // k = 4
}

TEST(SpsProfile, DescribesTheFirstSps) {
  const auto unit = access_unit({kIdr, {0x67, 66, 0xc0, 31, 0xe2}, kPps});
  const auto sps = h264::find_sps_profile(unit.data(), unit.size());
  ASSERT_TRUE(sps);
  EXPECT_EQ(h264::describe_sps(*sps), "profile=66 (Baseline) constraints=0xc0 level=31 (Level 3.1)");
  EXPECT_EQ(h264::profile_name(77), "Main");
  EXPECT_EQ(h264::profile_name(100), "High");
  EXPECT_EQ(h264::profile_name(122), "High 4:2:2");
  EXPECT_EQ(h264::profile_name(244), "profile_idc 244");
  const auto cut = access_unit({{0x67, 66}});
  EXPECT_FALSE(h264::find_sps_profile(cut.data(), cut.size()));
}
