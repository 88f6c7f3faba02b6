// One running instance per user, in a real QApplication: the first launch
// listens, a later one hands over its arguments and working directory and
// gets no instance, a released instance lets a new one own the name, and
// the socket lives only in a runtime directory that is private to the user.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLocalSocket>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qt_app_fixture.hpp"
#include "shell/single_instance.hpp"

namespace tavix::shell {
namespace {

namespace fs = std::filesystem;

// Drives SingleInstance inside one process: the test thread holds the listening instance and runs
// the event loop, while launch() and send_raw() play later processes from threads of their own.
// The fixture points XDG_RUNTIME_DIR and TMPDIR at temporary directories, which keeps the sockets
// away from a real session. Handed records what on_message delivers, and the tests spin the loop
// until a record shows up before comparing it. The last test leaves hand-overs aside and checks
// which directory private_runtime_dir() picks or refuses, and that acquire() follows that choice.
struct Handed {
  std::vector<std::string> args;
  std::string cwd;
};

class SingleInstanceTest : public test::QtAppTest {
 protected:
  void SetUp() override {
    QtAppTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // asked for here. Leaving early keeps saved_ empty, and TearDown then touches neither
    // variable.
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
      const char* value = std::getenv(name);
      // An unset variable is kept as nullopt, apart from one set to an empty string, so that
      // TearDown unsets it again instead of leaving it empty.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    QtAppTest::TearDown();
  }

  // A later launch: from a thread of its own, as this one runs the event
  // loop from which the running instance answers it.
  static Result<std::unique_ptr<SingleInstance>> launch(const std::string& identifier,
                                                        const std::vector<std::string>& args, const std::string& cwd) {
    // Held in an optional because the launcher thread fills it in later. It is read only after
    // join(), so the two threads do not touch it at once.
    std::optional<Result<std::unique_ptr<SingleInstance>>> result;
    std::atomic<bool> done{false};
    std::thread launcher([&] {
      result.emplace(SingleInstance::acquire(identifier, args, cwd));
      done = true;
    });
    spin_until([&] { return done.load(); }, std::chrono::seconds(20));
    launcher.join();
    return std::move(*result);
  }

