// A 1080p share of changing content through the test media server, between
// two real tavix processes on two X servers: Ann shares a 1920 x 1080 test
// window that paints a shifting noise field (new bits in every frame, about
// what a video or a scrolling page costs an encoder), Viv watches it. For
// 20 s of the share the sender's congestion controller must keep funding
// the encoder near the rate the share starts at, neither client may meet
// RTCP its engine cannot parse, and the viewer must decode the frames.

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
// refused as a replay, a NACK given up, a frame that never completed, the
// sender asked for packets it no longer has, a key frame needed.
constexpr const char* kRepairTrouble[] = {
    "Failed to unprotect SRTP packet",
    "removed from NACK list due to max retries",
    "PacketBuffer is already at max size",
    "Failed resending RTP packet",
    "No decodable frame",
    "is below configured min bitrate",
    "Packets between send burst arrived out of order",
};

// The video track of `direction` ("send" or "recv") in a network snapshot.
std::optional<json::Json> video_track(const json::Json& snapshot, const std::string& direction) {
  if (!snapshot.is_object() || !snapshot.contains("tracks")) return std::nullopt;
  for (const auto& t : snapshot["tracks"])
    if (t.value("kind", "") == "video" && t.value("direction", "") == direction) return t;
  return std::nullopt;
}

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
  void SetUp() override { start_desktops(false, true); }
};

