#include "services/updater/manifest.hpp"

#include <charconv>
#include <vector>

#include "base/json.hpp"

namespace tavix::updater {

Result<UpdateManifest> parse_manifest(std::string_view json_text) {
  auto doc = json::parse_strict(json_text);
  if (!doc) return fail("manifest is not JSON: " + doc.error());
  if (!doc->is_object()) return fail("manifest is not an object");
  UpdateManifest m;
  auto version = json::field<std::string>(*doc, "version");
  if (!version) return fail("manifest version: " + version.error());
  if (!compare_versions(*version, *version)) return fail("manifest version is not a version: " + *version);
  m.version = *version;
  auto notes = json::field<std::optional<std::string>>(*doc, "notes");
  if (!notes) return fail("manifest notes: " + notes.error());
  m.notes = *notes;
  auto platforms = doc->find("platforms");
  if (platforms == doc->end() || !platforms->is_object()) return fail("manifest has no platforms object");
  for (const auto& [key, entry] : platforms->items()) {
    auto url = json::field<std::string>(entry, "url");
    if (!url) return fail("platform " + key + " url: " + url.error());
    auto signature = json::field<std::string>(entry, "signature");
    if (!signature) return fail("platform " + key + " signature: " + signature.error());
    m.platforms.emplace(key, PlatformEntry{*url, *signature});
  }
  return m;
}

namespace {

struct Version {
  std::vector<unsigned long> core;
  std::vector<std::string> pre;
};

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  Version v;
  std::string_view core = text;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    for (auto id : split(text.substr(dash + 1), '.')) {
      if (id.empty()) return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  auto parts = split(core, '.');
  if (parts.size() != 3) return std::nullopt;
  for (auto p : parts) {
    if (!all_digits(p) || p.size() > 9) return std::nullopt;
    unsigned long n = 0;
    std::from_chars(p.data(), p.data() + p.size(), n);
    v.core.push_back(n);
  }
  return v;
}

int compare_pre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    bool na = all_digits(a[i]), nb = all_digits(b[i]);
    if (na && nb) {
      if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
    } else if (na != nb) {
      return na ? -1 : 1;  // numeric identifiers sort before alphanumeric ones
    }
    if (int c = a[i].compare(b[i]); c != 0) return c < 0 ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a);
  auto vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  for (std::size_t i = 0; i < 3; ++i) {
    if (va->core[i] != vb->core[i]) return va->core[i] < vb->core[i] ? -1 : 1;
  }
  return compare_pre(va->pre, vb->pre);
}

}  // namespace tavix::updater
