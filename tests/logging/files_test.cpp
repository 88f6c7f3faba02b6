/*
 * Drives the log file layer against real files in a temporary directory: appending, size rotation,
 * day change, compression, listing and the choice of a private directory. The sink tests hand a
 * FileSink the result of open_log_file, or nullopt, and then write records. Time comes from
 * ManualClocks, which the tests advance by hand, so the stamps in file names are exact. InlineJobs
 * lets write_record return after its background job has finished, so the following lines can
 * compare directory contents without waiting.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>

#include "logging/files.hpp"
#include "logging/format.hpp"
#include "tavix_test/child_process.hpp"
#include "tavix_test/file_times.hpp"
#include "tavix_test/temp_dir.hpp"

namespace tavix::logging {
namespace {

using test::date_at;
using test::set_mtime;
using namespace std::chrono;
using test::read_text;
using test::write_text;

// Keeps the order it is given, unlike dir_names, because the listing test checks the order itself.
std::vector<std::string> names(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.filename().string());
  return out;
}

// Sorted because directory iteration has no fixed order; callers index the result and compare
// whole vectors.
std::vector<std::string> dir_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs the sink's background jobs inline, in order, so tests see their effect.
struct InlineJobs {
  // Names of the jobs in the order they were started; tests use them to tell a prune from a
  // compression.
  std::vector<std::string> threads;
  // The returned callable holds a pointer to this object, so the InlineJobs must outlive any sink
  // that uses it.
  FileSink::Spawner spawner() {
    return [this](std::string_view name, std::function<void()> job, std::string&) {
      threads.emplace_back(name);
      job();
      return true;
    };
  }
};

class FileSinkTest : public test::TempDirTest {};

// The limit is judged by the size before a write, so one record may carry the file past it: at 100
// bytes "b" still appends and makes 102, and only then does "c" rotate.
TEST_F(FileSinkTest, RotatesOnlyAboveTheLimitAndKeepsFiveRotated) {
  ManualClocks clocks(date_at(2025, 1, 10));
  InlineJobs jobs;
  const std::uint64_t limit = 100;
  auto today = today_stamp(clocks);
  ASSERT_EQ(today, "2025-01-10");
  auto opened = open_log_file(day_file_path(dir(), today));
  ASSERT_TRUE(opened);
  FileSink sink(dir(), today, opened, clocks, {limit, 5, jobs.spawner()});
  // 99 bytes + "\n" = exactly the limit: the next record still appends.
  sink.write_record(std::string(99, 'a'));
  EXPECT_EQ(sink.byte_count(), 100u);
  sink.write_record("b");
  EXPECT_EQ(sink.byte_count(), 102u);  // now above the limit
  EXPECT_EQ(dir_names(dir()), std::vector<std::string>{"tavix.log.2025-01-10"});
  // These five milliseconds become the last three digits of the rotated name, 120000005.
  clocks.advance(milliseconds(5));
  sink.write_record("c");  // rotates first
  auto files = dir_names(dir());
  ASSERT_EQ(files.size(), 2u);
  // '-' sorts before '.', so the rotated file comes ahead of the current day file.
  EXPECT_EQ(files[0], "tavix-20250110-120000005.log");
  EXPECT_EQ(read_text(dir() / files[0]), std::string(99, 'a') + "\nb\n");
  EXPECT_EQ(read_text(day_file_path(dir(), today)), "c\n");
  EXPECT_EQ(jobs.threads, std::vector<std::string>{"tavix-log-prune"});

  // Shares the rotated prefix but ends in .gz, so it takes none of the five places and survives
  // although its stamp is the oldest.
  write_text(dir() / "tavix-19990101-000000000.log.gz", "not counted");
  // Each round rotates once: the 151 bytes of x land in a nearly empty file, then "y" finds it
  // above 100. Six rounds and the earlier rotation make seven pieces, of which pruning leaves
  // five. The clock steps keep the stamps distinct.
  for (int i = 0; i < 6; ++i) {
    clocks.advance(milliseconds(1));
    sink.write_record(std::string(150, 'x'));
    clocks.advance(milliseconds(1));
    sink.write_record("y");
  }
  files = dir_names(dir());
  // The current day file starts with "tavix." and so fails the prefix test; the .gz file fails the
  // suffix test.
  std::size_t rotated = std::count_if(files.begin(), files.end(), [](const std::string& n) {
    return n.rfind("tavix-", 0) == 0 && n.size() > 4 && n.substr(n.size() - 4) == ".log";
  });
  EXPECT_EQ(rotated, 5u);
  EXPECT_EQ(std::count(files.begin(), files.end(), "tavix-20250110-120000005.log"), 0);  // the oldest went
  EXPECT_EQ(std::count(files.begin(), files.end(), "tavix-19990101-000000000.log.gz"), 1);
}

TEST_F(FileSinkTest, RestartAppendsAndDayChangeCompressesTheOldDay) {
  ManualClocks clocks(date_at(2025, 1, 9, 23));
  write_text(day_file_path(dir(), "2025-01-09"), "earlier run\n");
  InlineJobs jobs;
  auto opened = open_log_file(day_file_path(dir(), "2025-01-09"));
  ASSERT_TRUE(opened);
  // The size already on disk, 11 characters and a newline, is where the sink's byte count starts,
  // so a restart does not reset progress towards the limit.
  EXPECT_EQ(opened->size, 12u);
  FileSink sink(dir(), "2025-01-09", opened, clocks, {kRotationLimitBytes, 5, jobs.spawner()});
  EXPECT_EQ(sink.byte_count(), 12u);
  sink.write_record("before midnight");
  // From 23:00 this reaches 00:00:01 on the 10th, so the next record belongs to a new day file.
  clocks.advance(hours(1) + seconds(1));
  sink.write_record("after midnight");
  // One gzip job and no prune: a day change is not a size rotation.
  EXPECT_EQ(jobs.threads, std::vector<std::string>{"tavix-log-gzip"});
  EXPECT_EQ(dir_names(dir()), (std::vector<std::string>{"tavix.log.2025-01-09.gz", "tavix.log.2025-01-10"}));
  EXPECT_EQ(*read_log_file(dir() / "tavix.log.2025-01-09.gz"), "earlier run\nbefore midnight\n");
  EXPECT_EQ(read_text(dir() / "tavix.log.2025-01-10"), "after midnight\n");
  // The output is a standard gzip file.
  EXPECT_TRUE(test::run_program({"gzip", "-t", (dir() / "tavix.log.2025-01-09.gz").string()}).ok());
}

TEST_F(FileSinkTest, UnopenableDayFileRetriesEachRecord) {
  ManualClocks clocks(date_at(2025, 1, 10));
  // A directory in the file's place makes opening fail whatever rights the test runs with, which a
  // permission bit would not do for root.
  fs::create_directory(day_file_path(dir(), "2025-01-10"));
  EXPECT_FALSE(open_log_file(day_file_path(dir(), "2025-01-10")));
  FileSink sink(dir(), "2025-01-10", std::nullopt, clocks);
  sink.write_record("lost");
  EXPECT_EQ(sink.byte_count(), 0u);
  fs::remove(day_file_path(dir(), "2025-01-10"));
  sink.write_record("kept");
  // The failed record was neither counted nor buffered; only the one written after the path became
  // free is in the file.
  EXPECT_EQ(read_text(day_file_path(dir(), "2025-01-10")), "kept\n");
}

TEST_F(FileSinkTest, GzipAppendsMembersKeepsMtimeAndVerifies) {
  fs::path day = dir() / "tavix-20250101-000000000.log";
  write_text(day, "first\n");
  set_mtime(day, date_at(2024, 12, 1));
  gzip_thread_main(day);
  EXPECT_FALSE(fs::exists(day));
  write_text(day, "second\n");
  set_mtime(day, date_at(2024, 12, 1));
  // The .gz exists already, so this run adds a second gzip member. The format lets members follow
  // one another and be read as one stream.
  gzip_thread_main(day);
  fs::path gz = dir() / "tavix-20250101-000000000.log.gz";
  EXPECT_EQ(*read_log_file(gz), "first\nsecond\n");
  // Compression must not make an old piece look new to retention.
  ManualClocks clocks(date_at(2025, 1, 10));
  // The modification time decides here, not the 20250101 in the name.
  EXPECT_EQ(log_file_date(gz, clocks), (LocalDate{2024, 12, 1}));
  EXPECT_TRUE(test::run_program({"gzip", "-t", gz.string()}).ok());
  // A vanished source ends quietly; nothing is left behind.
  gzip_thread_main(dir() / "missing.log");
  EXPECT_EQ(dir_names(dir()), std::vector<std::string>{"tavix-20250101-000000000.log.gz"});

  // A corrupt member is an error on reading.
  std::string bytes = read_text(gz);
  // A gzip member ends with four CRC bytes and four length bytes, so the sixth byte from the end
  // is the third of the CRC.
  bytes[bytes.size() - 6] ^= 0x55;  // inside the second member's trailer (crc)
  write_text(gz, bytes);
  // The intact first member does not rescue the read; the result is empty as a whole.
  EXPECT_FALSE(read_log_file(gz));
}

TEST_F(FileSinkTest, NamesDatesAndListing) {
  EXPECT_TRUE(is_log_file_name("tavix.log"));
  EXPECT_TRUE(is_log_file_name("tavix-1.log.gz"));
  EXPECT_FALSE(is_log_file_name("tavix.log.2025-01-10"));
  EXPECT_EQ(dated_log_date("tavix.log.2025-01-10.gz"), "2025-01-10");
  // Only the shape is checked here, not the calendar; log_file_date below is what refuses month
  // 13.
  EXPECT_EQ(dated_log_date("tavix.log.2025-13-45"), "2025-13-45");
  // Ten characters like a real date, but with the second dash in the wrong place.
  EXPECT_FALSE(dated_log_date("tavix.log.2025-1-100"));
  EXPECT_FALSE(dated_log_date("tavix.log.2025-01-10.zip"));

  ManualClocks clocks(date_at(2025, 1, 10));
  write_text(dir() / "tavix.log.2025-01-08", "a");
  write_text(dir() / "tavix.log.2025-01-09.gz", "b");
  write_text(dir() / "tavix.log.2025-01-10", "c");
  write_text(dir() / "tavix.log.2025-13-45", "d");
  write_text(dir() / "tavix-20250101-000000000.log", "e");
  write_text(dir() / "notes.txt", "f");
  // Has a valid log name but is a directory, so the listings below must leave it out.
  fs::create_directory(dir() / "tavix.log");
  set_mtime(dir() / "tavix.log.2025-01-08", date_at(2025, 1, 8));
  set_mtime(dir() / "tavix.log.2025-01-09.gz", date_at(2025, 1, 9));
  set_mtime(dir() / "tavix.log.2025-01-10", date_at(2025, 1, 10));
  set_mtime(dir() / "tavix.log.2025-13-45", date_at(2025, 1, 5));
  set_mtime(dir() / "tavix-20250101-000000000.log", date_at(2025, 1, 1));
  EXPECT_FALSE(log_file_date(dir() / "tavix.log.2025-13-45", clocks));
  // Oldest first by modification time: the file dated 2025-13-45 has no usable date, yet stands
  // second because its time is 5 January.
  EXPECT_EQ(names(list_log_files(dir(), std::nullopt, clocks)),
            (std::vector<std::string>{"tavix-20250101-000000000.log", "tavix.log.2025-13-45", "tavix.log.2025-01-08",
                                      "tavix.log.2025-01-09.gz", "tavix.log.2025-01-10"}));
  // A limit of 1 means today alone and 2 adds yesterday. A file whose date cannot be read is kept
  // under either limit.
  EXPECT_EQ(names(list_log_files(dir(), 1, clocks)),
            (std::vector<std::string>{"tavix.log.2025-13-45", "tavix.log.2025-01-10"}));
  EXPECT_EQ(names(list_log_files(dir(), 2, clocks)),
            (std::vector<std::string>{"tavix.log.2025-13-45", "tavix.log.2025-01-09.gz", "tavix.log.2025-01-10"}));
  // More days than a signed 32-bit value can hold; the count must not wrap and hide files.
  EXPECT_EQ(list_log_files(dir(), 4'000'000'000u, clocks).size(), 5u);
}

TEST_F(FileSinkTest, LogDirIsPrivateAndFallbackIsPerUser) {
  // Copied into strings because setenv may invalidate what getenv returned. Unset and empty are
  // treated alike when restoring.
  std::string saved_xdg = std::getenv("XDG_STATE_HOME") ? std::getenv("XDG_STATE_HOME") : "";
  std::string saved_tmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  ::setenv("XDG_STATE_HOME", dir().c_str(), 1);
  fs::path logs = log_dir();
  EXPECT_EQ(logs, dir() / "Tavix" / "logs");
  struct stat st {};
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  // The mask drops the file type bits, leaving owner-only access to compare.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The temp fallback refuses a symlink planted in its place.
  fs::create_directory(dir() / "tmp");
  ::setenv("TMPDIR", (dir() / "tmp").c_str(), 1);
  fs::create_directory(dir() / "elsewhere");
  fs::create_directory_symlink(dir() / "elsewhere", dir() / "tmp" / ("tavix-" + std::to_string(::geteuid())));
  EXPECT_FALSE(secure_temp_dir());
  // Removes the link itself, not its target, so the next call can create a real directory under
  // that name.
  fs::remove(dir() / "tmp" / ("tavix-" + std::to_string(::geteuid())));
  auto safe = secure_temp_dir();
  ASSERT_TRUE(safe);
  ASSERT_EQ(::stat(safe->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  if (saved_xdg.empty()) ::unsetenv("XDG_STATE_HOME");
  else ::setenv("XDG_STATE_HOME", saved_xdg.c_str(), 1);
  if (saved_tmp.empty()) ::unsetenv("TMPDIR");
  else ::setenv("TMPDIR", saved_tmp.c_str(), 1);
}

TEST(CommandOutput, TrimsAndFails) {
  // The doubled backslash hands printf a literal \n, which it prints as a newline; blanks and
  // newline are trimmed from both ends.
  EXPECT_EQ(command_output("printf", {"  hi there \\n"}), "hi there");
  // Output that is empty after trimming counts as no result, just like a non-zero exit or a
  // program that cannot be started.
  EXPECT_EQ(command_output("printf", {"   "}), std::nullopt);
  EXPECT_EQ(command_output("false", {}), std::nullopt);
  EXPECT_EQ(command_output("/nonexistent/program", {}), std::nullopt);
}

}  // namespace
}  // namespace tavix::logging
