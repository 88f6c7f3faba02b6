#pragma once
// The environment log filter.
//
// The variable TAVIX_LOG holds comma-separated directives, optionally
// followed by "/" and a text that a message must contain:
//   info                     the default level
//   desktop_lib::transport=debug
//   livekit                  a target alone admits everything (trace)
//   warn,libwebrtc=info/decode
// Levels are off, error, warn, info, debug and trace, in any letter case. A
// record is judged by the directive with the longest target that is a
// character prefix of the record's target, else by the default level.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "logging/log.hpp"

namespace tavix::logging {

inline constexpr std::string_view kLogFilterVariable = "TAVIX_LOG";

// Targets capped at warn unless the variable sets a global level of warn,
// error or off. Besides the engine and room layers these are the targets our
// bridges for the window shell (Qt), the WebSocket client (Beast), the HTTP
// client (curl) and TLS (OpenSSL) log under.
inline constexpr std::string_view kQuietTargets[] = {
    "webrtc_sys", "livekit",    "livekit_api",      "livekit_protocol", "livekit_runtime",
    "libwebrtc",  "qt",         "qt_webengine",     "beast::websocket", "beast::stream",
    "curl",       "curl::http", "curl::connection", "openssl"};

struct Directive {
  std::string target;  // empty: none (the default level)
  LevelFilter level = LevelFilter::info;
};

struct FilterSpec {
  std::vector<Directive> directives;  // in the order written
  std::optional<LevelFilter> global;  // the last bare level
  std::optional<std::string> pattern;
};

Result<FilterSpec> parse_filter_spec(std::string_view text);
std::optional<LevelFilter> parse_level(std::string_view word);

class EnvFilter {
 public:
  explicit EnvFilter(LevelFilter default_level = LevelFilter::info) : default_(default_level) {}

  // Sets the level of `target` (replacing an earlier one of the same target).
  void set(std::string_view target, LevelFilter level);
  void set_default(LevelFilter level) { default_ = level; }
  void set_pattern(std::optional<std::string> pattern) { pattern_ = std::move(pattern); }

  LevelFilter level_for(std::string_view target) const;
  bool enabled(Level level, std::string_view target) const { return admits(level_for(target), level); }
  bool matches(const Record& record) const;
  // The most verbose level any directive allows.
  LevelFilter max_level() const;
  LevelFilter default_level() const { return default_; }

 private:
  LevelFilter default_;
  std::vector<Directive> targets_;
  std::optional<std::string> pattern_;
};

struct BuiltFilter {
  EnvFilter filter;
  // The message kept when the variable did not parse (without "logging: ").
  std::optional<std::string> parse_message;
};

// The filter of start-up from the variable's value (nullopt: absent).
BuiltFilter build_log_filter(const std::optional<std::string>& variable);

}  // namespace tavix::logging
