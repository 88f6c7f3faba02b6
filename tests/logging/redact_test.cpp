#include <gtest/gtest.h>

#include "base/hash.hpp"
#include "logging/redact.hpp"

namespace tavix::logging {
namespace {

std::string tok(std::string_view v) { return "<redacted:" + hex32(fnv1a_32(v)) + ">"; }

struct Case {
  const char* name;
  std::string input;
  std::string links;  // after redact_links
  std::string full;   // after redact
};

TEST(Redaction, Table) {
  const std::string hex32s = "0123456789abcdef0123456789ABCDEF";
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJib2IifQ.c2lnbmF0dXJl";
  std::vector<Case> cases = {
      {"join link, upper-case marker", "open TAVIX://JOIN/AbC-12 now", "open TAVIX://JOIN/" + tok("AbC-12") + " now",
       "open TAVIX://JOIN/" + tok("AbC-12") + " now"},
      {"meeting path keeps the query", "/meeting/xyz?x=1", "/meeting/" + tok("xyz") + "?x=1",
       "/meeting/" + tok("xyz") + "?x=1"},
      {"room credential", "room-" + hex32s, "room-" + tok(hex32s), "room-" + tok(hex32s)},
      {"33 hex digits stay", "room-" + hex32s + "a", "room-" + hex32s + "a", "room-" + hex32s + "a"},
      {"leading dash stays", "-" + hex32s, "-" + hex32s, "-" + hex32s},
      {"jwt", "token " + jwt + " ok", "token " + tok(jwt) + " ok", "token " + tok(jwt) + " ok"},
      {"access_token query", "GET /rtc?access_token=abc.def&x=1", "GET /rtc?access_token=" + tok("abc.def") + "&x=1",
       "GET /rtc?access_token=" + tok("abc.def") + "&x=1"},
      {"quoted room", "joining room 'Team Sync' now", "joining room 'Team Sync' now",
       "joining room '" + tok("Team Sync") + "' now"},
      {"two quoted patterns", "identity 'bob' in room \"r1\"", "identity 'bob' in room \"r1\"",
       "identity '" + tok("bob") + "' in room \"" + tok("r1") + "\""},
      {"unterminated quote drops the rest", "room 'abc and more", "room 'abc and more", "room '<redacted>"},
      {"empty quoted value", "name='' x", "name='' x", "name='" + tok("") + "' x"},
      {"users path", "/Users/alice/Library/x", "/Users/alice/Library/x", "/Users/" + tok("alice") + "/Library/x"},
      {"home path", "at /home/alice/.local/state", "at /home/alice/.local/state",
       "at /home/" + tok("alice") + "/.local/state"},
      {"backslash path stays", "C:\\Users\\alice", "C:\\Users\\alice", "C:\\Users\\alice"},
      {"email then blank", "mail a.b+c@example.com now", "mail a.b+c@example.com now",
       "mail " + tok("a.b+c@example.com") + " now"},
      {"email at sentence end stays", "mail bob@example.com.", "mail bob@example.com.", "mail bob@example.com."},
      {"at sign without dot stays", "user@localhost", "user@localhost", "user@localhost"},
      {"domain starting with dot stays", "user@.example.com", "user@.example.com", "user@.example.com"},
      {"plain text stays", "publisher: 3 frames", "publisher: 3 frames", "publisher: 3 frames"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_links(c.input), c.links) << c.name;
    EXPECT_EQ(redact(c.input), c.full) << c.name;
  }
}

TEST(Redaction, EmptyTokenAndParenthesisedIdentity) {
  EXPECT_EQ(redaction_token(""), "<redacted:811c9dc5>");
  // The parenthesis pass runs once per name pattern: the identity's token is
  // re-tokenised by each later pass, deterministically.
  std::string line = "presence: 'Bob' (bob-1) arrived";
  std::string once = redact(line);
  std::string id = tok("bob-1");
  for (int i = 0; i < 6; ++i) id = tok(id);
  EXPECT_EQ(once, "presence: '" + tok("Bob") + "' (" + id + ") arrived");
  EXPECT_EQ(redact(line), once);
  EXPECT_NE(redact(once), once);
}

TEST(Neutralize, QuotesAndControls) {
  EXPECT_EQ(neutralize_quotes("plain"), "plain");
  EXPECT_EQ(neutralize_quotes("O'Brien \"x\""), "O\u2019Brien \u2019x\u2019");
  EXPECT_EQ(neutralize("a'b\nquit: app exit\r\x01"), "a\u2019b\\nquit: app exit\\r\\x01");
  // A neutralised name inside quotes is hidden whole by redaction.
  std::string name = neutralize("Bob' (evil");
  EXPECT_EQ(redact("joined '" + name + "' now"), "joined '" + tok(name) + "' now");
}

}  // namespace
}  // namespace tavix::logging
