/*
 * Turns the text of a registry index into checked structs, and such structs back into JSON.
 * parse_index works in two passes: read_index builds the structs and looks only at presence and
 * type, then the rules on values follow, covering times, ids, lengths, versions, permissions,
 * URLs, digests and sizes. The first violation rejects the whole index. classify_permission and
 * is_https_url also serve the download and install code, so changing them alters both what an
 * index may contain and what can be fetched or granted.
 */
#include "plugins/registry_index.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <set>

#include "base/unicode.hpp"
#include "plugins/ids.hpp"

namespace tavix::plugins::registry {
namespace {

// ---- typed reading: every listed key required unless optional ----

template <class T>
Result<T> required(const json::Json& object, std::string_view key, std::string_view type) {
  // A missing key and a value of the wrong type get different messages; the second is decode's own
  // text with the key in front.
  auto it = object.find(key);
  if (it == object.end()) return fail("missing field `" + std::string(key) + "` in " + std::string(type));
  auto v = json::decode<T>(*it);
  if (!v) return fail(std::string(key) + ": " + v.error());
  return v;
}

// Declares var in the calling scope, or returns the error from the calling function. It expands to
// several statements, so it cannot be the body of an unbraced if, and each name may be used once
// per scope.
#define TAVIX_READ(var, expr)                       \
  auto var##_read = (expr);                         \
  if (!var##_read) return fail(var##_read.error()); \
  auto var = std::move(*var##_read)  // NOLINT(bugprone-macro-parentheses): var is a name

// Run first by each reader, so that the key lookups after it work on an object.
Result<void> object_of(const json::Json& value, std::string_view type) {
  if (!value.is_object()) return fail(json::invalid_type(value, "struct " + std::string(type)));
  return {};
}

Result<RegistryScan> read_scan(const json::Json& v) {
  if (auto o = object_of(v, "RegistryScan"); !o) return fail(o.error());
  TAVIX_READ(tool, required<std::string>(v, "tool", "RegistryScan"));
  TAVIX_READ(report, required<std::string>(v, "reportSha256", "RegistryScan"));
  TAVIX_READ(at, required<std::string>(v, "at", "RegistryScan"));
  return RegistryScan{std::move(tool), std::move(report), std::move(at)};
}

// Every field but scan is required. Values are taken as they come; parse_index judges them later.
Result<RegistryVersion> read_version(const json::Json& v) {
  if (auto o = object_of(v, "RegistryVersion"); !o) return fail(o.error());
  RegistryVersion r;
  TAVIX_READ(version, required<std::string>(v, "version", "RegistryVersion"));
  TAVIX_READ(min_host, required<std::string>(v, "minHostVersion", "RegistryVersion"));
  TAVIX_READ(api, required<std::uint32_t>(v, "apiVersion", "RegistryVersion"));
  TAVIX_READ(permissions, required<std::vector<std::string>>(v, "permissions", "RegistryVersion"));
  TAVIX_READ(bundle_url, required<std::string>(v, "bundleUrl", "RegistryVersion"));
  TAVIX_READ(sig_url, required<std::string>(v, "sigUrl", "RegistryVersion"));
  TAVIX_READ(sha256, required<std::string>(v, "sha256", "RegistryVersion"));
  TAVIX_READ(size, required<std::uint64_t>(v, "size", "RegistryVersion"));
  TAVIX_READ(verified, required<bool>(v, "verified", "RegistryVersion"));
  r.version = std::move(version);
  r.min_host_version = std::move(min_host);
  r.api_version = api;
  r.permissions = std::move(permissions);
  r.bundle_url = std::move(bundle_url);
  r.sig_url = std::move(sig_url);
  r.sha256 = std::move(sha256);
  r.size = size;
  r.verified = verified;
  // An explicit null counts as absent, which matches to_json: it writes null for a version without
  // a scan.
  if (auto scan = v.find("scan"); scan != v.end() && !scan->is_null()) {
    auto s = read_scan(*scan);
    if (!s) return fail("scan: " + s.error());
    r.scan = std::move(*s);
  }
  return r;
}

Result<RegistryPlugin> read_plugin(const json::Json& v) {
  if (auto o = object_of(v, "RegistryPlugin"); !o) return fail(o.error());
  RegistryPlugin p;
  TAVIX_READ(id, required<std::string>(v, "id", "RegistryPlugin"));
  TAVIX_READ(name, required<std::string>(v, "name", "RegistryPlugin"));
  TAVIX_READ(description, required<std::string>(v, "description", "RegistryPlugin"));
  TAVIX_READ(publisher, required<std::string>(v, "publisher", "RegistryPlugin"));
  TAVIX_READ(latest, required<std::string>(v, "latest", "RegistryPlugin"));
  // Read by hand because each element goes through read_version. An empty array passes here and is
  // refused in parse_index.
  auto versions = v.find("versions");
  if (versions == v.end()) return fail("missing field `versions` in RegistryPlugin");
  if (!versions->is_array()) return fail("versions: " + json::invalid_type(*versions, "a sequence"));
  for (const auto& item : *versions) {
    auto version = read_version(item);
    if (!version) return fail("versions: " + version.error());
    p.versions.push_back(std::move(*version));
  }
  p.id = std::move(id);
  p.name = std::move(name);
  p.description = std::move(description);
  p.publisher = std::move(publisher);
  p.latest = std::move(latest);
  return p;
}

// Each level puts its key in front of an inner error, so a scan without its time reads "plugins:
// versions: scan: missing field `at` in RegistryScan". Keys that no reader looks up are ignored.
Result<RegistryIndex> read_index(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return fail(doc.error());
  const json::Json& v = *doc;
  if (auto o = object_of(v, "RegistryIndex"); !o) return fail(o.error());
  RegistryIndex index;
  TAVIX_READ(schema, required<std::uint32_t>(v, "schemaVersion", "RegistryIndex"));
  TAVIX_READ(generated, required<std::string>(v, "generatedAt", "RegistryIndex"));
  auto plugins = v.find("plugins");
  if (plugins == v.end()) return fail("missing field `plugins` in RegistryIndex");
  if (!plugins->is_array()) return fail("plugins: " + json::invalid_type(*plugins, "a sequence"));
  for (const auto& item : *plugins) {
    auto plugin = read_plugin(item);
    if (!plugin) return fail("plugins: " + plugin.error());
    index.plugins.push_back(std::move(*plugin));
  }
  index.schema_version = schema;
  index.generated_at = std::move(generated);
  return index;
}

#undef TAVIX_READ

// The empty test is needed because std::all_of is true for an empty range.
bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks neither digits nor overflow. parse_generated_at tests the text first and passes at most
// four digits, so 9999 is the largest result.
int number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

// Days from 1970-01-01 in the proleptic Gregorian calendar; the day is
// added linearly, so a day past the month's end counts on into the next.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the year before, which puts the leap day at the end of
  // the counted year.
  y -= m <= 2;
  // The 400-year block, rounded down: subtracting 399 corrects the division for negative years,
  // which would otherwise round towards zero.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of a year that starts on 1 March. Five months from March have 153 days, and the division
  // reproduces the month lengths: March gives 0 and April 155 / 5 = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A block has 146097 days, and 719468 moves day zero to 1970-01-01. For that date the counted
  // year is 1969, era 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Plain ASCII ranges, so the answer does not depend on the locale as std::islower does.
bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// Used for the parts of a host name and for the first segment of a permission. Upper case is
// refused, not folded.
bool is_label(std::string_view label) {
  return !label.empty() &&
         std::all_of(label.begin(), label.end(), [](char c) { return lower(c) || digit(c) || c == '-'; });
}

// Matched as whole strings, so order is irrelevant. A new entry needs the array size raised too.
// Fetch permissions that name a host are absent because classify_permission matches them by
// pattern.
constexpr std::array<std::string_view, 16> kKnown = {
    "storage",          "ui:panel",          "ui:toast",        "ui:overlay",         "ui:popover",  "ui:settings",
    "ui:header-button", "ui:toolbar-button", "chat:post",       "chat:commands",      "state:write", "shares:read",
    "meeting:read",     "data:publish",      "clipboard:write", "net:fetch:user-urls"};

// No value for a clock set before 1970, which makes parse_index refuse the index instead of
// comparing with a false time.
std::optional<std::uint64_t> system_now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  if (ms < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ms);
}

}  // namespace

// Returns milliseconds since 1970. "1970-01-02T00:00:01.5Z" is 1 day and 1 second, so 86401
// seconds, and with the fraction 86401500.
std::optional<std::uint64_t> parse_generated_at(std::string_view s) {
  const std::size_t n = s.size();
  // 20 characters means no fraction, 22 to 24 a fraction of one to three digits. 21 would leave a
  // dot without digits. The fixed lengths also make the indexing below stay in range.
  if (n != 20 && n != 22 && n != 23 && n != 24) return std::nullopt;
  if (!digits(s.substr(0, 4)) || s[4] != '-' || !digits(s.substr(5, 2)) || s[7] != '-' || !digits(s.substr(8, 2)) ||
      s[10] != 'T' || !digits(s.substr(11, 2)) || s[13] != ':' || !digits(s.substr(14, 2)) || s[16] != ':' ||
      !digits(s.substr(17, 2)))
    return std::nullopt;
  int fraction_ms = 0;
  if (n == 20) {
    if (s[19] != 'Z') return std::nullopt;
  } else {
    std::string_view fraction = s.substr(20, n - 21);
    if (s[19] != '.' || !digits(fraction) || s[n - 1] != 'Z') return std::nullopt;
    // Scales by the number of digits: ".5" is 500 ms, ".05" is 50 and ".005" is 5.
    fraction_ms = number(fraction) * (fraction.size() == 1 ? 100 : fraction.size() == 2 ? 10 : 1);
  }
  const int year = number(s.substr(0, 4));
  const int month = number(s.substr(5, 2));
  const int day = number(s.substr(8, 2));
  const int hour = number(s.substr(11, 2));
  const int minute = number(s.substr(14, 2));
  const int second = number(s.substr(17, 2));
  // Second 60 is allowed for leap seconds and counts as the first second of the next minute. The
  // lower bound on the year keeps the day count from going negative before the unsigned cast.
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second;
  return static_cast<std::uint64_t>(seconds) * 1000 + static_cast<std::uint64_t>(fraction_ms);
}

// Accepts a host with an optional leading "*." and an optional port. "*.example.com:8443" loses
// the wildcard, then the port, and leaves the labels "example" and "com". A bare "*" is no label
// and fails.
bool is_host_pattern(std::string_view text) {
  if (text.size() > 1 && text.substr(0, 2) == "*.") text.remove_prefix(2);
  // Splits at the last colon only; in "a:b:80" the remaining "a:b" then fails as a label.
  if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5 || !digits(port) || colon == 0) return false;
    text = text.substr(0, colon);
  }
  if (text.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    if (!is_label(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
      return false;
    if (dot == std::string_view::npos) return true;
    // After a trailing dot, start equals the length, so the next label is empty and the text is
    // refused.
    start = dot + 1;
  }
}

// Malformed text makes parse_index reject the whole index, whereas an Unknown permission only
// keeps check_permissions from allowing that version. "ui::panel" is Malformed for its empty
// segment; a well-formed name that is not in kKnown is Unknown.
PermissionStatus classify_permission(std::string_view p) {
  if (p.empty() || p.size() > 64) return PermissionStatus::Malformed;
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    std::size_t colon = p.find(':', start);
    std::string_view segment = p.substr(start,
                                        colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (segment.empty()) return PermissionStatus::Malformed;
    if (first) {
      // Only the first segment must start with a letter; later ones may hold dots and stars, as
      // host patterns need.
      if (!lower(segment[0]) || !is_label(segment)) return PermissionStatus::Malformed;
    } else if (!std::all_of(segment.begin(), segment.end(),
                            [](char c) { return lower(c) || digit(c) || c == '-' || c == '.' || c == '*'; })) {
      return PermissionStatus::Malformed;
    }
    first = false;
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (std::find(kKnown.begin(), kKnown.end(), p) != kKnown.end()) return PermissionStatus::Known;
  constexpr std::string_view fetch = "net:fetch:";
  // The host is everything after the prefix, so a port stays with it although the loop above split
  // at its colon. "net:fetch:example.com:8443" is Known, "net:fetch:*" is Unknown.
  if (p.substr(0, fetch.size()) == fetch) {
    std::string_view host = p.substr(fetch.size());
    if (host != "*" && is_host_pattern(host)) return PermissionStatus::Known;
  }
  return PermissionStatus::Unknown;
}

// Lets libcurl parse the URL, the library that will also fetch it, so both read the host alike.
// Besides https, it accepts http for three loopback hosts.
bool is_https_url(std::string_view url) {
  CURLU* handle = curl_url();
  if (!handle) return false;
  const std::string text(url);
  bool ok = false;
  // With no flags set, libcurl does not guess a missing scheme, so "example.com/x" is refused.
  if (curl_url_set(handle, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK && scheme && host && *host) {
      // Copies are lower-cased before comparing, so "HTTPS" or "LocalHost" is recognised. libcurl
      // keeps the brackets of an IPv6 host, hence "[::1]".
      std::string s(scheme), h(host);
      std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
      std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
      ok = s == "https" || (s == "http" && (h == "localhost" || h == "127.0.0.1" || h == "[::1]"));
    }
    // Both strings belong to the caller. They start as null, which curl_free ignores, so this also
    // holds if only one was obtained.
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(handle);
  return ok;
}

Result<ParsedIndex> parse_index(std::string_view text) { return parse_index(text, system_now_ms()); }

// Takes the time as an argument, so the result depends on the inputs alone; the other overload
// supplies the system clock.
Result<ParsedIndex> parse_index(std::string_view text, std::optional<std::uint64_t> now_ms) {
  auto read = read_index(text);
  if (!read) return fail("index is not valid JSON: " + read.error());
  RegistryIndex& index = *read;
  if (index.schema_version != 1) return fail("schemaVersion must be 1, got " + std::to_string(index.schema_version));
  auto generated = parse_generated_at(index.generated_at);
  if (!generated) return fail("generatedAt must be an RFC 3339 UTC timestamp");
  if (*generated < kRegistryEpochMs) return fail("generatedAt predates the registry");
  // Allows the registry's clock to run up to one day, 86,400,000 ms, ahead of this one. Without a
  // usable clock the index is refused.
  if (!now_ms || *generated > *now_ms + 86'400'000) return fail("generatedAt is in the future");

  std::set<std::string> ids;
  for (const auto& p : index.plugins) {
    if (!is_valid_plugin_id(p.id)) return fail("bad plugin id " + quote_debug(p.id));
    if (!ids.insert(p.id).second) return fail("duplicate plugin id " + p.id);
    // Name and description are measured in Unicode scalars, so an accented letter in composed form
    // counts once; the publisher's limit is in bytes.
    const std::size_t name_chars = count_scalars(p.name);
    if (name_chars < 1 || name_chars > 24) return fail(p.id + ": name must be 1..24 chars");
    if (count_scalars(p.description) > 140) return fail(p.id + ": description too long");
    if (p.publisher.empty() || p.publisher.size() > 64) return fail(p.id + ": publisher required");
    if (!is_release_version(p.latest)) return fail(p.id + ": latest is not a release version");
    if (p.versions.empty()) return fail(p.id + ": no versions");
    std::set<std::string> versions;
    for (const auto& v : p.versions) {
      const std::string at = p.id + "@" + v.version;
      // The format test short-circuits, so only well-formed versions enter the set, which is also
      // needed for the check of latest below.
      if (!is_release_version(v.version) || !versions.insert(v.version).second)
        return fail(p.id + ": bad or duplicate version " + quote_debug(v.version));
      if (!is_release_version(v.min_host_version)) return fail(at + ": bad minHostVersion");
      if (v.api_version == 0) return fail(at + ": bad apiVersion");
      std::set<std::string> permissions;
      for (const auto& permission : v.permissions)
        if (classify_permission(permission) == PermissionStatus::Malformed || !permissions.insert(permission).second)
          return fail(at + ": malformed or duplicate permission " + quote_debug(permission));
      if (!is_https_url(v.bundle_url) || !is_https_url(v.sig_url)) return fail(at + ": bundle/sig url must be https");
      // Upper-case hex is refused, as verify_bundle compares the digest as text.
      if (v.sha256.size() != 64 ||
          !std::all_of(v.sha256.begin(), v.sha256.end(), [](char c) { return digit(c) || (c >= 'a' && c <= 'f'); }))
        return fail(at + ": bad sha256");
      if (v.size < 1 || v.size > kMaxBundleBytes) return fail(at + ": bad size");
    }
    // Has to wait until the loop has filled the set.
    if (!versions.count(p.latest)) return fail(p.id + ": latest " + p.latest + " is not among versions");
  }
  // index refers into read, so moving it empties that result; nothing uses it afterwards.
  return ParsedIndex{std::move(index), *generated};
}

// Writes the same key names the readers look up, keeping the order of plug-ins and versions.
json::OrderedJson to_json(const RegistryIndex& index) {
  json::OrderedJson o;
  o["schemaVersion"] = index.schema_version;
  o["generatedAt"] = index.generated_at;
  json::OrderedJson plugins = json::OrderedJson::array();
  for (const auto& p : index.plugins) {
    json::OrderedJson po;
    po["id"] = p.id;
    po["name"] = p.name;
    po["description"] = p.description;
    po["publisher"] = p.publisher;
    po["latest"] = p.latest;
    json::OrderedJson versions = json::OrderedJson::array();
    for (const auto& v : p.versions) {
      json::OrderedJson vo;
      vo["version"] = v.version;
      vo["minHostVersion"] = v.min_host_version;
      vo["apiVersion"] = v.api_version;
      vo["permissions"] = v.permissions;
      vo["bundleUrl"] = v.bundle_url;
      vo["sigUrl"] = v.sig_url;
      vo["sha256"] = v.sha256;
      vo["size"] = v.size;
      vo["verified"] = v.verified;
      if (v.scan) {
        json::OrderedJson so;
        so["tool"] = v.scan->tool;
        so["reportSha256"] = v.scan->report_sha256;
        so["at"] = v.scan->at;
        vo["scan"] = std::move(so);
      } else {
        vo["scan"] = nullptr;
      }
      versions.push_back(std::move(vo));
    }
    po["versions"] = std::move(versions);
    plugins.push_back(std::move(po));
  }
  o["plugins"] = std::move(plugins);
  return o;
}

}  // namespace tavix::plugins::registry
