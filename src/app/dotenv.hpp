#pragma once
// Optional environment files read at start-up (the common dotenv syntax).
// The caller's environment wins over both files, the first file over the
// second, and within a file the first assignment of a key.
//
// These files can point the client at another backend with other
// credentials, so one is read only when it belongs to this user (or root)
// and no one else may write it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace tavix::dotenv {

// Where the values go; the process environment by default.
struct Environment {
  std::function<std::optional<std::string>(const std::string& key)> get;
  std::function<void(const std::string& key, const std::string& value)> set;
};
Environment process_environment();

// Applies `text` entry by entry. On a syntax error it stops there (what was
// set before stays set) and returns the error text.
Result<void> apply(std::string_view text, const Environment& env);

// Why a file may not be trusted: empty when it may. Checks the open file
// itself, so the answer is about the bytes that are read.
std::optional<std::string> untrusted_reason(int fd);

// Loads one file if it can; the outcome is only logged.
void load_dotenv_file(const std::filesystem::path& path, const Environment& env = process_environment());

}  // namespace tavix::dotenv
