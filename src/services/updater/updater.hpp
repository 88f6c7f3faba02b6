#pragma once
// Update checks and installation.
//
// `UpdaterService` is the platform facility: it fetches the manifest, streams
// and verifies the download, and installs it. `UpdateCommands` adds the
// product's rules on top (configured or not, a missing platform entry, the
// installer guard, the log lines, the status record the pages receive) and is
// what the three update commands call.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "services/updater/manifest.hpp"
#include "services/updater/minisign.hpp"

namespace tavix::updater {

struct UpdateStatus {
  enum class Kind : std::uint8_t { up_to_date = 0, available = 1, installed = 2 };
  Kind status = Kind::up_to_date;
  std::optional<std::string> version;
  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

// {"status": "...", "version": ... } with the keys in that order, as the
// commands reply it; `status_json` is its text.
json::OrderedJson status_to_json(const UpdateStatus& status);
std::string status_json(const UpdateStatus& status);

// True when the context's plug-in settings hold "updater" with an
// "endpoints" array of at least one string that is not blank.
bool endpoints_configured(const json::Json& plugin_settings);

struct AvailableUpdate {
  std::string version;
  std::string current_version;
  PlatformEntry entry;
};

struct CheckError {
  bool no_platform_entry = false;  // told apart: treated as up to date
  std::string message;
};

class UpdaterService {
 public:
  virtual ~UpdaterService() = default;
  // No value: no update (including an endpoint answer of 204).
  virtual expected<std::optional<AvailableUpdate>, CheckError> check() = 0;
  // Calls `on_chunk(length, total)` per chunk and verifies the signature.
  virtual Result<std::string> download(
      const AvailableUpdate& update,
      const std::function<void(std::size_t, std::optional<std::uint64_t>)>& on_chunk) = 0;
  virtual Result<void> install(const AvailableUpdate& update, std::string_view bytes) = 0;
};

struct HttpUpdaterConfig {
  std::string endpoint;                  // the manifest URL
  std::string public_key;                // minisign public key (Base64 line or .pub file text)
  std::string running_version;           // this build's version
  std::filesystem::path install_target;  // the executable to replace
  std::uint64_t max_download_bytes = 512ull << 20;
  long timeout_seconds = 60;
};

// Over libcurl with the system's certificate store.
Result<std::unique_ptr<UpdaterService>> make_http_updater(HttpUpdaterConfig config);

class UpdateCommands {
 public:
  using Builder = std::function<Result<std::unique_ptr<UpdaterService>>()>;

  UpdateCommands(bool configured, Builder build);

  // The launch check: only the first call checks; later calls give no value.
  Result<std::optional<UpdateStatus>> run_launch_update_check();
  Result<UpdateStatus> check_compatible_update_available();
  Result<UpdateStatus> download_and_install_compatible_update();

 private:
  Result<std::pair<std::unique_ptr<UpdaterService>, std::optional<AvailableUpdate>>> check(bool for_install);

  bool configured_;
  Builder build_;
  std::atomic<bool> launch_checked_{false};
  std::atomic<bool> unconfigured_logged_{false};
  std::mutex download_;  // one download at a time
};

}  // namespace tavix::updater
