/*
 * Turns the collected network state into a snapshot with readable findings. The snapshot is filled
 * and analysed under one hold of the state's lock, so the findings rest on the same values that
 * the caller receives. Rules run in a fixed order: averages over the recent history first, then
 * reconnects and participant quality, then the rules for each track by direction. Each rule
 * appends to one list, and the all-clear entry depends on that list still being empty, so it has
 * to come last.
 */
#include "diagnostics/cockpit/analysis.hpp"

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

namespace tavix::diagnostics {

namespace {

// Upper bound on how many history entries, counted from the newest end, go into an average.
constexpr std::size_t kLatestSamples = 10;

// Rounds halves away from zero, so 149.5 gives "150". A small negative such as -0.4 rounds to
// negative zero, which compares equal to 0 and is replaced, so the text is "0" and not "-0".
std::string whole(double v) {
  double r = std::round(v);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", r == 0 ? 0.0 : r);
  return buf;
}

std::string one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Averages what `get` returns over the tail of the history. With 14 samples the loop covers
// indexes 4 to 13; with 6 it covers them all. Samples without a reading are left out of both sum
// and divisor, so readings of 100, none and 200 average 150.
template <class Get>
std::optional<double> average_latest(const std::deque<records::NetworkSample>& history, Get get) {
  std::size_t start = history.size() > kLatestSamples ? history.size() - kLatestSamples : 0;
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = start; i < history.size(); ++i) {
    std::optional<double> v = get(history[i]);
    if (!v) continue;
    sum += *v;
    ++n;
  }
  // No reading at all is reported as absent rather than as 0, and it also avoids dividing by zero.
  // The callers then skip their rule.
  if (n == 0) return std::nullopt;
  return sum / static_cast<double>(n);
}

records::NetworkFinding finding(const char* severity, const char* title, std::string evidence,
                                const char* recommendation) {
  return records::NetworkFinding{severity, title, std::move(evidence), recommendation};
}

}  // namespace

