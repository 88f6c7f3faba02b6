#include <gtest/gtest.h>

#include <functional>

#include "diagnostics/cockpit/analysis.hpp"

namespace tavix::diagnostics {
namespace {

struct Input {
  std::deque<records::NetworkSample> history;
  std::uint32_t reconnects = 0;
  std::vector<records::ParticipantQuality> qualities;
  std::vector<records::TrackDiagnostics> tracks;
};

std::deque<records::NetworkSample> samples_with(std::vector<std::optional<double>> values,
                                                std::optional<double> records::NetworkSample::*field) {
  std::deque<records::NetworkSample> h;
  for (auto v : values) {
    records::NetworkSample s;
    s.*field = v;
    h.push_back(s);
  }
  return h;
}

records::TrackDiagnostics track(std::string direction, std::function<void(records::TrackDiagnostics&)> edit) {
  records::TrackDiagnostics t;
  t.name = "share";
  t.kind = "video";
  t.direction = std::move(direction);
  edit(t);
  return t;
}

struct Case {
  const char* what;
  Input input;
  std::vector<std::string> titles;  // expected findings, in order
  std::string first_evidence = "";  // checked when not empty
};

const char* kNone = "No network bottleneck detected";

TEST(NetworkFindings, EachRuleFiresAndHoldsBack) {
  using S = records::NetworkSample;
  std::vector<Case> cases;
  // 1: latency
  cases.push_back({"rtt 100, 200 and a gap average 150",
                   {samples_with({100.0, 200.0, std::nullopt}, &S::rtt_ms)},
                   {"High latency to the media server"},
                   "RTT averaged 150 ms over the latest samples."});
  cases.push_back({"rtt 149.9", {samples_with({149.9}, &S::rtt_ms)}, {kNone}});
  {
    std::vector<std::optional<double>> v(15, 900.0);
    v.insert(v.end(), 10, 50.0);
    cases.push_back({"only the last ten count", {samples_with(v, &S::rtt_ms)}, {kNone}});
  }
  cases.push_back({"rtt 151.6 rounds",
                   {samples_with({151.6}, &S::rtt_ms)},
                   {"High latency to the media server"},
                   "RTT averaged 152 ms over the latest samples."});
  // 2: jitter
  cases.push_back({"jitter 30",
                   {samples_with({30.0}, &S::jitter_ms)},
                   {"Unstable network timing"},
                   "Jitter averaged 30 ms over the latest samples."});
  cases.push_back({"jitter 29", {samples_with({29.0}, &S::jitter_ms)}, {kNone}});
  // 3: loss
  cases.push_back({"loss exactly 2",
                   {samples_with({2.0}, &S::loss_pct)},
                   {"Packet loss is degrading media"},
                   "Loss averaged 2.0% over the latest samples."});
  cases.push_back({"loss 2.46",
                   {samples_with({2.46}, &S::loss_pct)},
                   {"Packet loss is degrading media"},
                   "Loss averaged 2.5% over the latest samples."});
  cases.push_back({"loss 1.9", {samples_with({1.9}, &S::loss_pct)}, {kNone}});
  // 4: reconnects
  cases.push_back({"3 reconnects",
                   {samples_with({10.0}, &S::rtt_ms), 3},
                   {"Connection is flapping"},
                   "3 reconnects in this meeting."});
  cases.push_back({"2 reconnects", {samples_with({10.0}, &S::rtt_ms), 2}, {kNone}});
  // 5: participant quality
  cases.push_back({"poor and lost participants",
                   {{}, 0, {{"alice", "good"}, {"bob", "poor"}, {"carol", "lost"}}},
                   {"LiveKit reports poor participant quality"},
                   "bob=poor, carol=lost"});
  cases.push_back({"good participants, no history", {{}, 0, {{"alice", "good"}}}, {}});
  // 6, 7, 8: sender limits
  cases.push_back({"bandwidth then software encoder",
                   {{},
                    0,
                    {},
                    {track("send",
                           [](auto& t) {
                             t.quality_limitation = "bandwidth";
                             t.software_encoder = true;
                             t.codec_impl = "libvpx";
                           })}},
                   {"Upload bandwidth is capping quality", "Hardware encoder is unavailable"},
                   "share reports quality limitation = bandwidth."});
  cases.push_back({"cpu",
                   {{}, 0, {}, {track("send", [](auto& t) { t.quality_limitation = "cpu"; })}},
                   {"This Mac is encode-limited"},
                   "share reports quality limitation = cpu."});
  cases.push_back({"software encoder evidence",
                   {{},
                    0,
                    {},
                    {track("send",
                           [](auto& t) {
                             t.software_encoder = true;
                             t.codec_impl = "OpenH264";
                           })}},
                   {"Hardware encoder is unavailable"},
                   "share is using 'OpenH264'."});
  cases.push_back({"software audio is no finding",
                   {{},
                    0,
                    {},
                    {track("send",
                           [](auto& t) {
                             t.kind = "audio";
                             t.software_encoder = true;
                           })}},
                   {}});
  cases.push_back({"received bandwidth limit is no finding",
                   {{}, 0, {}, {track("recv", [](auto& t) { t.quality_limitation = "bandwidth"; })}},
                   {}});
  // 9: below target
  cases.push_back({"549 of 1000",
                   {{},
                    0,
                    {},
                    {track("send",
                           [](auto& t) {
                             t.target_kbps = 1000;
                             t.actual_kbps = 549;
                           })}},
                   {"Actual send bitrate is below target"},
                   "share is sending 549 kbps against a 1000 kbps target."});
  cases.push_back({"550 of 1000",
                   {{},
                    0,
                    {},
                    {track("send",
                           [](auto& t) {
                             t.target_kbps = 1000;
                             t.actual_kbps = 550;
                           })}},
                   {}});
  cases.push_back({"target 0", {{}, 0, {}, {track("send", [](auto& t) { t.actual_kbps = 10; })}}, {}});
  cases.push_back({"actual 0", {{}, 0, {}, {track("send", [](auto& t) { t.target_kbps = 1000; })}}, {}});
  // 10: jitter buffer
  cases.push_back({"jitter buffer 80",
                   {{}, 0, {}, {track("recv", [](auto& t) { t.jitter_buffer_ms = 80.4; })}},
                   {"Receive buffer is absorbing jitter"},
                   "share jitter-buffer delay is 80 ms."});
  cases.push_back({"jitter buffer 79", {{}, 0, {}, {track("recv", [](auto& t) { t.jitter_buffer_ms = 79.0; })}}, {}});
  // 11: dropped frames
  cases.push_back({"30 dropped",
                   {{}, 0, {}, {track("recv", [](auto& t) { t.frames_dropped = 30; })}},
                   {"Frames are being dropped on receive"},
                   "share has 30 dropped frames."});
  cases.push_back({"29 dropped", {{}, 0, {}, {track("recv", [](auto& t) { t.frames_dropped = 29; })}}, {}});
  // 12: stalled
  cases.push_back({"stalled",
                   {{}, 0, {}, {track("recv", [](auto& t) { t.stream_state = "stalled"; })}},
                   {"Remote video is paused or stalled"},
                   "share is receiving no fresh video frames."});
  cases.push_back(
      {"paused is not stalled", {{}, 0, {}, {track("recv", [](auto& t) { t.stream_state = "paused"; })}}, {}});
  // 13: latency
  cases.push_back({"measured latency wins",
                   {{},
                    0,
                    {},
                    {track("recv",
                           [](auto& t) {
                             t.glass_to_glass_ms = 120;
                             t.glass_to_glass_estimate_ms = 300;
                           })}},
                   {}});
  cases.push_back({"estimated latency",
                   {{}, 0, {}, {track("recv", [](auto& t) { t.glass_to_glass_estimate_ms = 150; })}},
                   {"Shared-window latency is elevated"},
                   "share has estimated glass-to-glass latency of 150 ms."});
  cases.push_back({"measured latency",
                   {{}, 0, {}, {track("recv", [](auto& t) { t.glass_to_glass_ms = 200.4; })}},
                   {"Shared-window latency is elevated"},
                   "share has measured glass-to-glass latency of 200 ms."});
  cases.push_back({"latency of a sender is no finding",
                   {{}, 0, {}, {track("send", [](auto& t) { t.glass_to_glass_ms = 500; })}},
                   {}});
  cases.push_back({"other directions are skipped",
                   {{},
                    0,
                    {},
                    {track("",
                           [](auto& t) {
                             t.quality_limitation = "cpu";
                             t.frames_dropped = 100;
                           })}},
                   {}});
  // 14: nothing found
  cases.push_back({"no history, no tracks", {}, {}});
  cases.push_back({"history without findings",
                   {samples_with({20.0}, &S::rtt_ms)},
                   {kNone},
                   "Recent RTT, jitter, packet loss, reconnects, and media health are within Tavix's warning "
                   "thresholds."});
  cases.push_back({"a finding suppresses rule 14",
                   {samples_with({20.0}, &S::rtt_ms), 0, {}, {track("recv", [](auto& t) { t.frames_dropped = 40; })}},
                   {"Frames are being dropped on receive"}});

  for (const auto& c : cases) {
    auto got = network_findings(c.input.history, c.input.reconnects, c.input.qualities, c.input.tracks);
    std::vector<std::string> titles;
    for (const auto& f : got) titles.push_back(f.title);
    EXPECT_EQ(titles, c.titles) << c.what;
    if (!c.first_evidence.empty() && !got.empty()) {
      EXPECT_EQ(got[0].evidence, c.first_evidence) << c.what;
    }
  }
}

TEST(NetworkFindings, SeveritiesAndRecommendationsAreTheRulesOwn) {
  std::deque<records::NetworkSample> h = samples_with({500.0}, &records::NetworkSample::rtt_ms);
  records::TrackDiagnostics t;
  t.name = "x";
  t.kind = "video";
  t.direction = "send";
  t.target_kbps = 1000;
  t.actual_kbps = 100;
  auto got = network_findings(h, 0, {}, {t});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].severity, "warn");
  EXPECT_EQ(
      got[0].recommendation,
      "Expect delayed reactions in shared windows; disable VPN, prefer wired Ethernet, or choose a closer LiveKit "
      "region.");
  EXPECT_EQ(got[1].severity, "info");
  EXPECT_EQ(got[1].recommendation,
            "If the picture looks soft, network adaptation is likely active; check bandwidth and packet loss first.");
}

}  // namespace
}  // namespace tavix::diagnostics
