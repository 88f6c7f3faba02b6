#include "ai_chat/settings.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/base64.hpp"
#include "platform/secret_service/secret_service.hpp"
#include "tavix_test/child_process.hpp"
#include "tavix_test/precondition.hpp"
#include "tavix_test/temp_dir.hpp"

extern char** environ;

namespace tavix::ai_chat {
namespace {

using namespace std::chrono_literals;
using test::read_text;
using test::write_text;

// The key file alone: what a machine without a Secret Service has.
SettingsStore::BoxFactory file_box() {
  return [](const std::filesystem::path& dir) {
    return std::make_shared<KeyBox>(
        std::vector<std::shared_ptr<BoxKeyKeeper>>{key_file_keeper(dir / std::string(kKeyFileName))});
  };
}

std::string status_text(const Result<AiChatSettingsStatus>& s) {
  return s ? json::dump(to_json(*s)) : "error: " + s.error();
}

class SettingsFile : public test::TempDirTest {
 protected:
  std::filesystem::path file() const { return dir() / "ai-chat-settings.json"; }
  std::string status_after_load(const std::string& content) {
    write_text(file(), content);
    SettingsStore store(file_box());
    store.load(dir());
    return json::dump(to_json(status_of(store.snapshot())));
  }
};

TEST_F(SettingsFile, WhatALoadMakesOfEachFile) {
  const struct {
    std::string content;
    std::string status;
  } cases[] = {
      {R"({"enabled":true})", R"({"enabled":true,"hasApiKey":false})"},
      {R"({"enabled":true,"apiKey":"k-1"})", R"({"enabled":true,"hasApiKey":true})"},
      {R"({"apiKey":null})", R"({"enabled":false,"hasApiKey":false})"},
      // Held as it is, but not a usable key.
      {R"({"enabled":true,"apiKey":"   "})", R"({"enabled":true,"hasApiKey":false})"},
      {R"({"enabled":true,"theme":"dark"})", R"({"enabled":true,"hasApiKey":false})"},
      {"{\"enabled\":true}\n\t ", R"({"enabled":true,"hasApiKey":false})"},
      // Malformed: the defaults for both, whatever else the file holds.
      {R"({"enabled":"yes","apiKey":"k-1"})", R"({"enabled":false,"hasApiKey":false})"},
      {R"({"enabled":null,"apiKey":"k-1"})", R"({"enabled":false,"hasApiKey":false})"},
      {R"({"enabled":true,"enabled":true})", R"({"enabled":false,"hasApiKey":false})"},
      {R"({"enabled":true} x)", R"({"enabled":false,"hasApiKey":false})"},
      {R"({"enabled":true,"apiKey":5})", R"({"enabled":false,"hasApiKey":false})"},
      {"{\"enabled\":true,\"apiKey\":\"\xff\"}", R"({"enabled":false,"hasApiKey":false})"},
      {R"([true])", R"({"enabled":false,"hasApiKey":false})"},
      {R"({"enabled":true)", R"({"enabled":false,"hasApiKey":false})"},
      // A protected key that does not open counts as none; the plain key
      // beside it is not used.
      {R"({"enabled":true,"apiKeyProtected":"bm90IGEgYm94","apiKey":"k-1"})", R"({"enabled":true,"hasApiKey":false})"},
      {R"({"enabled":true,"apiKeyProtected":"%%%"})", R"({"enabled":true,"hasApiKey":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_after_load(c.content), c.status) << c.content;

  std::filesystem::remove(file());
  SettingsStore store(file_box());
  store.load(dir());
  EXPECT_EQ(json::dump(to_json(status_of(store.snapshot()))), R"({"enabled":false,"hasApiKey":false})");
  EXPECT_FALSE(std::filesystem::exists(file()));  // loading never writes
}

TEST_F(SettingsFile, APlainKeyIsWrittenBackProtectedAndReadAgainByTheNextRun) {
  const std::string malformed_untouched = R"({"enabled":"yes"})";
  write_text(file(), R"({"enabled":true,"apiKey":"sk-plain-secret"})");
  {
    SettingsStore store(file_box());
    store.load(dir());
    EXPECT_EQ(store.snapshot().api_key, "sk-plain-secret");
    EXPECT_EQ(status_text(store.store_enabled(true)), R"({"enabled":true,"hasApiKey":true})");
  }
  const auto text = read_text(file());
  EXPECT_EQ(text.find("sk-plain-secret"), std::string::npos);
  EXPECT_EQ(text.find("apiKey\""), std::string::npos);
  const auto doc = json::parse_strict_ordered(text).value();
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc.begin().key(), "enabled");
  const auto protected_key = doc.at("apiKeyProtected").get<std::string>();
  EXPECT_EQ(text, "{\n  \"enabled\": true,\n  \"apiKeyProtected\": \"" + protected_key + "\"\n}");
  // Nonce, authenticator and the key's bytes.
  EXPECT_EQ(base64_decode(protected_key)->size(), 24u + 16u + std::string("sk-plain-secret").size());

  // The box key is private to the user, and never holds the model key.
  struct stat st {};
  ASSERT_EQ(::stat((dir() / "ai-chat-key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_text(dir() / "ai-chat-key").find("sk-plain-secret"), std::string::npos);

  SettingsStore next(file_box());
  next.load(dir());
  EXPECT_EQ(next.snapshot().api_key, "sk-plain-secret");
  EXPECT_TRUE(next.snapshot().enabled);

  // Without its box key the stored key is lost, not misread.
  std::filesystem::remove(dir() / "ai-chat-key");
  SettingsStore keyless(file_box());
  keyless.load(dir());
  EXPECT_EQ(keyless.snapshot().api_key, std::nullopt);
  EXPECT_TRUE(keyless.snapshot().enabled);
}

TEST_F(SettingsFile, StoringKeysTrimsClearsAndRemovesAStaleTemporary) {
  SettingsStore store(file_box());
  EXPECT_EQ(status_text(store.store_api_key("k")), "error: settings not initialized");
  EXPECT_EQ(status_text(store.store_enabled(true)), "error: settings not initialized");
  EXPECT_FALSE(store.snapshot().enabled);

  store.load(dir() / "nested" / "app");  // the folder is made at the first store
  write_text(dir() / "nested" / "app" / "ai-chat-settings.json.tmp", "half a write");
  EXPECT_EQ(status_text(store.store_api_key("  sk-abc \n")), R"({"enabled":false,"hasApiKey":true})");
  EXPECT_EQ(store.snapshot().api_key, "sk-abc");
  EXPECT_FALSE(std::filesystem::exists(dir() / "nested" / "app" / "ai-chat-settings.json.tmp"));

  const struct { std::optional<std::string> key; } clearing[] = {{std::nullopt}, {""}, {"   "}, {"\u3000\t"}};
  for (const auto& c : clearing) {
    ASSERT_TRUE(store.store_api_key("sk-abc"));
    EXPECT_EQ(status_text(store.store_api_key(c.key)), R"({"enabled":false,"hasApiKey":false})");
    EXPECT_EQ(store.snapshot().api_key, std::nullopt);
    EXPECT_EQ(read_text(dir() / "nested" / "app" / "ai-chat-settings.json"), "{\n  \"enabled\": false\n}");
  }
}

TEST_F(SettingsFile, AFailedWriteKeepsTheOldFileAndNeverLeavesTheAssistantEnabled) {
  SettingsStore store(file_box());
  store.load(dir());
  ASSERT_TRUE(store.store_api_key("sk-1"));
  const auto before = read_text(file());
  // A folder where the temporary file should go: the write fails.
  std::filesystem::create_directory(dir() / "ai-chat-settings.json.tmp");
  write_text(dir() / "ai-chat-settings.json.tmp" / "keep", "x");

  const auto failed = store.store_enabled(true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "write settings: Is a directory");
  EXPECT_FALSE(store.snapshot().enabled);  // the page shows the switch off again

  const auto key_failed = store.store_api_key("sk-2");
  ASSERT_FALSE(key_failed);
  EXPECT_TRUE(key_failed.error().starts_with("write settings: "));
  EXPECT_EQ(store.snapshot().api_key, "sk-2");  // kept in memory for this run
  EXPECT_EQ(read_text(file()), before);

  // The settings path itself a folder: the rename fails.
  std::filesystem::remove_all(dir() / "ai-chat-settings.json.tmp");
  std::filesystem::remove(file());
  std::filesystem::create_directory(file());
  write_text(file() / "keep", "x");
  const auto rename_failed = store.store_enabled(false);
  ASSERT_FALSE(rename_failed);
  EXPECT_TRUE(rename_failed.error().starts_with("rename settings into place: ")) << rename_failed.error();
}

TEST(KeyBoxTest, ABoxOpensOnlyWithItsKeyAndUnchanged) {
  test::TempDir dir;
  KeyBox box({key_file_keeper(dir / "k")});
  const auto sealed = box.protect("sk-\xc3\xa9");
  ASSERT_TRUE(sealed);
  EXPECT_NE(*sealed, box.protect("sk-\xc3\xa9").value());  // a fresh nonce each time
  EXPECT_EQ(box.unprotect(*sealed), "sk-\xc3\xa9");

  auto bytes = base64_decode(*sealed).value();
  bytes.back() ^= 1;
  EXPECT_EQ(box.unprotect(base64_encode(bytes)), std::nullopt);
  EXPECT_EQ(box.unprotect(base64_encode(bytes.substr(0, 30))), std::nullopt);

  test::TempDir other;
  KeyBox stranger({key_file_keeper(other / "k")});
  ASSERT_TRUE(stranger.protect("x"));
  EXPECT_EQ(stranger.unprotect(*sealed), std::nullopt);

  // A key file that is not a key is left alone, and nothing is protected.
  write_text(other / "k", "not a key");
  KeyBox broken({key_file_keeper(other / "k")});
  EXPECT_EQ(broken.unprotect(*sealed), std::nullopt);
}

TEST(KeyBoxTest, WithoutASessionBusTheKeyFileKeepsTheBoxKey) {
  test::TempDir dir;
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved_value = saved ? saved : "";
  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);  // no bus socket in it
  // A bus disabled by its address is none either, even with the runtime
  // folder's socket there.
  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  write_text(dir / "bus", "");
  EXPECT_FALSE(platform::secret_service::session_bus_configured());
  std::filesystem::remove(dir / "bus");
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_FALSE(platform::secret_service::session_bus_configured());
  auto box = default_key_box(dir.path());
  const auto sealed = box->protect("sk-x");
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_TRUE(std::filesystem::exists(dir / "ai-chat-key"));
  EXPECT_EQ(default_key_box(dir.path())->unprotect(*sealed), "sk-x");
  if (saved) setenv("DBUS_SESSION_BUS_ADDRESS", saved_value.c_str(), 1);
}

// A Secret Service of its own: a session bus and the keyring daemon, both
// in a private folder, the keyring unlocked with a password on its input.
//
// The bus starts no service on demand. A session bus with the standard
// configuration would, on the first call that came before our daemon had
// taken its name, start the desktop's own keyring daemon (without the
// password, so with no login keyring) in its place; every store then asked
// for a new keyring through the system prompter, which cannot be answered
// here, and the test waited out its whole limit.
class SecretServiceBox : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"dbus-daemon", "gnome-keyring-daemon"}) {
      if (test::find_in_path(tool).empty()) TAVIX_PRECONDITION_MISSING(std::string(tool) + " is not installed");
    }
    bus_ = "unix:path=" + (dir_ / "bus").string();
    write_text(dir_ / "bus.conf",
               "<busconfig><type>session</type><listen>" + bus_ +
                   "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                   "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    setenv("HOME", dir_.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    spawn(dbus_, {"dbus-daemon", "--nofork", "--config-file=" + (dir_ / "bus.conf").string()}, "");
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!std::filesystem::exists(dir_ / "bus") && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_.c_str(), 1);
    spawn(keyring_, {"gnome-keyring-daemon", "--unlock", "--components=secrets", "--foreground"}, "test-password");
    // Ready once the service stores into its default collection: it
    // answers lookups a little before the unlocked login keyring is there.
    while (std::chrono::steady_clock::now() < until) {
      if (platform::secret_service::store("probe", "probe", "x")) {
        ASSERT_TRUE(platform::secret_service::clear("probe"));
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "the keyring daemon did not answer within 5 s";
  }
  void TearDown() override {
    keyring_.stop(2s);
    dbus_.stop(2s);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  // Starts `args` quietly with `input` on its standard input, then closed.
  static void spawn(test::ChildProcess& child, const std::vector<std::string>& args, const std::string& input) {
    test::ChildOptions options;
    options.pipe_stdin = true;
    options.output = "/dev/null";
    if (!child.start(args, std::move(options))) return;
    if (!input.empty()) (void)!::write(child.in(), input.data(), input.size());
    child.close_stdin();
  }

  test::TempDir dir_;
  std::string bus_;
  test::ChildProcess dbus_;
  test::ChildProcess keyring_;
};

TEST_F(SecretServiceBox, TheBoxKeyGoesToTheSecretServiceAndNoKeyFileIsWritten) {
  test::TempDir app;
  SettingsStore store;  // the default box: the Secret Service first
  store.load(app.path());
  ASSERT_EQ(status_text(store.store_api_key("sk-keyring")), R"({"enabled":false,"hasApiKey":true})");
  EXPECT_FALSE(std::filesystem::exists(app / "ai-chat-key"));
  const auto kept = platform::secret_service::lookup("ai-chat-key");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(base64_decode(**kept)->size(), 32u);
  EXPECT_EQ(read_text(app / "ai-chat-settings.json").find("sk-keyring"), std::string::npos);

  SettingsStore next;
  next.load(app.path());
  EXPECT_EQ(next.snapshot().api_key, "sk-keyring");

  // Another box key in the service: the stored key no longer opens.
  ASSERT_TRUE(platform::secret_service::store("ai-chat-key", "t", base64_encode(std::string(32, 'z'))));
  SettingsStore after;
  after.load(app.path());
  EXPECT_EQ(after.snapshot().api_key, std::nullopt);
}

}  // namespace
}  // namespace tavix::ai_chat
