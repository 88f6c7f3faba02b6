/*
 * Checks how screen-share and camera publish options are built from a capture size, a quality, a
 * ladder and environment variables. Helper functions for rungs, cadence, codec, backend and names
 * are mostly tested through tables of inputs and expected results, then the option builders are
 * tested with the helpers combined. Tests that depend on an environment variable pin it with
 * ScopedEnv first, because the builders read the process environment. Expected warnings are read
 * back from a LogCapture, which is cleared between cases so that a count belongs to one call or
 * one pair of calls.
 */
#include "share/publisher/publish_options.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tavix_test/log_capture.hpp"

namespace tavix::publisher {
namespace {

// Sets (or unsets, with none) one variable for the test's scope.
class ScopedEnv {
 public:
  // Remembers the current value before changing it. The text is copied into a string because the
  // pointer from getenv may stop being valid once setenv or unsetenv runs. The environment belongs
  // to the whole process, so other threads must not read it while this runs.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // Restores the earlier state even when an ASSERT returns from the test early. An empty old_
  // means the variable was absent, which differs from a variable set to an empty string, so the
  // two are restored differently.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Kept as a bare pointer, so the name must outlive this object; the tests pass constants.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ShareLadderVariable, AcceptsTheSixNamesTrimmedAndRejectsTheRest) {
  struct Case {
    std::optional<std::string> value;
    // No ladder means the parse must fail, and the error text is then compared in full.
    std::optional<ShareLadder> ladder;
    std::string error;
  };
  // Unset selects two-rung, but a variable that is set and empty is an error. Outer blanks are
  // trimmed while case matters, so "Raised" fails. The retired name default has its own message,
  // and the byte 0xff, which is not valid UTF-8, gets a message that doesn't echo the value.
  const Case cases[] = {
      {std::nullopt, ShareLadder::TwoRung, ""},
      {"  raised \t", ShareLadder::Raised, ""},
      {"high-only", ShareLadder::HighOnly, ""},
      {"reduced-q", ShareLadder::ReducedQ, ""},
      {"legacy-bottom30", ShareLadder::LegacyBottom30, ""},
      {"Raised", std::nullopt,
       "unsupported TAVIX_SHARE_LADDER=\"Raised\"; expected unset, legacy, legacy-bottom30, raised, two-rung, "
       "high-only, or reduced-q"},
      {"", std::nullopt,
       "unsupported TAVIX_SHARE_LADDER=\"\"; expected unset, legacy, legacy-bottom30, raised, two-rung, high-only, or "
       "reduced-q"},
      {" default ", std::nullopt,
       "TAVIX_SHARE_LADDER=default is no longer accepted; pick legacy or two-rung explicitly"},
      {std::string("\xff"), std::nullopt,
       "TAVIX_SHARE_LADDER must be unset, legacy, legacy-bottom30, raised, two-rung, high-only, or reduced-q"},
  };
  for (const auto& c : cases) {
    auto got = parse_share_ladder(c.value);
    if (c.ladder) {
      // ASSERT rather than EXPECT, because the next line dereferences the result; a failure here
      // also ends the remaining cases.
      ASSERT_TRUE(got) << c.value.value_or("<unset>");
      EXPECT_EQ(*got, *c.ladder);
    } else {
      ASSERT_FALSE(got) << c.value.value_or("<unset>");
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(LowerRungs, MatchTheLadderTable) {
  using R = SimulcastRung;
  struct Case {
    std::uint32_t w, h;
    ShareLadder ladder;
    std::vector<SimulcastRung> rungs;
  };
  // Legacy rungs are a quarter and a half of each edge, raised ones a half and three quarters. The
  // rates agree with 5 Mbps at 1920x1080 scaled by area: 1280x720 gives 5,000,000 * 4/9 =
  // 2,222,222, truncated. Limits show at both ends: 2880x1620 would scale to 11.25 Mbps but is
  // held at 6 Mbps, and 640x360 would scale to 555,555 but gets 625,000 or 1,250,000 depending on
  // its rung. A 1x1 source still yields 1x1 rungs, never a zero edge.
  const Case cases[] = {
      {1280, 720, ShareLadder::Legacy, {R{625'000, 15, 320, 180}, R{1'250'000, 30, 640, 360}}},
      {1920, 1080, ShareLadder::LegacyBottom30, {R{625'000, 30, 480, 270}, R{1'250'000, 30, 960, 540}}},
      {1920, 1080, ShareLadder::Raised, {R{1'250'000, 30, 960, 540}, R{2'812'500, 30, 1440, 810}}},
      {2560, 1440, ShareLadder::Legacy, {R{625'000, 15, 640, 360}, R{2'222'222, 30, 1280, 720}}},
      {2560, 1440, ShareLadder::TwoRung, {R{2'222'222, 30, 1280, 720}}},
      {3840, 2160, ShareLadder::Raised, {R{5'000'000, 30, 1920, 1080}, R{6'000'000, 30, 2880, 1620}}},
      {3840, 2160, ShareLadder::ReducedQ, {R{5'000'000, 30, 1920, 1080}}},
      {1, 1, ShareLadder::Legacy, {R{625'000, 15, 1, 1}, R{1'250'000, 30, 1, 1}}},
      {1920, 1080, ShareLadder::HighOnly, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lower_rungs(c.w, c.h, c.ladder), c.rungs) << c.w << "x" << c.h << " " << ladder_name(c.ladder);
  }
}

// The minimum is a separate query that lower_rungs does not apply itself: the table above expects
// rungs for a 1x1 source under legacy, whose minimum here is 16.
TEST(LowerRungs, MinimumEdgeFollowsTheLadder) {
  EXPECT_EQ(min_rung_edge(ShareLadder::Legacy), 16u);
  EXPECT_EQ(min_rung_edge(ShareLadder::LegacyBottom30), 16u);
  EXPECT_EQ(min_rung_edge(ShareLadder::Raised), 8u);
  EXPECT_EQ(min_rung_edge(ShareLadder::TwoRung), 4u);
  EXPECT_EQ(min_rung_edge(ShareLadder::HighOnly), 4u);
  EXPECT_EQ(min_rung_edge(ShareLadder::ReducedQ), 4u);
}

TEST(EncodeCadence, FollowsTheMacroblockCapAndWarnsOncePerProcess) {
  testing::reset_cadence_warning();
  test::LogCapture logs;
  struct Case {
    TrackQuality quality;
    std::uint32_t w, h;
    std::optional<std::uint32_t> requested;
    double cadence;
  };
  // With no request, full quality runs at 30 fps and reduced at 4. A request for 144 comes down to
  // 120. At 5120x2880 a frame has 320 * 180 = 57,600 macroblocks, so 2,073,600 per second allows
  // 36 fps and the result steps down to 30. At 2560x1440, 14,400 * 120 = 1,728,000 fits, so 120
  // stays.
  const Case cases[] = {
      {TrackQuality::Full, 1920, 1080, 144, 120},         {TrackQuality::Full, 7680, 4320, 60, 60},
      {TrackQuality::Full, 1920, 1080, std::nullopt, 30}, {TrackQuality::Reduced, 1920, 1080, std::nullopt, 4},
      {TrackQuality::Full, 5120, 2880, 60, 30},           {TrackQuality::Full, 2560, 1440, 120, 120},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window_share_cadence(c.quality, c.w, c.h, c.requested), c.cadence) << c.w << "x" << c.h;
  }
  // The warning is latched for the process, so both the captured lines and the latch are reset;
  // otherwise the count below could depend on what the table did. Two identical calls follow and
  // must log once between them. A 3840x2160 frame has 32,400 macroblocks, which allows 64 fps,
  // hence 60.
  logs.clear();
  testing::reset_cadence_warning();
  auto four_k = full_share_publish_options(3840, 2160, TrackQuality::Full, ShareLadder::HighOnly, false, false, 120);
  EXPECT_EQ(four_k.options.video_encoding->max_framerate, 60);
  (void)full_share_publish_options(3840, 2160, TrackQuality::Full, ShareLadder::HighOnly, false, false, 120);
  EXPECT_EQ(logs.count("publisher: capping the window share's encode cadence to 60 fps at 3840x2160 (requested 120 "
                       "fps): above 2073600 macroblocks/s"),
            1u);
}

TEST(WindowShareOptions, HighOnlyWorkedExamples) {
  // Both variables are pinned to unset, since a value inherited from the shell could change the
  // codec log or the backend checked below.
  ScopedEnv codec(kForceCodecVar, std::nullopt);
  ScopedEnv software(kForceSoftwareVar, std::nullopt);
  struct Case {
    std::uint32_t w, h;
    std::uint64_t ceiling;
  };
  // The first two ceilings equal width * height * 30 * 0.18, for example 1280 * 720 * 30 * 0.18 =
  // 4,976,640. The two larger sizes would exceed 11,750,000 by that formula and stop there.
  for (const Case& c : {Case{1280, 720, 4'976'640}, Case{1920, 1080, 11'197'440}, Case{2560, 1440, 11'750'000},
                        Case{3840, 2160, 11'750'000}}) {
    auto built = full_share_publish_options(c.w, c.h, TrackQuality::Full, ShareLadder::HighOnly, false, false, 30);
    const auto& o = built.options;
    ASSERT_TRUE(o.video_encoding);
    EXPECT_EQ(o.video_encoding->max_bitrate, c.ceiling) << c.w;
    EXPECT_EQ(o.video_encoding->max_framerate, 30);
    EXPECT_EQ(o.min_bitrate, c.ceiling) << "the floor equals the ceiling below 12 Mbps";
    EXPECT_FALSE(o.simulcast);
    EXPECT_FALSE(o.simulcast_layers);
    EXPECT_EQ(o.video_codec, room::VideoCodec::H264);
    EXPECT_EQ(o.source, room::TrackSource::ScreenShare);
    EXPECT_EQ(o.video_encoder_backend, EncoderBackend::Hardware);
    EXPECT_TRUE(o.packet_trailer_user_timestamp && o.packet_trailer_frame_id && o.window_share);
  }
  auto hd = full_share_publish_options(1920, 1080, TrackQuality::Full, ShareLadder::HighOnly, false, false, 30);
  EXPECT_EQ(describe_ladder(ShareLadder::HighOnly, 1920, 1080, hd.options).value(),
            "ladder=high-only rid=native 1920x1080 30fps 11197440bps");
  // Default-constructed options produce no description instead of a partly filled one.
  EXPECT_FALSE(describe_ladder(ShareLadder::HighOnly, 1, 1, room::TrackPublishOptions{}));
}

TEST(WindowShareOptions, LayeredLaddersShareTheBudget) {
  ScopedEnv codec(kForceCodecVar, std::nullopt);
  // Raised at 4K: rungs 5 + 6 Mbps leave 2 Mbps; they are rescaled to a
  // 5.6875 Mbps total and the top gets what is left.
  auto raised = full_share_publish_options(3840, 2160, TrackQuality::Full, ShareLadder::Raised, false, false, 30);
  ASSERT_TRUE(raised.options.simulcast_layers);
  const auto& layers = *raised.options.simulcast_layers;
  ASSERT_EQ(layers.size(), 2u);
  // The product needs 64 bits, which the ull suffix provides, and must come before the division,
  // or the ratio would truncate to zero. The rungs become 2,585,227 and 3,102,272. Their sum is
  // 5,687,499, one below the target through truncation, and the top receives that spare bit:
  // 7,312,501. Computing the top from the target instead of the actual sum would miss by one.
  EXPECT_EQ(layers[0].encoding.max_bitrate, 5'000'000ull * 5'687'500 / 11'000'000);
  EXPECT_EQ(layers[1].encoding.max_bitrate, 6'000'000ull * 5'687'500 / 11'000'000);
  const std::uint64_t sum = layers[0].encoding.max_bitrate + layers[1].encoding.max_bitrate;
  EXPECT_EQ(raised.options.video_encoding->max_bitrate, 13'000'000 - sum);
  EXPECT_TRUE(raised.options.simulcast);
  EXPECT_EQ(describe_ladder(ShareLadder::Raised, 3840, 2160, raised.options).value(),
            fmt::format("ladder=raised rid=q 1920x1080 30fps {}bps; rid=h 2880x1620 30fps {}bps; rid=f 3840x2160 "
                        "30fps {}bps",
                        layers[0].encoding.max_bitrate, layers[1].encoding.max_bitrate, 13'000'000 - sum));

  // The single-encoding flag wins over any ladder.
  auto single = full_share_publish_options(1920, 1080, TrackQuality::Full, ShareLadder::Raised, true, false, 30);
  EXPECT_FALSE(single.options.simulcast);
  EXPECT_EQ(single.options.video_encoding->max_bitrate, 11'197'440u);

  // Reduced: rungs halved (never below 400 kbps) at 4 fps; the top halved.
  auto reduced = full_share_publish_options(1920, 1080, TrackQuality::Reduced, ShareLadder::TwoRung, false, false,
                                            std::nullopt);
  ASSERT_TRUE(reduced.options.simulcast_layers);
  EXPECT_EQ((*reduced.options.simulcast_layers)[0].encoding.max_bitrate, 625'000u);
  EXPECT_EQ((*reduced.options.simulcast_layers)[0].encoding.max_framerate, 4.0);
  EXPECT_EQ(reduced.options.video_encoding->max_framerate, 4.0);
  EXPECT_EQ(reduced.options.video_encoding->max_bitrate, 2'000'000u);
}

TEST(WindowShareEncodings, ExpectedTopRungByLadder) {
  // Rids are assigned from the bottom up as q, h, f, so the top encoding's rid depends on how many
  // there are: f with three, h with two, q with one.
  auto legacy = window_share_encodings(TrackQuality::Full, 1920, 1080, ShareLadder::Legacy);
  ASSERT_EQ(legacy.size(), 3u);
  EXPECT_EQ(legacy[0].rid, "q");
  EXPECT_EQ(legacy[1].rid, "h");
  // 13 Mbps less the two rungs (625 + 1250 kbps) is below the 11.2 Mbps ceiling.
  EXPECT_EQ(legacy[2], (RidEncoding{"f", 11'125'000, 30}));
  EXPECT_EQ(top_rung_encoding(TrackQuality::Full, 1920, 1080, ShareLadder::Legacy), legacy[2]);

  auto reduced_q = window_share_encodings(TrackQuality::Full, 1920, 1080, ShareLadder::ReducedQ);
  ASSERT_EQ(reduced_q.size(), 2u);
  EXPECT_EQ(reduced_q[0], (RidEncoding{"q", 400'000, 30}));
  EXPECT_EQ(reduced_q[1].rid, "h");

  auto reduced = top_rung_encoding(TrackQuality::Reduced, 1280, 720, ShareLadder::TwoRung);
  ASSERT_TRUE(reduced);
  EXPECT_EQ(reduced->max_framerate, 4);
  EXPECT_EQ(reduced->max_bitrate_bps, 2'000'000u);

  auto high = window_share_encodings(TrackQuality::Full, 1920, 1080, ShareLadder::HighOnly);
  ASSERT_EQ(high.size(), 1u);
  EXPECT_EQ(high[0].rid, "q");
  // With high-only there is still one encoding in the list above, yet no top rung is reported, so
  // callers must handle an empty result.
  EXPECT_FALSE(top_rung_encoding(TrackQuality::Full, 1920, 1080, ShareLadder::HighOnly));
}

// The limit is inclusive: a long edge of exactly 4096 passes.
TEST(CaptureSize, LongEdgeAbove4096FailsThePublication) {
  EXPECT_TRUE(check_share_capture_size(4096, 2160));
  auto too_big = check_share_capture_size(5120, 2880);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), "share capture size 5120x2880 exceeds VideoToolbox H.264 guardrail (4096px long edge)");
}

TEST(ForcedCodec, KnownNamesWarnAndTheEngineStillEncodesH264) {
  test::LogCapture logs;
  struct Case {
    std::optional<std::string> value;
    room::VideoCodec codec;
    const char* line;  // empty: silent
  };
  // Names are trimmed and matched without regard to case, while the log echoes the trimmed text in
  // its original case. An unknown name falls back to H264 with a warning, and asking for h264
  // explicitly is as silent as leaving the variable unset.
  const Case cases[] = {
      {std::nullopt, room::VideoCodec::H264, ""},
      {" H264 ", room::VideoCodec::H264, ""},
      {"  HEVC ", room::VideoCodec::H265,
       "TAVIX_FORCE_CODEC=HEVC set: publishing window share with H265 for the encoder readback spike"},
      {"av1", room::VideoCodec::AV1,
       "TAVIX_FORCE_CODEC=av1 set: publishing window share with AV1 for the encoder readback spike"},
      {"vp8", room::VideoCodec::H264, "ignoring unsupported TAVIX_FORCE_CODEC=vp8; expected h264, av1, or h265"},
  };
  for (const auto& c : cases) {
    logs.clear();
    EXPECT_EQ(parse_force_codec(c.value), c.codec) << c.value.value_or("<unset>");
    if (*c.line) {
      EXPECT_EQ(logs.count(c.line), 1u) << c.line;
    } else {
      EXPECT_TRUE(logs.lines().empty());
    }
  }
  ScopedEnv codec(kForceCodecVar, "hevc");
  logs.clear();
  auto built = full_share_publish_options(1280, 720, TrackQuality::Full, ShareLadder::HighOnly, false, false, 30);
  // The request and the outcome are reported separately: requested_codec keeps H265 while the
  // published options carry H264.
  EXPECT_EQ(built.requested_codec, room::VideoCodec::H265);
  EXPECT_EQ(built.options.video_codec, room::VideoCodec::H264);
  EXPECT_EQ(logs.count("publisher: this engine has no H265 encoder; the window share is published with H264 instead"),
            1u);
}

TEST(EncoderBackend, SoftwareWhenForcedOrTheVariableIsSetEvenEmpty) {
  test::LogCapture logs;
  {
    ScopedEnv unset(kForceSoftwareVar, std::nullopt);
    EXPECT_EQ(select_encoder_backend(false), EncoderBackend::Hardware);
    EXPECT_EQ(select_encoder_backend(true), EncoderBackend::Software);
    EXPECT_EQ(logs.count("forcing the software video encoder for this publication (wedged-encoder recovery)"), 1u);
  }
  ScopedEnv empty(kForceSoftwareVar, "");
  EXPECT_EQ(select_encoder_backend(false), EncoderBackend::Software);
  EXPECT_EQ(logs.count("TAVIX_FORCE_SOFTWARE_ENCODE set: forcing the software video encoder"), 1u);
}

TEST(CameraOptions, CeilingFloorAndTheFloorVariable) {
  ScopedEnv software(kForceSoftwareVar, std::nullopt);
  struct Size {
    std::uint32_t w, h;
    std::uint64_t ceiling, floor;
  };
  {
    ScopedEnv unset(kCameraMinBitrateVar, std::nullopt);
    // Ceilings follow area from 2.5 Mbps at 1280x720: 640x480 has a third of the pixels and gets
    // 833,333. 3840x2160 would reach 22.5 Mbps but is held at 16 Mbps. The floor is half the
    // ceiling, rounded down.
    for (const Size& s : {Size{1280, 720, 2'500'000, 1'250'000}, Size{1920, 1080, 5'625'000, 2'812'500},
                          Size{640, 480, 833'333, 416'666}, Size{3840, 2160, 16'000'000, 8'000'000}}) {
      auto o = camera_publish_options(s.w, s.h, 30);
      EXPECT_EQ(o.video_encoding->max_bitrate, s.ceiling) << s.w;
      EXPECT_EQ(o.min_bitrate, s.floor) << s.w;
      EXPECT_EQ(o.video_codec, room::VideoCodec::H264);
      EXPECT_EQ(o.source, room::TrackSource::Camera);
      EXPECT_FALSE(o.simulcast);
      EXPECT_FALSE(o.window_share);
      EXPECT_TRUE(o.packet_trailer_user_timestamp && o.packet_trailer_frame_id);
    }
    EXPECT_EQ(camera_publish_options(160, 120, 120).video_encoding->max_framerate, 60) << "rate clamped to 60";
  }
  test::LogCapture logs;
  struct Env {
    const char* value;
    std::optional<std::uint64_t> floor;
    const char* line;
  };
  // Zero removes the floor, whereas negative, partly numeric or too large values (the 20-digit one
  // exceeds 64 bits) warn and fall back to the default half. Blank text also gives the default,
  // without the invalid-value warning. Some expected lines are fragments, so the count must match
  // part of a line.
  const Env envs[] = {
      {"0", std::nullopt, "publisher: camera min bitrate floor disabled by TAVIX_CAMERA_MIN_BITRATE=0"},
      {"-5", 1'250'000, "publisher: ignoring invalid TAVIX_CAMERA_MIN_BITRATE=-5 (expected a non-negative integer"},
      {"12ab", 1'250'000, "publisher: ignoring invalid TAVIX_CAMERA_MIN_BITRATE=12ab"},
      {"99999999999999999999", 1'250'000, "ignoring invalid"},
      {" +800000 ", 800'000, "publisher: camera min bitrate floor=800000bps ceiling=2500000bps"},
      {"   ", 1'250'000, "publisher: camera min bitrate floor=1250000bps"},
      {"2000000", 1'250'000,
       "publisher: camera min bitrate floor=2000000bps exceeds the guard ceiling of 1250000bps (1/2 of the 2500000bps "
       "ceiling); clamping to 1250000bps so the congestion controller keeps room to back off"},
  };
  for (const auto& e : envs) {
    logs.clear();
    ScopedEnv set(kCameraMinBitrateVar, std::string(e.value));
    EXPECT_EQ(camera_publish_options(1280, 720, 30).min_bitrate, e.floor) << e.value;
    EXPECT_EQ(logs.count(e.line), 1u) << e.value;
  }
}

TEST(TrackNames, CameraSlugAndWindowName) {
  // Runs of characters other than ASCII letters and digits become one hyphen, and hyphens at the
  // ends are dropped. Accented letters are therefore lost, not transliterated, and a name with
  // nothing left becomes anon.
  EXPECT_EQ(camera_track_name("Élodie  Dupré-Smith!!"), "tavix-camera-lodie-dupr-smith");
  EXPECT_EQ(camera_track_name("...!?"), "tavix-camera-anon");
  EXPECT_EQ(camera_track_name(""), "tavix-camera-anon");
  EXPECT_EQ(camera_track_name("Ann_2"), "tavix-camera-ann-2");
  EXPECT_EQ(window_track_name(77), "tavix-window-77");
  EXPECT_EQ(window_track_name(std::nullopt), "tavix-window-capture");
}

// Blanks around a parameter are trimmed, but a blank before the equals sign makes the key differ,
// so nothing is found. With duplicates the first one wins.
TEST(ProfileLevelId, FindsTheKeyIgnoringCaseOnly) {
  EXPECT_EQ(profile_level_id("level-asymmetry-allowed=1; PROFILE-LEVEL-ID=42e01f ;packetization-mode=1"), "42e01f");
  EXPECT_EQ(profile_level_id("profile-level-id =42e01f"), std::nullopt);
  EXPECT_EQ(profile_level_id("profile-level-id=640c1f;profile-level-id=42e01f"), "640c1f");
  EXPECT_EQ(profile_level_id(""), std::nullopt);
}

}  // namespace
}  // namespace tavix::publisher
