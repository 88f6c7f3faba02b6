#pragma once
// The update manifest the backend serves at /api/updater:
//   {"version": "1.4.0", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<minisign file text>"}}}
// Unknown keys are ignored so the backend can add fields; the ones we read
// must have their exact types.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace tavix::updater {

inline constexpr std::string_view kPlatformKey = "linux-x86_64";

struct PlatformEntry {
  std::string url;
  std::string signature;  // the .minisig file's text
};

struct UpdateManifest {
  std::string version;
  std::optional<std::string> notes;
  std::map<std::string, PlatformEntry> platforms;
};

Result<UpdateManifest> parse_manifest(std::string_view json_text);

// Semantic versions: "1.2.3", with an optional leading "v", optional
// "-prerelease" (lower than the release) and "+build" (ignored). Nullopt when
// either text is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

}  // namespace tavix::updater
