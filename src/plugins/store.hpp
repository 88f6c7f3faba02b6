#pragma once
// The plug-ins installed from the registry, on disk under the app data
// directory: `plugins/plugins.json` holds one record per plug-in and the
// newest registry index accepted; `plugins/<id>/<version>/bundle.json` holds
// each bundle exactly as downloaded. A bundle is read back only while its
// bytes still match the digest recorded at installation.
//
// One process-wide value behind one mutex, held for the whole of every
// operation, file work included, so store operations and their writes are
// serialized. A change is made in memory first and then saved; a failed save
// keeps the change in memory for the next save to write.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/expected.hpp"
#include "base/json.hpp"

namespace tavix::plugins::store {

struct RegistrySeen {
  std::string url;
  std::uint64_t generated_at_ms = 0;
  std::uint64_t signed_at_s = 0;
  friend bool operator==(const RegistrySeen&, const RegistrySeen&) = default;
};

struct InstalledRecord {
  std::string version;
  bool enabled = true;
  std::string source;
  std::vector<std::string> granted_permissions;
  std::uint64_t installed_at_ms = 0;
  std::optional<std::string> sha256;
  friend bool operator==(const InstalledRecord&, const InstalledRecord&) = default;
};

struct InstalledState {
  std::map<std::string, InstalledRecord> plugins;
  std::optional<RegistrySeen> registry_seen;
};

json::OrderedJson to_json(const RegistrySeen& seen);
json::OrderedJson to_json(const InstalledRecord& record);
json::OrderedJson to_json(const InstalledState& state);
// `plugins.json`'s text: two-space pretty form, no final line break.
std::string state_text(const InstalledState& state);
Result<InstalledState> parse_state(std::string_view text);

// The SHA-256 of `bytes` as 64 lower-case hex digits.
std::string sha256_digest(std::string_view bytes);

inline constexpr std::string_view kNotInitialized = "plugin store is not initialized";

// Reads `<dir>/plugins/plugins.json` (a missing or unreadable file is an
// empty store) and makes the store loaded. Creates nothing.
void load(const std::filesystem::path& app_data_dir);

Result<json::OrderedJson> list_installed();
Result<void> set_enabled(std::string_view plugin_id, bool enabled);
Result<void> uninstall(std::string_view plugin_id);
// The bundle's text, after the digest and UTF-8 checks.
Result<std::string> read_bundle(std::string_view plugin_id);
// Writes the bundle, then the record; an update removes the old version's
// directory after the new bundle is in place.
Result<void> write_bundle(std::string_view plugin_id, const InstalledRecord& record, std::string_view bytes);
json::OrderedJson install_result(const InstalledRecord& record);

Result<std::optional<RegistrySeen>> registry_seen();
Result<void> record_registry_seen(const RegistrySeen& seen);
// The rollback check and the write of the accepted index as one step under
// the store's lock: `check` sees the stored record; when it passes, the
// candidate is stored, so two fetches at once can never lower it.
Result<void> accept_registry_index(const RegistrySeen& candidate,
                                   const std::function<Result<void>(const std::optional<RegistrySeen>&)>& check);

Result<std::filesystem::path> bundle_path(const std::filesystem::path& store_dir, std::string_view plugin_id,
                                          std::string_view version);
// Replaces the file atomically.
Result<void> save(const std::filesystem::path& path, std::string_view bytes);

// Test seams: a fault hook for every save, and the store back to "not loaded".
void set_save_fault_for_testing(std::function<bool(AtomicStep step, bool& crash)> fault);
void unload_for_testing();

}  // namespace tavix::plugins::store
