#pragma once
// The assistant's two user settings, kept in `ai-chat-settings.json` in the
// application data directory and in one process-wide record that the set-up
// hook fills once: whether the assistant is enabled, and the user's own
// model key, stored only in protected form. The pages never see the key,
// only whether a usable one is held.
//
// The file as written: pretty-printed with an indent of two, `enabled`
// first, then `apiKeyProtected` when a key is held, no newline at the end.
// A plain `apiKey` is read (when no protected key is there) but never
// written.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ai_chat/key_box.hpp"
#include "base/expected.hpp"
#include "base/json.hpp"

namespace tavix::ai_chat {

inline constexpr std::string_view kSettingsFileName = "ai-chat-settings.json";

struct AiChatSettings {
  std::optional<std::string> api_key;  // as stored
  bool enabled = false;
};

struct AiChatSettingsStatus {
  bool enabled = false;
  bool has_api_key = false;  // a key that is not only white space
};
AiChatSettingsStatus status_of(const AiChatSettings& s);
json::OrderedJson to_json(const AiChatSettingsStatus& s);

// The file's content for these settings, the key protected by `box`.
Result<std::string> serialize_settings(const AiChatSettings& s, KeyBox& box);
// The settings a file's text holds; the defaults for anything malformed.
AiChatSettings parse_settings(std::string_view text, KeyBox& box);
// Writes the file through a temporary sibling (`<name>.tmp`), flushed and
// renamed into place.
Result<void> persist(const std::filesystem::path& path, const AiChatSettings& s, KeyBox& box);

class SettingsStore {
 public:
  // Makes the key box for a data directory; the default keeps its key in
  // the Secret Service or beside the settings.
  using BoxFactory = std::function<std::shared_ptr<KeyBox>(const std::filesystem::path& dir)>;
  explicit SettingsStore(BoxFactory make_box = default_key_box);

  // Reads `dir`/ai-chat-settings.json; silent defaults when it is missing or
  // malformed. Never writes the file.
  void load(const std::filesystem::path& dir);
  // The defaults before the load.
  AiChatSettings snapshot();
  bool loaded();
  // A missing key, or one that is only white space, clears it; otherwise the
  // key is stored trimmed. A failed write keeps the new key in memory.
  Result<AiChatSettingsStatus> store_api_key(std::optional<std::string> key);
  // A failed write of `true` leaves the assistant disabled in memory, so
  // that nothing serves starts the page shows as switched off.
  Result<AiChatSettingsStatus> store_enabled(bool enabled);

 private:
  BoxFactory make_box_;
  std::mutex mutex_;
  std::optional<std::filesystem::path> path_;  // none: not initialised
  std::shared_ptr<KeyBox> box_;
  AiChatSettings values_;
};

SettingsStore& settings_store();

namespace settings {
inline void load(const std::filesystem::path& dir) { settings_store().load(dir); }
inline AiChatSettings snapshot() { return settings_store().snapshot(); }
}  // namespace settings

}  // namespace tavix::ai_chat
