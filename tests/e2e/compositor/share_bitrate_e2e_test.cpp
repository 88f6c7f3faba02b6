// A 1080p share of changing content through the test media server, between
// two real tavix processes on two X servers: Ann shares a 1920 x 1080 test
// window that paints a shifting noise field (new bits in every frame, about
// what a video or a scrolling page costs an encoder), Viv watches it. For
// 20 s of the share the sender's congestion controller must keep funding
// the encoder near the rate the share starts at, the sender must send and
// the viewer receive most of that, the viewer must decode the frames with
// no hole of more than a few frames, neither client may meet RTCP its
// engine cannot parse, and nothing may need a repair that did not work out
// or a key frame asked for.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/e2e/compositor/share_flow.hpp"
#include "tests/support/e2e/tavix_member.hpp"
#include "tavix_test/precondition.hpp"
#include "tavix_test/x_test_client.hpp"
#include "tavix_test/x_screen.hpp"
#include "tavix_test/xvfb.hpp"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the engine (libwebrtc) logs when a packet from the server does not
// parse as RTCP, or parses into feedback it must throw away.
constexpr const char* kMalformedRtcp[] = {
    "RTCP blocks were skipped",      "to parse RTCP header", "to fit a FeedbackPacket",
    "Buffer overflow while parsing", "Invalid RTCP header",
};

// What the engine logs when loss repair did not work out: a retransmission
// refused as a replay, a NACK given up, a receiver's packet buffer full,
// the sender asked for packets it no longer has, a key frame needed since
// no frame could be decoded, the feedback of a burst out of order.
constexpr const char* kRepairTrouble[] = {
    "Failed to unprotect SRTP packet",
    "removed from NACK list due to max retries",
    "PacketBuffer is already at max size",
    "Failed resending RTP packet",
    "No decodable frame",
    "Packets between send burst arrived out of order",
};
// What the engine logs while its estimate of the path is below the floor.
constexpr const char* kBelowFloor = "is below configured min bitrate";

// The top bitrate the share was published with, from the sharer's own log
// line that describes its encodings ("... 1920x1080 30fps 11197440bps").
std::optional<double> published_top_bps(const std::string& log) {
  static const std::regex line(R"(full-share simulcast ladder=\S+ rid=\S+ 1920x1080 \d+fps (\d+)bps)");
  std::smatch m;
  if (!std::regex_search(log, m, line)) return std::nullopt;
  return std::stod(m[1]);
}

// CPU seconds `pid` and each process under it (the page engine's helpers)
// have used so far, from /proc: the main process alone and the whole tree.
struct CpuSeconds {
  double main = 0, tree = 0;
};
CpuSeconds cpu_seconds_of(pid_t pid) {
  const double tick = double(::sysconf(_SC_CLK_TCK));
  std::map<pid_t, std::pair<pid_t, double>> procs;  // pid -> (parent, seconds)
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces; the fields after it do not.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long parent = 0;
    fields >> state >> parent;
    std::string skip;
    for (int i = 0; i < 9; ++i) fields >> skip;  // pgrp .. cmajflt
    unsigned long long utime = 0, stime = 0;
    fields >> utime >> stime;
    procs[std::stoi(name)] = {pid_t(parent), double(utime + stime) / tick};
  }
  CpuSeconds out;
  for (const auto& [p, info] : procs) {
    for (pid_t up = p; up > 1;) {
      if (up == pid) {
        out.tree += info.second;
        if (p == pid) out.main = info.second;
        break;
      }
      auto it = procs.find(up);
      if (it == procs.end()) break;
      up = it->second.first;
    }
  }
  return out;
}

// CPU seconds of `pid`'s threads so far, by thread name with its trailing
// digits cut (the encoder's or the runtime's numbered workers as one).
std::map<std::string, double> thread_cpu_seconds_of(pid_t pid) {
  const double tick = double(::sysconf(_SC_CLK_TCK));
  std::map<std::string, double> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::string name = stat.substr(open + 1, close - open - 1);
    while (!name.empty() && (std::isdigit(static_cast<unsigned char>(name.back())) || name.back() == '-'))
      name.pop_back();
    std::istringstream fields(stat.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    unsigned long long utime = 0, stime = 0;
    fields >> utime >> stime;
    out[name] += double(utime + stime) / tick;
  }
  return out;
}