std::vector<records::NetworkFinding> network_findings(const std::deque<records::NetworkSample>& history,
                                                      std::uint32_t reconnects,
                                                      const std::vector<records::ParticipantQuality>& qualities,
                                                      const std::vector<records::TrackDiagnostics>& tracks) {
  std::vector<records::NetworkFinding> out;

  // The threshold is tested on the unrounded average, while the text shows the rounded one: 149.6
  // raises nothing, and 150.4 is reported as "150 ms". The jitter and loss rules follow the same
  // pattern.
  if (auto rtt = average_latest(history, [](const records::NetworkSample& s) { return s.rtt_ms; }); rtt && *rtt >= 150)
    out.push_back(finding("warn", "High latency to the media server",
                          "RTT averaged " + whole(*rtt) + " ms over the latest samples.",
                          "Expect delayed reactions in shared windows; disable VPN, prefer wired Ethernet, or choose a "
                          "closer LiveKit region."));
  if (auto jit = average_latest(history, [](const records::NetworkSample& s) { return s.jitter_ms; });
      jit && *jit >= 30)
    out.push_back(
        finding("warn", "Unstable network timing", "Jitter averaged " + whole(*jit) + " ms over the latest samples.",
                "Move closer to the router, switch to Ethernet, or stop other high-bandwidth Wi-Fi activity."));
  if (auto loss = average_latest(history, [](const records::NetworkSample& s) { return s.loss_pct; });
      loss && *loss >= 2)
    out.push_back(finding("warn", "Packet loss is degrading media",
                          "Loss averaged " + one_decimal(*loss) + "% over the latest samples.",
                          "Expect artifacts or stutter; check Wi-Fi interference, VPNs, and upstream congestion."));
  // Two reconnects are tolerated; the third raises the finding.
  if (reconnects > 2)
    out.push_back(finding("warn", "Connection is flapping", std::to_string(reconnects) + " reconnects in this meeting.",
                          "Use the event log to correlate reconnects with network changes; prefer a stable interface "
                          "before continuing."));
  {
    // Affected participants are gathered into one finding instead of one each, with evidence such
    // as "a=poor, b=lost". The text staying empty means that nobody matched.
    std::string poor;
    for (const auto& q : qualities) {
      if (q.quality != "poor" && q.quality != "lost") continue;
      if (!poor.empty()) poor += ", ";
      poor += q.identity + "=" + q.quality;
    }
    if (!poor.empty())
      out.push_back(finding("warn", "LiveKit reports poor participant quality", poor,
                            "Check whether the affected participant is on Wi-Fi or bandwidth-constrained; their "
                            "experience may be worse than local stats suggest."));
  }

  // The rules are independent, so one track can add several findings. A direction other than
  // "send" or "recv" matches no rule and is skipped early.
  for (const auto& t : tracks) {
    const bool send = t.direction == "send";
    const bool recv = t.direction == "recv";
    if (!send && !recv) continue;
    const std::string& name = t.name;
    if (send && t.quality_limitation == "bandwidth")
      out.push_back(finding("warn", "Upload bandwidth is capping quality",
                            name + " reports quality limitation = bandwidth.",
                            "Stop other uploads or move to a faster network before increasing share quality."));
    if (send && t.quality_limitation == "cpu")
      out.push_back(finding("warn", "This Mac is encode-limited", name + " reports quality limitation = cpu.",
                            "Close CPU-heavy apps or share a smaller/lower-motion window."));
    if (send && t.kind == "video" && t.software_encoder)
      out.push_back(finding("warn", "Hardware encoder is unavailable", name + " is using '" + t.codec_impl + "'.",
                            "Expect higher CPU and lower quality on this Mac; share a smaller window or use reduced "
                            "quality until Intel step-down tuning lands."));
    // Both rates must be above zero, so a missing target or a track that sends nothing does not
    // count as slow. For a target of 2000 kbps the limit is 1100: sending 1000 raises the finding,
    // 1200 does not.
    if (send && t.target_kbps > 0 && t.actual_kbps > 0 && t.actual_kbps < 0.55 * t.target_kbps)
      out.push_back(finding(
          "info", "Actual send bitrate is below target",
          name + " is sending " + whole(t.actual_kbps) + " kbps against a " + whole(t.target_kbps) + " kbps target.",
          "If the picture looks soft, network adaptation is likely active; check bandwidth and "
          "packet loss first."));
    // The optional is tested before it is read, so a track without a jitter-buffer value is passed
    // over.
    if (recv && t.jitter_buffer_ms && *t.jitter_buffer_ms >= 80)
      out.push_back(finding("warn", "Receive buffer is absorbing jitter",
                            name + " jitter-buffer delay is " + whole(*t.jitter_buffer_ms) + " ms.",
                            "The remote stream may feel delayed or uneven; check local Wi-Fi stability and remote "
                            "sender quality."));
    if (recv && t.frames_dropped >= 30)
      out.push_back(finding("warn", "Frames are being dropped on receive",
                            name + " has " + std::to_string(t.frames_dropped) + " dropped frames.",
                            "Close GPU/CPU-heavy apps or reduce the number of visible remote windows."));
    if (recv && t.stream_state == "stalled")
      out.push_back(finding("info", "Remote video is paused or stalled", name + " is receiving no fresh video frames.",
                            "Tavix keeps the last frame visible and asks the sharer to repair the stream; recovery "
                            "time depends on the sharer's client."));
    if (recv && t.kind == "video") {
      // A measured latency takes precedence over the estimate, even when only the estimate would
      // cross the limit: 120 measured with 200 estimated raises nothing. The evidence text names
      // which of the two was used.
      std::optional<double> latency;
      const char* source = "measured";
      if (t.glass_to_glass_ms) {
        latency = t.glass_to_glass_ms;
      } else if (t.glass_to_glass_estimate_ms) {
        latency = t.glass_to_glass_estimate_ms;
        source = "estimated";
      }
      if (latency && *latency >= 150)
        out.push_back(finding("info", "Shared-window latency is elevated",
                              name + " has " + source + " glass-to-glass latency of " + whole(*latency) + " ms.",
                              "Prefer a closer media server or wired network if shared windows feel delayed."));
    }
  }

  // An empty history gives no all-clear, because there is nothing to base it on. The result can
  // then be an empty list.
  if (!history.empty() && out.empty())
    out.push_back(finding("info", "No network bottleneck detected",
                          "Recent RTT, jitter, packet loss, reconnects, and media health are within Tavix's warning "
                          "thresholds.",
                          "If the experience still feels wrong, capture a screenshot of this cockpit and check the "
                          "event log timing."));
  return out;
}

records::NetworkSnapshot analyze_network(DiagnosticsState& state) {
  // The lock must outlive every read through `d`, which refers to the live state and is not a
  // copy. The snapshot gets its own copies, so it stays usable after the lock is released on
  // return.
  auto lock = state.lock();
  const auto& d = state.data();
  records::NetworkSnapshot s;
  s.connected = d.connected;
  s.room_name = d.room_name;
  s.server_host = d.server_host;
  s.local_identity = d.local_identity;
  s.reconnect_count = d.room_reconnects;
  s.quality = d.connection_qualities;
  s.peer_rtt_ms = d.peer_rtt_ms;
  s.history.assign(d.history.begin(), d.history.end());
  s.tracks = d.tracks;
  s.native_startup = d.native_startup_reports;
  // Works on the state's own history deque, still under the lock, and takes the reconnect count,
  // qualities and tracks from the same moment as the fields above.
  s.analysis = network_findings(d.history, d.room_reconnects, d.connection_qualities, d.tracks);
  return s;
}

}  // namespace tavix::diagnostics
