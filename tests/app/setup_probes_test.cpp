// The set-up hook's fallback directory and start-up fallback, and the
// process probes on /proc.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../commands/fake_shell.hpp"
#include "app/probes.hpp"
#include "app/setup.hpp"
#include "base/atomic_file.hpp"
#include "commands/debug_settings.hpp"
#include "commands/main_window.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/temp_dir.hpp"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;

TEST_F(TempDirTest, FallbackDataDirIsPrivateEvenWhenTheNameIsTaken) {
  auto first = app::fallback_data_dir(dir());
  ASSERT_TRUE(first) << first.error();
  struct stat st {};
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner may do everything,
  // group and others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(*app::fallback_data_dir(dir()), *first) << "the same one is reused";

  // Someone made the predictable name first (here: open to everyone).
  auto other_root = dir() / "other";
  std::filesystem::create_directories(other_root);
  // This has to be the very name fallback_data_dir tries first, or nothing would be in its way and
  // the checks below would prove nothing. The chmod after mkdir is needed because the umask trims
  // mkdir's mode: 0777 under 022 becomes 0755.
  auto taken = other_root / ("tavix-app-data-fallback-" + std::to_string(::getuid()));
  ::mkdir(taken.c_str(), 0777);
  ::chmod(taken.c_str(), 0777);
  auto fresh = app::fallback_data_dir(other_root);
  ASSERT_TRUE(fresh);
  // The taken directory belongs to the same user, so its open mode is what rules it out. The call
  // still succeeds, under another name.
  EXPECT_NE(*fresh, taken);
  ASSERT_EQ(::stat(fresh->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A symlink under the name is not followed.
  auto linked_root = dir() / "linked";
  std::filesystem::create_directories(linked_root);
  // The link leads to a directory that was accepted above, so only its being a link can disqualify
  // it.
  std::filesystem::create_directory_symlink(*first,
                                            linked_root / ("tavix-app-data-fallback-" + std::to_string(::getuid())));
  auto not_link = app::fallback_data_dir(linked_root);
  ASSERT_TRUE(not_link);
  EXPECT_FALSE(std::filesystem::is_symlink(*not_link));
}

TEST(StartupFallback, RevealsOnlyWhenNothingElseDid) {
  FakeShell shell;
  shell::WindowSpec main;
  main.label = "main";
  ASSERT_TRUE(shell.create_window(main));
  // Runs on the shell's runtime with a bounded wait, so that a fallback that never finishes fails
  // the test instead of hanging it.
  auto done = shell.runtime().spawn_future(app::startup_fallback(shell, 50ms));
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(shell.window("main").visible);
  // The flag belongs to the process, not to this shell. Were it already taken when the test
  // starts, the first run would reveal nothing either.
  EXPECT_TRUE(main_window::revealed());

  // A second run finds the flag taken and does nothing.
  ASSERT_TRUE(shell.hide("main"));
  // block_on returns once the fallback is through, so the window's state below is final.
  shell.runtime().block_on(app::startup_fallback(shell, 10ms));
  EXPECT_FALSE(shell.window("main").visible);
}

TEST_F(TempDirTest, SetupUsesTheDataDirAndManagesNothingItCannotBuild) {
  FakeShell shell;
  shell.data_dir = dir();
  write_text(dir() / "debug-settings.json", R"({"enabled": true})");
  // The services are all left empty here, and the hook still has to get as far as loading the
  // debug settings.
  app::app_setup(shell, {});
  EXPECT_TRUE(debug_settings::is_enabled());
}

// The stores as the hook hands them their directory.
class RecordingBackend final : public services::Backend {
 public:
  void init_server_settings(const std::filesystem::path& dir) override { settings_dir = dir; }
  void load_rooms(const std::filesystem::path& dir, shell::ManagedState&) override { rooms_dir = dir; }
  // Empty until the hook makes the call, which tells "never called" apart from "called with an
  // empty path".
  std::optional<std::filesystem::path> settings_dir, rooms_dir;
};

TEST_F(TempDirTest, SetupGoesOnWhenNoFallbackDataDirCanBeMade) {
  // Neither the data dir nor a temporary fallback: TMPDIR names a folder
  // that does not exist.
  const auto missing = dir() / "missing";
  const char* old_tmpdir = std::getenv("TMPDIR");
  // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
  std::optional<std::string> saved = old_tmpdir ? std::optional<std::string>(old_tmpdir) : std::nullopt;
  ::setenv("TMPDIR", missing.c_str(), 1);
  FakeShell shell;
  auto backend = std::make_shared<RecordingBackend>();
  services::Services s;
  s.backend = backend;
  app::app_setup(shell, s);
  // Put back before the first assertion: a failing ASSERT leaves the test at once, and later tests
  // would inherit the broken TMPDIR.
  if (saved) ::setenv("TMPDIR", saved->c_str(), 1);
  else ::unsetenv("TMPDIR");

  // Every store was still set up, all from one directory ...
  ASSERT_TRUE(backend->settings_dir && backend->rooms_dir);
  EXPECT_EQ(*backend->settings_dir, *backend->rooms_dir);
  // ... where nothing can be saved, and nothing was made elsewhere.
  EXPECT_FALSE(write_file_atomic(*backend->rooms_dir / "rooms.json", "[]"));
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// The assistant's and the consent panel's steps as the hook takes them.
struct Steps {
  // One list shared by the three recorders below, so that calls to different services can be
  // compared as a single sequence. They hold it by reference, so it must outlive them.
  std::vector<std::string> order;
};
class RecordingAiChat final : public services::AiChat {
 public:
  // `made` is the answer create_panel_window gives. The step is recorded either way, so the order
  // can be checked for both answers.
  RecordingAiChat(Steps& steps, bool made) : steps_(steps), made_(made) {}
  void load_settings(const std::filesystem::path&) override { steps_.order.push_back("assistant settings"); }
  bool create_panel_window(shell::Shell&) override {
    steps_.order.push_back("assistant panel");
    return made_;
  }

 private:
  Steps& steps_;
  bool made_;
};
class RecordingConsent final : public services::Consent {
 public:
  explicit RecordingConsent(Steps& steps) : steps_(steps) {}
  void create_panel(shell::Shell&) override { steps_.order.push_back("consent panel"); }

 private:
  Steps& steps_;
};
class OrderedBackend final : public services::Backend {
 public:
  explicit OrderedBackend(Steps& steps) : steps_(steps) {}
  void init_server_settings(const std::filesystem::path&) override { steps_.order.push_back("server settings"); }
  void load_rooms(const std::filesystem::path&, shell::ManagedState&) override { steps_.order.push_back("rooms"); }

 private:
  Steps& steps_;
};

TEST_F(TempDirTest, TheAssistantsSettingsLoadLastAndItsPanelComesJustBeforeTheConsentPanel) {
  // A panel that could not be made must not stop the set-up: the consent panel follows in both
  // rounds.
  for (const bool made : {true, false}) {
    Steps steps;
    FakeShell shell;
    shell.data_dir = dir();
    services::Services s;
    s.backend = std::make_shared<OrderedBackend>(steps);
    s.ai_chat = std::make_shared<RecordingAiChat>(steps, made);
    s.consent = std::make_shared<RecordingConsent>(steps);
    // Created before the hook runs, to catch its lines, and anew in each round, so that the
    // "created" line of the first round cannot be found in the second.
    LogCapture logs;
    app::app_setup(shell, s);
    EXPECT_EQ(steps.order, (std::vector<std::string>{"server settings", "assistant settings", "rooms",
                                                     "assistant panel", "consent panel"}));
    // The line says the panel exists only when it does.
    EXPECT_EQ(logs.contains("tavix: ai-chat panel created"), made) << made;
    EXPECT_TRUE(logs.contains("tavix: control-consent panel created"));
  }
}

TEST(Probes, OpenHandleCountFollowsOpenedFiles) {
  // Only the difference is checked, as the number of handles already open depends on the process.
  auto before = platform::fd::open_handle_count();
  ASSERT_TRUE(before.has_value());
  int a = ::open("/dev/null", O_RDONLY);
  int b = ::open("/dev/null", O_RDONLY);
  auto during = platform::fd::open_handle_count();
  ::close(a);
  ::close(b);
  ASSERT_TRUE(during.has_value());
  EXPECT_EQ(*during, *before + 2);
  // A directory that cannot be read gives no count rather than 0, which would pass for "nothing
  // open".
  EXPECT_EQ(platform::fd::count_entries("/nonexistent-dir"), std::nullopt);

  auto line = platform::fd::soft_limit_line({}, std::nullopt);
  EXPECT_EQ(line, "startup: file descriptors soft_limit=unknown -> unknown hard_limit=unknown fd_open=unknown");
  // The soft limit stands on both sides of the arrow, 1024 -> 1024, and the hard limit does not
  // alter it.
  line = platform::fd::soft_limit_line({1024, 4096}, 17u);
  EXPECT_EQ(line, "startup: file descriptors soft_limit=1024 -> 1024 hard_limit=4096 fd_open=17");
}

TEST(Probes, PrivateBytesFromSmapsRollup) {
  const std::string rollup =
      "55d0-7ffd ---p 00000000 00:00 0 [rollup]\nRss:  2000 kB\nPss:  1500 kB\nShared_Clean: 300 kB\n"
      "Private_Clean:  100 kB\nPrivate_Dirty:  900 kB\nSwap:  24 kB\n";
  // Private clean, private dirty and swapped memory add up: 100 + 900 + 24 = 1024 kB, or 1048576
  // bytes. Rss, Pss and the shared pages are left out.
  EXPECT_EQ(platform::mem::parse_private_bytes(rollup), (100u + 900u + 24u) * 1024u);
  // Without any of those lines the answer is unknown, not zero.
  EXPECT_EQ(platform::mem::parse_private_bytes("Rss: 5 kB\n"), std::nullopt);
  auto live = platform::mem::process_memory_info();
  ASSERT_TRUE(live.has_value());
  // A floor of one MiB also catches a missing conversion: 5000 kB passed on as 5000 bytes would
  // fail here.
  EXPECT_GT(*live, 1024u * 1024u);
  EXPECT_EQ(platform::mem::vm_region_summary(),
            "vm_walk=unavailable vm_regions=n/a vm_resident_mb=n/a vm_mapped_dirty_mb=n/a vm_top=n/a vm_other_tag=n/a");
}

std::optional<std::uint64_t> counting_query();
// Kept outside the function so that the test can see how often the cache really asked.
int g_queries = 0;
std::optional<std::uint64_t> counting_query() {
  ++g_queries;
  // The first call fails and later ones return their own number, so a result of 2 can only come
  // from the second query.
  return g_queries == 1 ? std::optional<std::uint64_t>() : std::optional<std::uint64_t>(g_queries);
}

TEST(Probes, MemoryCacheServesOneSampleForFiveSeconds) {
  // The time is passed in, so five seconds go by without any sleeping.
  auto t0 = std::chrono::steady_clock::now();
  // A failed query is cached like any other value.
  EXPECT_EQ(platform::mem::cached_memory_info_at(t0, &counting_query), std::nullopt);
  EXPECT_EQ(platform::mem::cached_memory_info_at(t0 + 1s, &counting_query), std::nullopt);
  EXPECT_EQ(platform::mem::cached_memory_info_at(t0 + 4900ms, &counting_query), std::nullopt);
  EXPECT_EQ(g_queries, 1);
  // The sample expires at exactly five seconds: 4900 ms after t0 still gets the cached failure, 5
  // s asks again.
  EXPECT_EQ(platform::mem::cached_memory_info_at(t0 + 5s, &counting_query), 2u);
  EXPECT_EQ(g_queries, 2);
}

}  // namespace
}  // namespace tavix::test
