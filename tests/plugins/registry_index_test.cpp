/*
 * Pins down how the text of a registry index is parsed, validated and written back, without
 * network or store. Small builders make a valid version, plugin and index; a test changes one
 * part, dumps the result to text and compares the exact error, or "ok". The clock is passed in as
 * a number, so the time rules do not depend on the day the tests run. The grammar of timestamps,
 * permissions and URLs is also tested directly, on tables of input and expected result.
 */
#include "plugins/registry_index.hpp"

#include <gtest/gtest.h>

namespace tavix::plugins::registry {
namespace {

using json::Json;

// Later than the default generatedAt of index_with, so the rule against future timestamps stays
// out of the way of the other cases.
constexpr std::uint64_t kNow = 1'780'000'000'000;  // 2026-05-28

// A version entry that passes the checks as it stands. It lists camera, which this host does not
// know, so an unknown permission is shown to be no fault of the index.
Json version_entry(std::string version = "1.0.0") {
  return Json{{"version", version},
              {"minHostVersion", "0.9.0"},
              {"apiVersion", 1},
              {"permissions", Json::array({"storage", "camera"})},
              {"bundleUrl", "https://reg.example/b.json"},
              {"sigUrl", "https://reg.example/b.json.minisig"},
              {"sha256", std::string(64, 'a')},
              {"size", 10},
              {"verified", true}};
}

// latest names the one version in the list; a test that changes either has to keep them in step or
// expect an error.
Json plugin_entry(std::string id = "com.example.timer") {
  return Json{{"id", id},          {"name", "Timer"},   {"description", ""},
              {"publisher", "Ex"}, {"latest", "1.0.0"}, {"versions", Json::array({version_entry()})}};
}

Json index_with(Json plugins, std::string generated = "2026-01-01T00:00:00Z") {
  return Json{{"schemaVersion", 1}, {"generatedAt", generated}, {"plugins", std::move(plugins)}};
}

// Goes through text instead of handing over the Json, so parsing and validation both run, and
// folds the result into one string that a table can hold.
std::string check(const Json& index) {
  auto r = parse_index(index.dump(), kNow);
  return r ? "ok" : r.error();
}

TEST(RegistryGeneratedAt, GrammarAndValue) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> ms;
  };
  // The fraction has one to three digits and is filled up on the right: .5 is 500 ms and .05 is 50
  // ms. A day up to 31 is accepted in any month and carried over, so 30 February is 2 March, and
  // second 60 rolls into the next minute. The epoch itself gives 0, which is a value and differs
  // from the nullopt of a refused text.
  const Case cases[] = {
      {"2026-01-01T00:00:00Z", 1'767'225'600'000},
      {"2026-01-01T00:00:00.5Z", 1'767'225'600'500},
      {"2026-01-01T00:00:00.05Z", 1'767'225'600'050},
      {"2026-01-01T00:00:00.123Z", 1'767'225'600'123},
      {"2026-02-30T00:00:00Z", 1'772'409'600'000},  // counts as 2026-03-02
      {"2026-03-02T00:00:00Z", 1'772'409'600'000},
      {"2026-01-01T23:59:60Z", 1'767'312'000'000},  // the first second of the next day
      {"1970-01-01T00:00:00Z", 0},
      {"2026-01-01T00:00:00.Z", std::nullopt},
      {"2026-01-01T00:00:00.1234Z", std::nullopt},
      {"2026-01-01T00:00:00+00:00", std::nullopt},
      {"2026-01-01t00:00:00Z", std::nullopt},
      {"2026-01-01T00:00:00z", std::nullopt},
      {"2026-01-01 00:00:00Z", std::nullopt},
      {"2026-01-32T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-00-01T00:00:00Z", std::nullopt},
      {"2026-01-01T24:00:00Z", std::nullopt},
      {"2026-01-01T00:60:00Z", std::nullopt},
      {"2026-01-01T00:00:61Z", std::nullopt},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"+026-01-01T00:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_generated_at(c.text), c.ms) << c.text;
}

TEST(RegistryPermissions, ThreeClasses) {
  using enum PermissionStatus;
  // Unknown means well formed but not supported by this host; Malformed breaks the grammar itself.
  // The difference matters because a malformed name rejects the index while an unknown one does
  // not. A bad host after net:fetch: counts as Unknown, not Malformed. The length limit is 64
  // characters: "a" plus 63 more passes the grammar, "a" plus 64 does not.
  const std::pair<std::string, PermissionStatus> cases[] = {
      {"storage", Known},
      {"ui:toolbar-button", Known},
      {"net:fetch:user-urls", Known},
      {"net:fetch:*.example.org:8443", Known},
      {"net:fetch:api.example.org", Known},
      {"net:fetch:*", Unknown},
      {"net:fetch:*.", Unknown},
      {"net:fetch:host:123456", Unknown},
      {"camera", Unknown},
      {"ui:sidebar", Unknown},
      {"Storage", Malformed},
      {"ui:Panel", Malformed},
      {"ui:", Malformed},
      {":ui", Malformed},
      {"ui::panel", Malformed},
      {"1ui", Malformed},
      {"ui_x", Malformed},
      {"", Malformed},
      {"a" + std::string(64, 'b'), Malformed},
      {"a" + std::string(63, 'b'), Unknown},
  };
  for (const auto& [p, status] : cases) EXPECT_EQ(classify_permission(p), status) << p;
  // The wildcard may stand as the first label and a port may follow, but an empty host or an empty
  // label is refused.
  EXPECT_TRUE(is_host_pattern("*.a.b:1"));
  EXPECT_FALSE(is_host_pattern(":80"));
  EXPECT_FALSE(is_host_pattern("a..b"));
}

TEST(RegistryUrls, HttpsOrLoopbackHttp) {
  for (std::string ok : {"https://reg.example/x", "HTTPS://Reg.Example", "http://localhost:8080/i",
                         "http://127.0.0.1/i", "http://[::1]:9/i", "http://LOCALHOST/i"})
    EXPECT_TRUE(is_https_url(ok)) << ok;
  for (std::string bad : {"http://reg.example/x", "ftp://reg.example/x", "file:///etc/passwd", "https://", "not a url",
                          "http://127.0.0.2/", "http://localhost.evil.example/"})
    EXPECT_FALSE(is_https_url(bad)) << bad;
}

TEST(RegistryIndexValidation, EachRuleInItsOrder) {
  EXPECT_EQ(check(index_with(Json::array())), "ok");
  // The first millisecond of 2026 is the earliest time accepted; the first case in the table below
  // is one millisecond earlier and fails.
  EXPECT_EQ(parse_index(index_with(Json::array()).dump(), kNow)->generated_at_ms, 1'767'225'600'000u);

  // Starts from a fresh valid entry on each call, so a case holds just the fault its lambda puts
  // in.
  auto edit = [](auto change) {
    Json plugin = plugin_entry();
    change(plugin);
    return index_with(Json::array({plugin}));
  };
  // Changes the first version, whose errors carry the id@version prefix held in `at`.
  auto edit_version = [&](auto change) { return edit([&](Json& p) { change(p["versions"][0]); }); };

  struct Case {
    Json index;
    std::string error;
  };
  const std::string at = "com.example.timer@1.0.0";
  // Where an input has two faults, the expected text shows which check comes first: schemaVersion
  // 2 is reported although generatedAt "x" is bad as well. Values quoted in a message are escaped
  // as in JSON, as the id with a quotation mark shows. Limits are tried one step outside, such as
  // 25 characters for a name of at most 24.
  std::vector<Case> cases = {
      {index_with(Json::array(), "2025-12-31T23:59:59.999Z"), "generatedAt predates the registry"},
      {index_with(Json::array(), "2026-01-01T00:00:00+01:00"), "generatedAt must be an RFC 3339 UTC timestamp"},
      {Json{{"schemaVersion", 2}, {"generatedAt", "x"}, {"plugins", Json::array()}}, "schemaVersion must be 1, got 2"},
      {edit([](Json& p) { p["id"] = "Com.example"; }), R"(bad plugin id "Com.example")"},
      {edit([](Json& p) { p["id"] = "a\"b"; }), R"(bad plugin id "a\"b")"},
      {index_with(Json::array({plugin_entry(), plugin_entry()})), "duplicate plugin id com.example.timer"},
      {edit([](Json& p) { p["name"] = std::string(25, 'n'); }), "com.example.timer: name must be 1..24 chars"},
      {edit([](Json& p) { p["name"] = ""; }), "com.example.timer: name must be 1..24 chars"},
      {edit([](Json& p) { p["description"] = std::string(141, 'd'); }), "com.example.timer: description too long"},
      {edit([](Json& p) { p["publisher"] = std::string(65, 'p'); }), "com.example.timer: publisher required"},
      {edit([](Json& p) { p["publisher"] = ""; }), "com.example.timer: publisher required"},
      {edit([](Json& p) { p["latest"] = "1.0"; }), "com.example.timer: latest is not a release version"},
      {edit([](Json& p) { p["versions"] = Json::array(); }), "com.example.timer: no versions"},
      {edit([](Json& p) { p["versions"].push_back(version_entry()); }),
       R"(com.example.timer: bad or duplicate version "1.0.0")"},
      {edit([](Json& p) { p["versions"][0]["version"] = "1.0"; }),
       R"(com.example.timer: bad or duplicate version "1.0")"},
      {edit([](Json& p) { p["versions"][0]["version"] = "01.0.0"; }),
       R"(com.example.timer: bad or duplicate version "01.0.0")"},
      {edit_version([](Json& v) { v["minHostVersion"] = "x"; }), at + ": bad minHostVersion"},
      {edit_version([](Json& v) { v["apiVersion"] = 0; }), at + ": bad apiVersion"},
      {edit_version([](Json& v) {
         v["permissions"] = Json::array({"storage", "storage"});
       }),
       at + R"(: malformed or duplicate permission "storage")"},
      {edit_version([](Json& v) { v["permissions"] = Json::array({"ui:"}); }),
       at + R"(: malformed or duplicate permission "ui:")"},
      {edit_version([](Json& v) { v["bundleUrl"] = "ftp://reg.example/b"; }), at + ": bundle/sig url must be https"},
      {edit_version([](Json& v) { v["sigUrl"] = "http://reg.example/s"; }), at + ": bundle/sig url must be https"},
      {edit_version([](Json& v) { v["sha256"] = std::string(63, 'a'); }), at + ": bad sha256"},
      {edit_version([](Json& v) { v["sha256"] = std::string(63, 'a') + "A"; }), at + ": bad sha256"},
      {edit_version([](Json& v) { v["size"] = 0; }), at + ": bad size"},
      {edit_version([](Json& v) { v["size"] = 2'097'153; }), at + ": bad size"},
      {edit([](Json& p) { p["latest"] = "2.0.0"; }), "com.example.timer: latest 2.0.0 is not among versions"},
      // The latest is checked only after every version passed its own checks.
      {edit([](Json& p) {
         p["latest"] = "2.0.0";
         p["versions"][0]["size"] = 0;
       }),
       at + ": bad size"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.index), c.error) << c.index.dump();

  // Passing cases: 24 characters beyond ASCII, a loopback http bundle, unknown
  // permissions, size at the limit.
  EXPECT_EQ(check(edit([](Json& p) {
              std::string name;
              // This character takes two bytes in UTF-8, so the name has 48 bytes but 24
              // characters. It passes because the limit counts characters.
              for (int i = 0; i < 24; ++i) name += "\xc3\xa9";
              p["name"] = name;
              p["versions"][0]["bundleUrl"] = "http://localhost:9/b";
              // Exactly 2 MiB, the largest size accepted; one byte more is among the failing cases
              // above.
              p["versions"][0]["size"] = 2'097'152;
              p["versions"][0]["permissions"] = Json::array({"net:fetch:*", "ui:sidebar"});
            })),
            "ok");

  // Future timestamps against the clock, and a clock before 1970.
  const std::uint64_t base = 1'767'225'600'000;
  // With the clock at midnight on 1 January, 23 hours ahead passes and 25 hours ahead fails, so
  // the allowance for a wrong clock lies between the two.
  const std::string in_23h = "2026-01-01T23:00:00Z", in_25h = "2026-01-02T01:00:00Z";
  EXPECT_TRUE(parse_index(index_with(Json::array(), in_23h).dump(), base).has_value());
  EXPECT_EQ(parse_index(index_with(Json::array(), in_25h).dump(), base).error(), "generatedAt is in the future");
  // Without a usable clock no timestamp can be shown to be past, so even the default index is
  // refused.
  EXPECT_EQ(parse_index(index_with(Json::array()).dump(), std::nullopt).error(), "generatedAt is in the future");
}

TEST(RegistryIndexValidation, JsonFaultsRejectTheWholeDocument) {
  // Written as raw text because a Json value cannot hold a repeated key or trailing characters. A
  // negative or fractional schemaVersion and a missing field count as JSON faults here, unlike the
  // number 2, which parses and then fails the version rule.
  for (std::string text : {R"({"schemaVersion":-1,"generatedAt":"2026-01-01T00:00:00Z","plugins":[]})",
                           R"({"schemaVersion":1.0,"generatedAt":"2026-01-01T00:00:00Z","plugins":[]})",
                           R"({"schemaVersion":1,"schemaVersion":1,"generatedAt":"2026-01-01T00:00:00Z","plugins":[]})",
                           R"({"schemaVersion":1,"generatedAt":"2026-01-01T00:00:00Z","plugins":[]} x)",
                           R"({"schemaVersion":1,"generatedAt":"2026-01-01T00:00:00Z"})",
                           R"({"schemaVersion":1,"generatedAt":"2026-01-01T00:00:00Z","plugins":[{"id":"a.b"}]})"}) {
    auto r = parse_index(text, kNow);
    ASSERT_FALSE(r.has_value()) << text;
    // rfind with position 0 tests for a prefix; the parser's own words after it are left open.
    EXPECT_EQ(r.error().rfind("index is not valid JSON: ", 0), 0u) << r.error();
  }
}

TEST(RegistryIndexValidation, WrittenBackInFormatOrderWithoutUnknownKeys) {
  // Unknown keys go in at four levels, the index, the plugin, the version and the scan, and none
  // may come out again.
  Json plugin = plugin_entry();
  plugin["extra"] = 1;
  plugin["versions"][0]["mirror"] = "x";
  // latest stays at 1.0.0 beside this newer version: it has to be among the versions, not the
  // highest of them.
  Json with_scan = version_entry("1.1.0");
  with_scan["scan"] = Json{{"at", "t"}, {"tool", "s"}, {"reportSha256", "r"}, {"more", 1}};
  plugin["versions"].push_back(with_scan);
  Json index = index_with(Json::array({plugin}));
  index["comment"] = "ignored";
  auto parsed = parse_index(index.dump(), kNow);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  // Compares the whole text, so key order counts. The scan went in with "at" first and comes out
  // with it last, and the version without a scan gets an explicit null.
  EXPECT_EQ(
      json::dump(to_json(parsed->index)),
      R"({"schemaVersion":1,"generatedAt":"2026-01-01T00:00:00Z","plugins":[{"id":"com.example.timer","name":"Timer",)"
      R"("description":"","publisher":"Ex","latest":"1.0.0","versions":[{"version":"1.0.0","minHostVersion":"0.9.0",)"
      R"("apiVersion":1,"permissions":["storage","camera"],"bundleUrl":"https://reg.example/b.json",)"
      R"("sigUrl":"https://reg.example/b.json.minisig","sha256":")" +
          std::string(64, 'a') +
          R"(","size":10,"verified":true,"scan":null},{"version":"1.1.0","minHostVersion":"0.9.0","apiVersion":1,)"
          R"("permissions":["storage","camera"],"bundleUrl":"https://reg.example/b.json",)"
          R"("sigUrl":"https://reg.example/b.json.minisig","sha256":")" +
          std::string(64, 'a') + R"(","size":10,"verified":true,"scan":{"tool":"s","reportSha256":"r","at":"t"}}]}]})");
}

}  // namespace
}  // namespace tavix::plugins::registry
