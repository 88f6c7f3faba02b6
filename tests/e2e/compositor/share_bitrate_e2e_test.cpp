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
//
// And the same share through a narrow link (ShareBitrateThroughNarrowLink):
// the media server sits in a network namespace of its own behind a veth
// pair, on which what the sharer sends is rate-limited (a token rate and a
// bounded queue; this kernel has no delay line) a few seconds into the
// share and freed again later. The share starts with its bitrate floor at its
// ceiling, so only the floor's release lets the sender's congestion
// controller give way: the queue and the losses must release it, the
// sender must then send below the link's rate within seconds while the
// viewer goes on decoding, and it must climb back once the link is wide.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tavix_test/precondition.hpp"
#include "tavix_test/x_screen.hpp"
#include "tavix_test/x_test_client.hpp"
#include "tavix_test/xvfb.hpp"
#include "tests/e2e/compositor/share_flow.hpp"
#include "tests/support/e2e/private_netns.hpp"
#include "tests/support/e2e/tavix_member.hpp"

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

// What the sharer logs when the floor goes on evidence of a congested path
// (retransmissions or a risen round trip), and when it is gone.
constexpr const char* kFloorReleased = "bps released after ";
constexpr const char* kFloorCleared = "window-share allocation floor cleared";
// The restart of the send estimate once the floor went, or why there was none.
constexpr const char* kEstimateRestart = "publisher: send estimate ";

// The sender's bandwidth estimate from its own statistics lines ("...
// sent_kbps=2210 ... bwe_kbps=3120 ..."), each with what it sent over the
// same 5 s and the time it was written.
struct EstimateLine {
  std::uint64_t at_us = 0;
  double estimate_kbps = 0;
  double sent_kbps = 0;
};
std::vector<EstimateLine> estimates_of(const std::string& log) {
  static const std::regex figure(R"(publisher: outbound .* sent_kbps=(\d+) .* bwe_kbps=(\d+))");
  std::vector<EstimateLine> out;
  std::string line;
  for (std::istringstream in(log); std::getline(in, line);)
    if (std::smatch m; std::regex_search(line, m, figure))
      if (const auto at = log_line_us(line)) out.push_back({*at, std::stod(m[2]), std::stod(m[1])});
  return out;
}

// The sender's own statistics lines as a table from `started_us` on: what
// it sent, its encoder's target and its estimate, the mean time its
// packets waited in the pacer, the NACKs it heard and the round trip.
std::string sender_lines(const std::string& log, std::uint64_t started_us) {
  static const std::regex figures(
      R"(publisher: outbound enc_fps=([\d.]+) .* sent_kbps=(\d+) .* mean_send_delay_ms=([\d.]+) .* nack=(\d+) )"
      R"(limitation=(\S+) target_kbps=(\d+) bwe_kbps=(\d+) rtt_ms=([\d.]+))");
  std::string out =
      "\n  the sender's own lines:   s   fps  sent kbps  target kbps  estimate kbps  pacer ms  nacks  rtt ms";
  std::string line;
  for (std::istringstream in(log); std::getline(in, line);) {
    std::smatch m;
    const auto at = log_line_us(line);
    if (!at || *at < started_us || !std::regex_search(line, m, figures)) continue;
    out += fmt::format("\n                          {:5.1f} {:>5} {:>10} {:>12} {:>14} {:>9} {:>6} {:>7}",
                       (double(*at) - double(started_us)) / 1e6, m[1].str(), m[2].str(), m[6].str(), m[7].str(),
                       m[3].str(), m[4].str(), m[8].str());
    if (m[5].str() != "None") out += " " + m[5].str();
  }
  return out;
}

class ShareBitrateThroughNarrowLink : public TwoDesktopTest<ShareBitrateThroughNarrowLink> {
 public:
  static constexpr std::pair<int, int> kSharerSize{2200, 1300};
  // The narrow link's rate; the share starts at about three times it.
  static constexpr int kLinkKbps = 4000;

 protected:
  void SetUp() override {
    if (private_netns_host().empty()) return;  // the test runs itself again inside a namespace
    media_ns_.emplace();
    if (!media_ns_->ok()) TAVIX_PRECONDITION_MISSING("no namespace for the media server can be made here");
    if (!run_tool({"tc", "qdisc", "show", "dev", kOurLink})) TAVIX_PRECONDITION_MISSING("no tc to shape the link");
    std::filesystem::create_directories(timeline_dir());
    viv_.extra_env.push_back("TAVIX_FRAME_TIMELINE=" + timeline_dir().string());
    // The sharer's statistics lines carry its bandwidth estimate.
    ann_.extra_env.push_back("TAVIX_LOG=info,desktop_lib::transport::publisher=debug");
    prepare_desktops(false, true);
    if (IsSkipped() || HasFatalFailure()) return;
    servers_.start(kMediaHost, media_ns_->file());
    if (HasFatalFailure()) return;
    start_members(*viewer_display_, 1, *sharer_display_, 2);
  }
  std::filesystem::path timeline_dir() const { return viv_.dir.path() / "timeline"; }

