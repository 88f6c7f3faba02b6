/*
 * Makes a uniquely named directory that lives as long as its object, and moves whole files to and
 * from strings as raw bytes for tests that set up or inspect a store.
 */
#include "tavix_test/temp_dir.hpp"

#include <algorithm>

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tavix::test {

TempDir::TempDir() {
  auto base = std::filesystem::temp_directory_path() / "tavix-test-XXXXXX";
  std::string templ = base.string();
  // mkdtemp replaces the X's inside templ, so the real name exists only after this call.
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  // With an error code a failed removal is dropped instead of throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void write_text(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::filesystem::path> set_aside_copies(const std::filesystem::path& dir, const std::string& name) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  // rfind from position 0 is a prefix test; a folder that cannot be opened yields no entries.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    if (entry.path().filename().string().rfind(name + ".corrupt-", 0) == 0) out.push_back(entry.path());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tavix::test