TEST_F(ShareBitrateEndToEnd, ChangingFullHdWindowHoldsItsBitrateAndFrameRate) {
  if (IsSkipped() || HasFatalFailure()) return;
  ::setenv("DISPLAY", sharer_display_->display().c_str(), 1);
  XTestClient noise(1920, 1080, 0, 0, "Noise field");
  ASSERT_TRUE(noise.ok());
  noise.send("noise");
  auto token = ann_.token_of("Noise field");
  ASSERT_TRUE(token) << ann_.report();
  auto shared = ann_.invoke("share_window", {{"windowId", *token}});
  ASSERT_TRUE(shared && *shared == true) << (shared ? shared->dump() : shared.error()) << ann_.report();
  const auto started = Clock::now();

  // The surface opens on Viv's desktop.
  XScreen screen(viewer_display_->display());
  ASSERT_TRUE(screen.ok());
  ASSERT_TRUE(eventually([&] { return screen.windows_titled("Noise field").size() == 1; }, 30s))
      << screen.describe() << report();

  // One sample a second, as the diagnostics poller of each client refreshes
  // its snapshot: the sender's target bitrate and the viewer's decoded count.
  struct Sample {
    double at_s;
    std::optional<double> target_kbps;
    std::optional<double> rtt_ms, loss_pct;  // the sharer's, for the record
    std::optional<std::uint64_t> decoded;
    std::optional<double> decoded_at_ms;  // the viewer's poll that counted them
  };
  std::vector<Sample> samples;
  std::optional<std::pair<Clock::time_point, CpuSeconds>> cpu_from;
  std::map<std::string, double> threads_from;
  for (auto next = started + 1s; next <= started + 20s; next += 1s) {
    std::this_thread::sleep_until(next);
    if (!cpu_from && Clock::now() - started >= 5s) {
      cpu_from = {Clock::now(), cpu_seconds_of(ann_.app->pid())};
      threads_from = thread_cpu_seconds_of(ann_.app->pid());
    }
    Sample s{};
    s.at_s = std::chrono::duration<double>(Clock::now() - started).count();
    if (auto snap = ann_.invoke("get_network_snapshot", json::Json::object(), 5000)) {
      if (auto t = video_track(*snap, "send"); t && (*t)["targetKbps"].is_number())
        s.target_kbps = (*t)["targetKbps"].get<double>();
      if ((*snap)["history"].is_array() && !(*snap)["history"].empty()) {
        const auto& polled = (*snap)["history"].back();
        if (polled["rttMs"].is_number()) s.rtt_ms = polled["rttMs"].get<double>();
        if (polled["lossPct"].is_number()) s.loss_pct = polled["lossPct"].get<double>();
      }
    }
    if (auto snap = viv_.invoke("get_network_snapshot", json::Json::object(), 5000))
      if (auto t = video_track(*snap, "recv"); t && (*t)["framesDecoded"].is_number()) {
        s.decoded = (*t)["framesDecoded"].get<std::uint64_t>();
        // The poll that stored the tracks appended its history entry too.
        if ((*snap)["history"].is_array() && !(*snap)["history"].empty() &&
            (*snap)["history"].back()["tMs"].is_number())
          s.decoded_at_ms = (*snap)["history"].back()["tMs"].get<double>();
      }
    samples.push_back(s);
  }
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
  for (const auto& s : samples)
    series += fmt::format(
        "\n  {:5.1f} s  target {:>8} kbps  decoded {:>5}  rtt {:>5} ms  loss {:>5} %", s.at_s,
        s.target_kbps ? fmt::format("{:.0f}", *s.target_kbps) : "-", s.decoded ? std::to_string(*s.decoded) : "-",
        s.rtt_ms ? fmt::format("{:.0f}", *s.rtt_ms) : "-", s.loss_pct ? fmt::format("{:.1f}", *s.loss_pct) : "-");

  const std::string sharer_log = ann_.report(), viewer_log = viv_.report();
  const auto start_bps = published_top_bps(sharer_log);
  ASSERT_TRUE(start_bps) << "the share's encodings were not logged" << sharer_log;

  // After the first 5 s the congestion controller keeps the encoder funded.
  const Sample* lowest = nullptr;
  for (const auto& s : samples) {
    if (s.at_s < 5.0) continue;
    ASSERT_TRUE(s.target_kbps) << "no target bitrate at " << s.at_s << " s" << series;
    if (!lowest || *s.target_kbps < *lowest->target_kbps) lowest = &s;
  }
  ASSERT_NE(lowest, nullptr) << series;
  EXPECT_GE(*lowest->target_kbps * 1000.0, 0.8 * *start_bps)
      << "the target fell to " << *lowest->target_kbps << " kbps at " << lowest->at_s << " s of a " << *start_bps / 1000
      << " kbps start" << series;

  // The viewer decodes at least 27 frames a second over the same time. The
  // snapshot holds the count of the viewer's last statistics poll, which a
  // loaded machine may run late: the span is measured between the polls
  // that made the counts, so a late poll is not read as a second without
  // frames. A poller that stopped well before the end fails.
  const Sample* from = nullptr;
  for (const auto& s : samples)
    if (s.at_s >= 5.0 && s.decoded && s.decoded_at_ms) {
      from = &s;
      break;
    }
  ASSERT_NE(from, nullptr) << series;
  const Sample* to = &samples.back();
  ASSERT_TRUE(to->decoded && to->decoded_at_ms) << series;
  const double polled_s = (*to->decoded_at_ms - *from->decoded_at_ms) / 1000.0;
  ASSERT_GE(polled_s, to->at_s - from->at_s - 3.0) << "the viewer's statistics stood still" << series;
  const double fps = double(*to->decoded - *from->decoded) / polled_s;
  series += fmt::format("\n  viewer decoded {:.1f} fps over {:.1f} s of its polls", fps, polled_s);
  EXPECT_GE(fps, 27.0) << series;

  // Neither engine threw RTCP away.
  for (const char* needle : kMalformedRtcp) {
    EXPECT_EQ(count_in(sharer_log, needle), 0) << "the sharer logged \"" << needle << "\"";
    EXPECT_EQ(count_in(viewer_log, needle), 0) << "the viewer logged \"" << needle << "\"";
  }
  // The sharer's pushes and captures every 5 s, for the record.
  {
    static const std::regex pushes(
        R"(pump_pushed=\d+ accepted=\d+ frame\(s\) in the last 5s \(([\d.]+) fps\).*gate_skipped=(\d+) avg_convert_ms=([\d.]+))");
    std::string line;
    for (std::istringstream in(sharer_log); std::getline(in, line);)
      if (std::smatch m; std::regex_search(line, m, pushes))
        series += fmt::format("\n  sharer pushed {} fps, {} skipped by the grid, {} ms a conversion", m[1].str(),
                              m[2].str(), m[3].str());
  }
  // What loss repair left behind, for the record: each counts a packet or
  // a frame that repair did not save.
  for (const char* needle : kRepairTrouble)
    series += fmt::format("\n  \"{}\": sharer {}, viewer {}", needle, count_in(sharer_log, needle),
                          count_in(viewer_log, needle));
  if (HasFailure()) ADD_FAILURE() << series << report();
  else std::printf("%s\n", series.c_str());
}

}  // namespace
}  // namespace tavix::test
