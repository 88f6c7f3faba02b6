#pragma once
// What the two ends of a share say of its flow, for the suites that measure
// it: each second's figures from both network snapshots (the sender's
// target and actual rates, the viewer's actual rate and decoded count), the
// viewer's frame timeline (each frame the viewer's engine decoded and handed
// on, with the wall-clock time it came), and the engine's log lines with
// the times they were written.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/e2e/tavix_member.hpp"

namespace tavix::test {

// The video track of `direction` ("send" or "recv") in a network snapshot.
inline std::optional<json::Json> video_track(const json::Json& snapshot, const std::string& direction) {
  if (!snapshot.is_object() || !snapshot.contains("tracks")) return std::nullopt;
  for (const auto& t : snapshot["tracks"])
    if (t.value("kind", "") == "video" && t.value("direction", "") == direction) return t;
  return std::nullopt;
}

// A number of a snapshot record, when it holds one.
inline std::optional<double> number_of(const json::Json& record, const char* key) {
  if (!record.is_object() || !record.contains(key) || !record[key].is_number()) return std::nullopt;
  return record[key].get<double>();
}

inline std::uint64_t wall_now_us() {
  using namespace std::chrono;
  return std::uint64_t(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

// One second's figures of both ends. Each snapshot holds what its client's
// own statistics poll last stored, so `sent` and `received` may be a poll
// apart; `*_polled_ms` says when each poll ran (wall-clock milliseconds).
struct FlowSample {
  double at_s = 0;                         // since the share started
  json::Json sent, received;               // the sharer's send and the viewer's recv video track, or null
  std::optional<double> rtt_ms, loss_pct;  // the sharer's, from its last poll
  std::optional<double> sent_polled_ms, received_polled_ms;

  std::optional<double> target_kbps() const { return number_of(sent, "targetKbps"); }
  std::optional<double> sent_kbps() const { return number_of(sent, "actualKbps"); }
  std::optional<double> received_kbps() const { return number_of(received, "actualKbps"); }
  std::optional<double> decoded() const { return number_of(received, "framesDecoded"); }
};

inline FlowSample sample_flow(TavixMember& sharer, TavixMember& viewer, double at_s) {
  FlowSample s;
  s.at_s = at_s;
  const auto last_poll = [](const json::Json& snap) -> json::Json {
    if (!snap.is_object() || !snap.contains("history") || !snap["history"].is_array() || snap["history"].empty())
      return json::Json();
    return snap["history"].back();
  };
  // Reads of the core's own figures for the share's track, which the network window draws.
  if (auto snap = sharer.invoke("get_network_snapshot", json::Json::object(), 5000)) {
    if (auto t = video_track(*snap, "send")) s.sent = *t;
    s.rtt_ms = number_of(last_poll(*snap), "rttMs");
    s.loss_pct = number_of(last_poll(*snap), "lossPct");
    s.sent_polled_ms = number_of(last_poll(*snap), "tMs");
  }
  if (auto snap = viewer.invoke("get_network_snapshot", json::Json::object(), 5000)) {
    if (auto t = video_track(*snap, "recv")) s.received = *t;
    s.received_polled_ms = number_of(last_poll(*snap), "tMs");
  }
  return s;
}

// The series as a table, for the failure message and the record.
inline std::string describe(const std::vector<FlowSample>& samples) {
  const auto cell = [](std::optional<double> v, const char* form = "{:.0f}") {
    return v ? fmt::format(fmt::runtime(form), *v) : std::string("-");
  };
  std::string out = "\n      s   target kbps  sent kbps  received kbps  decoded  rtt ms  loss %";
  for (const auto& s : samples)
    out += fmt::format("\n  {:5.1f}  {:>11}  {:>9}  {:>13}  {:>7}  {:>6}  {:>6}", s.at_s, cell(s.target_kbps()),
                       cell(s.sent_kbps()), cell(s.received_kbps()), cell(s.decoded()), cell(s.rtt_ms),
                       cell(s.loss_pct, "{:.1f}"));
  return out;
}

// The wall-clock times (µs) of every `stage` line of the frame timelines in
// `dir` (one file per process that wrote one), in order.
inline std::vector<std::uint64_t> timeline_times_us(const std::filesystem::path& dir, std::string_view stage) {
  std::vector<std::uint64_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream in(entry.path());
    std::string name;
    std::uint64_t user_us = 0, at_us = 0;
    std::string rest;
    while (in >> name >> user_us >> at_us) {
      if (name == stage) out.push_back(at_us);
      std::getline(in, rest);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The longest stretch of [from_us, to_us] with none of `times` in it, and
// where it began.
struct Stretch {
  std::uint64_t from_us = 0, length_us = 0;
};
inline Stretch longest_stretch(const std::vector<std::uint64_t>& times, std::uint64_t from_us, std::uint64_t to_us) {
  Stretch longest;
  std::uint64_t last = from_us;
  const auto close = [&](std::uint64_t at) {
    if (at > last && at - last > longest.length_us) longest = {last, at - last};
    last = std::max(last, at);
  };
  for (std::uint64_t t : times)
    if (t >= from_us && t <= to_us) close(t);
  close(to_us);
  return longest;
}

// When a log line was written: the UTC stamp it begins with
// ("2026-12-28 14:52:58.123"), in wall-clock µs.
inline std::optional<std::uint64_t> log_line_us(std::string_view line) {
  int y = 0;
  unsigned mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  if (line.size() < 23 || std::sscanf(std::string(line.substr(0, 23)).c_str(), "%4d-%2u-%2u %2u:%2u:%2u.%3u", &y, &mo,
                                      &d, &h, &mi, &s, &ms) != 7)
    return std::nullopt;
  using namespace std::chrono;
  const sys_days day{year{y} / month{mo} / std::chrono::day{d}};
  const auto at = day + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
  return std::uint64_t(duration_cast<microseconds>(at.time_since_epoch()).count());
}

// How often the engine wrote `needle` into `log`. The log keeps the first
// line of a run of repeats from one place in the engine and writes a
// summary line with the number it held back later ("... [repeated 12x in
// the last 30s from this site ...]"), at the latest when the process quits.
inline int occurrences(const std::string& log, std::string_view needle) {
  int n = 0;
  std::string line;
  for (std::istringstream in(log); std::getline(in, line);) {
    if (line.find(needle) == std::string::npos) continue;
    const auto repeated = line.rfind("[repeated ");
    n += repeated == std::string::npos ? 1 : std::atoi(line.c_str() + repeated + 10);
  }
  return n;
}

// Ends a member's tavix as a user quits it, out of the meeting with Leave
// and then Quit Tavix from the home view's profile menu: its log then holds
// every summary of repeats it had held back.
inline void quit(TavixMember& m) {
  auto code = quit_through_pages(*m.page, *m.app);
  m.page.reset();
  ASSERT_TRUE(code) << code.error() << m.report();
  ASSERT_EQ(*code, 0) << m.report();
}

// The lines of `log` that hold `needle`.
inline std::vector<std::string> lines_with(const std::string& log, std::string_view needle) {
  std::vector<std::string> out;
  std::string line;
  for (std::istringstream in(log); std::getline(in, line);)
    if (line.find(needle) != std::string::npos) out.push_back(line);
  return out;
}

}  // namespace tavix::test
