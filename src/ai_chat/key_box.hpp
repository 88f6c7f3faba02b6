#pragma once
// The stored model key's protection: a secret box (XSalsa20-Poly1305) whose
// own key is kept by the desktop's Secret Service when one answers, else in
// a file readable by the user alone. The protected form is standard Base64
// of the nonce followed by the box. The model key is never written in clear.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"

namespace tavix::ai_chat {

// One place that keeps the box key. `load` fails when the place cannot be
// reached; an empty result means it holds no key yet.
class BoxKeyKeeper {
 public:
  virtual ~BoxKeyKeeper() = default;
  virtual Result<std::optional<std::string>> load() = 0;
  virtual Result<void> save(std::string_view key) = 0;
};

// The Secret Service's item for the box key.
std::shared_ptr<BoxKeyKeeper> secret_service_keeper();
// A file of mode 0600 holding the box key as Base64.
std::shared_ptr<BoxKeyKeeper> key_file_keeper(std::filesystem::path path);

// The file beside the settings when no Secret Service answers.
inline constexpr std::string_view kKeyFileName = "ai-chat-key";

class KeyBox {
 public:
  // Keepers in order of preference: a key is made and saved by the first
  // that can save it, and read from any that holds one.
  explicit KeyBox(std::vector<std::shared_ptr<BoxKeyKeeper>> keepers);

  Result<std::string> protect(std::string_view plain);
  // Nothing when the text does not decode or no kept key opens it.
  std::optional<std::string> unprotect(std::string_view protected_text);

 private:
  std::vector<std::shared_ptr<BoxKeyKeeper>> keepers_;
};

// The Secret Service, then the key file in `app_data_dir`.
std::shared_ptr<KeyBox> default_key_box(const std::filesystem::path& app_data_dir);

}  // namespace tavix::ai_chat
