/*
 * Turns stream states into notices for people and judges how many received frames are dropped on
 * their way to the display. States arrive from the page command or from the statistics poller and
 * meet in video_stall_notices, which compares them with the room's table and reports changes only.
 * The table is updated under the state's lock, while logging, analytics and the journal come after
 * its release. The watchdog pass runs with the lock already held, so it hands its log lines back
 * and keeps its pause and cooldown memory in the room tables.
 */
#include "diagnostics/cockpit/stall.hpp"

#include <cstdio>

#include "diagnostics/cockpit/journal.hpp"
#include "diagnostics/cockpit/track_names.hpp"

namespace tavix::diagnostics {

namespace {

bool contains(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

std::string one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::string track_description(std::string_view name) {
  if (auto id = window_id_from_track_name(name)) return "window " + std::to_string(*id) + " share";
  // The prefix is 13 characters long, and the size test admits names of 13 or more, so the bare
  // prefix also counts as a webcam.
  if (name.size() > 12 && name.substr(0, 13) == "tavix-camera-") return "webcam";
  if (name.empty()) return "a track";
  return "'" + std::string(name) + "'";
}

}  // namespace

std::string stall_analytics_source(std::string_view source) {
  // The order decides mixed names: a source that starts with "stats-" and also contains "gallery"
  // counts as "stats".
  if (contains(source, "stats-frame-starvation") || source.substr(0, 6) == "stats-") return "stats";
  if (contains(source, "gallery") || contains(source, "livekit-js")) return "gallery";
  return "native";
}

void record_video_stream_state(const DiagnosticsApp& app, std::string participant_identity, std::string track_name,
                               std::string state, std::string source) {
  // Any other word from the page is stored as "unknown", which is later worded as a possible pause
  // or stall.
  if (state != "stalled" && state != "unknown" && state != "active" && state != "paused") state = "unknown";
  if (!app.state) return;
  // The key and label are built before the strings they depend on are moved or go out of scope.
  std::string key = records::make_stream_key(participant_identity, track_name);
  std::string label = track_description(track_name) + " from " + participant_identity;
  video_stall_notices(*app.state, app, std::move(key), std::move(label), std::move(state), std::move(source),
                      std::nullopt);
}

void video_stall_notices(DiagnosticsState& state, const DiagnosticsApp& app, std::string stream_key, std::string label,
                         std::string stream_state, std::string source, std::optional<std::string> detail) {
  bool had_state = false;
  bool changed = false;
  {
    auto lock = state.lock();
    auto& table = state.data().tables.video_stream_states;
    auto it = table.find(stream_key);
    had_state = it != table.end();
    // Must be worked out before the table is written below. A new source alone is stored but is
    // not a change, so it causes no notice.
    changed = !had_state || it->second.state != stream_state;
    table[stream_key] = VideoStreamState{stream_state, source};
  }
  if (!changed) return;

  const bool active = stream_state == "active";
  std::string text;
  if (active) {
    // A stream first seen as active has nothing to resume from, so it is stored silently. One
    // first seen as stalled does get a notice.
    if (!had_state) return;
    text = "Video resumed for " + label;
  } else if (stream_state == "paused") {
    text = "Video paused \xE2\x80\x94 weak connection for " + label;
  } else {
    text = "Video possibly paused or stalled for " + label;
  }
  std::string suffix = detail ? " " + *detail : "";
  TAVIX_LOG(active ? logging::Level::info : logging::Level::warn, records::kLogTarget, "{}",
            "diagnostics: " + text + " (source=" + source + ")" + suffix);

  // A state other than "stalled" still counts when its source names a freeze or starvation:
  // "unknown" from "gallery-bridge-freeze" is sent, "paused" from "native" is not.
  if (!active && (stream_state == "stalled" || contains(source, "stats-frame-starvation") ||
                  contains(source, "gallery-bridge-freeze") || contains(source, "native-no-frame"))) {
    if (app.analytics) {
      json::OrderedJson props = json::OrderedJson::object();
      props["source"] = stall_analytics_source(source);
      props["sharer_kind"] = "unknown";
      app.analytics->capture("remote_video_stalled", std::move(props));
    }
  }
  journal_append(state, app, "media", text);
}

void display_watchdog_pass(DiagnosticsData& data, std::vector<records::TrackDiagnostics>& tracks, MonoTime now,
                           std::vector<std::pair<logging::Level, std::string>>& lines) {
  using std::chrono::seconds;
  auto& t = data.tables;
  for (auto& r : tracks) {
    if (r.direction != "recv" || r.kind != "video") continue;
    auto fb = t.decode_fallback_counts.find(r.stream_key);
    r.software_decode_fallbacks = fb != t.decode_fallback_counts.end() ? fb->second : 0;

    if (auto win_it = t.display_enqueue_windows.find(r.stream_key); win_it != t.display_enqueue_windows.end()) {
      const DisplayEnqueueWindow win = win_it->second;
      // At most one line per stream in 60 seconds while the rate stays above 30. Falling to 30 or
      // below erases the time, so the next rise is logged at once.
      if (win.drop_rate_pct > 30) {
        auto lt = t.display_drop_log_times.find(r.stream_key);
        if (lt == t.display_drop_log_times.end() || now - lt->second >= seconds(60)) {
          t.display_drop_log_times[r.stream_key] = now;
          lines.emplace_back(logging::Level::warn, "diagnostics: receiver display enqueue drop rate " +
                                                       one_decimal(win.drop_rate_pct) + "% over 5s for " + r.name);
        }
      } else {
        t.display_drop_log_times.erase(r.stream_key);
      }

      DisplayEnqueueBackoff& b = t.display_enqueue_backoff[r.stream_key];
      if (b.paused) {
        // The cast drops fractions, so 9.9 seconds counts as 9 and the pause goes on. Expiry is
        // noticed only on a pass where the stream still has a window entry.
        if (b.paused_at && std::chrono::duration_cast<seconds>(now - *b.paused_at) >= seconds(10)) {
          b.paused = false;
          b.paused_at.reset();
          b.high_windows = 0;
          // The first new window after the pause uses up this cooldown and is not judged, so a
          // high rate in it cannot count towards the next pause.
          b.cooldown_windows = 1;
          lines.emplace_back(logging::Level::info,
                             "diagnostics: " + r.name +
                                 " display-enqueue backoff pause expired -- resuming display-layer "
                                 "enqueue");
        }
      } else if (!(b.last_window_seq && *b.last_window_seq == win.window_seq)) {
        b.last_window_seq = win.window_seq;
        if (b.cooldown_windows > 0) {
          b.cooldown_windows -= 1;
        } else if (win.drop_rate_pct >= 80) {
          if (b.high_windows < UINT32_MAX) b.high_windows += 1;
          // Three high windows in a row are needed: 85, 90, 82 pauses at the third, while 85, 90,
          // 40 sets the count back to 0.
          if (b.high_windows >= 3) {
            b.paused = true;
            b.paused_at = now;
            b.high_windows = 0;
            lines.emplace_back(logging::Level::warn,
                               "diagnostics: " + r.name + " sustained display-enqueue drop rate (" +
                                   one_decimal(win.drop_rate_pct) + "%) -- pausing display-layer enqueue for 10s");
          }
        } else {
          b.high_windows = 0;
        }
      }
    }
    // Set for tracks without a window too; a missing percentage gives false, and exactly 30 is not
    // flagged.
    r.display_drop_flag = r.display_drop_pct && *r.display_drop_pct > 30;
  }
}

}  // namespace tavix::diagnostics
