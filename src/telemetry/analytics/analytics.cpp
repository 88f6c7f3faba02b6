/*
 * Turns product events into JSON, queues them and posts them one at a time from a single worker
 * coroutine through libcurl. init_anonymous_id() must run first: it settles the id and starts the
 * worker, and until then capture() discards events. The usage choice gates both ends: capture()
 * refuses events once it is Disabled, and the worker holds them while it is Unknown and sends only
 * when it is Enabled. Atomic counters track events still pending and events dropped; the latter
 * travel with a later event.
 */
#include "telemetry/analytics/analytics.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <future>

#include "base/atomic_file.hpp"
#include "base/random.hpp"
#include "base/unicode.hpp"
#include "logging/log.hpp"
#include "telemetry/crash_reports/diagnostic_event.hpp"
#include "telemetry/settings/build_settings.hpp"

namespace tavix::analytics {

namespace {

constexpr std::string_view kTarget = "desktop_lib::analytics";

// Unset, badly encoded and blank variables all count as absent, so callers fall back to the
// built-in value. The text comes back untrimmed: " x " stays " x ", and the callers trim it.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string_view s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  if (trim_white_space(s).empty()) return std::nullopt;
  return std::string(s);
}

bool is_hex_id(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// The failure class has a meaning only while ok is false.
struct SendOutcome {
  bool ok = false;
  SendErrorClass failure = SendErrorClass::transport_other;
};

// Without a write callback curl prints the response body to stdout. Returning less than the full
// size would make it fail the transfer.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// curl calls this during a transfer, and a non-zero result ends the request early. That is how
// shutdown interrupts a slow request; post_json() then reports transport_other, which is not
// retried.
int abort_when(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

// Blocks until the request ends, so it runs through run_blocking(). The handle is reused between
// requests: the reset clears its options but keeps open connections for the next event.
SendOutcome post_json(CURL* curl, const std::string& url, const std::string& body, std::chrono::milliseconds limit,
                      std::atomic<bool>* abort) {
  curl_easy_reset(curl);
  struct curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // An empty Expect header stops curl from asking for "100 Continue" before larger bodies, which
  // can cost a wait.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // curl keeps only the pointer, so body must stay unchanged until the transfer ends.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  // Keeps curl from using signals for timeouts, which is unsuitable in a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  // curl calls the progress callback only when NOPROGRESS is 0; without this line abort_when()
  // would not run.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abort_when);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, abort);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  SendOutcome out;
  // CURLE_OK means only that a response arrived, so the status still decides. 204 is a success;
  // 302 becomes http_other, since redirects are not followed.
  if (rc == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status < 300) out.ok = true;
    else out.failure = classify_status(status);
    return out;
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) out.failure = SendErrorClass::timeout;
  else if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY)
    out.failure = SendErrorClass::connect;
  else out.failure = SendErrorClass::transport_other;
  return out;
}

}  // namespace

// A key from the environment replaces the built-in one even when it is unusable: a wrong prefix
// gives no key, not a fallback. No key means no events.
std::optional<std::string> project_key() {
  std::string candidate =
      env_text("TAVIX_POSTHOG_KEY").value_or(std::string(telemetry::settings::builtin_posthog_key()));
  std::string key(trim_white_space(candidate));
  std::string_view prefix = telemetry::settings::posthog_key_prefix();
  if (prefix.empty() || !key.starts_with(prefix)) return std::nullopt;
  return key;
}