  // What the sharer's process sends from its UDP sockets (its media, its
  // checks and its data) leaves our end of the link at most at the narrow
  // link's rate, queued for at most 150 ms and dropped beyond; the rest,
  // the viewer's feedback and data among it, passes as before: the viewer
  // has a link of its own. Or the link widens again: its class takes the
  // wide rate, and what waits in its queue goes on, as on a link that
  // widens (deleting the queue threw those packets away, a burst of loss
  // that set the sender back just as it should climb).
  bool narrow(bool on) {
    if (!on)
      return run_tool({"tc", "class", "change", "dev", kOurLink, "parent", "1:", "classid", "1:10", "htb", "rate",
                       "10gbit", "ceil", "10gbit", "burst", "32kb"});
    const auto ports = udp_ports_of(ann_.app->pid());
    if (ports.empty()) {
      ADD_FAILURE() << "the sharer has no UDP socket";
      return false;
    }
    const std::string rate = std::to_string(kLinkKbps) + "kbit";
    const std::string queue = std::to_string(kLinkKbps * 1000 / 8 * 150 / 1000);
    bool ok = run_tool({"tc", "qdisc", "add", "dev", kOurLink, "root", "handle", "1:", "htb", "default", "20"}) &&
              run_tool({"tc", "class", "add", "dev", kOurLink, "parent", "1:", "classid", "1:10", "htb", "rate", rate,
                        "ceil", rate, "burst", "32kb"}) &&
              run_tool({"tc", "class", "add", "dev", kOurLink, "parent", "1:", "classid", "1:20", "htb", "rate",
                        "10gbit"}) &&
              run_tool({"tc", "qdisc", "add", "dev", kOurLink, "parent", "1:10", "bfifo", "limit", queue});
    for (const auto port : ports)
      ok = ok && run_tool({"tc", "filter", "add", "dev", kOurLink, "parent", "1:", "protocol", "ip", "prio", "1", "u32",
                           "match", "ip", "sport", std::to_string(port), "0xffff", "flowid", "1:10"});
    return ok;
  }

  // The local ports of the UDP sockets `pid` holds, from /proc (the
  // sockets of this network namespace).
  static std::vector<unsigned> udp_ports_of(pid_t pid) {
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
      const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
      if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::vector<unsigned> ports;
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = local.find(':');
      if (colon != std::string::npos && inodes.count(inode))
        ports.push_back(unsigned(std::stoul(local.substr(colon + 1), nullptr, 16)));
    }
    return ports;
  }

  std::optional<MediaNamespace> media_ns_;
};

