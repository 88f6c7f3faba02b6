/*
 * Turns the text of the filter variable into directives and decides, record by record, what is
 * logged. Parsing gives either a whole spec or an error. build_log_filter then lays the spec over
 * built-in caps, and the order of those steps decides who wins, because a later set on a target
 * replaces the earlier one.
 */
#include "logging/filter.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/unicode.hpp"

namespace tavix::logging {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string_view trim(std::string_view s) { return trim_white_space(s); }

// Bytes are compared as unsigned, so UTF-8 bytes above 0x7F pass; as signed char they would be
// negative and fail the test against the space.
bool valid_target(std::string_view t) {
  for (unsigned char c : t) {
    if (c <= ' ' || c == '=' || c == ',' || c == '/') return false;
  }
  return !t.empty();
}

constexpr std::string_view kPlatformAudio = "livekit::platform_audio";

}  // namespace

std::optional<LevelFilter> parse_level(std::string_view word) {
  std::string w = lower(word);
  if (w == "off") return LevelFilter::off;
  if (w == "error") return LevelFilter::error;
  if (w == "warn") return LevelFilter::warn;
  if (w == "info") return LevelFilter::info;
  if (w == "debug") return LevelFilter::debug;
  if (w == "trace") return LevelFilter::trace;
  return std::nullopt;
}

Result<FilterSpec> parse_filter_spec(std::string_view text) {
  FilterSpec spec;
  std::string_view directives = text;
  // The first slash ends the directives and later ones belong to the pattern: "warn/a/b" looks for
  // "a/b".
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    directives = text.substr(0, slash);
    spec.pattern = std::string(text.substr(slash + 1));
  }
  std::size_t pos = 0;
  // With "warn," the second pass starts at 5, the size, finds an empty piece and skips it; pos
  // becomes 6 and the loop ends.
  while (pos <= directives.size()) {
    std::size_t comma = directives.find(',', pos);
    if (comma == std::string_view::npos) comma = directives.size();
    std::string_view d = trim(directives.substr(pos, comma - pos));
    pos = comma + 1;
    if (d.empty()) continue;
    auto eq = d.find('=');
    if (eq == std::string_view::npos) {
      // Levels are tried first, so a target called "debug" has to be written with "=".
      if (auto level = parse_level(d)) {
        spec.global = *level;
        continue;
      }
      if (!valid_target(d)) return fail(fmt::format("invalid target \"{}\"", d));
      spec.directives.push_back({std::string(d), LevelFilter::trace});
      continue;
    }
    std::string_view target = trim(d.substr(0, eq));
    std::string_view level_text = trim(d.substr(eq + 1));
    auto level = parse_level(level_text);
    if (!level) return fail(fmt::format("invalid level \"{}\" in directive \"{}\"", level_text, d));
    if (target.empty()) {
      spec.global = *level;
      continue;
    }
    if (!valid_target(target)) return fail(fmt::format("invalid target \"{}\"", target));
    spec.directives.push_back({std::string(target), *level});
  }
  return spec;
}

void EnvFilter::set(std::string_view target, LevelFilter level) {
  for (auto& d : targets_) {
    if (d.target == target) {
      d.level = level;
      return;
    }
  }
  targets_.push_back({std::string(target), level});
}

LevelFilter EnvFilter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : targets_) {
    // A plain character prefix, not a path segment: "livekit" also covers "livekit_api".
    if (target.substr(0, d.target.size()) == d.target && (!best || d.target.size() > best->target.size())) best = &d;
  }
  return best ? best->level : default_;
}

bool EnvFilter::matches(const Record& record) const {
  if (!enabled(record.level, record.target)) return false;
  if (pattern_ && record.message.find(*pattern_) == std::string_view::npos) return false;
  return true;
}

LevelFilter EnvFilter::max_level() const {
  LevelFilter max = default_;
  for (const auto& d : targets_) max = std::max(max, d.level);
  return max;
}

BuiltFilter build_log_filter(const std::optional<std::string>& variable) {
  std::optional<std::string> value = variable;
  if (value && !is_valid_utf8(*value)) value.reset();

  Result<FilterSpec> spec = value ? parse_filter_spec(*value) : Result<FilterSpec>(FilterSpec{});
  std::optional<std::string> message;
  if (!spec) {
    message = fmt::format("{}={} failed to parse ({}) -- ignoring it and using the default level (info) instead",
                          kLogFilterVariable, *value, spec.error());
    spec = FilterSpec{};
  }
  BuiltFilter built{EnvFilter(LevelFilter::info), message};
  // A longer prefix beats the default, so under a global "error" these caps would raise the quiet
  // targets to warn. They are therefore set only when the default is at least info.
  bool quiet = !spec->global || *spec->global >= LevelFilter::info;
  if (quiet) {
    for (auto t : kQuietTargets) built.filter.set(t, LevelFilter::warn);
  }
  // True when a directive already covers this target: after "livekit=error" the built-in entry,
  // being longer, would otherwise win over it.
  bool audio_named = std::any_of(spec->directives.begin(), spec->directives.end(), [](const Directive& d) {
    return kPlatformAudio.substr(0, d.target.size()) == d.target;
  });
  if (!audio_named) built.filter.set(kPlatformAudio, LevelFilter::info);
  if (spec->global) built.filter.set_default(*spec->global);
  // Written directives come last to replace caps of the same target. "curl=debug" lifts "curl",
  // while "curl::http" stays at warn through its own longer entry.
  for (const auto& d : spec->directives) built.filter.set(d.target, d.level);
  built.filter.set_pattern(spec->pattern);
  return built;
}

}  // namespace tavix::logging
