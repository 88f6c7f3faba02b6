// Origin validation and the stored server settings.

#include <gtest/gtest.h>

#include "services/rooms/server_settings.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/temp_dir.hpp"

namespace tavix::server_settings {
namespace {

// Checks which server addresses are accepted and what origin they are reduced to, how strictly the
// settings JSON is read, and how Store loads and saves its file. Store applies the address rules
// in both directions: a bad value makes a save fail as a whole, while at init it is dropped and
// the rest is kept. A store has to be given its directory through init before it can save. The two
// error texts below are shared by the address and store tests.
const std::string kGeneral(kGeneralMessage);
const std::string kHttp(kPlainHttpMessage);

TEST(ValidateUrl, MessagesAreTheExactTexts) {
  // Counts bytes, not characters, so a changed dash or a lost word shows up even before the text
  // itself is compared.
  EXPECT_EQ(kGeneral.size(), 99u);  // the em dash is three bytes
  // The dash is spelled as its UTF-8 bytes. The space after \x94 matters: a hex escape takes in
  // all hex digits that follow it.
  EXPECT_EQ(
      kGeneral,
      "Enter an https:// address, or http:// for localhost, 127.0.0.1, and [::1]. Origin only \xE2\x80\x94 no path.");
}

TEST(ValidateUrl, ServerOriginRows) {
  struct Row {
    std::string input;
    // Lifts only the https requirement for hosts that are not loopback. Paths, other schemes,
    // missing hosts and inner spaces are refused either way.
    bool lenient;
    std::string want;  // origin, or the error text
    bool ok;
  };
  const std::vector<Row> rows = {
      {"  https://tokens.example.com///  ", false, "https://tokens.example.com", true},
      {"https://tokens.example.com/api/token", false, "https://tokens.example.com", true},
      {"https://tokens.example.com/api/", false, "https://tokens.example.com", true},
      {"https://tokens.example.com:443", false, "https://tokens.example.com", true},
      {"https://[2001:db8::1]:8443", false, "https://[2001:db8::1]:8443", true},
      {"http://localhost:8787", false, "http://localhost:8787", true},
      {"http://127.0.0.1:8787", false, "http://127.0.0.1:8787", true},
      {"http://[::1]:8787", false, "http://[::1]:8787", true},
      {"http://localhost:80", false, "http://localhost", true},
      {"http://LOCALHOST:9000", false, "http://localhost:9000", true},
      {" HTTPS://Tokens.EXAMPLE.com:443/api/token/ ", true, "https://tokens.example.com", true},
      {"https://tokens.example.com/api?x=1#frag", false, "https://tokens.example.com", true},
      {"http://tokens.example.com", false, kHttp, false},
      {"http://192.168.1.10:8080", false, kHttp, false},
      {"http://[2001:db8::1]", false, kHttp, false},
      {"http://tokens.example.com:8080", true, "http://tokens.example.com:8080", true},
      {"http://tokens.example.com/base", false, kGeneral, false},  // path before scheme rule
      {"https://user:pw@tokens.example.com", false, kGeneral, false},
      {"https://user@tokens.example.com", false, kGeneral, false},
      {"https://tokens.example.com/base/", true, kGeneral, false},
      {"ftp://tokens.example.com", true, kGeneral, false},
      {"tokens.example.com", true, kGeneral, false},
      {"https://", true, kGeneral, false},
      {"", true, kGeneral, false},
      {"   ", true, kGeneral, false},
      {"https://exa mple.com", true, kGeneral, false},
  };
  for (const auto& row : rows) {
    auto got = validate_url(row.input, row.lenient);
    if (row.ok) {
      // The message after the macro is evaluated only when the check fails, so error() is not
      // called on a successful result. The same goes for *got in the other branch.
      ASSERT_TRUE(got) << row.input << " -> " << got.error();
      EXPECT_EQ(*got, row.want) << row.input;
    } else {
      ASSERT_FALSE(got) << row.input << " -> " << *got;
      EXPECT_EQ(got.error(), row.want) << row.input;
    }
  }
}

TEST(ValidateUrl, LengthLimitCountsTrimmedBytes) {
  // The query is dropped, so it only pads the length.
  std::string base = "https://tokens.example.com/?";
  // Pads the 28 bytes of the base to exactly kMaxUrlBytes. The spaces added in the next line would
  // exceed the limit if it were applied before trimming.
  std::string at_limit = base + std::string(kMaxUrlBytes - base.size(), 'q');
  EXPECT_TRUE(validate_url("  " + at_limit + "  ", false));
  EXPECT_EQ(validate_url(at_limit + "q", false).error(), kGeneral);
}

TEST(ValidateUrl, LoopbackHosts) {
  // Letter case and surrounding brackets, even doubled ones, make no difference.
  for (const char* h : {"localhost", "LocalHost", "127.0.0.1", "::1", "[::1]", "[[::1]]"})
    EXPECT_TRUE(is_loopback_host(h)) << h;
  for (const char* h : {"127.0.0.2", "localhost.", "example.com", "[::2]", ""}) EXPECT_FALSE(is_loopback_host(h)) << h;
}

TEST(ServerSettingsJson, ReaderIsStrict) {
  // A null value reads like an absent key, and unknown keys are ignored.
  auto both = ServerSettings::from_json(R"({"backendUrl": "x", "inviteOrigin": null, "other": 1})");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->backend_url, "x");  // as written: not trimmed or validated
  EXPECT_EQ(both->invite_origin, std::nullopt);
  // A repeated key, a wrong value type, text after the object and a top-level array each fail the
  // whole read; no partial settings come back.
  for (const char* bad : {R"({"backendUrl": "a", "backendUrl": "b"})", R"({"backendUrl": 1})", R"({} x)", "[]"})
    EXPECT_FALSE(ServerSettings::from_json(bad)) << bad;
  // Unset values leave their keys out instead of writing null.
  EXPECT_EQ(ServerSettings{}.to_pretty_json(), "{}");
  EXPECT_EQ((ServerSettings{"https://a.example", "https://b.example"}.to_pretty_json()),
            "{\n  \"backendUrl\": \"https://a.example\",\n  \"inviteOrigin\": \"https://b.example\"\n}");
}

class StoreTest : public test::TempDirTest {
 protected:
  std::filesystem::path file() const { return dir() / "server-settings.json"; }
  // Starts without a directory, so each test decides when, or whether, to call init.
  Store store;
};

TEST_F(StoreTest, SaveBeforeInitFails) {
  EXPECT_EQ(store.save(std::nullopt, std::nullopt).error(), "settings not initialized");
  // The failed save leaves the defaults in place.
  EXPECT_EQ(store.current(), ServerSettings{});
}

TEST_F(StoreTest, SaveNormalisesClearsAndWrites) {
  store.init(dir());
  auto saved = store.save(std::string("https://tokens.example.com/"), std::nullopt);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->backend_url, "https://tokens.example.com");
  EXPECT_EQ(test::read_text(file()), "{\n  \"backendUrl\": \"https://tokens.example.com\"\n}");
  // Blank text clears the stored address instead of failing validation, although validate_url
  // itself refuses it. The file stays and holds an empty object.
  ASSERT_TRUE(store.save(std::string("  "), std::nullopt));
  EXPECT_EQ(test::read_text(file()), "{}");
  EXPECT_EQ(store.current(), ServerSettings{});
}