TEST_F(ShareBitrateThroughNarrowLink, TheSenderBacksOffBelowTheLinkWhileTheViewerDecodesAndClimbsBackAfter) {
  if (private_netns_host().empty()) return rerun_inside_private_netns(TAVIX_NETNS_SCRIPT);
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
  XScreen screen(viewer_display_->display());
  ASSERT_TRUE(screen.ok());
  ASSERT_TRUE(eventually([&] { return screen.windows_titled("Noise field").size() == 1; }, 30s))
      << screen.describe() << report();

  // Wide for the first 6 s, narrow for 16 s, wide again for 20 s. Each
  // span counts from when the link changed, and every bound below from
  // there too: on a loaded machine a sample can take seconds, the link
  // narrowed 3.3 s late in one run of six, and bounds that counted from
  // the planned 6 s left the sender that much less time to give way. The
  // narrow link lasts long enough that, once the sender has had its time,
  // it still writes one of its statistics lines (every 5 s) before the
  // link widens.
  constexpr double kNarrowAt = 6, kNarrowFor = 16, kWideFor = 20;
  // The sender gives way to the narrow link within this time.
  constexpr double kBackedOffWithin = 10;
  std::vector<FlowSample> samples;
  std::optional<std::uint64_t> narrowed_us, widened_us;
  std::optional<double> narrowed_at, widened_at;  // s since the share started
  const auto since_start = [&] { return std::chrono::duration<double>(Clock::now() - started).count(); };
  for (auto next = started + 1s;; next += 1s) {
    std::this_thread::sleep_until(next);
    const double at = since_start();
    if (!narrowed_us && at >= kNarrowAt) {
      ASSERT_TRUE(narrow(true));
      narrowed_us = wall_now_us();
      narrowed_at = since_start();
    }
    if (narrowed_at && !widened_us && at >= *narrowed_at + kNarrowFor) {
      ASSERT_TRUE(narrow(false));
      widened_us = wall_now_us();
      widened_at = since_start();
    }
    samples.push_back(sample_flow(ann_, viv_, at));
    if (widened_at && at >= *widened_at + kWideFor) break;
  }
  const double ended_at = *widened_at + kWideFor;
  const std::uint64_t ended_us = wall_now_us();
  const std::string sharer_log = ann_.report();
  std::string series = describe(samples);
  const auto estimates = estimates_of(sharer_log);
  series += fmt::format("\n  the link narrowed at {:.1f} s and widened at {:.1f} s",
                        (double(*narrowed_us) - double(started_us)) / 1e6,
                        (double(*widened_us) - double(started_us)) / 1e6);
  series += sender_lines(sharer_log, started_us);
  for (const auto& line : lines_with(sharer_log, kFloorReleased)) series += "\n  " + line;
  for (const auto& line : lines_with(sharer_log, kEstimateRestart)) series += "\n  " + line;
  const auto in_span = [&](const FlowSample& s, double from, double to) { return s.at_s >= from && s.at_s < to; };

  // While the link is wide the floor holds the sender near its start,
  // well above the narrow link's rate.
  const auto start_bps = published_top_bps(sharer_log);
  ASSERT_TRUE(start_bps) << "the share's encodings were not logged" << ann_.report();
  for (const auto& s : samples) {
    if (!in_span(s, 3, kNarrowAt)) continue;
    EXPECT_GE(s.target_kbps().value_or(0) * 1000.0, 0.8 * *start_bps) << "at " << s.at_s << " s" << series;
    EXPECT_GE(s.sent_kbps().value_or(0), 1.5 * kLinkKbps)
        << "at " << s.at_s << " s, before the link narrowed" << series;
  }

  // The narrow link's queue or its losses release the floor within
  // seconds of its narrowing, and not before.
  const auto released = lines_with(sharer_log, kFloorReleased);
  EXPECT_EQ(released.size(), 1u) << "the floor was not released" << series;
  if (!released.empty()) {
    const auto released_us = log_line_us(released.front());
    ASSERT_TRUE(released_us) << released.front();
    EXPECT_GT(*released_us, *narrowed_us) << "the floor went on a wide link" << series;
    EXPECT_LT(*released_us, *narrowed_us + 8'000'000) << "the floor held on a narrow link" << series;
  }
  EXPECT_EQ(occurrences(sharer_log, kFloorCleared), 1) << series;
  // How long the sender took to give way, by the encoder's target of each
  // second (its estimate is logged only every 5 s), and the viewer's
  // longest wait for a frame meanwhile: printed, the bounds follow.
  std::optional<double> under_link_s;
  for (const auto& s : samples)
    if (!under_link_s && s.at_s >= *narrowed_at && s.target_kbps() && *s.target_kbps() <= kLinkKbps)
      under_link_s = s.at_s - *narrowed_at;
  const auto decoded_at = timeline_times_us(timeline_dir(), "stream_got");
  const Stretch giving_way = longest_stretch(decoded_at, *narrowed_us, *widened_us);
  series += fmt::format(
      "\n  the target went under the link {} after it narrowed; from then until it widened the viewer's longest wait "
      "for a frame was {:.0f} ms from {:.1f} s",
      under_link_s ? fmt::format("{:.1f} s", *under_link_s) : std::string("never"), giving_way.length_us / 1000.0,
      (double(giving_way.from_us) - double(started_us)) / 1e6);

  // Within seconds the sender sends below the link's rate, and its own
  // estimate of the path says so too, until the link widens.
  for (const auto& s : samples) {
    if (!in_span(s, *narrowed_at + kBackedOffWithin, *widened_at)) continue;
    EXPECT_LE(s.sent_kbps().value_or(1e9), kLinkKbps)
        << "at " << s.at_s << " s the sender still sent above the narrow link's rate" << series;
  }
  // The estimate, unlike what is sent, may stand above the link. The
  // link's rate counts each packet's Ethernet header, which the estimate
  // does not; and while the encoder leaves its target unfilled (it fills
  // some two thirds of it on this content) nothing tests the estimate, and
  // the controller raises it from what the path acknowledged. In 36 runs
  // the highest estimate was 2.8 % above the link with the sender at 62 %
  // of it; at a load of 42 on 15 cores one reached 13.7 % with the sender
  // at 64 %. So the tight bound holds while the sender fills most of the
  // link, and a looser one while it does not. An estimate the floor held up
  // stood at two to three times the link, with the sender above it, and
  // fails either.
  constexpr double kEstimateSlack = 1.05;
  constexpr double kFilledShare = 0.8;
  constexpr double kUntestedSlack = 1.3;
  int narrow_estimates = 0;
  for (const auto& e : estimates)
    if (e.at_us >= *narrowed_us + std::uint64_t(kBackedOffWithin * 1e6) && e.at_us < *widened_us) {
      ++narrow_estimates;
      const bool filled = e.sent_kbps >= kFilledShare * kLinkKbps;
      EXPECT_LE(e.estimate_kbps, (filled ? kEstimateSlack : kUntestedSlack) * kLinkKbps)
          << "the sender's estimate stayed above the narrow link's rate at "
          << (double(e.at_us) - double(started_us)) / 1e6 << " s, sending " << e.sent_kbps << " kbps" << series;
    }
  EXPECT_GE(narrow_estimates, 1) << "the sender logged no estimate while the link was narrow" << series;

  // The viewer goes on decoding through it: from the time the sender has
  // given way until the link widens, frames keep coming, with no hole of
  // more than a second.
  const std::uint64_t settled_us = *narrowed_us + std::uint64_t(kBackedOffWithin * 1e6);
  const Stretch hole = longest_stretch(decoded_at, settled_us, *widened_us);
  const auto decoded_in = std::count_if(decoded_at.begin(), decoded_at.end(),
                                        [&](std::uint64_t t) { return t >= settled_us && t < *widened_us; });
  const double narrow_fps = double(decoded_in) / ((double(*widened_us) - double(settled_us)) / 1e6);
  series += fmt::format(
      "\n  viewer on the narrow link: {:.1f} frames a second, the longest stretch without one {:.0f} ms from {:.1f} s",
      narrow_fps, hole.length_us / 1000.0, (double(hole.from_us) - double(started_us)) / 1e6);
  EXPECT_LE(hole.length_us, 1'000'000u) << "the viewer decoded nothing for " << hole.length_us / 1000 << " ms"
                                        << series;
  EXPECT_GE(narrow_fps, 10.0) << series;

  // Once the link is wide again the sender climbs: its estimate and its
  // encoder's target over the last seconds are above where the narrow
  // link left them, which is their lowest in the first 5 s of the wide
  // link: the sender answers a queue it met on the narrow link a feedback
  // interval later, so a back-off begun just before the link widened runs
  // on after it. How fast it climbs is the congestion controller's own
  // business: from a rate it has just measured as the path's capacity it
  // grows additively, by a few percent over the whole span, and no faster
  // than half again what the path acknowledged; the encoder fills some two
  // thirds of a target this low on this content. What the sender sent is
  // printed but not compared with the narrow link's last seconds, which
  // may hold the peak such a back-off ended.
  const auto mean_of = [&](double from, double to, auto figure) {
    double sum = 0;
    int n = 0;
    for (const auto& s : samples)
      if (in_span(s, from, to)) sum += figure(s).value_or(0), ++n;
    return n ? sum / n : 0.0;
  };
  const auto sent = [](const FlowSample& s) { return s.sent_kbps(); };
  const auto target = [](const FlowSample& s) { return s.target_kbps(); };
  const double narrow_sent = mean_of(*widened_at - 4, *widened_at, sent);
  const double wide_sent = mean_of(ended_at - 5, ended_at + 1, sent);
  std::optional<double> target_left;
  for (const auto& s : samples)
    if (in_span(s, *widened_at, *widened_at + 5) && s.target_kbps())
      target_left = std::min(target_left.value_or(*s.target_kbps()), *s.target_kbps());
  const double wide_target = mean_of(ended_at - 5, ended_at + 1, target);
  std::optional<double> estimate_left, last_estimate;
  for (const auto& e : estimates) {
    if (e.at_us < *widened_us) continue;
    if (e.at_us < *widened_us + 5'500'000)
      estimate_left = std::min(estimate_left.value_or(e.estimate_kbps), e.estimate_kbps);
    last_estimate = e.estimate_kbps;
  }
  series += fmt::format(
      "\n  the sender sent {:.0f} kbps over the narrow link's last 4 s and {:.0f} over the last 5 s; its target was "
      "{:.0f} kbps at its lowest in the first 5 s of the wide link and {:.0f} over the last 5 s",
      narrow_sent, wide_sent, target_left.value_or(0), wide_target);
  ASSERT_TRUE(target_left && estimate_left && last_estimate) << series;
  EXPECT_GT(wide_target, *target_left) << "the sender's target did not climb once the link widened" << series;
  EXPECT_GE(*last_estimate, 1.02 * *estimate_left)
      << "the sender's estimate did not climb once the link widened" << series;
  const Stretch late_hole = longest_stretch(decoded_at, *widened_us, ended_us);
  EXPECT_LE(late_hole.length_us, 1'000'000u)
      << "after the link widened the viewer decoded nothing for " << late_hole.length_us / 1000 << " ms from "
      << (double(late_hole.from_us) - double(started_us)) / 1e6 << " s" << series;

  if (HasFailure()) ADD_FAILURE() << series << report();
  else std::printf("%s\n", series.c_str());
}

}  // namespace
}  // namespace tavix::test
