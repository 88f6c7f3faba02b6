/*
 * Owns the one crash-report client of the process and connects it to the logging pipeline. init
 * builds the client, keeps it, publishes it through an atomic pointer and installs a
 * PipelineReporter, which turns breadcrumbs, error records, panics and native crashes into client
 * events. Typed diagnostic events take another path: they are checked and rate-limited by
 * emit_diagnostic_event before they come back to capture_event here. Functions that need the
 * client fetch it with client() on each call and do nothing when it is null, so they may be called
 * before init or after a failed one.
 */
#include "telemetry/crash_reports/crash_report.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "logging/log.hpp"
#include "logging/pipeline.hpp"
#include "logging/session.hpp"
#include "telemetry/crash_reports/consent.hpp"
#include "telemetry/crash_reports/diagnostic_event.hpp"
#include "telemetry/crash_reports/log_tap.hpp"
#include "telemetry/settings/build_settings.hpp"

namespace tavix::crash_reports {

namespace {

// The same client that kept_client() owns, as a plain pointer that any thread can read without the
// mutex. The release store pairs with the acquire load in client(), so a reader that sees the
// pointer also sees the finished object.
std::atomic<Client*> g_client{nullptr};
// Serialises the two places that change the client, init and testing::replace_client. Readers do
// not take it.
std::mutex g_client_mutex;

// The kept client lives until the process ends and is never destroyed: log
// lines written while static objects are torn down at exit still reach it.
std::unique_ptr<Client>& kept_client() {
  static auto* slot = new std::unique_ptr<Client>();
  return *slot;
}

Level crumb_level(logging::BreadcrumbLevel level) {
  switch (level) {
    case logging::BreadcrumbLevel::error: return Level::error;
    case logging::BreadcrumbLevel::warning: return Level::warning;
    case logging::BreadcrumbLevel::info: return Level::info;
    case logging::BreadcrumbLevel::debug: return Level::debug;
  }
  // Reached only by a value outside the four named levels.
  return Level::info;
}

// What the logging pipeline's crash-report bridge talks to: the kept client.
class PipelineReporter final : public logging::CrashReporter {
 public:
  void add_breadcrumb(logging::Breadcrumb crumb) override {
    if (Client* c = client()) c->add_breadcrumb(from_logging(std::move(crumb)));
  }
  void capture_log_event(const logging::Record& record) override {
    Client* c = client();
    if (!c) return;
    Event e = new_event(c->clocks());
    e.level = Level::error;
    e.message = std::string(record.message);
    e.logger = std::string(record.target);
    json::Json log = json::Json::object();
    log["target"] = std::string(record.target);
    // Module path, file and line are optional in a record; an empty text or a line of 0 is left
    // out of the context instead of being sent as a value.
    if (!record.module_path.empty()) log["module_path"] = std::string(record.module_path);
    if (!record.file.empty()) log["file"] = std::string(record.file);
    if (record.line != 0) log["line"] = record.line;
    e.contexts["log"] = std::move(log);
    c->capture_event(std::move(e));
  }
  void capture_panic(std::string_view location, std::string_view message) override {
    // The namespace has to be spelled out: a plain capture_panic would find this member function
    // and call itself without end. The same holds for flush below.
    crash_reports::capture_panic(location, message);
  }
  void capture_native_crash(const logging::NativeCrashEvent& crash) override {
    Client* c = client();
    if (!c) return;
    c->capture_event(native_crash_event(crash, c->clocks()));
  }
  void flush(std::chrono::milliseconds limit) override { crash_reports::flush(limit); }
};

// Typed diagnostic events that the logging pipeline raises (the previous
// session's verdict) go through the same gate as every other.
void send_diagnostic_request(const logging::DiagnosticEventRequest& request) {
  // The request carries kind and dimensions as text, so they are checked against the tables in
  // diagnostic_event.cpp first. One unknown key or value drops the whole event with a warning.
  auto event = crash_reports::diagnostic_event_from(request.kind, request.dimensions);
  if (!event) {
    TAVIX_WARN("desktop_lib::logging", "{}", "logging: dropped a malformed diagnostic event: " + event.error());
    return;
  }
  crash_reports::emit_diagnostic_event(*event);
}

void connect_pipeline() {
  // Installing does not replace a reporter that is already there, so the old one has to be removed
  // first.
  logging::reset_crash_reporter_for_testing();
  logging::install_crash_reporter(std::make_shared<PipelineReporter>());
  logging::set_diagnostic_event_sender(send_diagnostic_request);
}

}  // namespace

Breadcrumb from_logging(logging::Breadcrumb crumb) {
  Breadcrumb b;
  b.type = std::move(crumb.type);
  b.category = std::move(crumb.category);
  b.level = crumb_level(crumb.level);
  b.message = std::move(crumb.message);
  b.timestamp = crumb.timestamp;
  for (auto& [k, v] : crumb.data) b.data[k] = std::move(v);
  return b;
}

Event native_crash_event(const logging::NativeCrashEvent& crash, Clocks& clocks) {
  Event e = new_event(clocks);
  e.message = crash.message;
  Exception x;
  x.type = crash.exception_type;
  x.value = crash.exception_value;
  x.mechanism = Mechanism{crash.mechanism, false};
  // The report lists the innermost frame first; the format wants it last.
  for (auto it = crash.frames.rbegin(); it != crash.frames.rend(); ++it) {
    Frame f;
    f.package = it->image;
    f.image_addr = it->image_base;
    // An absolute address needs the load address of the image: base 0x1000 and offset 0x20 give
    // 0x1020. Without a base, the frame names only its image.
    if (it->image_base) f.instruction_addr = *it->image_base + it->image_offset;
    x.frames.push_back(std::move(f));
  }
  e.exceptions.push_back(std::move(x));
  for (const auto& img : crash.debug_images) {
    DebugImage d;
    d.code_file = img.name;
    d.debug_id = img.uuid;
    // A missing base or size becomes 0, because these two fields always carry a number.
    d.image_addr = img.base.value_or(0);
    d.image_size = img.size.value_or(0);
    d.arch = img.arch;
    e.debug_images.push_back(std::move(d));
  }
  for (const auto& [k, v] : crash.tags) e.tags[k] = v;
  e.fingerprint = crash.fingerprint;
  for (const auto& b : crash.breadcrumbs) e.breadcrumbs.push_back(from_logging(b));
  return e;
}

bool sentry_enabled() { return logging::sentry_enabled(); }

void set_sentry_enabled(bool enabled) {
  // The running switch changes first, so the choice holds for this run even when the copy on disk
  // cannot be written.
  logging::set_sentry_enabled(enabled);
  telemetry::remember_crash_reports_choice(enabled);
}

void restore_sentry_enabled(bool enabled) { logging::set_sentry_enabled(enabled); }

Result<void> set_sentry_enabled_command(const json::CommandArgs& args) {
  auto enabled = args.required<bool>("enabled");
  // A missing or wrongly typed argument returns the error and leaves both the switch and the saved
  // choice untouched.
  if (!enabled) return fail(enabled.error());
  set_sentry_enabled(*enabled);
  return {};
}

Client* client() { return g_client.load(std::memory_order_acquire); }

ClientOptions testing::client_options(const Dsn& dsn) {
  ClientOptions o;
  o.dsn = dsn;
  o.release = std::string(telemetry::settings::build_version());
  o.environment = "production";
  o.max_breadcrumbs = 50;
  o.before_send = [](Event e) { return before_send(std::move(e)); };
  o.before_breadcrumb = [](Breadcrumb b) { return crash_reports::log_tap(std::move(b)); };
  return o;
}

std::unique_ptr<Client> testing::replace_client(std::unique_ptr<Client> c) {
  std::lock_guard lock(g_client_mutex);
  // The reporter holds no client itself but asks client() each time, so connecting it before the
  // pointer changes is enough.
  if (c) connect_pipeline();
  else logging::reset_crash_reporter_for_testing();
  g_client.store(c.get(), std::memory_order_release);
  // After the swap c holds the previous client, which goes back to the caller, who decides when it
  // is destroyed.
  std::swap(kept_client(), c);
  return c;
}

bool init(InitOptions options) {
  std::string text = choose_dsn_text();
  if (text.empty()) return false;  // a build without a DSN reports nothing
  auto dsn = parse_dsn(text);
  if (!dsn) {
    // Goes to standard error because init runs before the log is up.
    std::fprintf(stderr,
                 "logging: TAVIX_SENTRY_DSN is set but failed to parse (%s) -- crash reporting disabled this run\n",
                 dsn.error().c_str());
    return false;
  }
  ClientOptions o = testing::client_options(*dsn);
  o.transport = std::move(options.transport);
  o.clocks = options.clocks;
  auto c = std::make_unique<Client>(std::move(o));
  std::lock_guard lock(g_client_mutex);
  // A second init keeps the first client. The new one is destroyed on return, after the mutex is
  // released, since c was declared before the lock.
  if (kept_client()) {
    std::fprintf(stderr, "logging: Sentry guard already set (double logging::init()?) -- new client dropped\n");
    return false;
  }
  kept_client() = std::move(c);
  // Has to come before set_scope_tags, which finds the client through client() and would otherwise
  // set nothing.
  g_client.store(kept_client().get(), std::memory_order_release);
  set_scope_tags();
  // A refused install is only reported: the client stays, and init still returns true.
  if (!logging::install_crash_reporter(std::make_shared<PipelineReporter>()))
    std::fprintf(stderr, "logging: a crash reporter was already installed -- keeping it\n");
  logging::set_diagnostic_event_sender(send_diagnostic_request);
  return true;
}

void set_scope_tags() {
  Client* c = client();
  if (!c) return;
  c->set_tag("build_version", std::string(telemetry::settings::build_version()));
  c->set_tag("os_version", telemetry::os_version());
}

bool flush(std::chrono::milliseconds timeout) {
  Client* c = client();
  // Without a client nothing can be queued, which counts as flushed.
  return c ? c->flush(timeout) : true;
}

void capture_event(const crash_reports::DiagnosticEvent& event, std::string_view dedup_bucket) {
  Client* c = client();
  if (!c) return;  // no active client: the event would be dropped anyway
  c->capture_event(crash_reports::build_diagnostic_event(event, dedup_bucket, c->clocks()), ScopeUse::isolated);
}

std::optional<std::string> capture(Event event) {
  Client* c = client();
  if (!c) return std::nullopt;
  return c->capture_event(std::move(event));
}

void capture_panic(std::string_view location, std::string_view message) {
  Client* c = client();
  if (!c) return;
  Event e = new_event(c->clocks());
  e.level = Level::fatal;
  e.culprit = std::nullopt;
  e.extra["location"] = std::string(location);
  Exception x;
  x.type = "panic";
  x.value = std::string(message);
  x.mechanism = Mechanism{"panic", false};
  e.exceptions.push_back(std::move(x));
  c->capture_event(std::move(e));
  // Blocks the calling thread for up to two seconds, so that the report can leave before the
  // process goes down.
  c->flush(std::chrono::seconds(2));
}

}  // namespace tavix::crash_reports
