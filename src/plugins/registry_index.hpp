#pragma once
// The registry's index of plug-ins, `index.json`, read and validated as a
// whole before anything uses it: the format field by field, every rule with
// its message in a fixed order of checks, the `generatedAt` timestamp
// grammar, the plug-in permission vocabulary and the registry URL rule. One
// bad entry rejects the whole index.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/json.hpp"

namespace tavix::plugins::registry {

struct RegistryScan {
  std::string tool;
  std::string report_sha256;
  std::string at;
};

struct RegistryVersion {
  std::string version;
  std::string min_host_version;
  std::uint32_t api_version = 0;
  std::vector<std::string> permissions;
  std::string bundle_url;
  std::string sig_url;
  std::string sha256;
  std::uint64_t size = 0;
  bool verified = false;
  std::optional<RegistryScan> scan;
};

struct RegistryPlugin {
  std::string id;
  std::string name;
  std::string description;
  std::string publisher;
  std::string latest;
  std::vector<RegistryVersion> versions;
};

struct RegistryIndex {
  std::uint32_t schema_version = 0;
  std::string generated_at;
  std::vector<RegistryPlugin> plugins;
};

struct ParsedIndex {
  RegistryIndex index;
  std::uint64_t generated_at_ms = 0;
};

inline constexpr std::uint64_t kRegistryEpochMs = 1'767'225'600'000;  // 2026-01-01T00:00:00Z
inline constexpr std::uint64_t kMaxBundleBytes = 2'097'152;

// `now_ms`: the local clock in milliseconds since the epoch, none when it
// reads a time before 1970.
Result<ParsedIndex> parse_index(std::string_view text, std::optional<std::uint64_t> now_ms);
Result<ParsedIndex> parse_index(std::string_view text);  // with the system clock

// Written back out in the format's key order, `scan` null when absent,
// without the served document's unknown keys.
json::OrderedJson to_json(const RegistryIndex& index);

// Milliseconds since the epoch, or none when the text does not fit the
// grammar (UTC only, "Z", up to three fraction digits, years from 1970).
std::optional<std::uint64_t> parse_generated_at(std::string_view text);

enum class PermissionStatus { Known, Unknown, Malformed };
PermissionStatus classify_permission(std::string_view permission);
bool is_host_pattern(std::string_view text);

// https with a host, or http on localhost, 127.0.0.1 or [::1].
bool is_https_url(std::string_view url);

}  // namespace tavix::plugins::registry
