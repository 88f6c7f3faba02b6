/*
 * Turns a plug-in id and version into an installed record through a chain of steps, where a step
 * that fails ends the run with a message. install_from_registry calls fetch_index, whose downloads
 * go through get and read_body and whose text reaches parse_index only after verify_signature has
 * accepted the same bytes. The chosen index entry then governs the rest: check_permissions reads
 * it before the bundle is fetched, and verify_bundle holds the bundle against its size, digest and
 * version. During read_body, libcurl calls on_header and on_write, which share one Transfer.
 */
#include "plugins/registry.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "base/check.hpp"
#include "base/minisign.hpp"
#include "base/unicode.hpp"
#include "base/version.hpp"
#include "logging/log.hpp"
#include "plugins/ids.hpp"

namespace tavix::plugins::registry {
namespace {

constexpr std::string_view kTarget = "desktop_lib::plugins::registry";

// The break leads to the final return, so a fault value that no case names gets the verification
// text too. Without a default label, a compiler can warn when an enumerator is added and not
// handled.
std::string fault_text(minisign::Fault fault) {
  switch (fault) {
    case minisign::Fault::encoding: return "Invalid encoding in minisign data";
    case minisign::Fault::algorithm: return "This signature algorithm is not supported by this implementation";
    case minisign::Fault::key_mismatch: return "The signature was created with a different key than the one provided";
    case minisign::Fault::verification: break;
  }
  return "The signature verification failed";
}

// State of one transfer, living in read_body's stack frame and reached by both callbacks through
// the user pointer. It must outlive curl_easy_perform.
struct Transfer {
  CURL* curl = nullptr;
  std::uint64_t limit = 0;
  std::string body;
  bool started = false;                // the first chunk arrived: status and length are known
  bool headers_done = false;           // the blank line after the headers was seen
  std::optional<std::string> refusal;  // why the write callback stopped the transfer
  std::string base;
};

// libcurl passes one header line per call, without a terminating null, so the length is size *
// count. Returning anything else would abort the transfer. read_body uses headers_done to tell a
// failed request from a failed read.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") t->headers_done = true;
  return size * count;
}

// Shared by on_write and by read_body's check after the transfer, so an error status reads the
// same with or without a body.
std::string status_refusal(const std::string& base, long status) {
  if (status >= 300 && status <= 399)
    return "registry " + base + ": server redirected (" + std::to_string(status) + "); redirects are not followed";
  return "registry " + base + ": HTTP " + std::to_string(status);
}

// Checks each chunk before appending it, so the body never grows past the limit. Returning 0 for a
// non-empty chunk makes libcurl stop with a write error, and the reason is left in refusal. With a
// limit of 4096 and 4000 bytes held, a chunk of 96 fits and one of 97 is refused.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t->started) {
    t->started = true;
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      t->refusal = status_refusal(t->base, status);
      return 0;
    }
    // Stays negative when the server declares no length, as with chunked encoding; the running
    // count below is then the only bound. The sign test must precede the cast, because -1 as an
    // unsigned number would exceed the limit.
    curl_off_t declared = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    if (declared >= 0 && static_cast<std::uint64_t>(declared) > t->limit) {
      t->refusal = "registry " + t->base + ": " + std::to_string(declared) + " bytes exceeds the " +
                   std::to_string(t->limit) + " byte limit";
      return 0;
    }
    t->body.reserve(declared >= 0 ? std::min<std::uint64_t>(t->limit, static_cast<std::uint64_t>(declared)) : 0);
  }
  if (t->body.size() + n > t->limit) {
    t->refusal = "registry " + t->base + ": response exceeds the " + std::to_string(t->limit) + " byte limit; aborted";
    return 0;
  }
  t->body.append(data, n);
  return n;
}

}  // namespace

json::OrderedJson registry_status(const std::optional<RegistryConfig>& config) {
  json::OrderedJson o;
  o["configured"] = config.has_value();
  o["url"] = config ? json::OrderedJson(config->url) : json::OrderedJson(nullptr);
  return o;
}

// curl_easy_init reports failure as null. That is checked here, and read_body uses handle()
// without a test of its own.
HttpClient::HttpClient() : handle_(curl_easy_init()) {
  TAVIX_CHECK_MSG(handle_ != nullptr, "registry HTTP client configuration is valid");
}