  // Bytes as a misbehaving local client sends them, from a thread of its
  // own; it waits for the answer or the hang-up.
  static void send_raw(const fs::path& socket, const std::vector<std::string>& writes) {
    std::atomic<bool> done{false};
    std::thread client([&] {
      QLocalSocket peer;
      peer.connectToServer(QString::fromStdString(socket.string()));
      if (peer.waitForConnected(2000)) {
        // Flushing and then pausing 50 ms makes it likely that two writes reach the listener as
        // separate reads, which the split message and the oversized one depend on.
        for (const auto& chunk : writes) {
          peer.write(chunk.data(), static_cast<qint64>(chunk.size()));
          peer.waitForBytesWritten(2000);
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        peer.waitForReadyRead(1000);
        peer.disconnectFromServer();
      } else {
        ADD_FAILURE() << "could not reach the running instance";
      }
      done = true;
    });
    spin_until([&] { return done.load(); }, std::chrono::seconds(20));
    client.join();
    // The loop gets another 50 ms after the client is gone, so a message wrongly accepted has time
    // to reach on_message before the caller checks that nothing arrived.
    spin_for(std::chrono::milliseconds(50));
  }

  test::TempDir runtime_, tmp_;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(SingleInstanceTest, LaterLaunchesHandOverToTheFirstUntilItLetsGo) {
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string id = "com.tavix.single-instance-test";
  auto first = SingleInstance::acquire(id, {"tavix"}, "/home/first");
  // acquire() has three outcomes: an error, a null pointer when a running instance took the
  // arguments, or an instance when this launch became the owner. Hence two checks, first the
  // Result and then the pointer in it.
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first) << "the first launch found another instance";
  std::vector<Handed> to_first;
  (*first)->on_message([&](const auto& args, const auto& cwd) { to_first.push_back({args, cwd}); });
  const fs::path socket = runtime_ / (id + "-si.sock");
  EXPECT_TRUE(fs::is_socket(socket));

  const std::vector<std::string> launches[] = {
      {"tavix", "tavix://join/abc-def"},
      // The hand-over is one line: an argument's own line break stays in it.
      {"tavix", "--name", "two\nlines", "ünïcödé \"quoted\" \\ back"},
      {},
  };
  for (const auto& args : launches) {
    // The count so far makes the directory unique: "/work/dir 0", then 1, then 2. The wait below
    // compares against it, so a record left from the previous round can't satisfy it.
    const std::string cwd = "/work/dir " + std::to_string(to_first.size());
    auto later = launch(id, args, cwd);
    ASSERT_TRUE(later) << later.error();
    EXPECT_FALSE(*later) << "a later launch listened beside the first";
    ASSERT_TRUE(spin_until([&] { return !to_first.empty() && to_first.back().cwd == cwd; }))
        << "the first instance heard nothing of the launch";
    EXPECT_EQ(to_first.back().args, args);
  }
  EXPECT_EQ(to_first.size(), 3u);

  // Another identifier is another application's.
  auto other = SingleInstance::acquire("com.tavix.other-test", {"tavix"}, "/");
  ASSERT_TRUE(other) << other.error();
  EXPECT_TRUE(*other);

  // Released (the app is quitting), the name is free for the next launch,
  // and what follows goes to that one.
  (*first)->release();
  EXPECT_FALSE(fs::exists(socket));
  auto next = SingleInstance::acquire(id, {"tavix"}, "/home/next");
  ASSERT_TRUE(next) << next.error();
  ASSERT_TRUE(*next) << "the released instance still owns the name";
  std::vector<Handed> to_next;
  (*next)->on_message([&](const auto& args, const auto& cwd) { to_next.push_back({args, cwd}); });
  auto last = launch(id, {"tavix", "again"}, "/last");
  ASSERT_TRUE(last) << last.error();
  EXPECT_FALSE(*last);
  ASSERT_TRUE(spin_until([&] { return !to_next.empty(); }));
  EXPECT_EQ(to_next[0].args, (std::vector<std::string>{"tavix", "again"}));
  EXPECT_EQ(to_next[0].cwd, "/last");
  EXPECT_EQ(to_first.size(), 3u) << "a released instance still heard a launch";
}

TEST_F(SingleInstanceTest, ACrashedInstancesSocketIsTakenOver) {
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string id = "com.tavix.stale-test";
  const fs::path socket = runtime_ / (id + "-si.sock");
  // What a killed instance leaves: the socket file, with nobody listening.
  {
    // bind() creates the file and close() does not remove it. As this socket was never put into
    // listening, a connect to it is refused, which tells an abandoned socket from a live one.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    ::close(fd);
  }
  ASSERT_TRUE(fs::is_socket(socket));

  auto owner = SingleInstance::acquire(id, {"tavix"}, "/");
  ASSERT_TRUE(owner) << owner.error();
  ASSERT_TRUE(*owner) << "the stale socket was taken for a running instance";
  std::vector<Handed> handed;
  (*owner)->on_message([&](const auto& args, const auto& cwd) { handed.push_back({args, cwd}); });
  auto later = launch(id, {"tavix", "tavix://join/x"}, "/here");
  ASSERT_TRUE(later) << later.error();
  EXPECT_FALSE(*later);
  ASSERT_TRUE(spin_until([&] { return !handed.empty(); }));
  EXPECT_EQ(handed[0].args, (std::vector<std::string>{"tavix", "tavix://join/x"}));
}

TEST_F(SingleInstanceTest, WhatIsNoHandOverIsIgnoredAndTheInstanceKeepsListening) {
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string id = "com.tavix.garbage-test";
  auto owner = SingleInstance::acquire(id, {"tavix"}, "/");
  ASSERT_TRUE(owner && *owner);
  std::vector<Handed> handed;
  (*owner)->on_message([&](const auto& args, const auto& cwd) { handed.push_back({args, cwd}); });
  const fs::path socket = runtime_ / (id + "-si.sock");

  struct Case {
    const char* what;
    std::vector<std::string> writes;
  };
  // A doubled key needs its own refusal, since many JSON parsers quietly keep one of the values.
  // The oversized row sends 200 KiB and then 100 KiB, 300 KiB without a line break, so the second
  // write crosses the limit. The last row is complete, valid JSON: only the missing line break
  // keeps it from counting.
  const Case cases[] = {
      {"not JSON", {"tavix://join/abc\n"}},
      {"arguments that are no list",
       {R"({"args":"tavix","cwd":"/"})"
        "\n"}},
      {"an argument that is no string",
       {R"({"args":["tavix",1],"cwd":"/"})"
        "\n"}},
      {"no working directory",
       {R"({"args":["tavix"]})"
        "\n"}},
      {"a key twice",
       {R"({"args":["a"],"args":["b"],"cwd":"/"})"
        "\n"}},
      {"over 256 KiB with no end", {std::string(200 * 1024, 'a'), std::string(100 * 1024, 'a')}},
      {"no end at all", {R"({"args":["tavix"],"cwd":"/"})"}},
  };
  for (const auto& c : cases) {
    // One owner takes the whole table, so a bad message that stopped it listening would also fail
    // the rows after it and the real launch at the end.
    send_raw(socket, c.writes);
    EXPECT_TRUE(handed.empty()) << c.what << " was taken for a hand-over";
    handed.clear();
  }

  // A hand-over that arrives in pieces is read whole.
  send_raw(socket, {R"({"args":["tavix","tavix://jo)", R"(in/abc"],"cwd":"/in pieces"})"
                                                       "\n"});
  ASSERT_TRUE(spin_until([&] { return !handed.empty(); }));
  EXPECT_EQ(handed[0].args, (std::vector<std::string>{"tavix", "tavix://join/abc"}));
  EXPECT_EQ(handed[0].cwd, "/in pieces");
  auto later = launch(id, {"tavix"}, "/after");
  ASSERT_TRUE(later) << later.error();
  EXPECT_FALSE(*later) << "the instance stopped listening";
  ASSERT_TRUE(spin_until([&] { return handed.size() == 2; }));
  EXPECT_EQ(handed[1].cwd, "/after");
}

TEST_F(SingleInstanceTest, TheRuntimeDirectoryIsOnlyEverAPrivateOne) {
  if (IsSkipped() || HasFatalFailure()) return;
  const bool root = ::getuid() == 0;
  const std::string own = "tavix-runtime-" + std::to_string(::getuid());
  struct Case {
    const char* what;
    // Sets up `base` (the fallback's parent is `base/tmp`) and XDG_RUNTIME_DIR.
    std::function<void(const fs::path& base)> arrange;
    // The directory chosen, under `base`; empty when refused.
    std::string want;
    bool needs_root = false;
  };
  // create_directory is subject to the umask; the chmod after it sets the exact mode the row is
  // about. The helper also points XDG_RUNTIME_DIR at the directory, which a row about the fallback
  // has to undo.
  auto xdg = [](const fs::path& dir, mode_t mode) {
    fs::create_directory(dir);
    ::chmod(dir.c_str(), mode);
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  };
  // Two rules run through the table: an unusable session directory leads on to the fallback under
  // TMPDIR, but an unusable fallback leads nowhere and the launch is refused. An existing fallback
  // is judged as found, so one with mode 0755 is refused and not tightened to 0700.
  const Case cases[] = {
      {"the session's own, private", [&](const fs::path& b) { xdg(b / "run", 0700); }, "run"},
      {"the session's, readable by all", [&](const fs::path& b) { xdg(b / "run", 0755); }, "tmp/" + own},
      {"the session's, open to its group", [&](const fs::path& b) { xdg(b / "run", 0710); }, "tmp/" + own},
      {"the session's, another user's",
       [&](const fs::path& b) {
         xdg(b / "run", 0700);
         if (::chown((b / "run").c_str(), 65534, 65534) != 0) ADD_FAILURE() << std::strerror(errno);
       },
       "tmp/" + own, true},
      {"a link to a private directory",
       [&](const fs::path& b) {
         xdg(b / "real", 0700);
         fs::create_directory_symlink(b / "real", b / "run");
         ::setenv("XDG_RUNTIME_DIR", (b / "run").c_str(), 1);
       },
       "tmp/" + own},
      {"a relative path",
       [&](const fs::path& b) {
         // base/run exists, is private, and the working directory is base, so "run" would resolve
         // to a usable directory. It is turned down for being relative, not for being missing.
         xdg(b / "run", 0700);
         ::setenv("XDG_RUNTIME_DIR", "run", 1);
       },
       "tmp/" + own},
      {"none", [&](const fs::path&) { ::unsetenv("XDG_RUNTIME_DIR"); }, "tmp/" + own},
      {"ours already, private",
       [&](const fs::path& b) {
         ::unsetenv("XDG_RUNTIME_DIR");
         fs::create_directory(b / "tmp" / own);
         ::chmod((b / "tmp" / own).c_str(), 0700);
       },
       "tmp/" + own},
      {"ours already, readable by all",
       [&](const fs::path& b) {
         ::unsetenv("XDG_RUNTIME_DIR");
         fs::create_directory(b / "tmp" / own);
         ::chmod((b / "tmp" / own).c_str(), 0755);
       },
       ""},
      {"ours already, another user's",
       [&](const fs::path& b) {
         ::unsetenv("XDG_RUNTIME_DIR");
         fs::create_directory(b / "tmp" / own);
         ::chmod((b / "tmp" / own).c_str(), 0700);
         if (::chown((b / "tmp" / own).c_str(), 65534, 65534) != 0) ADD_FAILURE() << std::strerror(errno);
       },
       "", true},
      {"ours a link to a private directory",
       [&](const fs::path& b) {
         ::unsetenv("XDG_RUNTIME_DIR");
         // xdg() is used here only to make a directory with mode 0700. The variable it sets must
         // go again, or that directory would be chosen and the link under tmp never looked at.
         xdg(b / "elsewhere", 0700);
         ::unsetenv("XDG_RUNTIME_DIR");
         fs::create_directory_symlink(b / "elsewhere", b / "tmp" / own);
       },
       ""},
      {"ours a plain file",
       [&](const fs::path& b) {
         ::unsetenv("XDG_RUNTIME_DIR");
         test::write_text(b / "tmp" / own, "");
       },
       ""},
  };
  for (const auto& c : cases) {
    if (c.needs_root && !root) continue;
    // The last case's TMPDIR went with its directory.
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    test::TempDir base;
    fs::create_directory(base / "tmp");
    ::setenv("TMPDIR", (base / "tmp").c_str(), 1);
    // The relative case is read against the working directory.
    const fs::path was = fs::current_path();
    fs::current_path(base.path());
    c.arrange(base.path());
    auto dir = private_runtime_dir();
    auto instance = SingleInstance::acquire("com.tavix.dir-test", {"tavix"}, "/");
    // Restored before the checks, because a failed ASSERT leaves the function at once and base is
    // deleted on the way out; the process would be left in a directory that is gone.
    fs::current_path(was);
    if (c.want.empty()) {
      EXPECT_FALSE(dir) << c.what << ": " << dir->string();
      EXPECT_FALSE(instance) << c.what << ": a launch listened in it";
      continue;
    }
    ASSERT_TRUE(dir) << c.what << ": " << dir.error();
    EXPECT_EQ(*dir, base / c.want) << c.what;
    struct stat st {};
    // lstat describes the entry itself, where stat would follow a link and report its target.
    ASSERT_EQ(::lstat(dir->c_str(), &st), 0) << c.what;
    // Mask 077 covers the group and other bits: 0700 & 077 is 0, while 0710 & 077 gives 010 and
    // fails.
    EXPECT_TRUE(S_ISDIR(st.st_mode) && (st.st_mode & 077) == 0 && st.st_uid == ::getuid()) << c.what;
    ASSERT_TRUE(instance && *instance) << c.what;
    EXPECT_TRUE(fs::is_socket(base / c.want / "com.tavix.dir-test-si.sock")) << c.what;
  }
}

}  // namespace
}  // namespace tavix::shell
