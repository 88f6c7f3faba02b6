/*
 * Reduces user-entered server addresses to plain origins and keeps two of them, for the backend
 * and for invite links, in a JSON file. `validate_url` is the gate: values pass it when they are
 * saved and again when they are loaded. The store publishes values only after they are validated
 * and, for a save, written to disk, so readers see either the old pair or the new one. `init` has
 * to run before a save can succeed, since it supplies the path.
 */
#include "services/rooms/server_settings.hpp"

#include <curl/curl.h>

#include <memory>

#include "base/unicode.hpp"
#include "logging/log.hpp"

#ifndef TAVIX_BUILTIN_INVITE_ORIGIN
// Applies only when the build does not define the macro itself.
#define TAVIX_BUILTIN_INVITE_ORIGIN "https://meet.tavix.app"
#endif

namespace tavix::server_settings {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "desktop_lib::server_settings";

// Changes A to Z only, whatever the locale; other bytes, including those of UTF-8 sequences, pass
// through.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// URL handles come from curl and need its own cleanup call, which this ties to `unique_ptr`.
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Strings handed out by curl must go back through `curl_free`, which accepts null, so this also
// works when the call failed.
struct CurlString {
  char* p = nullptr;
  ~CurlString() { curl_free(p); }
};

// curl reports an absent part as an error code, so none here means "not in the URL" as well as
// "could not be read". The text is copied out before `s` frees it.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  CurlString s;
  if (curl_url_get(url, part, &s.p, flags) != CURLUE_OK || s.p == nullptr) return std::nullopt;
  return std::string(s.p);
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  std::string h = ascii_lower(host);
  return h == "localhost" || h == "127.0.0.1" || h == "::1";
}

Result<std::string> validate_url(std::string_view value, bool lenient) {
  const std::string general(kGeneralMessage);
  std::string_view trimmed = trim_white_space(value);
  // The limit counts bytes, not characters, and applies after trimming.
  if (trimmed.empty() || trimmed.size() > kMaxUrlBytes) return fail(general);
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return fail(general);
  std::string text(trimmed);
  // No guessing of a scheme, no spaces, no schemes other than the ones curl
  // knows; the scheme check below narrows that to http and https.
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return fail(general);
  auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  if (!scheme) return fail(general);
  std::string s = ascii_lower(*scheme);
  if (s != "https" && s != "http") return fail(general);
  auto host = url_part(url.get(), CURLUPART_HOST);
  if (!host || host->empty()) return fail(general);
  // A user name or password is refused rather than silently dropped from the origin.
  if (url_part(url.get(), CURLUPART_USER) || url_part(url.get(), CURLUPART_PASSWORD)) return fail(general);
  std::string path = url_part(url.get(), CURLUPART_PATH).value_or("");
  while (!path.empty() && path.back() == '/') path.pop_back();
  // "/api" and "/api/token" are tolerated, with or without trailing slashes, but do not become
  // part of the result. Other paths are an error.
  if (!path.empty() && path != "/api" && path != "/api/token") return fail(general);
  std::string h = ascii_lower(*host);
  if (!lenient && s == "http" && !is_loopback_host(h)) return fail(std::string(kPlainHttpMessage));
  // An IPv6 address needs brackets, or its colons would run into the port. They are added only if
  // the host came without them; `front` is fine because an empty host was refused above.
  if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
  std::string origin = s + "://" + h;
  // A port equal to the scheme's default is dropped, as a URL parser does.
  if (auto port = url_part(url.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT)) origin += ":" + *port;
  return origin;
}

// The outer result carries a validation error and the inner optional "no value", so callers can
// tell a cleared setting from a bad one.
Result<std::optional<std::string>> normalize_optional_url(const std::optional<std::string>& value) {
  if (!value) return std::optional<std::string>{};
  if (trim_white_space(*value).empty()) return std::optional<std::string>{};
  auto origin = validate_url(*value, false);
  if (!origin) return fail(origin.error());
  return std::optional<std::string>(std::move(*origin));
}

// Checks the JSON shape only. Whether the values are acceptable origins is decided in
// `Store::init`.
Result<ServerSettings> ServerSettings::from_json(std::string_view bytes) {
  auto parsed = json::parse_strict(bytes);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail(json::invalid_type(*parsed, "struct ServerSettings"));
  auto backend = json::field<std::optional<std::string>>(*parsed, "backendUrl");
  if (!backend) return fail(backend.error());
  auto invite = json::field<std::optional<std::string>>(*parsed, "inviteOrigin");
  if (!invite) return fail(invite.error());
  return ServerSettings{std::move(*backend), std::move(*invite)};
}