// Trailing slashes go because run_worker() appends a path that starts with one: "host//" becomes
// "host". An empty result keeps the worker from starting.
std::string ingest_host() {
  std::string host = env_text("TAVIX_POSTHOG_HOST").value_or(std::string(telemetry::settings::builtin_posthog_host()));
  std::string out(trim_white_space(host));
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::string generate_anonymous_id() { return random_id_128(); }

const std::string& os_version() { return telemetry::os_version(); }

std::string_view to_text(SendErrorClass c) {
  switch (c) {
    case SendErrorClass::timeout: return "timeout";
    case SendErrorClass::connect: return "connect";
    case SendErrorClass::http_401: return "http_401";
    case SendErrorClass::http_408: return "http_408";
    case SendErrorClass::http_429: return "http_429";
    case SendErrorClass::http_5xx: return "http_5xx";
    case SendErrorClass::http_other: return "http_other";
    case SendErrorClass::transport_other: return "transport_other";
  }
  return "transport_other";
}

// The classes that may pass on a second try. A refused key (401) would be refused again, and
// transport_other also covers a transfer cut short by shutdown.
bool is_retried(SendErrorClass c) {
  switch (c) {
    case SendErrorClass::timeout:
    case SendErrorClass::connect:
    case SendErrorClass::http_408:
    case SendErrorClass::http_429:
    case SendErrorClass::http_5xx: return true;
    default: return false;
  }
}

SendErrorClass classify_status(long status) {
  if (status == 401) return SendErrorClass::http_401;
  if (status == 408) return SendErrorClass::http_408;
  if (status == 429) return SendErrorClass::http_429;
  if (status >= 500 && status <= 599) return SendErrorClass::http_5xx;
  return SendErrorClass::http_other;
}

// Writes at most one line in 60 seconds, counted from the last line of either kind. Failures at 0,
// 10, 20 and 61 s give lines at 0 s (count 1) and 61 s (count 4). A success at 70 s resets the
// count but stays silent, as only 9 s have passed. The caller holds the lock on h.
std::optional<std::string> log_send_health(SendHealth& h, bool success, MonoTime now,
                                           std::optional<SendErrorClass> failure) {
  bool due = !h.last_line_at || now - *h.last_line_at >= std::chrono::seconds(60);
  if (success) {
    std::uint64_t old = h.consecutive_failures;
    h.consecutive_failures = 0;
    if (old != 0 && due) {
      h.last_line_at = now;
      return std::string("analytics: capture send recovered");
    }
    return std::nullopt;
  }
  ++h.consecutive_failures;
  if (!due) return std::nullopt;
  h.last_line_at = now;
  return "analytics: capture send failing (" + std::to_string(h.consecutive_failures) +
         " consecutive failure(s), last error class: " +
         std::string(failure ? to_text(*failure) : std::string_view("unknown")) + ")";
}

Analytics::Analytics() : Analytics(Options{}) {}

// runtime_ and clocks_ are initialised from options_, so options_ must be declared before them in
// the class.
Analytics::Analytics(Options options)
    : options_(std::move(options)),
      runtime_(options_.runtime ? *options_.runtime : process_runtime()),
      clocks_(options_.clocks ? *options_.clocks : system_clocks()) {
  if (!options_.project_key) options_.project_key = [] { return project_key(); };
  if (!options_.ingest_host) options_.ingest_host = [] { return ingest_host(); };
}

Analytics::~Analytics() {
  std::shared_ptr<Queue> queue;
  {
    std::lock_guard lock(sender_mutex_);
    queue = sender_;
  }
  if (!queue) return;
  // The flag must be set before the queue closes: it aborts a running request, ends the wait for a
  // choice and makes the worker discard what is left. The worker uses this object through a raw
  // pointer, hence the bounded wait for its end.
  stopping_ = true;
  queue->close();
  if (worker_done_.valid()) worker_done_.wait_for(std::chrono::seconds(5));
}

std::optional<std::string> Analytics::anonymous_id() const {
  std::lock_guard lock(id_mutex_);
  return anonymous_id_;
}

void Analytics::init_anonymous_id(const std::filesystem::path& dir) {
  auto path = dir / "analytics-id";
  std::optional<std::string> id;
  if (auto text = read_file(path)) {
    auto trimmed = trim_white_space(*text);
    if (is_hex_id(trimmed)) id = std::string(trimmed);
  }
  // A missing or malformed file leads to a new id. When it cannot be saved, the id still serves
  // this run, but the next launch will not find it.
  if (!id) {
    id = generate_anonymous_id();
    if (auto made = ensure_dir(dir); !made) {
      TAVIX_WARN(kTarget, "{}", "analytics: could not create app data dir for anonymous id: " + made.error());
    } else {
      AtomicWriteOptions o;
      o.file_mode = 0600;
      if (auto w = write_file_atomic(path, *id, o); !w)
        TAVIX_WARN(kTarget, "{}", "analytics: could not persist anonymous id: " + w.error());
    }
  }
  {
    std::lock_guard lock(id_mutex_);
    // A repeated call keeps the first id, so events within one run do not change identity.
    if (!anonymous_id_) anonymous_id_ = id;
  }
  auto key = options_.project_key();
  if (!key) {
    // The exchange lets one message through per object, whichever of the two reasons applies and
    // however often this is called.
    if (!key_absent_logged_.exchange(true))
      TAVIX_INFO(kTarget, "analytics: PostHog key absent -- product events disabled this run");
    return;
  }
  if (options_.ingest_host().empty()) {
    if (!key_absent_logged_.exchange(true))
      TAVIX_INFO(kTarget, "analytics: ingest host absent -- product events disabled this run");
    return;
  }
  std::shared_ptr<Queue> queue;
  {
    std::lock_guard lock(sender_mutex_);
    // The check and the assignment share one lock, so two calls cannot start two workers, which
    // would also mean two waits on worker_done_.
    if (sender_) return;
    sender_ = std::make_shared<Queue>(runtime_.executor(), 64);
    queue = sender_;
    sender_ready_ = true;
  }
  auto done = std::make_shared<std::promise<void>>();
  worker_done_ = done->get_future().share();
  runtime_.spawn(
      "analytics worker",
      [](Analytics* self, std::shared_ptr<Queue> q, std::shared_ptr<std::promise<void>> finished) -> Task<void> {
        // The destructor fulfils the promise however the coroutine ends, so ~Analytics() can wait
        // on it. The lambda takes parameters rather than captures because parameters are copied
        // into the coroutine frame, while captures would die with the temporary lambda.
        struct Signal {
          std::shared_ptr<std::promise<void>> p;
          ~Signal() { p->set_value(); }
        } signal{std::move(finished)};
        co_await self->run_worker(std::move(q));
      }(this, std::move(queue), std::move(done)));
}

json::OrderedJson Analytics::event_object(const ProductEvent& event, std::uint64_t dropped) const {
  json::OrderedJson props = json::OrderedJson::object();
  props["$geoip_disable"] = true;
  props["$ip"] = nullptr;
  props["build_version"] = std::string(telemetry::settings::build_version());
  props["os"] = "linux";
  props["os_version"] = os_version();
  props["arch"] = std::string(telemetry::settings::architecture());
  props["client"] = "native";
  // The event's own properties come after the common ones and replace any of the same name.
  for (const auto& [k, v] : event.properties) props[k] = v;
  if (dropped != 0) props["dropped_since_last"] = dropped;
  json::OrderedJson obj = json::OrderedJson::object();
  obj["event"] = std::string(event_name(event.kind));
  obj["distinct_id"] = anonymous_id().value_or("");
  obj["properties"] = std::move(props);
  return obj;
}

// Events are queued while the choice is still Unknown, and the worker decides about them later.
// Those arriving before the worker's queue exists are not counted as dropped.
void Analytics::capture(ProductEvent event) {
  if (usage_choice() == UsageStatsChoice::Disabled) return;
  if (!options_.project_key()) return;
  std::shared_ptr<Queue> queue;
  {
    std::lock_guard lock(sender_mutex_);
    queue = sender_;
  }
  if (!queue) return;
  // Taking the count with an exchange keeps two concurrent events from both reporting it. If the
  // queue refuses this event, the count goes back plus one: with 3 taken, 4 are returned.
  std::uint64_t n = dropped_.exchange(0);
  json::OrderedJson obj = event_object(event, n);
  // Counted before sending, because the worker may finish the event and subtract it before
  // try_send() returns here.
  pending_.fetch_add(1);
  if (!queue->try_send(std::move(obj))) {
    pending_.fetch_sub(1);
    dropped_.fetch_add(1 + n);
  }
}

void Analytics::capture_meeting_joined() {
  {
    std::lock_guard lock(meeting_mutex_);
    meeting_started_at_ = clocks_.mono_now();
    reconnect_count_ = 0;
  }
  capture(product_event::meeting_joined());
}

void Analytics::capture_meeting_left() {
  std::optional<MonoTime> started;
  std::uint32_t reconnects = 0;
  {
    std::lock_guard lock(meeting_mutex_);
    // Taking the start time out makes a second leave without a new join send nothing.
    started = std::exchange(meeting_started_at_, std::nullopt);
    reconnects = reconnect_count_;
  }
  if (!started) return;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(clocks_.mono_now() - *started).count();
  capture(product_event::meeting_left(duration_bucket(static_cast<std::uint64_t>(std::max<std::int64_t>(secs, 0))),
                                      reconnect_bucket(reconnects)));
}

void Analytics::capture_reconnect() {
  {
    std::lock_guard lock(meeting_mutex_);
    // Reconnects are counted only during a meeting and stop at the maximum instead of wrapping to
    // 0. The event below is sent either way.
    if (meeting_started_at_ && reconnect_count_ != UINT32_MAX) ++reconnect_count_;
  }
  capture(product_event::reconnect(Outcome::recovered));
}

void Analytics::capture_device_changed(DeviceKind kind, DeviceChange change) {
  MonoTime now = clocks_.mono_now();
  {
    std::lock_guard lock(meeting_mutex_);
    if (!meeting_started_at_) return;
  }
  if (kind == DeviceKind::display && change == DeviceChange::reconfigured) {
    std::lock_guard lock(device_mutex_);
    // The second is measured from the last change let through. Changes at 0, 0.4 and 1.1 s give
    // events at 0 and 1.1 s.
    if (last_display_reconfigured_at_ && now - *last_display_reconfigured_at_ < std::chrono::seconds(1)) return;
    last_display_reconfigured_at_ = now;
  }
  capture(product_event::device_changed(kind, change));
}

// Condenses raw input into gestures, so a burst of wheel or key messages becomes one event. The
// state changes under the lock, and the capture happens after it is released.
void Analytics::capture_remote_control_input(RcMessageKind kind, RemoteControlAction action, FocusMoved focus,
                                             std::optional<InjectionRoute> route) {
  std::optional<RcInputEventKind> recorded;
  {
    std::lock_guard lock(input_mutex_);
    MonoTime now = clocks_.mono_now();
    switch (kind) {
      case RcMessageKind::pointer:
        if (action == RemoteControlAction::down) {
          pointer_down_pending_ = true;
        } else if (action == RemoteControlAction::up) {
          if (pointer_down_pending_) recorded = RcInputEventKind::click;
          pointer_down_pending_ = false;
        } else if (action == RemoteControlAction::click) {
          // Clearing the flag keeps an up message that follows from counting the same click twice.
          pointer_down_pending_ = false;
          recorded = RcInputEventKind::click;
        }
        break;
      case RcMessageKind::wheel:
        // The gap is measured from the previous wheel message, counted or not. Messages at 0, 300
        // and 600 ms are one scroll; another at 1200 ms starts a second. Key presses below work
        // alike with a gap of one second.
        if (!last_wheel_at_ || now - *last_wheel_at_ >= std::chrono::milliseconds(500))
          recorded = RcInputEventKind::scroll;
        last_wheel_at_ = now;
        break;
      case RcMessageKind::key:
        if (action == RemoteControlAction::down) {
          if (!last_key_at_ || now - *last_key_at_ >= std::chrono::seconds(1)) recorded = RcInputEventKind::type;
          last_key_at_ = now;
        }
        break;
      case RcMessageKind::text: recorded = RcInputEventKind::paste; break;
      case RcMessageKind::other: break;
    }
  }
  if (recorded) capture(product_event::remote_control_input(*recorded, focus, route));
}

void Analytics::set_usage_stats_enabled(bool enabled) {
  auto next = static_cast<std::uint8_t>(enabled ? UsageStatsChoice::Enabled : UsageStatsChoice::Disabled);
  auto previous = choice_.exchange(next);
  if (previous != next)
    TAVIX_INFO(kTarget, "{}", std::string("analytics: usage stats ") + (enabled ? "enabled" : "disabled"));
  telemetry::remember_usage_stats_choice(enabled);
}

// Only a saved "off" is applied, and only while no choice has been made in this run; a saved "on"
// leaves events held until set_usage_stats_enabled() is called. The comparison with 0 relies on
// Unknown having that value.
void Analytics::apply_saved_choice(const telemetry::SavedChoices& saved) {
  if (saved.usage_stats == false) {
    std::uint8_t unknown = 0;
    choice_.compare_exchange_strong(unknown, static_cast<std::uint8_t>(UsageStatsChoice::Disabled));
  }
}

Task<void> Analytics::run_worker(std::shared_ptr<Queue> queue) {
  auto key = options_.project_key();
  if (!key) co_return;
  std::string url = options_.ingest_host() + "/i/v0/e/";
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    TAVIX_WARN(kTarget, "analytics: could not build HTTP client -- product events disabled this run");
    std::lock_guard lock(sender_mutex_);
    queue->close();
    co_return;
  }
  TAVIX_INFO(kTarget, "analytics: worker started");
  bool discard_logged = false;
  for (;;) {
    auto event = co_await queue->receive();
    if (!event) co_return;
    // During shutdown the remaining events are counted off without being sent.
    if (stopping_) {
      pending_.fetch_sub(1);
      continue;
    }
    bool held = usage_choice() == UsageStatsChoice::Unknown;
    while (usage_choice() == UsageStatsChoice::Unknown && !stopping_) co_await sleep_for(options_.choice_poll);
    // The wait above also ends on shutdown, so the choice may still be Unknown here; such an event
    // is discarded without the log line.
    if (usage_choice() != UsageStatsChoice::Enabled) {
      if (held && !discard_logged && usage_choice() == UsageStatsChoice::Disabled) {
        TAVIX_INFO(kTarget, "analytics: usage stats off -- discarding events held since launch");
        discard_logged = true;
      }
      pending_.fetch_sub(1);
      continue;
    }
    (*event)["api_key"] = *key;
    std::string body = json::dump(*event);
    int attempts = 0;
    bool ok = false, abandoned = false;
    std::optional<SendErrorClass> failure;
    for (;;) {
      // Checked again before every attempt, so switching statistics off during the retry pause
      // also stops the retry.
      if (usage_choice() != UsageStatsChoice::Enabled || stopping_) {
        abandoned = true;
        break;
      }
      CURL* handle = curl.get();
      auto limit = options_.request_timeout;
      std::atomic<bool>* abort = &stopping_;
      // The blocking call runs outside the coroutine, which awaits it. That keeps url and body
      // alive for the references and the curl handle with one request at a time.
      SendOutcome outcome = co_await run_blocking(
          runtime_, [handle, &url, &body, limit, abort] { return post_json(handle, url, body, limit, abort); });
      ++attempts;
      if (outcome.ok) {
        ok = true;
        break;
      }
      failure = outcome.failure;
      // A failed event gets at most one retry, after retry_pause.
      if (is_retried(outcome.failure) && attempts == 1) {
        co_await sleep_for(options_.retry_pause);
        continue;
      }
      break;
    }
    if (abandoned) {
      pending_.fetch_sub(1);
      continue;
    }
    std::optional<std::string> line;
    {
      std::lock_guard lock(health_mutex_);
      line = log_send_health(health_, ok, clocks_.mono_now(), ok ? std::nullopt : failure);
    }
    if (line) TAVIX_WARN(kTarget, "{}", *line);
    // The failed event carried a count of earlier drops; giving it back lets a later event report
    // it.
    if (!ok) {
      const auto& props = (*event)["properties"];
      auto it = props.find("dropped_since_last");
      if (it != props.end() && it->is_number_unsigned()) dropped_.fetch_add(it->get<std::uint64_t>());
    }
    // Subtracted only after the last attempt, so drain_for_quit() also waits for an event in
    // flight.
    pending_.fetch_sub(1);
  }
}

