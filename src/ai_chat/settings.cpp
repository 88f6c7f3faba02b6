/*
 * Converts the settings record to JSON text and back, and keeps one copy of it in memory behind a
 * mutex. Reading runs from parse to type check to unprotecting the key, and a failed parse or type
 * check gives the defaults. Writing protects the key, dumps the text, fills a temporary file and
 * renames it. The store's setters change memory first and then write while still holding the
 * mutex, so both change in the same order. They fail until load has set a path.
 */
#include "ai_chat/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/atomic_file.hpp"
#include "base/error_text.hpp"
#include "base/unicode.hpp"

namespace tavix::ai_chat {

namespace {

std::string os_error(int err) { return tavix::system_error_text(err); }

// Thrown by the type checks and caught in parse_settings, so one wrong type discards the fields
// already read as well.
struct Malformed {};

// A known key of the wrong type makes the whole document malformed.
AiChatSettings read_document(const json::Json& doc, KeyBox& box) {
  if (!doc.is_object()) throw Malformed{};
  AiChatSettings s;
  // An absent `enabled` keeps the default, but an explicit null is malformed, unlike the two key
  // fields, where null counts as absent.
  if (auto it = doc.find("enabled"); it != doc.end()) {
    if (!it->is_boolean()) throw Malformed{};
    s.enabled = it->get<bool>();
  }
  std::optional<std::string> protected_key;
  if (auto it = doc.find("apiKeyProtected"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) throw Malformed{};
    protected_key = it->get<std::string>();
  }
  std::optional<std::string> plain_key;
  if (auto it = doc.find("apiKey"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) throw Malformed{};
    plain_key = it->get<std::string>();
  }
  // A protected key wins outright: whatever unprotect yields is the result, and a plain key beside
  // it is not used as a fallback.
  if (protected_key) s.api_key = box.unprotect(*protected_key);
  else s.api_key = std::move(plain_key);
  return s;
}

}  // namespace

AiChatSettingsStatus status_of(const AiChatSettings& s) {
  // A key read from a file is not trimmed, so a blank one can be held here and still count as no
  // key.
  return {s.enabled, s.api_key.has_value() && !trim_white_space(*s.api_key).empty()};
}

json::OrderedJson to_json(const AiChatSettingsStatus& s) {
  json::OrderedJson j = json::OrderedJson::object();
  j["enabled"] = s.enabled;
  j["hasApiKey"] = s.has_api_key;
  return j;
}

Result<std::string> serialize_settings(const AiChatSettings& s, KeyBox& box) {
  json::OrderedJson j = json::OrderedJson::object();
  j["enabled"] = s.enabled;
  if (s.api_key) {
    auto protected_key = box.protect(*s.api_key);
    if (!protected_key) return fail(protected_key.error());
    j["apiKeyProtected"] = *protected_key;
  }
  // dump throws when a string is not valid UTF-8; the catch turns that into an ordinary failure.
  try {
    return j.dump(2);
  } catch (const json::OrderedJson::exception& e) {
    return fail(std::string("serialize settings: ") + e.what());
  }
}

AiChatSettings parse_settings(std::string_view text, KeyBox& box) {
  auto doc = json::parse_strict(text);
  if (!doc) return {};
  try {
    return read_document(*doc, box);
  } catch (const Malformed&) {
    return {};
  }
}

Result<void> persist(const std::filesystem::path& path, const AiChatSettings& s, KeyBox& box) {
  std::error_code ec;
  const auto dir = path.parent_path();
  if (!dir.empty()) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail("create settings dir: " + ec.message());
  }
  // Serialised (and the key protected) before anything is touched, so a
  // refused protection writes nothing.
  auto text = serialize_settings(s, box);
  if (!text) return fail(text.error());

  auto tmp = path;
  tmp += ".tmp";
  // The mode 0600 below applies only when open creates the file, so a leftover would keep its own
  // permissions.
  std::filesystem::remove(tmp, ec);  // a stale one from an interrupted write

  const int fd = ::open(tmp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return fail("write settings: " + os_error(errno));
  std::string_view rest = *text;
  // write may take fewer bytes than offered: if 600 of 1000 go out, the next round offers the last
  // 400. An interrupted call is repeated with nothing dropped.
  while (!rest.empty()) {
    const auto n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fail("write settings: " + os_error(err));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data must be on disk before the rename, or a power cut could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("write settings: " + os_error(err));
  }
  if (::close(fd) != 0) return fail("write settings: " + os_error(errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename settings into place: " + os_error(errno));
  // The rename itself survives a power cut only once the folder is flushed.
  const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: the new file is already in place, so a folder that cannot be opened or flushed
  // does not fail the write.
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

SettingsStore::SettingsStore(BoxFactory make_box) : make_box_(std::move(make_box)) {}

void SettingsStore::load(const std::filesystem::path& dir) {
  auto path = dir / std::string(kSettingsFileName);
  auto box = make_box_(dir);
  AiChatSettings values;
  if (auto text = read_file(path)) values = parse_settings(*text, *box);
  // File and key box are handled before the lock is taken; the three fields then change together,
  // so no caller sees a path without its box.
  std::lock_guard lock(mutex_);
  path_ = std::move(path);
  box_ = std::move(box);
  values_ = std::move(values);
}

AiChatSettings SettingsStore::snapshot() {
  std::lock_guard lock(mutex_);
  if (!path_) return {};
  return values_;
}

bool SettingsStore::loaded() {
  std::lock_guard lock(mutex_);
  return path_.has_value();
}

Result<AiChatSettingsStatus> SettingsStore::store_api_key(std::optional<std::string> key) {
  // Worked out before locking: "  abc " becomes "abc", while "   " leaves this empty and so clears
  // the key.
  std::optional<std::string> next;
  if (key) {
    auto trimmed = trim_white_space(*key);
    if (!trimmed.empty()) next = std::string(trimmed);
  }
  std::lock_guard lock(mutex_);
  if (!path_) return fail("settings not initialized");
  values_.api_key = std::move(next);
  if (auto r = persist(*path_, values_, *box_); !r) return fail(r.error());
  return status_of(values_);
}

Result<AiChatSettingsStatus> SettingsStore::store_enabled(bool enabled) {
  std::lock_guard lock(mutex_);
  if (!path_) return fail("settings not initialized");
  values_.enabled = enabled;
  if (auto r = persist(*path_, values_, *box_); !r) {
    // Memory ends up false after either failed write, since a failed switch-off has already set
    // it.
    if (enabled) values_.enabled = false;
    return fail(r.error());
  }
  return status_of(values_);
}

SettingsStore& settings_store() {
  static SettingsStore store;
  return store;
}

}  // namespace tavix::ai_chat
