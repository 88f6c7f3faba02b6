#include "services/updater/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_file.hpp"
#include "base/unicode.hpp"
#include "logging/log.hpp"
#include "services/updater/installer_guard.hpp"

namespace tavix::updater {

namespace {
constexpr std::string_view kLogTarget = "desktop_lib::updater";
}  // namespace

json::OrderedJson status_to_json(const UpdateStatus& status) {
  json::OrderedJson o;
  switch (status.status) {
    case UpdateStatus::Kind::up_to_date: o["status"] = "up-to-date"; break;
    case UpdateStatus::Kind::available: o["status"] = "available"; break;
    case UpdateStatus::Kind::installed: o["status"] = "installed"; break;
  }
  o["version"] = status.version ? json::OrderedJson(*status.version) : json::OrderedJson(nullptr);
  return o;
}

std::string status_json(const UpdateStatus& status) { return json::dump(status_to_json(status)); }

bool endpoints_configured(const json::Json& plugin_settings) {
  if (!plugin_settings.is_object()) return false;
  auto updater = plugin_settings.find("updater");
  if (updater == plugin_settings.end() || !updater->is_object()) return false;
  auto endpoints = updater->find("endpoints");
  if (endpoints == updater->end() || !endpoints->is_array()) return false;
  for (const auto& e : *endpoints) {
    if (e.is_string() && !trim_white_space(e.get_ref<const std::string&>()).empty()) return true;
  }
  return false;
}

namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

struct Fetch {
  long status = 0;
  std::string body;
  std::optional<std::uint64_t> total;
  std::string error;
};

struct FetchState {
  Fetch* out;
  const std::function<void(std::size_t, std::optional<std::uint64_t>)>* on_chunk;
  std::uint64_t limit;
  CURL* curl;
  bool too_big = false;
};

std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user) {
  auto* st = static_cast<FetchState*>(user);
  std::size_t len = size * n;
  if (st->out->body.size() + len > st->limit) {
    st->too_big = true;
    return 0;
  }
  if (!st->out->total) {
    curl_off_t cl = -1;
    if (curl_easy_getinfo(st->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) == CURLE_OK && cl >= 0)
      st->out->total = static_cast<std::uint64_t>(cl);
  }
  st->out->body.append(data, len);
  if (st->on_chunk && *st->on_chunk) (*st->on_chunk)(len, st->out->total);
  return len;
}

Fetch fetch(const std::string& url, long timeout_seconds, std::uint64_t limit,
            const std::function<void(std::size_t, std::optional<std::uint64_t>)>* on_chunk) {
  static CurlGlobal global;
  Fetch out;
  CURL* curl = curl_easy_init();
  if (!curl) {
    out.error = "cannot start the HTTP client";
    return out;
  }
  FetchState st{&out, on_chunk, limit, curl};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "tavix-updater");
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  if (st.too_big) {
    out.error = "download is larger than " + std::to_string(limit) + " bytes";
  } else if (rc != CURLE_OK) {
    out.error = curl_easy_strerror(rc);
  }
  curl_easy_cleanup(curl);
  return out;
}

class HttpUpdater final : public UpdaterService {
 public:
  HttpUpdater(HttpUpdaterConfig config, MinisignPublicKey key) : config_(std::move(config)), key_(key) {}

  expected<std::optional<AvailableUpdate>, CheckError> check() override {
    Fetch f = fetch(config_.endpoint, 30, 4u << 20, nullptr);
    if (!f.error.empty()) return unexpected(CheckError{false, f.error});
    if (f.status == 204) return std::optional<AvailableUpdate>{};
    if (f.status < 200 || f.status > 299)
      return unexpected(CheckError{false, "the update endpoint answered status " + std::to_string(f.status)});
    auto manifest = parse_manifest(f.body);
    if (!manifest) return unexpected(CheckError{false, manifest.error()});
    auto order = compare_versions(manifest->version, config_.running_version);
    if (!order) return unexpected(CheckError{false, "cannot compare versions " + manifest->version});
    if (*order <= 0) return std::optional<AvailableUpdate>{};
    auto entry = manifest->platforms.find(std::string(kPlatformKey));
    if (entry == manifest->platforms.end())
      return unexpected(CheckError{true, "the manifest has no entry for " + std::string(kPlatformKey)});
    return std::optional<AvailableUpdate>(AvailableUpdate{manifest->version, config_.running_version, entry->second});
  }

  Result<std::string> download(
      const AvailableUpdate& update,
      const std::function<void(std::size_t, std::optional<std::uint64_t>)>& on_chunk) override {
    Fetch f = fetch(update.entry.url, config_.timeout_seconds * 10, config_.max_download_bytes, &on_chunk);
    if (!f.error.empty()) return fail(f.error);
    if (f.status < 200 || f.status > 299) return fail("the download answered status " + std::to_string(f.status));
    auto verified = verify(key_, update.entry.signature, f.body);
    if (!verified) return fail("signature check failed: " + verified.error());
    return std::move(f.body);
  }