TEST_F(StoreTest, RejectedOrUnwritableSaveChangesNothing) {
  store.init(dir());
  ASSERT_TRUE(store.save(std::string("https://kept.example"), std::nullopt));
  // Saving applies the strict rule, so plain http to a public host is refused.
  EXPECT_EQ(store.save(std::string("http://public.example"), std::nullopt).error(), kHttp);
  // The first address is fine and the second has a path. Both must pass before either is stored,
  // or the settings would be half changed.
  EXPECT_EQ(store.save(std::string("https://ok.example"), std::string("https://x.example/path")).error(), kGeneral);
  // Set after the first save, so that one reaches the disk and gives the failing save something to
  // preserve.
  store.write_options.fault = [](tavix::AtomicStep step, bool&) { return step == tavix::AtomicStep::write; };
  auto failed = store.save(std::string("https://new.example"), std::nullopt);
  ASSERT_FALSE(failed);
  // A result of 0 means that the text starts with this prefix; the rest describes the cause and is
  // not fixed here.
  EXPECT_EQ(failed.error().rfind("write settings: ", 0), 0u);
  // Memory must keep the old address when the write fails, or it would disagree with the file
  // until the next load.
  EXPECT_EQ(store.current().backend_url, "https://kept.example");
  EXPECT_EQ(test::read_text(file()), "{\n  \"backendUrl\": \"https://kept.example\"\n}");
}