class ShareBitrateEndToEnd : public TwoDesktopTest<ShareBitrateEndToEnd> {
 public:
  // Room for the window's frame around a 1920 x 1080 client area.
  static constexpr std::pair<int, int> kSharerSize{2200, 1300};

 protected:
  void SetUp() override {
    // The viewer writes its frame timeline: every frame its engine decoded,
    // with the time it came, so a hole of a few frames shows.
    std::filesystem::create_directories(timeline_dir());
    viv_.extra_env.push_back("TAVIX_FRAME_TIMELINE=" + timeline_dir().string());
    start_desktops(false, true);
  }
  std::filesystem::path timeline_dir() const { return viv_.dir.path() / "timeline"; }
};

TEST_F(ShareBitrateEndToEnd, ChangingFullHdWindowHoldsItsBitrateAndFrameRate) {
  if (IsSkipped() || HasFatalFailure()) return;
  ::setenv("DISPLAY", sharer_display_->display().c_str(), 1);
  XTestClient noise(1920, 1080, 0, 0, "Noise field");
  ASSERT_TRUE(noise.ok());
  noise.send("noise");
  auto token = ann_.token_of("Noise field");
  ASSERT_TRUE(token) << ann_.report();
  auto shared = ann_.share_from_picker(*token);
  ASSERT_TRUE(shared) << shared.error() << ann_.report();
  const auto started = Clock::now();
  const std::uint64_t started_us = wall_now_us();

  // The surface opens on Viv's desktop.
  XScreen screen(viewer_display_->display());
  ASSERT_TRUE(screen.ok());
  ASSERT_TRUE(eventually([&] { return screen.windows_titled("Noise field").size() == 1; }, 30s))
      << screen.describe() << report();

  // One sample a second, as the diagnostics poller of each client refreshes
  // its snapshot.
  std::vector<FlowSample> samples;
  std::optional<std::pair<Clock::time_point, CpuSeconds>> cpu_from;
  std::map<std::string, double> threads_from;
  for (auto next = started + 1s; next <= started + 20s; next += 1s) {
    std::this_thread::sleep_until(next);
    if (!cpu_from && Clock::now() - started >= 5s) {
      cpu_from = {Clock::now(), cpu_seconds_of(ann_.app->pid())};
      threads_from = thread_cpu_seconds_of(ann_.app->pid());
    }
    samples.push_back(sample_flow(ann_, viv_, std::chrono::duration<double>(Clock::now() - started).count()));
  }
  const std::uint64_t ended_us = wall_now_us();
  // The sender's CPU over the same span, in cores: a figure for the record,
  // since on a loaded machine it depends on what else runs.
  const CpuSeconds cpu_to = cpu_seconds_of(ann_.app->pid());
  const double span_s = std::chrono::duration<double>(Clock::now() - cpu_from->first).count();
  std::string series = fmt::format("\n  sharer CPU from 5 s: {:.2f} cores in its main process, {:.2f} with its helpers",
                                   (cpu_to.main - cpu_from->second.main) / span_s,
                                   (cpu_to.tree - cpu_from->second.tree) / span_s);
  std::vector<std::pair<double, std::string>> busiest;
  for (const auto& [name, seconds] : thread_cpu_seconds_of(ann_.app->pid())) {
    const auto before = threads_from.find(name);
    const double cores = (seconds - (before == threads_from.end() ? 0.0 : before->second)) / span_s;
    if (cores >= 0.02) busiest.emplace_back(cores, name);
  }
  std::sort(busiest.rbegin(), busiest.rend());
  for (const auto& [cores, name] : busiest) series += fmt::format("\n    {:<24} {:.2f}", name, cores);
  series += describe(samples);

  const auto start_bps = published_top_bps(ann_.report());
  ASSERT_TRUE(start_bps) << "the share's encodings were not logged" << ann_.report();

  // After the first 5 s the congestion controller keeps the encoder funded,
  // and what the sender sends and the viewer receives each second is most
  // of that target (the figures count the media's payload, without packet
  // headers): a sender whose encoder or pacer fell short of the target, or
  // a path that lost what was sent, shows here while the target looks well.
  const FlowSample* lowest = nullptr;
  const FlowSample *least_sent = nullptr, *least_received = nullptr;  // against the target
  const auto share_of_target = [](const FlowSample& s, std::optional<double> kbps) {
    return kbps.value_or(0) / *s.target_kbps();
  };
  for (const auto& s : samples) {
    if (s.at_s < 5.0) continue;
    ASSERT_TRUE(s.target_kbps() && *s.target_kbps() > 0) << "no target bitrate at " << s.at_s << " s" << series;
    if (!lowest || *s.target_kbps() < *lowest->target_kbps()) lowest = &s;
    if (!least_sent || share_of_target(s, s.sent_kbps()) < share_of_target(*least_sent, least_sent->sent_kbps()))
      least_sent = &s;
    if (!least_received ||
        share_of_target(s, s.received_kbps()) < share_of_target(*least_received, least_received->received_kbps()))
      least_received = &s;
  }
  ASSERT_NE(lowest, nullptr) << series;
  EXPECT_GE(*lowest->target_kbps() * 1000.0, 0.8 * *start_bps)
      << "the target fell to " << *lowest->target_kbps() << " kbps at " << lowest->at_s << " s of a "
      << *start_bps / 1000 << " kbps start";
  series += fmt::format(
      "\n  the least sent: {:.0f} % of the target at {:.1f} s; the least received: {:.0f} % at {:.1f} s",
      100 * share_of_target(*least_sent, least_sent->sent_kbps()), least_sent->at_s,
      100 * share_of_target(*least_received, least_received->received_kbps()), least_received->at_s);
  EXPECT_GE(share_of_target(*least_sent, least_sent->sent_kbps()), 0.75)
      << "the sender sent " << least_sent->sent_kbps().value_or(0) << " kbps at " << least_sent->at_s << " s against a "
      << *least_sent->target_kbps() << " kbps target";
  EXPECT_GE(share_of_target(*least_received, least_received->received_kbps()), 0.75)
      << "the viewer received " << least_received->received_kbps().value_or(0) << " kbps at " << least_received->at_s
      << " s against a " << *least_received->target_kbps() << " kbps target";

  // The viewer decodes at least 27 frames a second over the same time. The
  // snapshot holds the count of the viewer's last statistics poll, which a
  // loaded machine may run late: the span is measured between the polls
  // that made the counts, so a late poll is not read as a second without
  // frames. A poller that stopped well before the end fails.
  const FlowSample* from = nullptr;
  for (const auto& s : samples)
    if (s.at_s >= 5.0 && s.decoded() && s.received_polled_ms) {
      from = &s;
      break;
    }
  ASSERT_NE(from, nullptr) << series;
  const FlowSample* to = &samples.back();
  ASSERT_TRUE(to->decoded() && to->received_polled_ms) << series;
  const double polled_s = (*to->received_polled_ms - *from->received_polled_ms) / 1000.0;
  ASSERT_GE(polled_s, to->at_s - from->at_s - 3.0) << "the viewer's statistics stood still" << series;
  const double fps = (*to->decoded() - *from->decoded()) / polled_s;
  series += fmt::format("\n  viewer decoded {:.1f} fps over {:.1f} s of its polls", fps, polled_s);
  EXPECT_GE(fps, 27.0) << series;

  // And a rate is not enough: the frames come without a hole. After the
  // first 5 s, the viewer's engine hands on a newly decoded frame at least
  // every 300 ms (nine frame intervals), so a stall that a second's average
  // hides shows.
  const auto decoded_at = timeline_times_us(timeline_dir(), "stream_got");
  const auto presented_at = timeline_times_us(timeline_dir(), "presented");
  const Stretch hole = longest_stretch(decoded_at, started_us + 5'000'000, ended_us);
  const Stretch unshown = longest_stretch(presented_at, started_us + 5'000'000, ended_us);
  series += fmt::format(
      "\n  viewer: {} frames decoded, the longest stretch without one {:.0f} ms from {:.1f} s; {} presented, the "
      "longest stretch without one {:.0f} ms",
      decoded_at.size(), hole.length_us / 1000.0, (double(hole.from_us) - double(started_us)) / 1e6,
      presented_at.size(), unshown.length_us / 1000.0);
  EXPECT_LE(hole.length_us, 300'000u) << "the viewer decoded nothing for " << hole.length_us / 1000 << " ms from "
                                      << (double(hole.from_us) - double(started_us)) / 1e6 << " s";

  // Key-frame requests: the media server asks the sender for one when the
  // viewer's subscription starts; after that, on a clean path, neither the
  // viewer asks for one nor the sender is asked.
  const auto requests = [](const json::Json& track) {
    return number_of(track, "pliCount").value_or(0) + number_of(track, "firCount").value_or(0);
  };
  const FlowSample& at_5s = *from;
  series += fmt::format(
      "\n  key-frame requests: the sender was asked {:.0f} times by 5 s and {:.0f} by the end, the "
      "viewer asked {:.0f} and {:.0f}; the sender encoded {:.0f} key frames",
      requests(at_5s.sent), requests(to->sent), requests(at_5s.received), requests(to->received),
      number_of(to->sent, "keyFramesEncoded").value_or(0));
  EXPECT_EQ(requests(to->sent), requests(at_5s.sent)) << "the sender was asked for key frames";
  EXPECT_EQ(requests(to->received), requests(at_5s.received)) << "the viewer asked for key frames";

  // The sharer's pushes and captures every 5 s, for the record.
  {
    static const std::regex pushes(
        R"(pump_pushed=\d+ accepted=\d+ frame\(s\) in the last 5s \(([\d.]+) fps\).*gate_skipped=(\d+) avg_convert_ms=([\d.]+))");
    std::string line;
    for (std::istringstream in(ann_.report()); std::getline(in, line);)
      if (std::smatch m; std::regex_search(line, m, pushes))
        series += fmt::format("\n  sharer pushed {} fps, {} skipped by the grid, {} ms a conversion", m[1].str(),
                              m[2].str(), m[3].str());
  }

  // The engines' own word on RTCP and on repair, read once both have quit,
  // when each log holds the count of every repeat it had held back.
  ASSERT_NO_FATAL_FAILURE(quit(ann_));
  ASSERT_NO_FATAL_FAILURE(quit(viv_));
  const std::string sharer_log = ann_.report(), viewer_log = viv_.report();
  // Neither engine threw RTCP away.
  for (const char* needle : kMalformedRtcp) {
    EXPECT_EQ(occurrences(sharer_log, needle), 0) << "the sharer logged \"" << needle << "\"";
    EXPECT_EQ(occurrences(viewer_log, needle), 0) << "the viewer logged \"" << needle << "\"";
  }
  // Nothing needed a repair that did not work out.
  for (const char* needle : kRepairTrouble) {
    series += fmt::format("\n  \"{}\": sharer {}, viewer {}", needle, occurrences(sharer_log, needle),
                          occurrences(viewer_log, needle));
    EXPECT_EQ(occurrences(sharer_log, needle), 0) << "the sharer logged \"" << needle << "\"";
    EXPECT_EQ(occurrences(viewer_log, needle), 0) << "the viewer logged \"" << needle << "\"";
  }
  // The sender's estimate starts at the engine's start value, below the
  // floor, and the engine says so (at most once in 10 s) while it stays
  // there: once as the share starts, and never again.
  const auto below_floor = lines_with(sharer_log, kBelowFloor);
  series += fmt::format("\n  \"{}\": sharer {}", kBelowFloor, occurrences(sharer_log, kBelowFloor));
  for (const auto& line : below_floor) series += "\n    " + line;
  EXPECT_LE(occurrences(sharer_log, kBelowFloor), 1) << "the sender's estimate stayed below its floor";
  for (const auto& line : below_floor) {
    const auto at = log_line_us(line);
    EXPECT_TRUE(at && *at < started_us + 5'000'000) << "the sender's estimate was below its floor later: " << line;
  }
  EXPECT_EQ(occurrences(viewer_log, kBelowFloor), 0);
  if (HasFailure()) ADD_FAILURE() << series << report();
  else std::printf("%s\n", series.c_str());
}

}  // namespace
}  // namespace tavix::test
