#pragma once
// The client of the one plug-in registry a build may trust: its base URL
// and minisign public key are compiled in (`RegistryConfig`), and nothing at
// run time can add or change a registry. Every download goes through a
// fresh HTTP client with fixed settings (no redirects, 10 s to connect, 60 s
// in all) and under a byte limit counted chunk by chunk; the index is
// verified with the registry key, validated, and refused when it is older
// than the newest one accepted from the same registry. Installation fetches
// the index afresh, checks the chosen version and its bundle (size, digest,
// signature, manifest) and hands it to the store.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "plugins/registry_index.hpp"
#include "plugins/store.hpp"

typedef void CURL;

namespace tavix::plugins::registry {

struct RegistryConfig {
  std::string url;         // base URL, no trailing slash
  std::string public_key;  // the key line, or a whole minisign .pub file
};

inline constexpr std::string_view kNotConfigured = "no plugin registry is configured in this build";
inline constexpr std::uint64_t kIndexLimit = 1'048'576;
inline constexpr std::uint64_t kSignatureLimit = 4096;

// The build's registry, or none (the default build).
std::optional<RegistryConfig> built_in_config();

// {configured, url}: from the build setting only.
json::OrderedJson registry_status(const std::optional<RegistryConfig>& config);

// One registry HTTP client; requests made through it share its settings.
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  CURL* handle() const { return handle_; }

 private:
  CURL* handle_;
};

// The body of `url` within `limit` bytes; `base_url` labels the messages.
Result<std::string> read_body(std::string_view base_url, std::string_view url, std::uint64_t limit, HttpClient& client);
// The same, and the bytes must be UTF-8.
Result<std::string> get(std::string_view base_url, std::string_view url, std::uint64_t limit, HttpClient& client);

// The trusted comment of a valid signature over `document`.
Result<std::string> verify_signature(std::string_view key_text, std::string_view document,
                                     std::string_view signature_text);
// The signing time from a trusted comment's first "timestamp:" piece.
std::optional<std::uint64_t> parse_timestamp(std::string_view trusted_comment);
Result<void> check_rollback(const std::optional<store::RegistrySeen>& seen, std::string_view base_url,
                            std::uint64_t generated_at_ms, std::uint64_t signed_at_s);

struct RegistryIndexView {
  RegistryIndex index;
  std::string trusted_comment;
  std::string registry_url;
};
json::OrderedJson to_json(const RegistryIndexView& view);

// Download, signature, timestamp, validation, then the rollback check and the
// record of the accepted index as one step under the store's lock.
Result<RegistryIndexView> fetch_index(const RegistryConfig& config);

Result<void> check_permissions(std::string_view plugin_id, std::string_view version, const RegistryVersion& entry);
// The manifest's declared permissions, after the length, digest, signature
// and manifest checks.
Result<std::vector<std::string>> verify_bundle(std::string_view key_text, std::string_view bundle,
                                               std::string_view signature_text, std::string_view plugin_id,
                                               const RegistryVersion& entry);
// Known permissions the index lists and the manifest declares, sorted, once.
std::vector<std::string> sorted_permissions(const std::vector<std::string>& listed,
                                            const std::vector<std::string>& declared);
std::uint64_t unix_time_ms();

Result<store::InstalledRecord> install_from_registry(const std::optional<RegistryConfig>& config,
                                                     std::string_view plugin_id, std::string_view version);

}  // namespace tavix::plugins::registry
