// The registry client and the installation against the loopback registry
// stand-in, which signs with the configure-time test keys.
#include "plugins/registry.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/base64.hpp"
#include "base/version.hpp"
#include "registry_double.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/precondition.hpp"
#include "tavix_test/temp_dir.hpp"

namespace tavix::plugins::registry {
namespace {

using json::Json;

TEST(RegistryTimestamp, FirstTimestampPieceOnly) {
  // The comment is split at white space and the first piece that starts with "timestamp:" decides,
  // wherever it stands. A plus sign is accepted, a minus sign is not. The largest 64-bit value
  // passes and one more gives nullopt instead of wrapping round. In "timestamp: 5" the piece ends
  // at the colon, so its number is empty.
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"timestamp:1767225600\tfile:index.json\thashed", 1767225600},
      {"  \ttimestamp:+42 x", 42},
      {"file:x timestamp:7", 7},
      {"timestamp:18446744073709551615", 18446744073709551615ull},
      {"timestamp:18446744073709551616", std::nullopt},
      {"timestamp: 5", std::nullopt},
      {"timestamp:", std::nullopt},
      {"timestamp:-1", std::nullopt},
      {"timestamp:1x", std::nullopt},
      {"timestamp:x timestamp:5", std::nullopt},  // only the first piece counts
      {"timestam timestamp\u00a0:1", std::nullopt},
      {"file:index.json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [comment, seconds] : cases) EXPECT_EQ(parse_timestamp(comment), seconds) << comment;
}

TEST(RegistryRollback, OlderFromTheSameRegistryIsRefused) {
  // The record holds the registry's URL, the generatedAt and the time of signing of the last index
  // accepted.
  const store::RegistrySeen seen{"https://reg", 2000, 20};
  // With nothing recorded yet there is nothing to fall back from, so even the smallest values
  // pass.
  EXPECT_TRUE(check_rollback(std::nullopt, "https://reg", 1, 1).has_value());
  // Equal values must pass, or fetching an unchanged index a second time would fail.
  EXPECT_TRUE(check_rollback(seen, "https://reg", 2000, 20).has_value());
  EXPECT_TRUE(check_rollback(seen, "https://reg", 2001, 21).has_value());
  // The record binds one URL; an older index from another registry is no rollback.
  EXPECT_TRUE(check_rollback(seen, "https://other", 1, 1).has_value());
  EXPECT_TRUE(check_rollback(seen, "https://reg/", 1, 1).has_value());  // byte for byte
  // One older value is enough: here generatedAt went back although the signature is newer, and
  // below it is the other way round. The message prints both pairs in a fixed form, whichever of
  // them caused the refusal.
  EXPECT_EQ(check_rollback(seen, "https://reg", 1999, 30).error(),
            "registry index is older than the last one accepted (generatedAt 1999 < 2000, signed 30 < 20); refusing a "
            "rollback");
  EXPECT_EQ(check_rollback(seen, "https://reg", 3000, 19).error(),
            "registry index is older than the last one accepted (generatedAt 3000 < 2000, signed 19 < 20); refusing a "
            "rollback");
}

TEST(RegistryPermissionsGranted, KnownListedAndDeclaredOnly) {
  // The result is what both lists have in common, without duplicates. storage and chat:post each
  // stand in one list and drop out.
  EXPECT_EQ(sorted_permissions({"storage", "ui:panel"}, {"ui:panel", "ui:panel", "chat:post"}),
            std::vector<std::string>{"ui:panel"});
  // camera is in both lists but unknown to this host, so it is not granted. The rest comes out in
  // alphabetical order, whatever the order of the input.
  EXPECT_EQ(sorted_permissions({"ui:toast", "camera", "chat:post", "storage"},
                               {"storage", "camera", "chat:post", "ui:toast"}),
            (std::vector<std::string>{"chat:post", "storage", "ui:toast"}));
  EXPECT_TRUE(sorted_permissions({"storage"}, {}).empty());
}

TEST(RegistryWithoutConfig, NothingIsFetched) {
  EXPECT_EQ(json::dump(registry_status(std::nullopt)), R"({"configured":false,"url":null})");
  EXPECT_EQ(json::dump(registry_status(RegistryConfig{"https://reg.example", "k"})),
            R"({"configured":true,"url":"https://reg.example"})");
  EXPECT_FALSE(built_in_config());  // the default build names no registry
  // Both the id and the version are invalid too, so this text shows that the missing configuration
  // is reported before either is looked at.
  EXPECT_EQ(install_from_registry(std::nullopt, "Bad", "1").error(), "no plugin registry is configured in this build");
}

class RegistryTest : public test::TempDirTest {
 protected:
  // The server member is built before SetUp runs, so its error is known here. The config trusts
  // the "main" key; a document signed with "other" therefore has to fail.
  void SetUp() override {
    if (!server.error().empty()) TAVIX_PRECONDITION_MISSING(server.error());
    config = {server.origin(), test::RegistryDouble::public_key()};
    store::load(dir());
  }
  // The save fault and the loaded store live outside the fixture. Left in place, they would reach
  // into the next test of the same process.
  void TearDown() override {
    store::set_save_fault_for_testing({});
    store::unload_for_testing();
  }

  // A trusted comment in the form fetch_index reads the signing time from. The value is in
  // seconds, while generatedAt is recorded in milliseconds.
  static std::string comment(std::uint64_t signed_at) {
    return "timestamp:" + std::to_string(signed_at) + "\tfile:index.json\thashed";
  }
  // Serves `index` and its signature at the registry's base URL.
  void publish_index(const Json& index, std::uint64_t signed_at = 1'780'000'000, const std::string& key = "main") {
    // Dumped once, so that the served bytes and the signed bytes are the same.
    const std::string text = index.dump();
    server.serve_text("/index.json", text);
    server.serve_text("/index.json.minisig", server.sign(text, key, comment(signed_at)));
  }
  Json index_with(Json plugins, std::string generated = "2026-06-01T00:00:00Z") {
    return Json{{"schemaVersion", 1}, {"generatedAt", generated}, {"plugins", std::move(plugins)}};
  }

  // A bundle served at /bundles/<id>-<version>.json with its signature, and
  // the index entry that names it.
  struct Bundle {
    // The exact bytes that are served; digest, size and signature are made from these.
    std::string text;
    Json entry;
  };
  // Builds a well-formed bundle. A null manifest_permissions leaves the key out of the manifest
  // altogether, which is a different input from an empty list.
  Bundle bundle(const std::string& id, const std::string& version, Json manifest_permissions, Json index_permissions,
                const std::string& key = "main") {
    Json doc{{"manifest", {{"id", id}, {"version", version}, {"entry", "main.js"}}},
             {"files", {{"main.js", "export default 1;"}}}};
    if (!manifest_permissions.is_null()) doc["manifest"]["permissions"] = std::move(manifest_permissions);
    return bundle_of(doc.dump(), id, version, std::move(index_permissions), key);
  }
  // Takes the text as it is, so a test can serve a body that is not JSON or whose manifest
  // disagrees with the index. id and version shape the path and the index entry but do not touch
  // the text.
  Bundle bundle_of(const std::string& text, const std::string& id, const std::string& version, Json index_permissions,
                   const std::string& key = "main") {
    const std::string path = "/bundles/" + id + "-" + version + ".json";
    server.serve_text(path, text);
    server.serve_text(path + ".minisig", server.sign(text, key));
    // The entry matches the text in digest and size. A test that wants a mismatch changes the
    // returned entry, which has no effect on what is served.
    Json entry{{"version", version},
               {"minHostVersion", "0.9.0"},
               {"apiVersion", 1},
               {"permissions", std::move(index_permissions)},
               {"bundleUrl", server.origin() + path},
               {"sigUrl", server.origin() + path + ".minisig"},
               {"sha256", store::sha256_digest(text)},
               {"size", text.size()},
               {"verified", true}};
    return {text, entry};
  }
  // latest is taken from the first element, so the list must not be empty and its first version is
  // the one named as latest.
  Json plugin(const std::string& id, std::vector<Json> versions) {
    return Json{{"id", id},
                {"name", "Timer"},
                {"description", ""},
                {"publisher", "Example"},
                {"latest", versions.front()["version"]},
                {"versions", versions}};
  }

  // A member, so each test gets its own process and port and starts with nothing served and
  // nothing received.
  test::RegistryDouble server;
  RegistryConfig config;
};

TEST_F(RegistryTest, DownloadsRefuseRedirectsErrorsAndOversizedBodies) {
  HttpClient client;
  const std::string base = server.origin();
  // base is the name that error messages carry; the URL to fetch is passed separately.
  auto at = [&](const std::string& path, std::uint64_t limit = 100) {
    return read_body(base, base + path, limit, client);
  };
  // The target /ok would answer with an acceptable body, so following the redirect would show up
  // as a success. A 304 is reported in the same way.
  server.serve("/301", Json::array({{{"status", 301}, {"headers", {{"location", base + "/ok"}}}, {"body", "moved"}}}));
  server.serve("/304", Json::array({{{"status", 304}}}));
  server.serve("/404", Json::array({{{"status", 404}, {"body", "no"}}}));
  server.serve("/500", Json::array({{{"status", 500}}}));
  server.serve_text("/ok", std::string(100, 'x'));
  // A chunked answer declares no length, so the limit can be applied only while the body is read.
  // That is why the two long bodies have different messages: one names the 101 bytes declared, the
  // other says the transfer was aborted.
  server.serve("/ok-chunked", Json::array({{{"body", std::string(100, 'x')}, {"chunked", true}}}));
  server.serve_text("/long", std::string(101, 'x'));
  server.serve("/long-chunked", Json::array({{{"body", std::string(101, 'x')}, {"chunked", true}}}));
  // Sent as base64 because the lone byte 0xE9 is not valid UTF-8 and could not travel as JSON
  // text.
  server.serve("/latin1", Json::array({{{"base64", base64_encode("caf\xe9")}}}));

  EXPECT_EQ(at("/301").error(), "registry " + base + ": server redirected (301); redirects are not followed");
  EXPECT_EQ(at("/304").error(), "registry " + base + ": server redirected (304); redirects are not followed");
  EXPECT_EQ(at("/404").error(), "registry " + base + ": HTTP 404");
  EXPECT_EQ(at("/500").error(), "registry " + base + ": HTTP 500");
  // A body of exactly the limit is accepted; one byte more is refused below.
  EXPECT_EQ(at("/ok")->size(), 100u);
  EXPECT_EQ(at("/ok-chunked")->size(), 100u);
  EXPECT_EQ(at("/long").error(), "registry " + base + ": 101 bytes exceeds the 100 byte limit");
  EXPECT_EQ(at("/long-chunked").error(), "registry " + base + ": response exceeds the 100 byte limit; aborted");
  // get asks for text and checks the encoding, whereas read_body returns the same answer
  // unchanged.
  EXPECT_EQ(get(base, base + "/latin1", 100, client).error(), "registry " + base + ": response is not UTF-8");
  EXPECT_EQ(*at("/latin1"), "caf\xe9");  // bytes are bytes until text is asked for

  // The index's own limit, with and without a declared length.
  server.serve_text("/mib", std::string(kIndexLimit, 'x'));
  // 1048576 bytes pass and 1048577 do not, whether or not the length is declared.
  server.serve("/mib-chunked", Json::array({{{"body", std::string(kIndexLimit, 'x')}, {"chunked", true}}}));
  server.serve_text("/mib1", std::string(kIndexLimit + 1, 'x'));
  server.serve("/mib1-chunked", Json::array({{{"body", std::string(kIndexLimit + 1, 'x')}, {"chunked", true}}}));
  EXPECT_EQ(at("/mib", kIndexLimit)->size(), kIndexLimit);
  EXPECT_EQ(at("/mib-chunked", kIndexLimit)->size(), kIndexLimit);
  EXPECT_EQ(at("/mib1", kIndexLimit).error(), "registry " + base + ": 1048577 bytes exceeds the 1048576 byte limit");
  EXPECT_EQ(at("/mib1-chunked", kIndexLimit).error(),
            "registry " + base + ": response exceeds the 1048576 byte limit; aborted");
  server.serve_text("/sig", std::string(kSignatureLimit + 1, 's'));
  EXPECT_EQ(at("/sig", kSignatureLimit).error(), "registry " + base + ": 4097 bytes exceeds the 4096 byte limit");

  // Requests to the control API are not part of this list; otherwise asking for it twice would
  // change the size compared below.
  const auto before = server.received().size();
  // Covers plain http to a host that is not loopback as well as other schemes. The URL is refused
  // before a connection is made, even though base itself is valid.
  for (std::string url : {"http://example.org/x", "ftp://127.0.0.1/x", "file:///etc/hosts"})
    EXPECT_EQ(read_body(base, url, 100, client).error(), "registry " + base + ": refusing non-https url " + url);
  EXPECT_EQ(server.received().size(), before);  // nothing was sent
  EXPECT_EQ(server.received()[0]["userAgent"], "tavix-plugin-registry/" + std::string(kVersion));

  // Nobody listens: the facility's own words follow "request failed".
  auto closed = read_body("http://127.0.0.1:9", "http://127.0.0.1:9/x", 100, client);
  EXPECT_EQ(closed.error().rfind("registry http://127.0.0.1:9: request failed: ", 0), 0u) << closed.error();
}

TEST_F(RegistryTest, SignaturesOfEitherFormWithTheRegistryKeyOnly) {
  const std::string doc = "the document\n";
  const std::string key = test::RegistryDouble::public_key();
  // minisign can sign the text itself, the legacy form, or a hash of it. Both must verify and give
  // the same errors.
  for (bool legacy : {false, true}) {
    const std::string sig = server.sign(doc, "main", "timestamp:5\tfile:doc", legacy);
    // Success returns the trusted comment, which is where the caller gets the signing time.
    EXPECT_EQ(*verify_signature(key, doc, sig), "timestamp:5\tfile:doc") << legacy;
    EXPECT_EQ(verify_signature(key, doc + "x", sig).error(),
              "signature does not verify: The signature verification failed")
        << legacy;
    // Replaces eleven characters by eleven others, so the file stays well formed and only the
    // comment differs. The comment is signed as well; if it were not, a changed timestamp could
    // get an old index past the rollback check.
    std::string other_comment = sig;
    other_comment.replace(other_comment.find("timestamp:5"), 11, "timestamp:9");
    EXPECT_EQ(verify_signature(key, doc, other_comment).error(),
              "signature does not verify: The signature verification failed")
        << legacy;
  }
  // The key's bare line works as well as the whole file.
  const std::string line = key.substr(key.find('\n') + 1);
  EXPECT_TRUE(verify_signature(line, doc, server.sign(doc)).has_value());
  // The signature names the key that made it, so a foreign key is told apart from altered content
  // and has its own message.
  EXPECT_EQ(verify_signature(key, doc, server.sign(doc, "other")).error(),
            "signature does not verify: The signature was created with a different key than the one provided");
  EXPECT_EQ(verify_signature(key, doc, "untrusted comment: x\nAAAA\n").error(),
            "signature file is malformed: Invalid encoding in minisign data");
  // The signature is good here; the error must blame the key and not the signature file.
  EXPECT_EQ(verify_signature("RWQ=", doc, server.sign(doc)).error(),
            "registry public key is not a minisign key: Invalid encoding in minisign data");
}

TEST_F(RegistryTest, IndexFetchVerifiesValidatesAndRefusesRollbacks) {
  publish_index(index_with(Json::array()), 1'780'000'000);
  auto view = fetch_index(config);
  ASSERT_TRUE(view.has_value()) << view.error();
  // The tabs of the trusted comment come out as \t escapes in the JSON text.
  EXPECT_EQ(json::dump(to_json(*view)),
            R"({"index":{"schemaVersion":1,"generatedAt":"2026-06-01T00:00:00Z","plugins":[]},"trustedComment":")" +
                std::string("timestamp:1780000000\\tfile:index.json\\thashed") + R"(","registryUrl":")" +
                server.origin() + R"("})");
  // 1780272000000 is 2026-06-01T00:00:00Z in milliseconds; the second number is the signing time
  // in seconds.
  const store::RegistrySeen first{server.origin(), 1'780'272'000'000, 1'780'000'000};
  // One dereference is for the result of the call, the other for the record, which is absent until
  // an index has been accepted.
  EXPECT_EQ(**store::registry_seen(), first);
  ASSERT_TRUE(fetch_index(config).has_value());  // the same index again

  // One day older with the same signing time: 1780272000000 minus 86400000 is the 1780185600000 in
  // the message.
  publish_index(index_with(Json::array(), "2026-05-31T00:00:00Z"), 1'780'000'000);
  EXPECT_EQ(fetch_index(config).error(),
            "registry index is older than the last one accepted (generatedAt 1780185600000 < 1780272000000, signed "
            "1780000000 < 1780000000); refusing a rollback");
  // Now generatedAt is unchanged and the signature is one second older, which is refused too.
  publish_index(index_with(Json::array()), 1'779'999'999);
  EXPECT_NE(fetch_index(config).error().find("refusing a rollback"), std::string::npos);
  // Neither refusal may have touched the record.
  EXPECT_EQ(**store::registry_seen(), first);

  // The same documents under another base URL are another registry.
  RegistryConfig other = config;
  // Reaches the same server by another name. URLs are compared as text, so this counts as a
  // different registry.
  other.url = "http://localhost:" + std::to_string(server.port());
  ASSERT_TRUE(fetch_index(other).has_value());
  // There is one record, not one per registry: accepting from the second URL replaced what was
  // kept for the first.
  EXPECT_EQ((*store::registry_seen())->url, other.url);

  publish_index(index_with(Json::array()), 1'780'000'000, "other");
  EXPECT_EQ(fetch_index(config).error(),
            "registry index signature: signature does not verify: The signature was created with a different key than "
            "the one provided");
  const std::string text = index_with(Json::array()).dump();
  // The signature is valid but its comment has no timestamp. Without one there is nothing to
  // compare for a rollback, so the index is refused.
  server.serve_text("/index.json.minisig", server.sign(text, "main", "file:index.json"));
  EXPECT_EQ(fetch_index(config).error(), "registry index signature carries no timestamp");
  // Properly signed and still refused: a good signature does not replace validation of the
  // content.
  publish_index(Json{{"schemaVersion", 2}, {"generatedAt", "x"}, {"plugins", Json::array()}});
  EXPECT_EQ(fetch_index(config).error(), "schemaVersion must be 1, got 2");
  server.serve("/index.json.minisig", Json::array({{{"status", 404}}}));
  EXPECT_EQ(fetch_index(config).error(), "registry " + server.origin() + ": HTTP 404");

  // Publishing again also replaces the 404 for the signature, so the store is the one thing left
  // that can fail.
  publish_index(index_with(Json::array(), "2026-07-01T00:00:00Z"));
  store::unload_for_testing();
  // An index that cannot be checked against the record is an error, not a result without rollback
  // protection.
  EXPECT_EQ(fetch_index(config).error(), "plugin store is not initialized");
}

TEST_F(RegistryTest, TwoFetchesAtOnceNeverLowerTheRecord) {
  // Whichever fetch asks first gets the new index at once; the other gets
  // the old one 300 ms later, and each gets the signature of its own index.
  const std::string fresh = index_with(Json::array(), "2026-06-02T00:00:00Z").dump();
  const std::string stale = index_with(Json::array(), "2026-06-01T00:00:00Z").dump();
  // The delay also orders the signature requests. The fetch with the new index goes on to its
  // signature at once, and the other asks 300 ms later and gets the second one.
  server.serve("/index.json", Json::array({{{"body", fresh}}, {{"body", stale}, {"delayMs", 300}}}));
  server.serve("/index.json.minisig", Json::array({{{"body", server.sign(fresh, "main", comment(2000))}},
                                                   {{"body", server.sign(stale, "main", comment(1000))}}}));
  // Both start before either has recorded anything. The old index would pass against the record as
  // it was at the start, so the comparison has to use the record as it stands when the index is
  // accepted.
  auto a = std::async(std::launch::async, [&] { return fetch_index(config); });
  auto b = std::async(std::launch::async, [&] { return fetch_index(config); });
  auto ra = a.get(), rb = b.get();
  // Exactly one of the two succeeds; which thread it is does not matter.
  EXPECT_NE(ra.has_value(), rb.has_value());
  const auto& refused = ra ? rb : ra;
  EXPECT_NE(refused.error().find("refusing a rollback"), std::string::npos) << refused.error();
  // 2026-06-02 in milliseconds with signing time 2000, both from the new index although the old
  // one finished last.
  EXPECT_EQ(**store::registry_seen(), (store::RegistrySeen{server.origin(), 1'780'358'400'000, 2000}));
}

TEST_F(RegistryTest, InstallationChecksTheVersionTheBundleAndItsManifest) {
  test::LogCapture logs;
  const std::string id = "com.example.timer";
  // The manifest asks for ui:panel twice and for chat:post, the index lists storage and ui:panel.
  // What they share is ui:panel, the single permission granted further down.
  auto good = bundle(id, "1.0.0", Json::array({"ui:panel", "ui:panel", "chat:post"}),
                     Json::array({"storage", "ui:panel"}));
  auto unverified = bundle(id, "1.1.0", nullptr, Json::array());
  unverified.entry["verified"] = false;
  // storage is known and the other two are not, so the refusal must name just camera and
  // ui:sidebar.
  auto newer_host = bundle(id, "1.2.0", nullptr, Json::array({"storage", "camera", "ui:sidebar"}));
  auto short_one = bundle(id, "1.3.0", nullptr, Json::array());
  // The entry is changed after signing, so digest and signature still fit the text and the size is
  // the one fault.
  short_one.entry["size"] = short_one.text.size() + 1;
  auto digest = bundle(id, "1.4.0", nullptr, Json::array());
  digest.entry["sha256"] = store::sha256_digest("other bytes");
  // Size and digest are right, so the signature check alone can catch this one.
  auto foreign = bundle(id, "1.5.0", nullptr, Json::array(), "other");
  // The index entry and the path say com.example.timer while the signed manifest names another
  // plug-in. A valid signature must not let one plug-in stand in for another.
  auto wrong_id = bundle_of(R"({"manifest":{"id":"com.example.x","version":"1.6.0","entry":"a"},"files":{"a":"x"}})",
                            id, "1.6.0", Json::array());
  auto no_version = bundle_of(R"({"manifest":{"id":"com.example.timer","entry":"a"},"files":{"a":"x"}})", id, "1.7.0",
                              Json::array());
  auto no_entry = bundle_of(
      R"({"manifest":{"id":"com.example.timer","version":"1.8.0","entry":"b"},"files":{"a":"x"}})", id, "1.8.0",
      Json::array());
  // The entry file exists but is empty, which is treated like a missing one.
  auto empty_entry = bundle_of(
      R"({"manifest":{"id":"com.example.timer","version":"1.9.0","entry":"a"},"files":{"a":""}})", id, "1.9.0",
      Json::array());
  auto not_json = bundle_of("not json", id, "2.0.0", Json::array());
  auto no_manifest = bundle_of(R"({"files":{}})", id, "2.1.0", Json::array());
  // The index lists storage but the manifest asks for nothing, so nothing may be granted.
  auto bare = bundle(id, "2.2.0", nullptr, Json::array({"storage"}));
  publish_index(index_with(Json::array({plugin(
      id, {good.entry, unverified.entry, newer_host.entry, short_one.entry, digest.entry, foreign.entry, wrong_id.entry,
           no_version.entry, no_entry.entry, empty_entry.entry, not_json.entry, no_manifest.entry, bare.entry})})));

  auto install = [&](std::string plugin_id, std::string version) {
    auto r = install_from_registry(config, plugin_id, version);
    return r ? std::string("ok") : r.error();
  };
  EXPECT_EQ(install("Com.example", "1.0.0"), "invalid plugin id: Com.example");
  EXPECT_EQ(install(id, "1.0"), "invalid version: 1.0");
  // Id and version are checked before the index is fetched, so malformed input causes no traffic.
  EXPECT_TRUE(server.received().empty());  // nothing downloaded for those
  EXPECT_EQ(install("com.example.none", "1.0.0"), "com.example.none is not in the registry");
  EXPECT_EQ(install(id, "9.9.9"), id + "@9.9.9 is not in the registry");
  // Clears the list of requests so the next check sees those of one installation. The served
  // documents go with it, which is why the index is published again.
  server.reset();
  publish_index(index_with(Json::array({plugin(
      id, {good.entry, unverified.entry, newer_host.entry, short_one.entry, digest.entry, foreign.entry, wrong_id.entry,
           no_version.entry, no_entry.entry, empty_entry.entry, not_json.entry, no_manifest.entry, bare.entry})})));
  EXPECT_EQ(install(id, "1.1.0"), id + "@1.1.0 has not been verified by the registry yet");
  // The prefix covers the index and its signature. A request for a bundle would fail here: an
  // unverified version is refused before its download.
  for (const auto& r : server.received()) EXPECT_EQ(r["path"].get<std::string>().rfind("/index.json", 0), 0u);
  EXPECT_EQ(install(id, "1.2.0"),
            id + "@1.2.0 needs a newer Tavix: it asks for camera, ui:sidebar, which this version does not support");

  // The bundles were served before the reset; serve them again.
  for (auto* b : {&good, &short_one, &digest, &foreign, &wrong_id, &no_version, &no_entry, &empty_entry, &not_json,
                  &no_manifest, &bare}) {
    const std::string url = b->entry["bundleUrl"];
    // Cuts the origin off the URL, because serve_text takes the path.
    const std::string path = url.substr(server.origin().size());
    server.serve_text(path, b->text);
    // The foreign bundle has to be signed with the other key again, or its case would no longer
    // fail.
    server.serve_text(path + ".minisig", server.sign(b->text, b == &foreign ? "other" : "main"));
  }
  // From here on each bundle has one fault of its own, and its message shows which check caught
  // it.
  EXPECT_EQ(install(id, "1.3.0"), "bundle is " + std::to_string(short_one.text.size()) + " bytes, index says " +
                                      std::to_string(short_one.text.size() + 1));
  EXPECT_EQ(install(id, "1.4.0"), "bundle sha256 does not match the index");
  EXPECT_EQ(install(id, "1.5.0"),
            "bundle signature: signature does not verify: The signature was created with a different key than the one "
            "provided");
  EXPECT_EQ(install(id, "1.6.0"), R"(bundle is for "com.example.x", expected com.example.timer)");
  // A version missing from the manifest is reported as an empty string.
  EXPECT_EQ(install(id, "1.7.0"), R"(bundle is version "", expected 1.7.0)");
  EXPECT_EQ(install(id, "1.8.0"), R"(bundle lacks its entry file "b")");
  EXPECT_EQ(install(id, "1.9.0"), R"(bundle lacks its entry file "a")");
  EXPECT_EQ(install(id, "2.0.0"), "bundle is not JSON");
  EXPECT_EQ(install(id, "2.1.0"), "bundle has no manifest");
  // No plug-in was left behind by the refused installations, but the index they fetched is
  // recorded, since it was accepted before the bundle was judged.
  EXPECT_EQ(json::dump(*store::list_installed()),
            R"({"plugins":{},"registrySeen":)" + json::dump(store::to_json(**store::registry_seen())) + "}");

  auto record = install_from_registry(config, id, "1.0.0");
  ASSERT_TRUE(record.has_value()) << record.error();
  // ui:panel appears once although the manifest repeats it.
  EXPECT_EQ(record->granted_permissions, std::vector<std::string>{"ui:panel"});
  EXPECT_EQ(record->source, "registry");
  EXPECT_TRUE(record->enabled);
  EXPECT_EQ(record->sha256, good.entry["sha256"].get<std::string>());
  // The time comes from the real clock, so a minute either way is allowed.
  EXPECT_NEAR(static_cast<double>(record->installed_at_ms), static_cast<double>(unix_time_ms()), 60'000.0);
  // The store keeps the downloaded bytes as they were, not a JSON text written anew.
  EXPECT_EQ(*store::read_bundle(id), good.text);
  EXPECT_TRUE(logs.contains("plugins::registry: installed com.example.timer@1.0.0 from " + server.origin()));

  ASSERT_TRUE(install_from_registry(config, id, "2.2.0").has_value());  // no declared permissions: none granted
  EXPECT_TRUE(store::list_installed()->at("plugins").at(id).at("grantedPermissions").empty());
  // Installing 2.2.0 over 1.0.0 removes the directory of the old version.
  EXPECT_FALSE(std::filesystem::exists(dir() / "plugins" / id / "1.0.0"));

  // A store that cannot save: its text, and the index fetch still recorded.
  // The first save is the fetch's record of the index, the second the bundle.
  auto saves = std::make_shared<int>(0);
  // A save begins by creating a temporary file, so counting that step numbers the saves. The
  // rename fails in the second save; the first one goes through untouched.
  store::set_save_fault_for_testing([saves](AtomicStep step, bool&) {
    if (step == AtomicStep::create_temp) ++*saves;
    return step == AtomicStep::rename && *saves == 2;
  });
  // Two days newer than the recorded index, so the record visibly changes even though the
  // installation fails.
  publish_index(index_with(Json::array({plugin(id, {good.entry})}), "2026-06-03T00:00:00Z"));
  server.serve_text(good.entry["bundleUrl"].get<std::string>().substr(server.origin().size()), good.text);
  EXPECT_EQ(install(id, "1.0.0"),
            "rename into " + (dir() / "plugins" / id / "1.0.0" / "bundle.json").string() + ": injected");
  // Lifts the fault at once, so it cannot affect what follows.
  store::set_save_fault_for_testing({});
  // 2026-06-03 in milliseconds: a failed bundle save does not take back the accepted index, so the
  // rollback check keeps its newest mark.
  EXPECT_EQ((*store::registry_seen())->generated_at_ms, 1'780'444'800'000u);
}

}  // namespace
}  // namespace tavix::plugins::registry
