/*
 * Pins what the configuration builders produce: the main window's JSON, identity, policy, service
 * settings, package version and the assembled application context. Most expectations are literal,
 * so an intended configuration change has to be made here too. The updater key is instead unpacked
 * layer by layer, and the room hashes are compared with a fixture file. Each case builds its own
 * objects, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/hash.hpp"
#include "base/version.hpp"
#include "context/application_context.hpp"

namespace tavix::context {
namespace {

TEST(Configuration, MainWindowIsHiddenFramelessAndSizedAsBuilt) {
  const auto config = build_configuration();
  ASSERT_EQ(config.windows.size(), 1u);
  const auto j = config.windows[0].to_json();
  EXPECT_EQ(j["label"], "main");
  EXPECT_EQ(j["url"], "main.html");
  EXPECT_EQ(j["title"], "Tavix");
  EXPECT_EQ(j["width"], 400.0);
  EXPECT_EQ(j["height"], 640.0);
  EXPECT_EQ(j["minWidth"], 380.0);
  EXPECT_EQ(j["minHeight"], 360.0);
  EXPECT_EQ(j["visible"], false);
  EXPECT_EQ(j["decorations"], false);
  EXPECT_EQ(j["transparent"], true);
  EXPECT_EQ(j["shadow"], true);
  EXPECT_EQ(j["center"], true);
  EXPECT_EQ(j["theme"], "dark");
  // Unset optional fields must be left out of the JSON altogether; a null would still count as
  // contained.
  for (const char* absent : {"maxWidth", "maxHeight", "x", "y", "userAgent", "parent", "devtools", "backgroundColor"})
    EXPECT_FALSE(j.contains(absent)) << absent;
  // The comparison below follows kBrowserArgs wherever it goes, so this length is what notices an
  // edit to the constant.
  EXPECT_EQ(j["additionalBrowserArgs"].get<std::string>().size(), 176u);
  EXPECT_EQ(j["additionalBrowserArgs"], std::string(kBrowserArgs));

  // Every key of the record once filled in.
  WindowConfig full = config.windows[0];
  full.max_width = full.max_height = full.x = full.y = 1;
  full.user_agent = full.window_classname = full.tabbing_identifier = full.proxy_url = full.parent =
      full.data_directory = full.data_store_identifier = full.activity_name = full.created_by_activity_name =
          full.requested_by_scene_identifier = "x";
  full.prevent_overflow = full.background_throttling = full.devtools = true;
  full.traffic_light_position = full.window_effects = full.background_color = nlohmann::json::object();
  // Unset optionals are dropped, so the count reaches 63 once every one is filled. A new optional
  // field must be set above and raises the number.
  EXPECT_EQ(full.to_json().size(), 63u);
}

TEST(Configuration, IdentityPolicyAndServices) {
  const auto config = build_configuration();
  EXPECT_EQ(config.product_name, "Tavix");
  EXPECT_EQ(config.version, tavix::kVersion);
  EXPECT_EQ(config.identifier, "com.tavix.app");
  EXPECT_EQ(config.content_security_policy, "frame-src 'none'");
  EXPECT_EQ(config.dangerous_disable_asset_csp_modification, (std::vector<std::string>{"script-src", "style-src"}));
  EXPECT_EQ(config.dev_url.port, 1420);
  // Compares parsed values, so spacing and key order in the text do not matter.
  EXPECT_EQ(config.services.at("deep-link"), nlohmann::json::parse(R"({"desktop":{"schemes":["tavix"]}})"));

  const auto& updater = config.services.at("updater");
  EXPECT_EQ(updater["pubkey"], std::string(updater_pubkey()));
  if (updater_endpoint().empty()) {
    EXPECT_TRUE(updater["endpoints"].empty());  // a build without a backend has no update endpoint
  } else {
    ASSERT_EQ(updater["endpoints"].size(), 1u);
    EXPECT_EQ(updater["endpoints"][0], std::string(updater_endpoint()));
  }

  // All three names are the identifier plus a suffix, so a changed identifier changes them
  // together.
  const auto names = single_instance_names(config.identifier);
  EXPECT_EQ(names.mutex, "com.tavix.app-sim");
  EXPECT_EQ(names.window_class, "com.tavix.app-sic");
  EXPECT_EQ(names.window, "com.tavix.app-siw");
}

// The key is Base64 twice over: the outer text decodes to a two-line minisign file, whose second
// line is Base64 again. The key id appears in both lines and must agree.
TEST(Configuration, UpdaterKeyIsAMinisignPublicKeyFile) {
  const std::string pubkey(updater_pubkey());
  // The file has a 39-byte prefix, 16 hex digits, a newline and a 57-byte key line: 113 bytes, or
  // 38 groups of three with the last one padded, which makes 152 characters.
  ASSERT_EQ(pubkey.size(), 152u);
  const auto file = base64_decode(pubkey);
  ASSERT_TRUE(file.has_value());
  const auto lf = file->find('\n');
  ASSERT_NE(lf, std::string::npos);
  const std::string comment = file->substr(0, lf);
  const std::string key_line = file->substr(lf + 1);
  const std::string prefix = "untrusted comment: minisign public key ";
  ASSERT_EQ(comment.substr(0, prefix.size()), prefix);
  const std::string key_id_hex = comment.substr(prefix.size());
  ASSERT_EQ(key_id_hex.size(), 16u);
  // 56 Base64 characters, which carry 42 bytes, plus the closing newline.
  ASSERT_EQ(key_line.size(), 57u);
  EXPECT_EQ(key_line.back(), '\n');
  const auto key = base64_decode(key_line.substr(0, 56));
  ASSERT_TRUE(key.has_value());
  // Two bytes of algorithm, eight of key id and 32 of public key.
  ASSERT_EQ(key->size(), 42u);
  EXPECT_EQ(key->substr(0, 2), "Ed");
  // minisign prints the key id as the little-endian number, upper-case hex.
  std::string id_le(key->rbegin() + 32, key->rbegin() + 40);
  // The reverse iterators skipped the 32 key bytes at the end and took the id from byte 9 back to
  // byte 2, so the id is already in printing order here.
  std::string hex = hex_encode(id_le);
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(hex, key_id_hex);
}

TEST(Configuration, PackageVersionParsesAsSemver) {
  const auto package = build_package_info();
  EXPECT_EQ(package.name, "Tavix");
  EXPECT_EQ(package.authors, "Orvane Labs, Inc.");
  EXPECT_EQ(package.description, "Low-latency screen sharing for small meetings");
  EXPECT_EQ(package.internal_name, "desktop");
  // Rebuilds the text from the parsed numbers. This matches while kVersion is a plain three-part
  // version; a suffix would be lost here and fail.
  EXPECT_EQ(std::to_string(package.version.major) + "." + std::to_string(package.version.minor) + "." +
                std::to_string(package.version.patch),
            tavix::kVersion);
  EXPECT_TRUE(package.version.pre_release.empty());

  struct Row {
    const char* text;
    bool ok;
  };
  // Three numeric parts are required. A leading zero is refused, though the zeros in 10.0.0 are
  // fine, and a dash must be followed by a pre-release name.
  for (const Row& row : {Row{"1.2.3-rc.1+b5", true}, Row{"10.0.0", true}, Row{"1.2", false}, Row{"01.2.3", false},
                         Row{"1.2.3-", false}, Row{"1.2.x", false}, Row{"1.2.3.4", false}, Row{"", false}}) {
    EXPECT_EQ(parse_semantic_version(row.text).has_value(), row.ok) << row.text;
  }
}

TEST(ApplicationContext, CarriesTheEmbeddedStoreAndIcon) {
  const auto ctx = build_application_context();
  ASSERT_NE(ctx.assets, nullptr);
  ASSERT_TRUE(ctx.default_window_icon_png.has_value());
  // A PNG file starts with the byte 0x89, so its readable letters are bytes 1 to 3.
  EXPECT_EQ(ctx.default_window_icon_png->substr(1, 3), "PNG");
  EXPECT_EQ(ctx.ipc_pattern, "brownfield");
  EXPECT_TRUE(ctx.access.allows("plugin:window|set_size", {"main", "", true}));
}

// The pages derive room credentials with the same FNV-1a-128 as the core; both
// sides' tests read this one fixture.
TEST(RoomCredentialFixture, CoreHashMatchesThePages) {
  std::ifstream in(std::string(TAVIX_WEB_FIXTURES_DIR) + "/room-credentials.json");
  // Stops at a missing fixture with a clear failure, before the parser throws on an unreadable
  // stream.
  ASSERT_TRUE(in.good());
  const auto fixture = nlohmann::json::parse(in);
  // An empty list would let the loop below pass without comparing a single hash.
  ASSERT_FALSE(fixture["fnv1a128"].empty());
  for (const auto& row : fixture["fnv1a128"]) {
    EXPECT_EQ(hex128(fnv1a_128(row["input"].get<std::string>())), row["hash"].get<std::string>()) << row["input"];
  }
  // A credential is "room-" followed by the hash of the access code exactly as typed in the
  // fixture.
  for (const auto& row : fixture["accessCodes"]) {
    EXPECT_EQ("room-" + hex128(fnv1a_128(row["code"].get<std::string>())), row["credential"].get<std::string>());
  }
}

}  // namespace
}  // namespace tavix::context
