#include "telemetry/crash_reports/client.hpp"

#include "telemetry/crash_reports/envelope.hpp"
#include "telemetry/settings/build_settings.hpp"

namespace tavix::crash_reports {

Client::Client(ClientOptions options)
    : options_(std::move(options)), clocks_(options_.clocks ? *options_.clocks : system_clocks()) {
  if (!options_.transport) {
    HttpTransport::Options t;
    t.clocks = &clocks_;
    options_.transport = std::make_shared<HttpTransport>(options_.dsn, t);
  }
}

Client::~Client() { options_.transport->shutdown(std::chrono::milliseconds(0)); }

void Client::set_tag(std::string key, std::string value) {
  std::lock_guard lock(scope_mutex_);
  tags_[std::move(key)] = std::move(value);
}

void Client::add_breadcrumb(Breadcrumb crumb) {
  if (options_.before_breadcrumb) {
    auto kept = options_.before_breadcrumb(std::move(crumb));
    if (!kept) return;
    crumb = std::move(*kept);
  }
  std::lock_guard lock(scope_mutex_);
  breadcrumbs_.push_back(std::move(crumb));
  while (breadcrumbs_.size() > options_.max_breadcrumbs) breadcrumbs_.pop_front();
}

std::optional<std::string> Client::capture_event(Event event, ScopeUse use) {
  if (event.event_id.empty()) event.event_id = new_event(clocks_).event_id;
  if (event.timestamp == WallTime{}) event.timestamp = clocks_.wall_now();
  if (use == ScopeUse::current) {
    std::lock_guard lock(scope_mutex_);
    for (const auto& [k, v] : tags_) event.tags.emplace(k, v);
    std::vector<Breadcrumb> trail(breadcrumbs_.begin(), breadcrumbs_.end());
    trail.insert(trail.end(), event.breadcrumbs.begin(), event.breadcrumbs.end());
    if (trail.size() > options_.max_breadcrumbs)
      trail.erase(trail.begin(), trail.end() - static_cast<std::ptrdiff_t>(options_.max_breadcrumbs));
    event.breadcrumbs = std::move(trail);
  }
  if (!event.platform) event.platform = "native";
  if (!event.release && !options_.release.empty()) event.release = options_.release;
  if (!event.environment && !options_.environment.empty()) event.environment = options_.environment;
  if (!event.sdk)
    event.sdk = json::Json{{"name", "tavix.native"}, {"version", std::string(telemetry::settings::build_version())}};
  if (options_.before_send) {
    auto kept = options_.before_send(std::move(event));
    if (!kept) return std::nullopt;
    event = std::move(*kept);
  }
  std::string id = event.event_id;
  options_.transport->send(encode_envelope(event, options_.dsn, clocks_.wall_now()));
  return id;
}

bool Client::flush(std::chrono::milliseconds timeout) { return options_.transport->flush(timeout); }

void Client::close(std::chrono::milliseconds timeout) { options_.transport->shutdown(timeout); }

std::vector<Breadcrumb> Client::breadcrumbs() const {
  std::lock_guard lock(scope_mutex_);
  return {breadcrumbs_.begin(), breadcrumbs_.end()};
}

std::map<std::string, std::string> Client::tags() const {
  std::lock_guard lock(scope_mutex_);
  return tags_;
}

}  // namespace tavix::crash_reports
