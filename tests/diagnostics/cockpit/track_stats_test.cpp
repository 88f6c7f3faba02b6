/*
 * Feeds hand-built statistics reports to the send and receive record builders and to the
 * collector, then checks the records they return. Rates need history: RateCounters carries it
 * between calls, so a test that expects a rate calls the builder twice with the same counters,
 * first without an elapsed time. A test that wants a first sighting starts with new counters. The
 * collector test swaps direct calls for a FakeRoom and a manual clock, and the last test checks
 * name parsing and encoder classification without any report.
 */
#include <gtest/gtest.h>

#include "diagnostics/cockpit/track_names.hpp"
#include "diagnostics/cockpit/track_stats.hpp"
#include "fakes.hpp"

namespace tavix::diagnostics {
namespace {

using namespace testing;

// Receives what local_track_record appends for the connection-wide sample: round trip in
// milliseconds, loss in percent.
struct Samples {
  std::vector<double> rtt, jitter, loss;
};

// Without `s` the samples land in `scratch` and vanish with the call, so only tests that look at
// them pass one. The default name matters: its suffix is where the expected window id 42 comes
// from.
records::TrackDiagnostics local(const records::StatsReport& report, RateCounters& counters,
                                std::optional<std::uint64_t> elapsed, Samples* s = nullptr,
                                std::string name = "tavix-window-42") {
  Samples scratch;
  Samples& out = s ? *s : scratch;
  records::LocalPublicationInfo pub{"TR_local", std::move(name), true, false};
  return local_track_record(pub, report, counters, elapsed, out.rtt, out.jitter, out.loss);
}

// The identity "bob" and the name "tavix-window-7" are fixed here, and the name and stream key
// expectations depend on them. Jitter samples are dropped.
records::TrackDiagnostics remote(const records::StatsReport& report, RateCounters& counters,
                                 std::optional<std::uint64_t> elapsed, std::string kind = "video", bool muted = false) {
  std::vector<double> jitter;
  records::RemotePublicationInfo pub{"bob", "TR_remote", "tavix-window-7", kind, true, true, true, muted};
  return remote_track_record(pub, report, counters, elapsed, jitter);
}

// Only the 640x360 layer is active, so it supplies size, frame rate and codec although 1280x720 is
// larger. Bytes are summed over the three layers, active or not: 6000 on the first call, 9000 on
// the second.
TEST(TrackStats, SimulcastChoosesTheActiveLayerButCountsAllBytes) {
  RateCounters counters;
  records::StatsReport report{outbound("video", 1000, 320, 180, false),
                              outbound("video", 2000, 640, 360, true, "libvpx", 24),
                              outbound("video", 3000, 1280, 720, false)};
  auto first = local(report, counters, std::nullopt);
  EXPECT_EQ(first.width, 640u);
  EXPECT_EQ(first.height, 360u);
  EXPECT_EQ(first.fps, 24);
  EXPECT_EQ(first.codec_impl, "libvpx");
  EXPECT_EQ(first.actual_kbps, 0);      // first sighting: no rate
  EXPECT_TRUE(first.software_encoder);  // libvpx without a power-efficiency stat
  // The stage is present from the first poll, but its rates are empty optionals, while the plain
  // number actual_kbps shows the same absence as 0.
  ASSERT_TRUE(first.encoded_sent);
  EXPECT_FALSE(first.encoded_sent->kbps);
  EXPECT_FALSE(first.encoded_sent->fps);

  // One second later every layer sent 1000 bytes more: 3000 bytes = 24 kbit/s.
  records::StatsReport later{outbound("video", 2000, 320, 180, false),
                             outbound("video", 3000, 640, 360, true, "libvpx", 24),
                             outbound("video", 4000, 1280, 720, false)};
  auto second = local(later, counters, 1000);
  EXPECT_DOUBLE_EQ(second.actual_kbps, 24.0);
  EXPECT_DOUBLE_EQ(*second.encoded_sent->kbps, 24.0);
  EXPECT_EQ(*second.window_id, 42u);
  EXPECT_EQ(second.direction, "send");
  EXPECT_FALSE(second.owner_identity);
}

// Both layers are active and equally large, so report order decides: a later layer must be
// strictly larger to replace an earlier one.
TEST(TrackStats, EqualAreasKeepTheEarlierLayer) {
  RateCounters counters;
  records::StatsReport report{outbound("video", 0, 640, 360, true, "first"),
                              outbound("video", 0, 640, 360, true, "second")};
  EXPECT_EQ(local(report, counters, std::nullopt).codec_impl, "first");
}

// The drop from 100000 to 5000 gives no rate, yet 5000 must still be stored as the new baseline.
// The next poll then sees 1000 bytes in 1000 ms, which is 8 kbit/s; against the old baseline it
// would go backwards again.
TEST(TrackStats, CounterGoingBackwardsGivesNoRateForOnePoll) {
  RateCounters counters;
  local({outbound("video", 100000, 640, 360, true)}, counters, std::nullopt);
  EXPECT_EQ(local({outbound("video", 5000, 640, 360, true)}, counters, 1000).actual_kbps, 0);
  EXPECT_DOUBLE_EQ(local({outbound("video", 6000, 640, 360, true)}, counters, 1000).actual_kbps, 8.0);
}

TEST(TrackStats, RemoteInboundReportsFeedRttJitterLossAndLoss) {
  RateCounters counters;
  Samples s;
  records::RemoteInboundRtpStats zero_rtt{0.0, 0.004, 0.01, 2};
  records::RemoteInboundRtpStats real{0.05, 0.002, 0.03, 3};
  auto r = local({outbound("video", 0, 640, 360, true), zero_rtt, real}, counters, std::nullopt, &s);
  EXPECT_EQ(s.rtt, (std::vector<double>{50.0}));  // roundTripTime 0 gives no sample
  // A zero round trip drops only that one value; the same report still gives its jitter and loss.
  // That is why the 0.03 fraction sits at index 1, as 3.0 percent, and why the lost packets add up
  // to 2 + 3.
  EXPECT_EQ(s.jitter.size(), 2u);
  EXPECT_DOUBLE_EQ(s.loss[1], 3.0);
  EXPECT_EQ(r.packets_lost, 5);
}

TEST(TrackStats, RemoteStreamStates) {
  struct Case {
    const char* what;
    std::string kind;
    records::StatsReport report;
    std::optional<std::uint64_t> elapsed;
    bool muted;
    const char* expected;
  };
  // The first three rows show what a stall takes: the second differs from the stalled row only in
  // lacking a frame size, the third only in lacking an elapsed time. An empty elapsed time plays
  // the first poll even though the counters are already seeded.
  std::vector<Case> cases = {
      {"frozen video with size", "video", {inbound("video", 0, 640, 360, 0)}, 1000, false, "stalled"},
      {"frozen video, no size", "video", {inbound("video", 0, 0, 0, 0)}, 1000, false, "active"},
      {"first poll cannot stall", "video", {inbound("video", 0, 640, 360, 0)}, std::nullopt, false, "active"},
      {"video without inbound entry", "video", {}, 1000, false, "active"},
      {"muted audio", "audio", {inbound("audio", 0, 0, 0, 0)}, 1000, true, "muted"},
      {"audio", "audio", {inbound("audio", 0, 0, 0, 0)}, 1000, false, "active"},
      {"another kind", "", {}, 1000, false, "unknown"},
  };
  for (const auto& c : cases) {
    // New counters for each row keep one row's totals from becoming the next row's baseline.
    RateCounters counters;
    remote(c.report, counters, std::nullopt, c.kind, c.muted);  // seed the counters
    // The same report goes in twice, so no byte or frame counter moves between the calls, which is
    // what makes the video frozen.
    auto r = remote(c.report, counters, c.elapsed, c.kind, c.muted);
    EXPECT_EQ(r.stream_state, c.expected) << c.what;
  }
}

TEST(TrackStats, RemoteRecordWithoutInboundEntryHasNoStages) {
  RateCounters counters;
  // A remote-inbound entry describes the other direction, so it does not count as an inbound one.
  auto r = remote({records::RemoteInboundRtpStats{}}, counters, 1000);
  EXPECT_FALSE(r.received);
  EXPECT_FALSE(r.decoded);
  EXPECT_EQ(r.actual_kbps, 0);
  EXPECT_EQ(r.name, "tavix-window-7 (bob)");
  // The key joins identity and name with the byte 0x1F. The hex escape ends here only because "t"
  // is no hex digit; a name starting with a to f would be read as part of it.
  EXPECT_EQ(r.stream_key, std::string("bob\x1ftavix-window-7"));
}

TEST(TrackStats, InboundPicksTheLargestEntryAndAveragesTheJitterBuffer) {
  RateCounters counters;
  auto big = inbound("video", 500, 1280, 720, 29.5, 100);
  big.decoder_implementation = "FFmpeg";
  big.jitter_buffer_delay = 3.0;
  big.jitter_buffer_target_delay = 1.5;
  big.jitter_buffer_minimum_delay = 0.6;
  big.jitter_buffer_emitted_count = 60;
  auto small = inbound("video", 500, 320, 180, 15, 50);
  // The order covers both comparisons: `big` must displace the smaller entry before it and survive
  // the equal one after it.
  auto r = remote({small, big, inbound("video", 500, 1280, 720, 10)}, counters, std::nullopt);
  EXPECT_EQ(r.codec_impl, "FFmpeg");  // the later equal-area entry does not replace it
  EXPECT_EQ(r.frames_decoded, 100u);
  // Delays are totals in seconds over the emitted count: 3.0 / 60 is 50 ms, 1.5 / 60 is 25 ms and
  // 0.6 / 60 is 10 ms.
  EXPECT_DOUBLE_EQ(*r.jitter_buffer_ms, 50.0);
  EXPECT_DOUBLE_EQ(*r.jitter_buffer_target_ms, 25.0);
  EXPECT_DOUBLE_EQ(*r.jitter_buffer_minimum_ms, 10.0);
  ASSERT_TRUE(r.received);
  EXPECT_EQ(*r.received->fps, 29.5);
  EXPECT_EQ(*r.decoded->width, 1280u);

  // A delay without an emitted count has nothing to be divided by, so the averages stay empty
  // instead of becoming 0.
  auto no_emitted = inbound("video", 0, 640, 360, 30);
  no_emitted.jitter_buffer_delay = 1.0;
  RateCounters c2;
  auto r2 = remote({no_emitted}, c2, std::nullopt);
  EXPECT_FALSE(r2.jitter_buffer_ms);
  EXPECT_FALSE(r2.jitter_buffer_target_ms);
  EXPECT_FALSE(r2.jitter_buffer_minimum_ms);
}

TEST(TrackStats, DecodedFrameRateFromCounters) {
  RateCounters counters;
  remote({inbound("video", 0, 640, 360, 30, 100)}, counters, std::nullopt);
  // 30 more frames in 1000 ms give 30 per second, and 12500 bytes in that time are 100 kbit/s.
  auto r = remote({inbound("video", 12500, 640, 360, 30, 130)}, counters, 1000);
  EXPECT_DOUBLE_EQ(*r.decoded->fps, 30.0);
  EXPECT_DOUBLE_EQ(r.actual_kbps, 100.0);
  EXPECT_DOUBLE_EQ(*r.received->kbps, 100.0);
}

TEST(TrackStats, CollectorSkipsFailedTracksAndFallsBackToRemoteJitter) {
  asio::io_context io;
  ManualClocks clocks(test_epoch());
  FakeRoom room(io.get_executor());
  // TR_fail gets no report below, so FakeRoom answers its request with a failure; the collector
  // must drop that track and carry on.
  room.locals = {
      {"TR_a", "tavix-window-1", true, false}, {"TR_none", "mic", false, false}, {"TR_fail", "x", true, false}};
  room.remotes = {{"bob", "TR_b", "tavix-camera-bob", "video", true, true, true, false},
                  {"bob", "TR_undesired", "y", "video", false, true, true, false}};
  room.set_report("TR_a", {outbound("video", 0, 640, 360, true, "vaapi")});
  auto in = inbound("video", 0, 640, 360, 30);
  // TR_a's report has no remote-inbound entry, so nothing supplies round trip or loss, and jitter
  // comes from this inbound value: 0.012 s is 12 ms.
  in.jitter = 0.012;
  room.set_report("TR_b", {in});
  FakeMemory memory;
  memory.private_bytes = 123'456'789;
  RateCounters counters;
  auto got = run_sync(io, collect_track_stats(std::nullopt, room, counters, &memory, clocks));
  ASSERT_EQ(got.tracks.size(), 2u);
  EXPECT_EQ(got.tracks[0].sid, "TR_a");
  EXPECT_FALSE(got.tracks[0].software_encoder);  // a hardware name with an unknown efficiency flag
  EXPECT_EQ(got.tracks[1].sid, "TR_b");
  EXPECT_FALSE(got.sample.rtt_ms);
  EXPECT_DOUBLE_EQ(*got.sample.jitter_ms, 12.0);
  EXPECT_FALSE(got.sample.loss_pct);
  // Megabytes are decimal and cut off: 123456789 / 1000000 gives 123.
  EXPECT_EQ(*got.sample.phys_footprint_mb, 123u);
  EXPECT_EQ(got.sample.t_ms, 1767225600000u);
  EXPECT_EQ(room.stats_requests, 3);  // the failed one was asked, the trackless and undesired were not
}

TEST(TrackNames, WindowIdsAndEncoderClassification) {
  EXPECT_EQ(window_id_from_track_name("tavix-window-42"), 42u);
  EXPECT_EQ(window_id_from_track_name("tavix-window-+42"), 42u);
  EXPECT_EQ(window_id_from_track_name("tavix-window-007"), 7u);
  EXPECT_EQ(window_id_from_track_name("tavix-window-4294967295"), 4294967295u);
  // Covers a missing number, a lone sign, a minus, one past the 32-bit maximum, a trailing letter
  // and wrong prefixes.
  for (const char* bad : {"tavix-window-", "tavix-window-+", "tavix-window--1", "tavix-window-4294967296",
                          "tavix-window-1a", "tavix-camera-1", "window-1"})
    EXPECT_FALSE(window_id_from_track_name(bad)) << bad;

  struct Case {
    const char* name;
    std::optional<bool> efficient;
    bool software;
  };
  // A software name wins even over a true efficiency flag, also when it is buried in an adapter's
  // longer name. For a hardware name an explicit false means software, but with a blank name false
  // proves nothing.
  for (const auto& c : std::vector<Case>{{"libvpx", std::nullopt, true},
                                         {"OpenH264", true, true},
                                         {" VAAPI ", std::nullopt, false},
                                         {"vaapi", false, true},
                                         {"vaapi", true, false},
                                         {"  ", false, false},
                                         {"SimulcastEncoderAdapter (libvpx, libvpx)", std::nullopt, true}})
    EXPECT_EQ(classify_encoder_implementation(c.name, c.efficient), c.software) << c.name;
}

}  // namespace
}  // namespace tavix::diagnostics
