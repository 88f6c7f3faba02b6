/*
 * Drives the installed plug-in store against a temporary directory and compares three views of it:
 * the files on disk, the in-memory records from list_installed and the returned errors. Records
 * live together in plugins/plugins.json, and each bundle lies at
 * plugins/<id>/<version>/bundle.json. The store is process-wide: load must come before the other
 * operations, and a later load replaces what is in memory. Save failures are produced by a global
 * hook that is asked at each step of an atomic write.
 */
#include "plugins/store.hpp"

#include <gtest/gtest.h>

#include "tavix_test/log_capture.hpp"
#include "tavix_test/temp_dir.hpp"

namespace tavix::plugins::store {
namespace {

namespace fs = std::filesystem;

// Builds an enabled record whose digest is taken from `bundle`, so writing that same text gives a
// bundle that reads back. The time is too large for 32 bits, which also checks that it is kept at
// full width.
InstalledRecord record(std::string version, std::string bundle, std::string source = "registry") {
  return {std::move(version), true, std::move(source), {"chat:post", "ui:panel"}, 1767225600123, sha256_digest(bundle)};
}

class PluginStore : public test::TempDirTest {
 protected:
  void SetUp() override { load(dir()); }
  // The fault hook and the loaded store are global and would leak into the next test. Clearing
  // them here also covers a test that returned early from a failed ASSERT.
  void TearDown() override {
    set_save_fault_for_testing({});
    unload_for_testing();
  }
  fs::path store_dir() const { return dir() / "plugins"; }
  // Reads the file itself and not the store's memory, because the two can differ after a failed
  // save.
  std::string state_file() const { return test::read_text(store_dir() / "plugins.json"); }
};

TEST(PluginStoreDigest, Sha256OfKnownInputs) {
  EXPECT_EQ(sha256_digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(PluginStore, LoadingCreatesNothingAndReportsWhatItRead) {
  test::LogCapture logs;
  // SetUp has already loaded once; this second load happens while the log is being captured.
  // Loading must not create the directory, which is why the test makes it below.
  load(dir());
  EXPECT_FALSE(fs::exists(store_dir()));
  EXPECT_TRUE(logs.contains("plugins::store: loaded 0 installed plugin record(s) from " + store_dir().string()));
  EXPECT_EQ(json::dump(*list_installed()), R"({"plugins":{}})");

  fs::create_directories(store_dir());
  // The unknown keys "future" and "later" are ignored and do not show up in the listing. The
  // sha256 is optional when loading.
  const std::string good = R"({"plugins":{"a.b":{"version":"1.0.0","enabled":false,"source":"dev",)"
                           R"("grantedPermissions":[],"installedAtMs":5,"future":1}},"later":true})";
  const std::pair<std::string, std::string> files[] = {
      {"{}", R"({"plugins":{}})"},
      {good,
       R"({"plugins":{"a.b":{"version":"1.0.0","enabled":false,"source":"dev","grantedPermissions":[],"installedAtMs":5}}})"},
      {R"({"plugins":{},"registrySeen":{"url":"https://r","generatedAtMs":2,"signedAtS":3}})",
       R"({"plugins":{},"registrySeen":{"url":"https://r","generatedAtMs":2,"signedAtS":3}})"},
  };
  for (const auto& [text, listed] : files) {
    test::write_text(store_dir() / "plugins.json", text);
    load(dir());
    EXPECT_EQ(json::dump(*list_installed()), listed) << text;
  }
  // One record short of a required key spoils the whole file, registrySeen included.
  const std::string broken = R"({"plugins":{"a.b":{"version":"1.0.0","enabled":true,"source":"dev",)"
                             R"("grantedPermissions":[]}},"registrySeen":{"url":"u","generatedAtMs":1,"signedAtS":1}})";
  // These fail in different ways: a missing installedAtMs, text after a complete object, no JSON
  // at all, and a version of the wrong type. Each must give an empty store and one warning.
  for (const std::string& text :
       {broken, std::string("{} x"), std::string("not json"), std::string(R"({"plugins":{"a.b":{"version":1}}})")}) {
    test::write_text(store_dir() / "plugins.json", text);
    // Without this, warnings from earlier texts would add up and break the count of one.
    logs.clear();
    load(dir());
    EXPECT_EQ(json::dump(*list_installed()), R"({"plugins":{}})") << text;
    auto warned = logs.containing("unreadable (");
    ASSERT_EQ(warned.size(), 1u) << text;
    // rfind with position 0 can match only at the start, so this is a prefix test. The reason
    // inside the parentheses is left unchecked.
    EXPECT_EQ(warned[0].rfind("plugins::store: " + (store_dir() / "plugins.json").string() + " unreadable (", 0), 0u);
    EXPECT_NE(warned[0].find("); starting empty"), std::string::npos);
  }
}

TEST_F(PluginStore, LayoutKeyOrderAndUpdates) {
  const std::string v1 = R"({"manifest":{"id":"a.b"},"files":{}})";
  const std::string v2 = R"({"manifest":{"id":"a.b","version":"1.1.0"},"files":{}})";
  ASSERT_TRUE(write_bundle("a.b", record("1.0.0", v1), v1).has_value());
  ASSERT_TRUE(record_registry_seen({"https://reg", 7, 8}).has_value());
  // Compared byte for byte: two-space indentation, record keys in a fixed order that is not
  // alphabetical, and no newline at the end.
  EXPECT_EQ(state_file(), R"({
  "plugins": {
    "a.b": {
      "version": "1.0.0",
      "enabled": true,
      "source": "registry",
      "grantedPermissions": [
        "chat:post",
        "ui:panel"
      ],
      "installedAtMs": 1767225600123,
      "sha256": ")" + sha256_digest(v1) +
                              R"("
    }
  },
  "registrySeen": {
    "url": "https://reg",
    "generatedAtMs": 7,
    "signedAtS": 8
  }
})");
  EXPECT_EQ(test::read_text(store_dir() / "a.b" / "1.0.0" / "bundle.json"), v1);

  ASSERT_TRUE(write_bundle("a.b", record("1.1.0", v2), v2).has_value());
  std::vector<std::string> versions;
  for (const auto& e : fs::directory_iterator(store_dir() / "a.b")) versions.push_back(e.path().filename());
  // Installing a new version removes the old version's directory, so only one remains.
  EXPECT_EQ(versions, std::vector<std::string>{"1.1.0"});
  EXPECT_EQ(*read_bundle("a.b"), v2);
  ASSERT_TRUE(write_bundle("a.b", record("1.1.0", v1), v1).has_value());  // the same version again, in place
  // Reading checks the digest, so success here shows that both the bundle and its recorded sha256
  // were replaced.
  EXPECT_EQ(*read_bundle("a.b"), v1);

  ASSERT_TRUE(set_enabled("a.b", false).has_value());
  EXPECT_EQ(list_installed()->at("plugins").at("a.b").at("enabled"), false);
  // An invalid id gets no special message here because it simply is not installed, whereas
  // uninstall below checks the id's form first.
  EXPECT_EQ(set_enabled("Not.Valid", true).error(), "plugin Not.Valid is not installed");
  EXPECT_EQ(read_bundle("c.d").error(), "plugin c.d is not installed");

  ASSERT_TRUE(uninstall("a.b").has_value());
  EXPECT_FALSE(fs::exists(store_dir() / "a.b"));
  // Removing something that was never installed succeeds, so uninstall can be repeated.
  ASSERT_TRUE(uninstall("never.installed").has_value());
  EXPECT_EQ(uninstall("Bad").error(), "invalid plugin id: Bad");
  EXPECT_EQ(state_file().find("a.b"), std::string::npos);
  // registrySeen does not belong to any plug-in and must survive the removal of the last one.
  EXPECT_NE(state_file().find("registrySeen"), std::string::npos);
}

TEST_F(PluginStore, ReadingChecksDigestSourceAndText) {
  const std::string bundle = R"({"manifest":{},"files":{}})";
  ASSERT_TRUE(write_bundle("a.b", record("1.0.0", bundle), bundle).has_value());
  std::string tampered = bundle;
  // Turns "manifest" into "Manifest": the length is unchanged and the text is still valid JSON, so
  // only the digest can tell the difference.
  tampered[2] = 'M';
  test::write_text(store_dir() / "a.b" / "1.0.0" / "bundle.json", tampered);
  EXPECT_EQ(read_bundle("a.b").error(),
            "stored bundle for a.b does not match the sha256 recorded at install; refusing to load it");

  auto dev = record("1.0.0", "", "dev");
  // A dev bundle may go without a digest, and reading then skips the comparison. For the registry
  // record "f.g" below, writing without one succeeds but reading is refused.
  dev.sha256.reset();
  ASSERT_TRUE(write_bundle("d.e", dev, "{\"dev\":1}").has_value());
  EXPECT_EQ(*read_bundle("d.e"), "{\"dev\":1}");
  // The search starts at the "d.e" record, because the earlier "a.b" record does have a sha256.
  EXPECT_EQ(state_file().find("\"sha256\"", state_file().find("\"d.e\"")), std::string::npos);

  auto no_digest = record("1.0.0", "");
  no_digest.sha256.reset();
  ASSERT_TRUE(write_bundle("f.g", no_digest, "{}").has_value());
  EXPECT_EQ(read_bundle("f.g").error(), "installed record for f.g has no sha256; refusing to load it");

  // In UTF-8 the byte e9 must be followed by two continuation bytes, but here a quote follows. The
  // digest is computed from these same bytes and matches, so the read gets as far as the text
  // check.
  const std::string latin1 = "{\"x\":\"\xe9\"}";
  ASSERT_TRUE(write_bundle("h.i", record("1.0.0", latin1), latin1).has_value());
  EXPECT_EQ(read_bundle("h.i").error(), "stored bundle for h.i is not UTF-8");

  test::write_text(
      store_dir() / "plugins.json",
      R"({"plugins":{"j.k":{"version":"1.0","enabled":true,"source":"dev","grantedPermissions":[],"installedAtMs":1}}})");
  load(dir());
  // Loading accepts the two-part version; it is refused on reading, where the version would become
  // part of the bundle's path.
  EXPECT_EQ(read_bundle("j.k").error(), "invalid version: 1.0");
  // Leaves a valid record whose bundle is gone, so the error has to name the full path and the
  // system's reason.
  fs::remove_all(store_dir() / "a.b");
  test::write_text(
      store_dir() / "plugins.json",
      R"({"plugins":{"a.b":{"version":"1.0.0","enabled":true,"source":"dev","grantedPermissions":[],"installedAtMs":1}}})");
  load(dir());
  auto missing = read_bundle("a.b").error();
  EXPECT_EQ(missing,
            "read " + (store_dir() / "a.b" / "1.0.0" / "bundle.json").string() + ": No such file or directory");
}

TEST_F(PluginStore, AFailedSaveReportsTheStepAndKeepsTheChangeInMemory) {
  const std::string bundle = "{}";
  ASSERT_TRUE(write_bundle("a.b", record("1.0.0", bundle), bundle).has_value());
  const std::string saved = state_file();
  const fs::path file = store_dir() / "plugins.json";
  struct Case {
    AtomicStep step;
    std::string error;
  };
  // A failed sync is reported as a write error, so two of the steps share the same wording.
  const Case cases[] = {{AtomicStep::create_temp, "create " + file.string() + ": injected"},
                        {AtomicStep::write, "write " + file.string() + ": injected"},
                        {AtomicStep::sync_file, "write " + file.string() + ": injected"},
                        {AtomicStep::rename, "rename into " + file.string() + ": injected"}};
  bool enabled = true;
  for (const auto& c : cases) {
    set_save_fault_for_testing([step = c.step](AtomicStep at, bool&) { return at == step; });
    // Flipped on every round, so each call changes the value in memory: false, true, false, true.
    // The file keeps the first saved state throughout.
    enabled = !enabled;
    EXPECT_EQ(set_enabled("a.b", enabled).error(), c.error);
    EXPECT_EQ(state_file(), saved);  // the old file stays whole
    EXPECT_EQ(list_installed()->at("plugins").at("a.b").at("enabled"), enabled);
  }
  // An interrupted save's leftover does not disturb the next one.
  set_save_fault_for_testing([](AtomicStep at, bool& crash) { return crash = (at == AtomicStep::write); });
  // The hook sets `crash` as well as returning true, which makes this an interrupted save and not
  // a plain failure. The new registrySeen stays in memory although the call fails.
  EXPECT_FALSE(record_registry_seen({"https://r", 1, 1}).has_value());
  set_save_fault_for_testing({});
  ASSERT_TRUE(uninstall("a.b").has_value());
  // A save writes everything in memory, so this uninstall also brings registrySeen from the
  // interrupted save to disk.
  EXPECT_EQ(state_file(), R"({
  "plugins": {},
  "registrySeen": {
    "url": "https://r",
    "generatedAtMs": 1,
    "signedAtS": 1
  }
})");

  // A failed bundle write leaves the installed version as it was.
  ASSERT_TRUE(write_bundle("a.b", record("1.0.0", bundle), bundle).has_value());
  set_save_fault_for_testing([](AtomicStep at, bool&) { return at == AtomicStep::rename; });
  // The path in the error is the bundle's and not that of plugins.json, so the bundle is written
  // before the record changes. Unlike set_enabled, a failure here therefore leaves the old record
  // in memory too.
  EXPECT_EQ(write_bundle("a.b", record("2.0.0", "{ }"), "{ }").error(),
            "rename into " + (store_dir() / "a.b" / "2.0.0" / "bundle.json").string() + ": injected");
  set_save_fault_for_testing({});
  EXPECT_EQ(list_installed()->at("plugins").at("a.b").at("version"), "1.0.0");
  EXPECT_EQ(*read_bundle("a.b"), bundle);
}

TEST(PluginStoreUnloaded, EveryOperationSaysSo) {
  // A plain TEST has no fixture to set the store's state, so it unloads explicitly and does not
  // depend on which tests ran before.
  unload_for_testing();
  const std::string e(kNotInitialized);
  EXPECT_EQ(list_installed().error(), e);
  EXPECT_EQ(set_enabled("a.b", true).error(), e);
  EXPECT_EQ(uninstall("a.b").error(), e);
  EXPECT_EQ(read_bundle("a.b").error(), e);
  // Even an empty record gets the same error, which stands for any call made before load.
  EXPECT_EQ(write_bundle("a.b", {}, "").error(), e);
  EXPECT_EQ(registry_seen().error(), e);
  EXPECT_EQ(record_registry_seen({}).error(), e);
}

}  // namespace
}  // namespace tavix::plugins::store