// Waits up to two seconds, and only when statistics are enabled. With the choice Unknown the
// worker is holding its events, so waiting would not get them sent.
Task<void> Analytics::drain_for_quit() {
  if (!worker_ready()) co_return;
  switch (usage_choice()) {
    case UsageStatsChoice::Enabled: {
      MonoTime deadline = clocks_.mono_now() + std::chrono::seconds(2);
      while (pending_count() > 0 && clocks_.mono_now() < deadline) co_await sleep_for(std::chrono::milliseconds(20));
      break;
    }
    case UsageStatsChoice::Unknown:
      if (auto n = pending_count(); n > 0)
        TAVIX_INFO(kTarget, "{}",
                   "analytics: " + std::to_string(n) +
                       " event(s) held for the usage-stats choice discarded at quit (choice never synced)");
      break;
    case UsageStatsChoice::Disabled: break;
  }
}

Analytics& process_analytics() {
  // Lives until the process ends and is never destroyed: its worker may
  // still run on the runtime while the process exits.
  static auto* instance = new Analytics();
  return *instance;
}

// These functions forward to the process-wide object. Inside Analytics the same names resolve to
// its members, so a separate instance does not reach this one through them.
void init_anonymous_id(const std::filesystem::path& dir) { process_analytics().init_anonymous_id(dir); }
void capture(ProductEvent event) { process_analytics().capture(std::move(event)); }
void capture_meeting_joined() { process_analytics().capture_meeting_joined(); }
void capture_meeting_left() { process_analytics().capture_meeting_left(); }
void capture_reconnect() { process_analytics().capture_reconnect(); }
void capture_device_changed(DeviceKind kind, DeviceChange change) {
  process_analytics().capture_device_changed(kind, change);
}
void capture_remote_control_input(RcMessageKind kind, RemoteControlAction action, FocusMoved focus,
                                  std::optional<InjectionRoute> route) {
  process_analytics().capture_remote_control_input(kind, action, focus, route);
}
bool worker_ready() { return process_analytics().worker_ready(); }
UsageStatsChoice usage_choice() { return process_analytics().usage_choice(); }
std::uint64_t pending_count() { return process_analytics().pending_count(); }

Result<void> set_usage_stats_enabled_command(const json::CommandArgs& args) {
  auto enabled = args.required<bool>("enabled");
  // A missing or unusable argument returns the error and leaves the current choice as it was.
  if (!enabled) return fail(enabled.error());
  process_analytics().set_usage_stats_enabled(*enabled);
  return {};
}

}  // namespace tavix::analytics
