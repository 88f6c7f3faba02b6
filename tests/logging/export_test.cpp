/*
 * Runs the log export on temporary folders and reads the finished zip back with libzip. A manual
 * clock set to 10 January 2025 decides which logs count as recent, and a callback stands in for
 * showing the archive to the user. Logs and archives live in separate folders, so a test can count
 * what an export left behind. The first test covers selection, redaction and entry metadata; the
 * second covers the size cap and the failures.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

#include "base/hash.hpp"
#include "logging/export.hpp"
#include "logging/files.hpp"
#include "tavix_test/file_times.hpp"
#include "tavix_test/temp_dir.hpp"

namespace tavix::logging {
namespace {

using test::date_at;
using test::set_mtime;
using namespace std::chrono;
using test::write_text;

// Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own. The
// buffer holds the worst case plus room for that larger wrapper, so a single deflate call with
// Z_FINISH completes the stream, and total_out then trims the unused tail.
std::string gzip(const std::string& text) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(compressBound(text.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The external attributes are kept raw; for entries made on Unix the file mode sits in their upper
// 16 bits.
struct ZipEntry {
  std::string name;
  std::string content;
  zip_uint16_t method;
  zip_uint32_t attributes;
  time_t mtime;
};

// Returns the entries in archive order, which lets a test check the order of the logs by index. An
// archive that does not open records a failure and gives an empty list.
std::vector<ZipEntry> read_zip(const fs::path& path) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  EXPECT_NE(za, nullptr);
  std::vector<ZipEntry> out;
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    // The name is copied because st.name points into memory the archive owns, which zip_close
    // releases. The attributes stay 0 until the call below fills them.
    ZipEntry e{st.name, std::string(st.size, '\0'), st.comp_method, 0, st.mtime};
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, e.content.data(), st.size);
    zip_fclose(f);
    zip_uint8_t opsys;
    zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &opsys, &e.attributes);
    out.push_back(std::move(e));
  }
  zip_close(za);
  return out;
}

class LogExport : public test::TempDirTest {
 protected:
  void SetUp() override {
    fs::create_directory(logs());
    fs::create_directory(out());
  }
  fs::path logs() const { return dir() / "logs"; }
  fs::path out() const { return dir() / "out"; }
  // The options point at the fixture's clock and capture the fixture, so they must not outlive it.
  // The callback reads reveal_works when it is called, so a test can change the outcome between
  // exports.
  ExportOptions options() {
    ExportOptions o;
    o.clocks = &clocks;
    o.out_dir = out();
    o.reveal = [this](const fs::path& p) {
      revealed.push_back(p);
      return reveal_works;
    };
    return o;
  }
  ManualClocks clocks{date_at(2025, 1, 10)};
  std::vector<fs::path> revealed;
  bool reveal_works = true;
};

TEST_F(LogExport, ArchiveHoldsReadmeAndRedactedLogsOldestFirst) {
  write_text(logs() / "tavix.log.2025-01-08", "old\n");
  write_text(logs() / "tavix.log.2025-01-09.gz", gzip("joining room 'Team Sync' as identity 'bob'\n"));
  write_text(logs() / "tavix.log.2025-01-10", "at /home/alice/x\n");
  // Freshly written files carry the real current time, so each is given the date in its name to
  // agree with the manual clock.
  set_mtime(logs() / "tavix.log.2025-01-08", date_at(2025, 1, 8));
  set_mtime(logs() / "tavix.log.2025-01-09.gz", date_at(2025, 1, 9));
  set_mtime(logs() / "tavix.log.2025-01-10", date_at(2025, 1, 10));

  auto result = run_export(std::nullopt, logs(), options());  // today and yesterday
  ASSERT_TRUE(result) << result.error();
  // The log of 8 January is left out, and the count covers logs only: the archive holds three
  // entries with the README.
  EXPECT_EQ(result->file_count, 2u);
  EXPECT_TRUE(result->revealed);
  ASSERT_EQ(revealed.size(), 1u);
  fs::path archive = result->archive_path;
  EXPECT_EQ(archive.parent_path(), out());
  // Only the start of the name is fixed; the rest differs from one export to the next.
  EXPECT_EQ(archive.filename().string().rfind("tavix-logs-20250110-120000000-", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(to_json(*result), R"({"archivePath":")" + archive.string() + R"(","fileCount":2,"revealed":true})");

  auto entries = read_zip(archive);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "README.txt");
  EXPECT_EQ(entries[0].content, std::string(kExportReadme));
  // The compressed log is unpacked before redaction, so its entry loses the .gz suffix and holds
  // plain text.
  EXPECT_EQ(entries[1].name, "tavix.log.2025-01-09");
  EXPECT_EQ(entries[1].content, "joining room '<redacted:" + hex32(fnv1a_32("Team Sync")) +
                                    ">' as identity '<redacted:" + hex32(fnv1a_32("bob")) + ">'\n");
  EXPECT_EQ(entries[2].name, "tavix.log.2025-01-10");
  EXPECT_EQ(entries[2].content, "at /home/<redacted:" + hex32(fnv1a_32("alice")) + ">/x\n");
  for (const auto& e : entries) {
    EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
    // 0100600 is the regular-file bit 0100000 plus read and write for the owner alone.
    EXPECT_EQ(e.attributes >> 16, 0100600u) << e.name;
    std::tm tm{};
    localtime_r(&e.mtime, &tm);
    // Entries carry 1 January 1980, the earliest date a zip timestamp can hold, instead of the
    // log's own time. tm_year counts from 1900, hence 80, and the conversion is local because zip
    // times have no zone.
    EXPECT_EQ(tm.tm_year, 80) << e.name;
    EXPECT_EQ(tm.tm_mon, 0);
    EXPECT_EQ(tm.tm_mday, 1);
  }

  // days 0: everything; days 1: today only; a huge value clamps.
  auto all = run_export(0u, logs(), options());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->file_count, 3u);
  EXPECT_EQ(read_zip(all->archive_path).size(), 4u);
  EXPECT_EQ(run_export(1u, logs(), options())->file_count, 1u);
  EXPECT_EQ(run_export(4'294'967'295u, logs(), options())->file_count, 3u);
  // Sequence numbers keep the names apart.
  EXPECT_NE(all->archive_path, result->archive_path);

  // A failed reveal does not fail the export; only the flag in the result changes.
  reveal_works = false;
  auto unrevealed = run_export(0u, logs(), options());
  ASSERT_TRUE(unrevealed);
  EXPECT_FALSE(unrevealed->revealed);
}

TEST_F(LogExport, SizeCapIsInclusiveAndEmptyFolderFails) {
  auto none = run_export(0u, logs(), options());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no Tavix log files found in " + logs().string());

  write_text(logs() / "tavix.log.2025-01-09", std::string(600, 'a'));
  write_text(logs() / "tavix.log.2025-01-10", std::string(400, 'b'));
  ExportOptions o = options();
  // The two logs add up to 600 + 400 = 1000 bytes, so a cap of 1000 passes and 999 is refused.
  o.cap_bytes = 1000;
  auto exact = run_export(0u, logs(), o);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->file_count, 2u);
  o.cap_bytes = 999;
  // Counted before the refused export, to show that it leaves no partial archive in the output
  // folder.
  auto files_before = std::distance(fs::directory_iterator(out()), fs::directory_iterator());
  auto over = run_export(0u, logs(), o);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(),
            "selected logs are too large to export at once (1000 bytes > 999 byte cap) -- choose a shorter date range");
  EXPECT_EQ(std::distance(fs::directory_iterator(out()), fs::directory_iterator()), files_before);

  // One unreadable log fails the whole export instead of being skipped. Only the error's start is
  // compared, leaving the reason after the path open.
  write_text(logs() / "tavix.log.2025-01-08.gz", "not gzip");
  auto corrupt = run_export(0u, logs(), options());
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().rfind("could not read " + (logs() / "tavix.log.2025-01-08.gz").string() + ": ", 0), 0u);
}

}  // namespace
}  // namespace tavix::logging
