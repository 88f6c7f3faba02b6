#pragma once
// Server settings: the user's backend origin and invite-link origin, kept in
// `server-settings.json` and validated as origins.
//
// Thread: any; one lock guards the stored values and is held during a save's
// file write.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/atomic_file.hpp"
#include "base/expected.hpp"
#include "base/json.hpp"

namespace tavix::server_settings {

inline constexpr std::string_view kGeneralMessage =
    "Enter an https:// address, or http:// for localhost, 127.0.0.1, and [::1]. Origin only \u2014 no path.";
inline constexpr std::string_view kPlainHttpMessage = "http:// is only allowed for localhost, 127.0.0.1, and [::1].";
inline constexpr std::size_t kMaxUrlBytes = 2048;

// "localhost", "127.0.0.1" or "::1", with brackets and ASCII case ignored.
bool is_loopback_host(std::string_view host);

// Reduces `value` to an origin (scheme "://" host [":" port]). Strict mode
// allows plain http only for loopback hosts; lenient mode for any host.
Result<std::string> validate_url(std::string_view value, bool lenient);

// Absent or blank -> none; otherwise strict validation.
Result<std::optional<std::string>> normalize_optional_url(const std::optional<std::string>& value);

struct ServerSettings {
  std::optional<std::string> backend_url;
  std::optional<std::string> invite_origin;

  // Strict: duplicate keys, wrong types and trailing text are errors; unknown
  // keys are skipped; null is absent. Values come back as written.
  static Result<ServerSettings> from_json(std::string_view bytes);
  // Two-space indentation, backendUrl first, absent values left out.
  std::string to_pretty_json() const;
  friend bool operator==(const ServerSettings&, const ServerSettings&) = default;
};

// What the pages see: stored values, the values in force, and where the
// backend origin comes from ("env", "settings", "build" or "none").
struct ServerSettingsView {
  std::optional<std::string> backend_url;
  std::optional<std::string> invite_origin;
  std::optional<std::string> effective_backend_url;
  std::string effective_invite_origin;
  std::string backend_source;
  json::OrderedJson to_json() const;
};

// The built-in invite origin (a build setting).
std::string_view built_in_invite_origin();

class Store {
 public:
  // Reads <data dir>/server-settings.json; a missing, unreadable or
  // malformed file, and values that no longer validate, count as absent.
  // Each of these but a missing file is said in the log (the user's own
  // backend then no longer applies), and a file that cannot be read or
  // parsed is set aside as "server-settings.json.corrupt-<ms>" so the next
  // save keeps it findable.
  void init(const std::filesystem::path& data_dir);

  // Both absent until init has run.
  ServerSettings current() const;

  // Validates and stores both values (absent or blank clears one) and writes
  // the file atomically. On any failure the previous values stay in force.
  Result<ServerSettings> save(const std::optional<std::string>& backend_url,
                              const std::optional<std::string>& invite_origin);

  std::optional<std::filesystem::path> path() const;

  AtomicWriteOptions write_options;  // test seam for write failures

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> path_;
  ServerSettings values_;
};

// The process's store, initialised by the set-up hook.
Store& process_store();

}  // namespace tavix::server_settings