std::string ServerSettings::to_pretty_json() const {
  json::OrderedJson out = json::OrderedJson::object();
  if (backend_url) out["backendUrl"] = *backend_url;
  if (invite_origin) out["inviteOrigin"] = *invite_origin;
  // The `replace` handler substitutes invalid UTF-8 instead of throwing. With both values absent
  // the text is "{}".
  return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Absent values are written as null here, unlike in the stored file, so the five keys are present
// in each reply.
json::OrderedJson ServerSettingsView::to_json() const {
  json::OrderedJson out = json::OrderedJson::object();
  auto opt = [](const std::optional<std::string>& v) { return v ? json::OrderedJson(*v) : json::OrderedJson(nullptr); };
  out["backendUrl"] = opt(backend_url);
  out["inviteOrigin"] = opt(invite_origin);
  out["effectiveBackendUrl"] = opt(effective_backend_url);
  out["effectiveInviteOrigin"] = effective_invite_origin;
  out["backendSource"] = backend_source;
  return out;
}

std::string_view built_in_invite_origin() { return TAVIX_BUILTIN_INVITE_ORIGIN; }

// Reads and validates without the lock and takes it only to publish the outcome. The path is set
// even if the file was unreadable, so a later save can write a new one.
void Store::init(const fs::path& data_dir) {
  fs::path path = data_dir / "server-settings.json";
  ServerSettings loaded;
  std::optional<std::string> unreadable;
  std::error_code missing;
  // Only a clear "does not exist" counts as missing. If the check itself fails, the read below is
  // tried and its error reported.
  if (!fs::exists(path, missing) && !missing) {
    // No file: the built-in origins apply, as on a first start.
  } else if (auto bytes = read_file(path); !bytes) {
    unreadable = bytes.error();
  } else if (auto parsed = ServerSettings::from_json(*bytes); !parsed) {
    unreadable = parsed.error();
  } else {
    // Judges each value alone, so one that is refused does not take the other with it. The file is
    // not rewritten here; a refused value stays in it until the next save.
    auto keep = [](const std::optional<std::string>& v, std::string_view key) -> std::optional<std::string> {
      if (!v) return std::nullopt;
      auto origin = validate_url(*v, false);
      if (!origin) {
        TAVIX_WARN(kLogTarget, "server settings: the stored {} is not accepted any more ({}); it is not used", key,
                   origin.error());
        return std::nullopt;
      }
      return *origin;
    };
    loaded.backend_url = keep(parsed->backend_url, "backendUrl");
    loaded.invite_origin = keep(parsed->invite_origin, "inviteOrigin");
  }
  if (unreadable) {
    auto aside = set_aside_unreadable(path);
    if (aside) {
      TAVIX_WARN(kLogTarget, "{}",
                 "server settings: " + path.string() + " could not be read (" + *unreadable +
                     "); the built-in servers apply, and the file was kept as " + aside->string());
    } else {
      TAVIX_WARN(kLogTarget, "{}",
                 "server settings: " + path.string() + " could not be read (" + *unreadable +
                     "); the built-in servers apply, and the file could not be moved aside (" + aside.error() + ")");
    }
  }
  std::lock_guard lock(mutex_);
  path_ = std::move(path);
  values_ = std::move(loaded);
}

// Hands out a copy, which the caller can use without the lock while another thread saves.
ServerSettings Store::current() const {
  std::lock_guard lock(mutex_);
  return values_;
}

std::optional<fs::path> Store::path() const {
  std::lock_guard lock(mutex_);
  return path_;
}

Result<ServerSettings> Store::save(const std::optional<std::string>& backend_url,
                                   const std::optional<std::string>& invite_origin) {
  // Both values are validated before the lock and the disk are touched, so one bad value leaves
  // both settings unchanged.
  auto backend = normalize_optional_url(backend_url);
  if (!backend) return fail(backend.error());
  auto invite = normalize_optional_url(invite_origin);
  if (!invite) return fail(invite.error());
  std::lock_guard lock(mutex_);
  if (!path_) return fail("settings not initialized");
  ServerSettings next{std::move(*backend), std::move(*invite)};
  // The folder is made here so that its failure gets its own message; the write is then told not
  // to create parents.
  if (auto made = ensure_dir(path_->parent_path()); !made) return fail("create settings dir: " + made.error());
  AtomicWriteOptions options = write_options;
  options.create_parents = false;
  if (auto written = write_file_atomic(*path_, next.to_pretty_json(), options); !written)
    return fail("write settings: " + written.error());
  // Memory follows the file: this is reached only after the write succeeded.
  values_ = next;
  return next;
}

// Created on first use, which C++ makes thread-safe. Until `init` runs it has no path and its
// `save` fails.
Store& process_store() {
  static Store store;
  return store;
}

}  // namespace tavix::server_settings
