// The before-send hook: every event leaves through here. Typed diagnostic
// events (recognised by their `event_name` tag) must match the schema exactly
// and leave as a copy rebuilt from scratch; every other event is scrubbed.

#include <algorithm>

#include "logging/redact.hpp"
#include "telemetry/crash_reports/crash_report.hpp"
#include "telemetry/crash_reports/diagnostic_event.hpp"
#include "telemetry/settings/build_settings.hpp"

namespace tavix::crash_reports {

namespace {

using logging::redact;

const std::array<std::string_view, 4> kKeptGenericTags = {"os_build", "os_version", "build_version", "error_category"};

Event scrub_generic(Event e) {
  if (e.message) e.message = redact(*e.message);
  for (auto& x : e.exceptions)
    if (x.value) x.value = redact(*x.value);
  for (auto& b : e.breadcrumbs) {
    if (b.message) b.message = redact(*b.message);
    b.data = json::Json::object();
  }
  e.user.reset();
  e.request.reset();
  e.server_name.reset();
  e.contexts = json::Json::object();
  e.extra = json::Json::object();
  e.logger.reset();
  if (!e.tags.count("error_category")) {
    std::string category = "log_error";
    if (!e.exceptions.empty() && e.exceptions.front().mechanism) category = e.exceptions.front().mechanism->type;
    e.tags["error_category"] = category;
  }
  for (auto it = e.tags.begin(); it != e.tags.end();) {
    if (std::find(kKeptGenericTags.begin(), kKeptGenericTags.end(), it->first) == kKeptGenericTags.end())
      it = e.tags.erase(it);
    else ++it;
  }
  return e;
}

std::optional<Event> rebuild_diagnostic(const Event& in) {
  const auto& tags = in.tags;
  auto name = tags.find("event_name");
  if (!crash_reports::diagnostic_kind_from_name(name->second)) return std::nullopt;
  auto expected_fp = crash_reports::diagnostic_fingerprint(tags);
  if (tags.size() != crash_reports::DIAGNOSTIC_KEYS.size()) return std::nullopt;
  for (const auto& [k, v] : tags)
    if (std::find(crash_reports::DIAGNOSTIC_KEYS.begin(), crash_reports::DIAGNOSTIC_KEYS.end(), k) ==
        crash_reports::DIAGNOSTIC_KEYS.end())
      return std::nullopt;
  if (in.fingerprint.empty() || in.fingerprint != expected_fp) return std::nullopt;
  if (in.release && *in.release != telemetry::settings::build_version()) return std::nullopt;
  auto expected_message = crash_reports::diagnostic_message(tags);
  if (expected_message) {
    if (!in.message || *in.message != *expected_message) return std::nullopt;
  } else if (in.message) {
    return std::nullopt;
  }
  if (in.logentry || !in.exceptions.empty() || in.request || in.logger || in.culprit) return std::nullopt;
  for (const auto& [k, v] : tags)
    if (!crash_reports::sanitize_properties(k, v)) return std::nullopt;
  Event out;
  out.event_id = in.event_id;
  out.timestamp = in.timestamp;
  out.message = in.message;
  out.tags = in.tags;
  out.fingerprint = {name->second};
  out.release = std::string(telemetry::settings::build_version());
  out.level = Level::error;
  return out;
}

}  // namespace

std::optional<Event> before_send(Event event) {
  if (!sentry_enabled()) return std::nullopt;
  if (event.tags.count("event_name")) return rebuild_diagnostic(event);
  return scrub_generic(std::move(event));
}

}  // namespace tavix::crash_reports