  Result<void> install(const AvailableUpdate&, std::string_view bytes) override {
    const auto& target = config_.install_target;
    auto dir = target.parent_path();
    // Only an installation the user owns is replaced in place; a system-wide
    // one belongs to the package manager.
    if (::access(dir.c_str(), W_OK) != 0 ||
        (::access(target.c_str(), F_OK) == 0 && ::access(target.c_str(), W_OK) != 0))
      return fail("the installed program at " + target.string() + " is not writable by this user");
    AtomicWriteOptions options;
    options.file_mode = 0755;
    options.create_parents = false;
    return write_file_atomic(target, bytes, options);
  }

 private:
  HttpUpdaterConfig config_;
  MinisignPublicKey key_;
};

}  // namespace

Result<std::unique_ptr<UpdaterService>> make_http_updater(HttpUpdaterConfig config) {
  if (trim_white_space(config.endpoint).empty()) return fail("no endpoint");
  auto key = parse_public_key(config.public_key);
  if (!key) return fail("invalid update public key: " + key.error());
  if (!compare_versions(config.running_version, config.running_version))
    return fail("running version is not a version: " + config.running_version);
  return std::unique_ptr<UpdaterService>(std::make_unique<HttpUpdater>(std::move(config), *key));
}

UpdateCommands::UpdateCommands(bool configured, Builder build) : configured_(configured), build_(std::move(build)) {}

Result<std::pair<std::unique_ptr<UpdaterService>, std::optional<AvailableUpdate>>> UpdateCommands::check(
    bool for_install) {
  using Out = std::pair<std::unique_ptr<UpdaterService>, std::optional<AvailableUpdate>>;
  if (!configured_) {
    if (!unconfigured_logged_.exchange(true)) {
      TAVIX_INFO(
          kLogTarget, "{}",
          "updater: no update endpoint configured in this build (plugins.updater.endpoints is empty) -- auto-update "
          "disabled; a release build sets TAVIX_UPDATER_ENDPOINT and TAVIX_UPDATER_PUBKEY in its CMake cache");
    }
    return Out{};
  }
  auto service = build_();
  if (!service) return fail("updater unavailable: " + service.error());
  auto found = (*service)->check();
  if (!found) {
    if (found.error().no_platform_entry) {
      TAVIX_INFO(kLogTarget, "updater: no manifest entry for this platform; treating as up-to-date");
      return Out{};
    }
    return fail("update check failed: " + found.error().message);
  }
  if (*found && !for_install) {
    TAVIX_INFO(kLogTarget, "{}",
               "updater: available " + (*found)->version + " (current " + (*found)->current_version +
                   ") -- waiting for explicit install");
  }
  return Out{std::move(*service), std::move(*found)};
}

Result<std::optional<UpdateStatus>> UpdateCommands::run_launch_update_check() {
  if (launch_checked_.exchange(true)) return std::optional<UpdateStatus>{};
  auto status = check_compatible_update_available();
  if (!status) return fail(status.error());
  return std::optional<UpdateStatus>(*status);
}

Result<UpdateStatus> UpdateCommands::check_compatible_update_available() {
  auto found = check(false);
  if (!found) return fail(found.error());
  if (!found->second) return UpdateStatus{};
  return UpdateStatus{UpdateStatus::Kind::available, found->second->version};
}

Result<UpdateStatus> UpdateCommands::download_and_install_compatible_update() {
  std::unique_lock one(download_, std::try_to_lock);
  if (!one.owns_lock()) return fail("update download failed: another update download is already running");
  auto found = check(true);
  if (!found) return fail(found.error());
  if (!found->second) return UpdateStatus{};
  const AvailableUpdate& update = *found->second;
  TAVIX_INFO(kLogTarget, "{}", "updater: available " + update.version + " (current " + update.current_version + ")");
  bool first = true;
  auto bytes = found->first->download(update, [&](std::size_t length, std::optional<std::uint64_t> total) {
    if (first) {
      first = false;
      TAVIX_INFO(kLogTarget, "{}",
                 "updater: downloading " + (total ? std::to_string(*total) : std::string("?")) + " bytes");
    }
    TAVIX_DEBUG(kLogTarget, "{}", "updater: downloaded chunk " + std::to_string(length) + " bytes");
  });
  if (!bytes) return fail("update download failed: " + bytes.error());
  TAVIX_INFO(kLogTarget, "updater: download finished");
  auto verdict = installer_guard(*bytes);
  if (!verdict) {
    TAVIX_ERROR(kLogTarget, "{}",
                "updater: archive guard rejected update " + update.version + ": " + verdict.error() +
                    " -- the app cannot retry its way out of this, so the failure toast offers a "
                    "manual installer download");
    return fail(verdict.error());
  }
  TAVIX_INFO(kLogTarget, "{}", verdict->log_line);
  auto installed = found->first->install(update, *bytes);
  if (!installed) return fail("update install failed: " + installed.error());
  TAVIX_INFO(kLogTarget, "{}", "updater: installed compatible update " + update.version);
  return UpdateStatus{UpdateStatus::Kind::installed, update.version};
}

}  // namespace tavix::updater
