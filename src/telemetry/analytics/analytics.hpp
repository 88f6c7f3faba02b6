#pragma once
// Usage analytics: the anonymous id, the recording operations, the bounded
// queue (64) and the single worker that sends each event as one POST to the
// ingest origin followed by "/i/v0/e/".
//
// Nothing is sent before the user's choice is known: events recorded while
// the choice is Unknown wait in the queue (the worker holds them), and are
// discarded unsent when the choice arrives as off. Recording never blocks
// and never fails visibly; it may be called from any thread.
//
// `Analytics` holds all of it; the process has one (`process_analytics()`),
// which the free functions below use. Tests make their own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "telemetry/analytics/product_event.hpp"
#include "telemetry/analytics/remote_control_action.hpp"
#include "telemetry/crash_reports/consent.hpp"

namespace tavix::analytics {

enum class UsageStatsChoice : std::uint8_t { Unknown = 0, Enabled = 1, Disabled = 2 };

// `TAVIX_POSTHOG_KEY` when set and not blank, else the built-in key;
// trimmed; none unless it starts with the vendor's key prefix. Read anew on
// every call.
std::optional<std::string> project_key();
// `TAVIX_POSTHOG_HOST` when set and not blank, else the built-in origin;
// trimmed, trailing "/" removed. May be empty (a build without one).
std::string ingest_host();
// 16 random bytes as 32 lower-case hex digits.
std::string generate_anonymous_id();
// The OS version text the events carry (digits and dots, or "unknown").
const std::string& os_version();

// The kind of an injected remote-control message, as far as analytics cares:
// the protocol's kinds that are input, and `other` for the rest.
enum class RcMessageKind { pointer, wheel, key, text, other };

// Failure classes of one send attempt.
enum class SendErrorClass { timeout, connect, http_401, http_408, http_429, http_5xx, http_other, transport_other };
std::string_view to_text(SendErrorClass c);
bool is_retried(SendErrorClass c);
SendErrorClass classify_status(long status);  // for a status outside 200..299

struct SendHealth {
  std::uint64_t consecutive_failures = 0;
  std::optional<MonoTime> last_line_at;
};
// The health line due for this outcome (at most one per 60 s), or none.
std::optional<std::string> log_send_health(SendHealth& health, bool success, MonoTime now,
                                           std::optional<SendErrorClass> failure);

class Analytics {
 public:
  struct Options {
    Runtime* runtime = nullptr;                               // the process runtime when null
    Clocks* clocks = nullptr;                                 // system clocks when null
    std::function<std::optional<std::string>()> project_key;  // analytics::project_key when empty
    std::function<std::string()> ingest_host;                 // analytics::ingest_host when empty
    std::chrono::milliseconds request_timeout{2000};
    std::chrono::milliseconds retry_pause{500};
    std::chrono::milliseconds choice_poll{100};
  };

  Analytics();
  explicit Analytics(Options options);
  ~Analytics();  // closes the queue; a running worker ends after its current event
  Analytics(const Analytics&) = delete;
  Analytics& operator=(const Analytics&) = delete;

  // Reads or makes `analytics-id` in `app_data_dir`, then (when a project key
  // and an ingest origin exist) creates the queue and starts the worker.
  void init_anonymous_id(const std::filesystem::path& app_data_dir);

  void capture(ProductEvent event);
  void capture_meeting_joined();
  void capture_meeting_left();
  void capture_reconnect();
  void capture_device_changed(DeviceKind kind, DeviceChange change);
  void capture_remote_control_input(RcMessageKind kind, RemoteControlAction action, FocusMoved focus_moved,
                                    std::optional<InjectionRoute> route);

  // The user's choice (`set_usage_stats_enabled`). Logs a change; keeps the
  // on-disk copy.
  void set_usage_stats_enabled(bool enabled);
  // Applies the copy kept from an earlier run: only an opt-out is taken
  // from it; an opt-in still waits for the page.
  void apply_saved_choice(const telemetry::SavedChoices& saved);

  bool worker_ready() const { return sender_ready_.load(); }
  UsageStatsChoice usage_choice() const { return static_cast<UsageStatsChoice>(choice_.load()); }
  std::uint64_t pending_count() const { return pending_.load(); }
  std::uint64_t dropped_count() const { return dropped_.load(); }
  std::optional<std::string> anonymous_id() const;

  // What `quit_app` waits on: with the choice on, until nothing is pending
  // or 2 s have passed, checking every 20 ms; with the choice never synced,
  // logs how many held events are discarded and does not wait.
  Task<void> drain_for_quit();

  // Builds the event object of one event (without `api_key`).
  json::OrderedJson event_object(const ProductEvent& event, std::uint64_t dropped_since_last) const;

 private:
  using Queue = BoundedChannel<json::OrderedJson>;
  Task<void> run_worker(std::shared_ptr<Queue> queue);

  Options options_;
  Runtime& runtime_;
  Clocks& clocks_;

  std::atomic<std::uint8_t> choice_{0};
  mutable std::mutex id_mutex_;
  std::optional<std::string> anonymous_id_;
  std::mutex sender_mutex_;
  std::shared_ptr<Queue> sender_;
  std::atomic<bool> sender_ready_{false};
  std::atomic<std::uint64_t> pending_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<bool> key_absent_logged_{false};
  std::atomic<bool> stopping_{false};
  std::shared_future<void> worker_done_;

  std::mutex meeting_mutex_;
  std::optional<MonoTime> meeting_started_at_;
  std::uint32_t reconnect_count_ = 0;
  std::mutex device_mutex_;
  std::optional<MonoTime> last_display_reconfigured_at_;
  std::mutex input_mutex_;
  bool pointer_down_pending_ = false;
  std::optional<MonoTime> last_key_at_;
  std::optional<MonoTime> last_wheel_at_;
  std::mutex health_mutex_;
  SendHealth health_;
};

// The process instance and the operations other subsystems call.
Analytics& process_analytics();
void init_anonymous_id(const std::filesystem::path& app_data_dir);
void capture(ProductEvent event);
void capture_meeting_joined();
void capture_meeting_left();
void capture_reconnect();
void capture_device_changed(DeviceKind kind, DeviceChange change);
void capture_remote_control_input(RcMessageKind kind, RemoteControlAction action, FocusMoved focus_moved,
                                  std::optional<InjectionRoute> route);
bool worker_ready();
UsageStatsChoice usage_choice();
std::uint64_t pending_count();
// The command: argument `enabled` (boolean); replies with no value.
Result<void> set_usage_stats_enabled_command(const json::CommandArgs& args);

}  // namespace tavix::analytics