// Copying is deleted, so each handle has one owner and is cleaned up once.
HttpClient::~HttpClient() { curl_easy_cleanup(handle_); }

// Sets up the handle, blocks in curl_easy_perform while the callbacks fill t, then sorts the
// outcome: a refusal first, then a libcurl error, then the status.
Result<std::string> read_body(std::string_view base_url, std::string_view url, std::uint64_t limit,
                              HttpClient& client) {
  const std::string base(base_url);
  if (!is_https_url(url)) return fail("registry " + base + ": refusing non-https url " + std::string(url));
  CURL* curl = client.handle();
  // Drops the options of an earlier request, including pointers to that call's locals, but keeps
  // open connections, so a second download from the same host can reuse one.
  curl_easy_reset(curl);
  const std::string target(url);
  const std::string agent = "tavix-plugin-registry/" + std::string(kVersion);
  Transfer t;
  t.curl = curl;
  t.limit = limit;
  t.base = base;
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
  // Plain http stays enabled because is_https_url admits it for loopback hosts; the narrower rule
  // has been applied above.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect could lead to an address that is_https_url has not seen.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  // Keeps libcurl from using signals for its timeouts, which do not mix well with threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  CURLcode rc = curl_easy_perform(curl);
  // A refusal also makes rc a write error, whose general text would hide the reason, so it is
  // tested first.
  if (t.refusal) return fail(*t.refusal);
  if (rc != CURLE_OK) {
    // The buffer starts zeroed and libcurl does not fill it for every error; an empty one falls
    // back to the fixed text for rc.
    std::string what = error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
    if (t.headers_done) return fail("registry " + base + ": read failed: " + what);
    return fail("registry " + base + ": request failed: " + what);
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // on_write does not run for a reply without a body, so an empty 404 is caught only here. An
  // empty 204 passes and gives an empty string.
  if (status < 200 || status > 299) return fail(status_refusal(base, status));
  return std::move(t.body);
}

Result<std::string> get(std::string_view base_url, std::string_view url, std::uint64_t limit, HttpClient& client) {
  auto body = read_body(base_url, url, limit, client);
  if (!body) return body;
  // Tested on the whole body, since a multi-byte character may be split between two chunks.
  if (!is_valid_utf8(*body)) return fail("registry " + std::string(base_url) + ": response is not UTF-8");
  return body;
}

// Key and signature are parsed separately first so that the message tells which input is at fault.
// The parsed signature is not used further: verify_checked receives the signature text again.
Result<std::string> verify_signature(std::string_view key_text, std::string_view document,
                                     std::string_view signature_text) {
  auto key = minisign::parse_public_key_checked(key_text);
  if (!key) return fail("registry public key is not a minisign key: " + fault_text(key.error().fault));
  auto signature = minisign::parse_signature_checked(signature_text);
  if (!signature) return fail("signature file is malformed: " + fault_text(signature.error().fault));
  auto verified = minisign::verify_checked(*key, signature_text, document);
  if (!verified) return fail("signature does not verify: " + fault_text(verified.error().fault));
  return std::move(*verified);
}

// The first piece with the prefix decides, and a bad value there gives nothing instead of trying a
// later piece. "timestamp:1700000000 file:index.json" gives 1700000000; "timestamp: 17" gives
// nothing, because the blank ends the piece before the number.
std::optional<std::uint64_t> parse_timestamp(std::string_view comment) {
  constexpr std::string_view prefix = "timestamp:";
  std::size_t i = 0;
  while (i < comment.size()) {
    while (i < comment.size() && (comment[i] == ' ' || comment[i] == '\t')) ++i;
    std::size_t end = i;
    while (end < comment.size() && comment[end] != ' ' && comment[end] != '\t') ++end;
    std::string_view piece = comment.substr(i, end - i);
    i = end;
    if (piece.size() < prefix.size() || piece.substr(0, prefix.size()) != prefix) continue;
    std::string_view value = piece.substr(prefix.size());
    // std::from_chars accepts no plus sign, so one is removed. In "++5" the second fails the digit
    // test.
    if (!value.empty() && value[0] == '+') value.remove_prefix(1);
    if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // Digits alone can still exceed 64 bits: 18446744073709551616 is reported as out of range, not
    // wrapped.
    if (ec != std::errc() || ptr != value.data() + value.size()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

// Either time going backwards is enough to refuse, while equal times pass, so the same index can
// be fetched again. With 2000 and 50 stored, 2000 and 50 is accepted but 3000 and 49 is refused. A
// record from another URL is not compared.
Result<void> check_rollback(const std::optional<store::RegistrySeen>& seen, std::string_view base_url,
                            std::uint64_t generated_at_ms, std::uint64_t signed_at_s) {
  if (!seen || seen->url != base_url) return {};
  if (generated_at_ms < seen->generated_at_ms || signed_at_s < seen->signed_at_s)
    return fail("registry index is older than the last one accepted (generatedAt " + std::to_string(generated_at_ms) +
                " < " + std::to_string(seen->generated_at_ms) + ", signed " + std::to_string(signed_at_s) + " < " +
                std::to_string(seen->signed_at_s) + "); refusing a rollback");
  return {};
}

json::OrderedJson to_json(const RegistryIndexView& view) {
  json::OrderedJson o;
  o["index"] = to_json(view.index);
  o["trustedComment"] = view.trusted_comment;
  o["registryUrl"] = view.registry_url;
  return o;
}

Result<RegistryIndexView> fetch_index(const RegistryConfig& config) {
  HttpClient client;
  auto index = get(config.url, config.url + "/index.json", kIndexLimit, client);
  if (!index) return fail(index.error());
  auto signature = get(config.url, config.url + "/index.json.minisig", kSignatureLimit, client);
  if (!signature) return fail(signature.error());
  auto comment = verify_signature(config.public_key, *index, *signature);
  if (!comment) return fail("registry index signature: " + comment.error());
  auto signed_at = parse_timestamp(*comment);
  if (!signed_at) return fail("registry index signature carries no timestamp");
  auto parsed = parse_index(*index);
  if (!parsed) return fail(parsed.error());
  // The two times differ in source and unit: milliseconds from the signed document, seconds from
  // the signature's trusted comment.
  store::RegistrySeen seen{config.url, parsed->generated_at_ms, *signed_at};
  auto accepted = store::accept_registry_index(seen, [&](const std::optional<store::RegistrySeen>& stored) {
    return check_rollback(stored, config.url, seen.generated_at_ms, seen.signed_at_s);
  });
  if (!accepted) return fail(accepted.error());
  return RegistryIndexView{std::move(parsed->index), std::move(*comment), config.url};
}

// Gathers all unknown permissions before failing, so the message lists them together. Malformed
// ones are not caught here; parse_index has already refused an index containing them.
Result<void> check_permissions(std::string_view plugin_id, std::string_view version, const RegistryVersion& entry) {
  const std::string at = std::string(plugin_id) + "@" + std::string(version);
  if (!entry.verified) return fail(at + " has not been verified by the registry yet");
  std::string unknown;
  for (const auto& p : entry.permissions) {
    if (classify_permission(p) != PermissionStatus::Unknown) continue;
    if (!unknown.empty()) unknown += ", ";
    unknown += p;
  }
  if (!unknown.empty())
    return fail(at + " needs a newer Tavix: it asks for " + unknown + ", which this version does not support");
  return {};
}

Result<std::vector<std::string>> verify_bundle(std::string_view key_text, std::string_view bundle,
                                               std::string_view signature_text, std::string_view plugin_id,
                                               const RegistryVersion& entry) {
  // The length and digest tests come before the signature, and the JSON is parsed only once all
  // three hold.
  if (bundle.size() != entry.size)
    return fail("bundle is " + std::to_string(bundle.size()) + " bytes, index says " + std::to_string(entry.size));
  if (store::sha256_digest(bundle) != entry.sha256) return fail("bundle sha256 does not match the index");
  auto signature = verify_signature(key_text, bundle, signature_text);
  if (!signature) return fail("bundle signature: " + signature.error());
  auto doc = json::parse_strict(bundle);
  if (!doc) return fail("bundle is not JSON");
  if (!doc->is_object()) return fail("bundle has no manifest");
  auto manifest = doc->find("manifest");
  if (manifest == doc->end() || !manifest->is_object()) return fail("bundle has no manifest");
  // A missing key and a value that is not a string both give an empty string, so the comparisons
  // below need no branch for them.
  auto text_of = [&](std::string_view key) -> std::string {
    auto it = manifest->find(key);
    return it != manifest->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string id = text_of("id");
  // A valid signature does not say which plug-in was asked for; this test and the version test tie
  // the bundle to the request.
  if (id != plugin_id) return fail("bundle is for " + quote_debug(id) + ", expected " + std::string(plugin_id));
  const std::string version = text_of("version");
  if (version != entry.version)
    return fail("bundle is version " + quote_debug(version) + ", expected " + entry.version);
  const std::string entry_file = text_of("entry");
  auto files = doc->find("files");
  bool has_entry = false;
  if (files != doc->end() && files->is_object()) {
    auto file = files->find(entry_file);
    has_entry = file != files->end() && file->is_string() && !file->get_ref<const std::string&>().empty();
  }
  if (!has_entry) return fail("bundle lacks its entry file " + quote_debug(entry_file));
  std::vector<std::string> declared;
  // Entries that are not strings are skipped, and a missing list declares nothing. Since
  // sorted_permissions grants only what is declared, this can shrink the grant but not widen it.
  if (auto permissions = manifest->find("permissions"); permissions != manifest->end() && permissions->is_array())
    for (const auto& p : *permissions)
      if (p.is_string()) declared.push_back(p.get<std::string>());
  return declared;
}

// Listing ui:toast, storage, ui:toast and declaring storage, ui:toast, chat:post grants storage,
// ui:toast: chat:post is dropped because the index does not list it.
std::vector<std::string> sorted_permissions(const std::vector<std::string>& listed,
                                            const std::vector<std::string>& declared) {
  std::vector<std::string> granted;
  for (const auto& p : listed)
    if (classify_permission(p) == PermissionStatus::Known &&
        std::find(declared.begin(), declared.end(), p) != declared.end())
      granted.push_back(p);
  std::sort(granted.begin(), granted.end());
  // std::unique removes only neighbouring duplicates, so the sort has to come first.
  granted.erase(std::unique(granted.begin(), granted.end()), granted.end());
  return granted;
}

std::uint64_t unix_time_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge number in the cast.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The checks all come before write_bundle, so a failure in one of them stores no bundle. The
// accepted index is recorded by fetch_index even if the installation fails later.
Result<store::InstalledRecord> install_from_registry(const std::optional<RegistryConfig>& config,
                                                     std::string_view plugin_id, std::string_view version) {
  if (!config) return fail(std::string(kNotConfigured));
  if (!is_valid_plugin_id(plugin_id)) return fail("invalid plugin id: " + std::string(plugin_id));
  if (!is_release_version(version)) return fail("invalid version: " + std::string(version));
  auto view = fetch_index(*config);
  if (!view) return fail(view.error());
  // parse_index refuses duplicate ids and versions, so at most one element matches in each loop.
  // Both pointers lead into view, which must stay alive and unchanged until the record is filled.
  const RegistryPlugin* plugin = nullptr;
  for (const auto& p : view->index.plugins)
    if (p.id == plugin_id) plugin = &p;
  if (!plugin) return fail(std::string(plugin_id) + " is not in the registry");
  const RegistryVersion* entry = nullptr;
  for (const auto& v : plugin->versions)
    if (v.version == version) entry = &v;
  if (!entry) return fail(std::string(plugin_id) + "@" + std::string(version) + " is not in the registry");
  auto allowed = check_permissions(plugin_id, version, *entry);
  if (!allowed) return fail(allowed.error());

  HttpClient client;
  // The size from the signed index is the download limit, so a longer bundle is stopped during the
  // transfer; a shorter one is left for verify_bundle to refuse.
  auto bundle = read_body(config->url, entry->bundle_url, std::min(entry->size, kMaxBundleBytes), client);
  if (!bundle) return fail(bundle.error());
  auto signature = get(config->url, entry->sig_url, kSignatureLimit, client);
  if (!signature) return fail(signature.error());
  auto declared = verify_bundle(config->public_key, *bundle, *signature, plugin_id, *entry);
  if (!declared) return fail(declared.error());

  store::InstalledRecord record;
  record.version = entry->version;
  record.enabled = true;
  record.source = "registry";
  record.granted_permissions = sorted_permissions(entry->permissions, *declared);
  record.installed_at_ms = unix_time_ms();
  record.sha256 = entry->sha256;
  auto stored = store::write_bundle(plugin_id, record, *bundle);
  if (!stored) return fail(stored.error());
  TAVIX_INFO(kTarget, "plugins::registry: installed {}@{} from {}", plugin_id, version, config->url);
  return record;
}

}  // namespace tavix::plugins::registry
