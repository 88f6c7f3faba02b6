#pragma once
// A fresh private directory per test, removed afterwards.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tavix::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Fixture form: `dir()` is new for each test.
class TempDirTest : public ::testing::Test {
 protected:
  const std::filesystem::path& dir() const { return temp_.path(); }
  TempDir temp_;
};

// Writes `bytes` to `path` (plain write, for setting up fixtures).
void write_text(const std::filesystem::path& path, const std::string& bytes);
std::string read_text(const std::filesystem::path& path);

// The copies of `dir/name` that a store set aside as unreadable
// ("<name>.corrupt-<ms>"), in name order.
std::vector<std::filesystem::path> set_aside_copies(const std::filesystem::path& dir, const std::string& name);

}  // namespace tavix::test