TEST_F(StoreTest, InitDropsValuesThatNoLongerValidate) {
  // The values are judged one by one: the first is dropped, the second is kept in its normalised
  // form.
  test::write_text(file(), R"({"backendUrl": "http://public.example", "inviteOrigin": "HTTPS://Invite.Example/"})");
  store.init(dir());
  EXPECT_EQ(store.current().backend_url, std::nullopt);
  EXPECT_EQ(store.current().invite_origin, "https://invite.example");
  // Init cleans up in memory only; the file keeps its exact text.
  EXPECT_EQ(test::read_text(file()),
            R"({"backendUrl": "http://public.example", "inviteOrigin": "HTTPS://Invite.Example/"})");

  test::write_text(file(), "not json");
  Store other;
  other.init(dir());
  EXPECT_EQ(other.current(), ServerSettings{});
  // A failed read must not block later saves from the same store.
  ASSERT_TRUE(other.save(std::nullopt, std::string("https://invite.example")));
  EXPECT_EQ(test::read_text(file()), "{\n  \"inviteOrigin\": \"https://invite.example\"\n}");
}

TEST_F(StoreTest, AnUnreadableFileIsSetAsideAndSaidInTheLog) {
  // Each would silently send the user back to the built-in backend.
  for (const std::string& text :
       {std::string("not json"), std::string(R"({"backendUrl": 5})"),
        std::string(R"({"backendUrl": "https://a.example", "backendUrl": "https://b.example"})"),
        std::string("{\"backendUrl\": \"https://a.example\"} trailing")}) {
    // Created anew in each round, so the warning count below starts from zero.
    tavix::test::LogCapture logs(logging::LevelFilter::info);
    // Clears the copy kept in the previous round, which would otherwise make two. The directory
    // has to exist again before the file is written.
    std::filesystem::remove_all(dir());
    std::filesystem::create_directories(dir());
    test::write_text(file(), text);
    Store fresh;
    fresh.init(dir());
    EXPECT_EQ(fresh.current(), ServerSettings{}) << text;
    auto kept = test::set_aside_copies(dir(), "server-settings.json");
    ASSERT_EQ(kept.size(), 1u) << text;
    EXPECT_EQ(test::read_text(kept[0]), text);
    // The file was moved, not copied, so the next start does not meet the same bad content again.
    EXPECT_FALSE(std::filesystem::exists(file())) << text;
    auto warnings = logs.messages(logging::Level::warn);
    ASSERT_EQ(warnings.size(), 1u) << text;
    EXPECT_NE(warnings[0].find("server settings: "), std::string::npos) << warnings[0];
    // The warning must give the full path of the kept copy, so that a user can find the old
    // settings.
    EXPECT_NE(warnings[0].find(kept[0].string()), std::string::npos) << warnings[0];
    // The next save writes a new file and leaves the kept one alone.
    ASSERT_TRUE(fresh.save(std::string("https://tokens.example"), std::nullopt));
    EXPECT_EQ(test::read_text(kept[0]), text);
  }
}

TEST_F(StoreTest, AMissingFileIsQuietAndAStaleValueIsNamedInTheLog) {
  {
    // The inner block ends this capture before the next one begins, so the two starts are counted
    // separately.
    tavix::test::LogCapture logs(logging::LevelFilter::info);
    store.init(dir());
    EXPECT_TRUE(logs.messages(logging::Level::warn).empty());
  }
  tavix::test::LogCapture logs(logging::LevelFilter::info);
  // Well-formed JSON whose address breaks the rules: the value is dropped with a warning naming
  // its key, but the file is not treated as unreadable.
  test::write_text(file(), R"({"backendUrl": "http://public.example"})");
  Store other;
  other.init(dir());
  EXPECT_EQ(other.current().backend_url, std::nullopt);
  auto warnings = logs.messages(logging::Level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("the stored backendUrl is not accepted any more"), std::string::npos) << warnings[0];
  EXPECT_TRUE(test::set_aside_copies(dir(), "server-settings.json").empty()) << "a valid file is kept in place";
}

}  // namespace
}  // namespace tavix::server_settings
