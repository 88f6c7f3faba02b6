/*
 * Keeps the debug switch in memory and in a small JSON file, and tells the pages when it is set.
 * load must run first: it records the file's path, without which set_enabled fails and is_enabled
 * answers false. The stored state is shared by all callers and guarded by one mutex. A damaged
 * file never stops the program; it turns the switch off and is moved out of the way.
 */
#include "commands/debug_settings.hpp"

#include <mutex>
#include <optional>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "logging/log.hpp"

namespace tavix::debug_settings {

namespace {

constexpr const char* kLogTarget = "desktop_lib";

struct Stored {
  std::filesystem::path path;
  bool enabled = false;
};

// Created on first use, so it is ready even if another static initialiser asks for it.
std::mutex& store_mutex() {
  static std::mutex mu;
  return mu;
}
// Empty until load has run. Hold store_mutex for as long as the returned reference is used.
std::optional<Stored>& store() {
  static std::optional<Stored> s;
  return s;
}

}  // namespace

bool parse(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return false;
  if (value->is_object()) {
    auto enabled = json::field<bool>(*value, "enabled");
    return enabled && *enabled;
  }
  if (value->is_array() && value->size() == 1 && (*value)[0].is_boolean()) return (*value)[0].get<bool>();
  return false;
}

std::string serialize(bool enabled) { return std::string("{\n  \"enabled\": ") + (enabled ? "true" : "false") + "\n}"; }

// parse gives false both for a valid "off" and for a broken file; this tells the two apart. The
// shapes accepted here have to stay in step with those parse reads.
std::optional<std::string> malformed(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return value.error();
  if (value->is_object()) {
    if (!value->contains("enabled")) return std::nullopt;
    auto enabled = json::field<bool>(*value, "enabled");
    if (!enabled) return enabled.error();
    return std::nullopt;
  }
  if (value->is_array() && value->size() == 1 && (*value)[0].is_boolean()) return std::nullopt;
  return std::string("neither an object with \"enabled\" nor [true] or [false]");
}

void load(const std::filesystem::path& dir) {
  auto path = dir / kFileName;
  std::error_code ec;
  // An error while looking counts as present, so the read below reports it. Only a file known to
  // be absent passes quietly as "off", with no warning and nothing set aside.
  const bool present = std::filesystem::exists(path, ec) || ec;
  auto text = present ? read_file(path) : Result<std::string>(fail("missing"));
  std::optional<std::string> problem;
  if (present && !text) problem = text.error();
  else if (text) problem = malformed(*text);
  // [true] gives true; {"enabled": 1} is reported as a problem and gives false.
  bool enabled = text && !problem && parse(*text);
  if (problem) {
    auto aside = set_aside_unreadable(path);
    TAVIX_WARN(kLogTarget, "{}",
               "debug settings: " + path.string() + " could not be read (" + *problem + "); debug mode is off, " +
                   (aside ? "and the file was kept as " + aside->string()
                          : "and the file could not be moved aside (" + aside.error() + ")"));
  }
  std::lock_guard lock(store_mutex());
  // The path is kept even when the file is missing or was moved aside, so the next set_enabled can
  // write a new one there.
  store() = Stored{path, enabled};
}

bool is_enabled() {
  std::lock_guard lock(store_mutex());
  return store() && store()->enabled;
}

Result<bool> set_enabled(shell::Shell& shell, bool enabled) {
  {
    std::lock_guard lock(store_mutex());
    if (!store()) return fail("settings not initialized");
    store()->enabled = enabled;
    auto parent = store()->path.parent_path();
    if (auto made = ensure_dir(parent); !made) return fail("create settings dir: " + made.error());
    // Replaced atomically: a crash mid-write must not leave half a file.
    if (auto written = write_file_atomic(store()->path, serialize(enabled)); !written)
      return fail("write settings: " + written.error());
  }
  // Sent after the lock is released: std::mutex is not recursive, so a listener calling is_enabled
  // on this thread would otherwise deadlock.
  json::OrderedJson payload;
  payload["enabled"] = enabled;
  shell.emit_all("debug-mode-changed", payload);
  return enabled;
}

void register_commands(commands::Dispatcher& d) {
  using commands::Call;
  using commands::CommandReply;
  d.set_sync("set_debug_mode", [](const Call& call) -> CommandReply {
    TAVIX_ARG(enabled, call.arguments().required<bool>("enabled"));
    auto stored = set_enabled(*call.shell, enabled);
    if (!stored) return commands::reply_error(stored.error());
    json::OrderedJson out;
    out["enabled"] = *stored;
    return out;
  });
  d.set_sync("debug_mode_settings", [](const Call&) -> CommandReply {
    json::OrderedJson out;
    out["enabled"] = is_enabled();
    return out;
  });
}

}  // namespace tavix::debug_settings
