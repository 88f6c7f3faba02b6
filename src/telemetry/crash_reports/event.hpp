#pragma once
// Crash-report events and breadcrumbs as the service's event format knows
// them, reduced to the fields this client fills or the filter inspects.
// Absent optional fields are left out of the JSON entirely.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"

namespace tavix::crash_reports {

enum class Level { debug, info, warning, error, fatal };
std::string_view level_name(Level level);  // "debug", "info", "warning", "error", "fatal"

struct Frame {
  std::string package;  // the module's file name, never a full path
  std::optional<std::uint64_t> image_addr;
  std::optional<std::uint64_t> instruction_addr;
  friend bool operator==(const Frame&, const Frame&) = default;
};

struct Mechanism {
  std::string type;
  std::optional<bool> handled;
  friend bool operator==(const Mechanism&, const Mechanism&) = default;
};

struct Exception {
  std::string type;
  std::optional<std::string> value;
  std::optional<Mechanism> mechanism;
  std::vector<Frame> frames;  // outermost call last, as the format wants
  friend bool operator==(const Exception&, const Exception&) = default;
};

struct Breadcrumb {
  std::string type = "default";
  std::string category;
  Level level = Level::info;
  std::optional<std::string> message;
  json::Json data = json::Json::object();
  WallTime timestamp{};
  friend bool operator==(const Breadcrumb&, const Breadcrumb&) = default;
};

struct DebugImage {
  std::string code_file;  // file name only
  std::optional<std::string> debug_id;
  std::uint64_t image_addr = 0;
  std::uint64_t image_size = 0;
  std::optional<std::string> arch;
  friend bool operator==(const DebugImage&, const DebugImage&) = default;
};

struct Event {
  std::string event_id;  // 32 lower-case hex digits
  WallTime timestamp{};
  Level level = Level::error;
  std::optional<std::string> message;
  std::optional<std::string> logger;
  std::optional<std::string> culprit;
  std::optional<std::string> release;
  std::optional<std::string> environment;
  std::optional<std::string> server_name;
  std::optional<std::string> platform;
  std::optional<json::Json> logentry;
  std::optional<json::Json> user;
  std::optional<json::Json> request;
  std::optional<json::Json> sdk;
  std::map<std::string, std::string> tags;
  std::vector<std::string> fingerprint;
  std::vector<Exception> exceptions;
  std::vector<Breadcrumb> breadcrumbs;
  json::Json contexts = json::Json::object();
  json::Json extra = json::Json::object();
  std::map<std::string, std::string> modules;
  std::vector<DebugImage> debug_images;
  friend bool operator==(const Event&, const Event&) = default;
};

// A new event with the client's defaults: a new random id, the current
// time and level error. Nothing else is set.
Event new_event(Clocks& clocks = system_clocks());

// "2026-12-19T04:30:00.123Z"
std::string rfc3339(WallTime t);

json::OrderedJson to_json(const Breadcrumb& crumb);
json::OrderedJson to_json(const Event& event);

}  // namespace tavix::crash_reports
