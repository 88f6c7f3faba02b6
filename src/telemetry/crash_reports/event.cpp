#include "telemetry/crash_reports/event.hpp"

#include <cstdio>
#include <ctime>

#include "base/random.hpp"

namespace tavix::crash_reports {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::debug: return "debug";
    case Level::info: return "info";
    case Level::warning: return "warning";
    case Level::error: return "error";
    case Level::fatal: return "fatal";
  }
  return "error";
}

Event new_event(Clocks& clocks) {
  Event e;
  e.event_id = random_id_128();
  e.timestamp = clocks.wall_now();
  e.level = Level::error;
  return e;
}

std::string rfc3339(WallTime t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int millis = static_cast<int>(ms % 1000);
  if (millis < 0) {
    millis += 1000;
    secs -= 1;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return buf;
}

namespace {

std::string hex_address(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

json::OrderedJson plain(const json::Json& j) { return json::OrderedJson::parse(j.dump()); }

}  // namespace

json::OrderedJson to_json(const Breadcrumb& crumb) {
  json::OrderedJson out = json::OrderedJson::object();
  out["timestamp"] = rfc3339(crumb.timestamp);
  out["type"] = crumb.type;
  out["category"] = crumb.category;
  out["level"] = level_name(crumb.level);
  if (crumb.message) out["message"] = *crumb.message;
  out["data"] = plain(crumb.data.is_object() ? crumb.data : json::Json::object());
  return out;
}

json::OrderedJson to_json(const Event& e) {
  json::OrderedJson out = json::OrderedJson::object();
  out["event_id"] = e.event_id;
  out["timestamp"] = rfc3339(e.timestamp);
  out["level"] = level_name(e.level);
  if (e.platform) out["platform"] = *e.platform;
  if (e.release) out["release"] = *e.release;
  if (e.environment) out["environment"] = *e.environment;
  if (e.server_name) out["server_name"] = *e.server_name;
  if (e.message) out["message"] = *e.message;
  if (e.logentry) out["logentry"] = plain(*e.logentry);
  if (e.logger) out["logger"] = *e.logger;
  if (e.culprit) out["culprit"] = *e.culprit;
  if (!e.tags.empty()) {
    json::OrderedJson tags = json::OrderedJson::object();
    for (const auto& [k, v] : e.tags) tags[k] = v;
    out["tags"] = std::move(tags);
  }
  if (!e.fingerprint.empty()) out["fingerprint"] = e.fingerprint;
  if (!e.exceptions.empty()) {
    json::OrderedJson values = json::OrderedJson::array();
    for (const auto& x : e.exceptions) {
      json::OrderedJson ex = json::OrderedJson::object();
      ex["type"] = x.type;
      if (x.value) ex["value"] = *x.value;
      if (x.mechanism) {
        json::OrderedJson m = json::OrderedJson::object();
        m["type"] = x.mechanism->type;
        if (x.mechanism->handled) m["handled"] = *x.mechanism->handled;
        ex["mechanism"] = std::move(m);
      }
      if (!x.frames.empty()) {
        json::OrderedJson frames = json::OrderedJson::array();
        for (const auto& f : x.frames) {
          json::OrderedJson fr = json::OrderedJson::object();
          fr["package"] = f.package;
          if (f.image_addr) fr["image_addr"] = hex_address(*f.image_addr);
          if (f.instruction_addr) fr["instruction_addr"] = hex_address(*f.instruction_addr);
          frames.push_back(std::move(fr));
        }
        ex["stacktrace"] = json::OrderedJson{{"frames", std::move(frames)}};
      }
      values.push_back(std::move(ex));
    }
    out["exception"] = json::OrderedJson{{"values", std::move(values)}};
  }
  if (!e.breadcrumbs.empty()) {
    json::OrderedJson values = json::OrderedJson::array();
    for (const auto& b : e.breadcrumbs) values.push_back(to_json(b));
    out["breadcrumbs"] = json::OrderedJson{{"values", std::move(values)}};
  }
  if (e.contexts.is_object() && !e.contexts.empty()) out["contexts"] = plain(e.contexts);
  if (e.extra.is_object() && !e.extra.empty()) out["extra"] = plain(e.extra);
  if (e.user) out["user"] = plain(*e.user);
  if (e.request) out["request"] = plain(*e.request);
  if (!e.modules.empty()) {
    json::OrderedJson mods = json::OrderedJson::object();
    for (const auto& [k, v] : e.modules) mods[k] = v;
    out["modules"] = std::move(mods);
  }
  if (!e.debug_images.empty()) {
    json::OrderedJson images = json::OrderedJson::array();
    for (const auto& img : e.debug_images) {
      json::OrderedJson i = json::OrderedJson::object();
      i["type"] = "elf";
      i["code_file"] = img.code_file;
      if (img.debug_id) i["debug_id"] = *img.debug_id;
      i["image_addr"] = hex_address(img.image_addr);
      i["image_size"] = img.image_size;
      if (img.arch) i["arch"] = *img.arch;
      images.push_back(std::move(i));
    }
    out["debug_meta"] = json::OrderedJson{{"images", std::move(images)}};
  }
  if (e.sdk) out["sdk"] = plain(*e.sdk);
  return out;
}

}  // namespace tavix::crash_reports
