/*
 * These tests run the atomic write, the plain read and the setting aside of a bad file against
 * real files in a temporary folder. The write is also driven through a fault hook that stops it at
 * a chosen step, after which the target and its folder are inspected. Failures are expected as
 * error results, not exceptions.
 */
#include "base/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tavix_test/temp_dir.hpp"

namespace tavix {
namespace {

using test::read_text;
using test::TempDirTest;
using test::write_text;

class AtomicFile : public TempDirTest {};

TEST_F(AtomicFile, WritesPrivateFileAndFolders) {
  auto target = dir() / "app" / "data" / "rooms.json";
  ASSERT_TRUE(write_file_atomic(target, "[]").has_value());
  EXPECT_EQ(read_text(target), "[]");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask strips the file type bits that st_mode also carries, leaving the permissions to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir() / "app").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Counts direct entries only, without descending; the default-constructed iterator is the end of
// the range.
std::size_t entries_in(const std::filesystem::path& d) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(d), {}));
}

// Fail each step in turn, once as a clean failure and once as a crash at that
// point: the target must hold the whole old text or the whole new one.
TEST_F(AtomicFile, FailureAtAnyStepLeavesOldOrNewFile) {
  const AtomicStep steps[] = {AtomicStep::create_temp, AtomicStep::write, AtomicStep::sync_file, AtomicStep::rename,
                              AtomicStep::sync_dir};
  for (bool crash : {false, true}) {
    for (AtomicStep step : steps) {
      // Each case gets a folder of its own, so a temporary file left by a crash case cannot upset
      // the entry count of another.
      auto folder = dir() / ("case-" + std::to_string(static_cast<int>(step)) + (crash ? "-crash" : ""));
      auto target = folder / "settings.json";
      ASSERT_TRUE(write_file_atomic(target, R"({"old":true})").has_value());
      AtomicWriteOptions o;
      // The hook is asked at a step and returns true to stop there; `crashed` tells the writer
      // whether to act as if the process had died, skipping its cleanup.
      o.fault = [&](AtomicStep at, bool& crashed) {
        crashed = crash;
        return at == step;
      };
      auto r = write_file_atomic(target, R"({"new":true,"padding":"xxxxxxxxxxxxxxxx"})", o);
      EXPECT_FALSE(r.has_value());
      std::string now = read_text(target);
      // The folder sync comes after the rename, so a failure there is still reported although the
      // new text is already in place.
      bool renamed = step == AtomicStep::sync_dir;
      EXPECT_EQ(now, renamed ? R"({"new":true,"padding":"xxxxxxxxxxxxxxxx"})" : R"({"old":true})")
          << "step " << static_cast<int>(step);
      // A clean failure removes its temporary file; a crash may leave one,
      // which never replaces the target.
      if (!crash) {
        // The one entry is the target itself.
        EXPECT_EQ(entries_in(folder), 1u) << "step " << static_cast<int>(step);
      }
      // The next write still succeeds.
      ASSERT_TRUE(write_file_atomic(target, "{}").has_value());
      EXPECT_EQ(read_text(target), "{}");
    }
  }
}

TEST_F(AtomicFile, ReadReportsMissingFile) {
  auto r = read_file(dir() / "nope.json");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("nope.json"), std::string::npos);
}

TEST_F(AtomicFile, RefusesFileWhereFolderShouldBe) {
  write_text(dir() / "blocker", "x");
  // The parent path is a regular file, so the folder cannot be created and the write must report
  // that.
  EXPECT_FALSE(write_file_atomic(dir() / "blocker" / "f.json", "{}").has_value());
}

TEST_F(AtomicFile, AnUnreadableFileIsSetAsideUnderItsTimeAndAFailedMoveSaysWhy) {
  write_text(dir() / "settings.json", "{broken");
  // The time is a parameter, so the suffix is predictable: its milliseconds since the epoch appear
  // unchanged in the new name.
  const auto at = std::chrono::system_clock::time_point{} + std::chrono::milliseconds(1700000000123);
  auto aside = set_aside_unreadable(dir() / "settings.json", at);
  ASSERT_TRUE(aside.has_value()) << aside.error();
  EXPECT_EQ(*aside, dir() / "settings.json.corrupt-1700000000123");
  EXPECT_EQ(read_text(*aside), "{broken");
  EXPECT_FALSE(std::filesystem::exists(dir() / "settings.json"));
  // The first call moved the file away, so the same call now has nothing to move.
  auto missing = set_aside_unreadable(dir() / "settings.json", at);
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().empty());
}

}  // namespace
}  // namespace tavix
