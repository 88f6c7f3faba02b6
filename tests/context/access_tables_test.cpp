/*
 * Checks the tables that decide which window may call which operation, from the bottom up. Glob
 * patterns come first, then the permission manifests, then the tables resolved from granted
 * permissions, and last the verdicts for single calls, URLs and page events. The totals are exact,
 * so adding a permission, a window pattern or a grant means updating the counts here as well.
 */
#include <gtest/gtest.h>

#include <set>

#include "context/access_tables.hpp"

namespace tavix::context {
namespace {

TEST(GlobPattern, MatchesWholeLabelsCaseSensitively) {
  struct Row {
    const char* pattern;
    const char* text;
    bool match;
  };
  // A star may match nothing, so "tavix-remote-*" accepts "tavix-remote-" but not "tavix-remote",
  // which lacks the last hyphen. For "a*ab" the fixed ends may not share a letter: the shortest
  // match is "aab", so "ab" fails.
  for (const Row& r : {Row{"main", "main", true}, Row{"main", "Main", false}, Row{"main", "main2", false},
                       Row{"tavix-remote-*", "tavix-remote-", true}, Row{"tavix-remote-*", "tavix-remote-ada-7", true},
                       Row{"tavix-remote-*", "tavix-remote", false}, Row{"tavix-remote-*", "xtavix-remote-1", false},
                       Row{"*", "", true}, Row{"a*b*c", "abc", true}, Row{"a*b*c", "aXbYc", true},
                       Row{"a*b*c", "acb", false}, Row{"*ab", "ab", true}, Row{"a*ab", "ab", false},
                       Row{"mailto:*", "mailto:x@y", true}, Row{"https://*", "http://x", false}}) {
    EXPECT_EQ(GlobPattern(r.pattern).matches(r.text), r.match) << r.pattern << " ~ " << r.text;
  }
}

TEST(Manifests, SixteenInOrderWithTwinPermissions) {
  const auto& manifests = permission_manifests();
  std::vector<std::string> names;
  std::size_t permissions = 0;
  for (const auto& [name, m] : manifests) {
    names.push_back(name);
    permissions += m.permissions.size();
    for (const auto& [id, p] : m.permissions) {
      if (id.rfind("allow-", 0) == 0 && id != "allow-default-urls") {
        ASSERT_EQ(p.commands_allowed.size(), 1u) << name << " " << id;
        EXPECT_TRUE(p.commands_denied.empty());
        // Dropping the six characters of "allow-" gives the twin's id:
        // allow-set-ignore-cursor-events pairs with deny-set-ignore-cursor-events. at() throws
        // when the twin is missing, which fails the test.
        const auto& twin = m.permissions.at("deny-" + id.substr(6));
        EXPECT_EQ(twin.commands_denied, p.commands_allowed);
      }
    }
  }
  // Order matters as well as content: the lookup by index 10 below relies on core:window being the
  // eleventh entry.
  EXPECT_EQ(names,
            (std::vector<std::string>{"clipboard-manager", "core", "core:app", "core:event", "core:image", "core:menu",
                                      "core:path", "core:resources", "core:tray", "core:webview", "core:window",
                                      "deep-link", "global-shortcut", "opener", "process", "updater"}));
  // 381 before the shell's own `set_painted` and its twin.
  EXPECT_EQ(permissions, 383u);
  const auto& window = manifests[10].second;
  EXPECT_EQ(window.permissions.at("allow-set-ignore-cursor-events").commands_allowed,
            std::vector<std::string>{"set_ignore_cursor_events"});
}

TEST(Manifests, CoreDefaultExpandsToNinetyTwoOperations) {
  const auto table = resolve_access_table(permission_manifests(), {{"core", "default"}}, window_patterns());
  std::map<std::string, int> per_service;
  for (const auto& [name, grants] : table.allowed) {
    const auto bar = name.find('|');
    // "plugin:" is 7 characters long, so for plugin:window|set_size the bar is at 13 and the 6
    // characters from position 7 give "window".
    per_service[name.substr(7, bar - 7)] += 1;
    EXPECT_EQ(grants.size(), 1u) << name;
  }
  // The nine counts add up to the 92 of the test's name: 8 + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 28.
  EXPECT_EQ(per_service, (std::map<std::string, int>{{"app", 8},
                                                     {"event", 4},
                                                     {"image", 5},
                                                     {"menu", 22},
                                                     {"path", 8},
                                                     {"resources", 1},
                                                     {"tray", 12},
                                                     {"webview", 4},
                                                     {"window", 28}}));
}

TEST(Manifests, OpenerDefaultGrantsTwoOperationsAndFourUrlScopes) {
  const auto table = resolve_access_table(permission_manifests(), {{"opener", "default"}}, window_patterns());
  std::vector<std::string> names;
  for (const auto& [name, grants] : table.allowed) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"plugin:opener|open_url", "plugin:opener|reveal_item_in_dir"}));
  ASSERT_EQ(table.service_scopes.count("opener"), 1u);
  const auto& scope = table.service_scopes.at("opener");
  ASSERT_EQ(scope.allow.size(), 4u);
  EXPECT_EQ(scope.allow[0], nlohmann::json({{"url", "mailto:*"}}));
  EXPECT_EQ(scope.allow[3], nlohmann::json({{"url", "https://*"}}));
  EXPECT_TRUE(scope.deny.empty());
}

TEST(AccessTable, ProgramTablesHaveTheirShape) {
  const AccessAuthority authority;
  const auto& t = authority.table();
  std::size_t grants = 0;
  std::size_t patterns = 0;
  for (const auto& [name, list] : t.allowed) {
    grants += list.size();
    for (const auto& g : list) {
      patterns += g.windows.size();
      // The grants are for the program's own pages, which agrees with the rows below where
      // own_origin is false and the call is refused.
      EXPECT_TRUE(g.local);
      EXPECT_TRUE(g.webviews.empty());
      EXPECT_FALSE(g.scope_id.has_value());
    }
  }
  // 111, 112 and 2128 before the shell's own `set_painted` (granted to every
  // window, which may say it only of itself).
  EXPECT_EQ(t.allowed.size(), 112u);
  // One grant more than there are operations: plugin:window|cursor_position has two, as checked
  // below.
  EXPECT_EQ(grants, 113u);
  // 2128 plus the 19 window patterns that set_painted is granted to gives 2147.
  EXPECT_EQ(patterns, 2147u);
  EXPECT_EQ(t.allowed.at("plugin:window|cursor_position").size(), 2u);
  // Nothing is denied outright, so a refusal from this table means that no grant matched.
  EXPECT_TRUE(t.denied.empty());
  EXPECT_TRUE(t.command_scopes.empty());
  EXPECT_EQ(t.service_scopes.size(), 1u);
  EXPECT_EQ(window_patterns().size(), 19u);
}

// own_origin tells whether the call comes from the program's own pages; allowed is the verdict
// expected for that command, window label and origin together.
struct JudgeRow {
  const char* command;
  const char* label;
  bool own_origin;
  bool allowed;
};

TEST(AccessAuthority, JudgesEachCallByTheCallingWindow) {
  const AccessAuthority authority;
  // The set_size rows vary the caller: it passes for main and fails for Main, for tavix-remote
  // without its last hyphen and for main from a foreign origin. join_room_command, which has no
  // plugin: prefix, passes even for a made-up label but still needs the own origin. An unknown
  // plugin operation is refused.
  const JudgeRow rows[] = {
      {"plugin:window|set_size", "main", true, true},
      {"plugin:window|set_size", "tavix-remote-ada-7", true, true},
      {"plugin:window|set_size", "tavix-remote-", true, true},
      {"plugin:window|set_size", "tavix-remote", true, false},
      {"plugin:window|set_size", "Main", true, false},
      {"plugin:window|set_size", "some-other-window", true, false},
      {"plugin:window|set_size", "main", false, false},
      {"plugin:window|show", "main", true, false},
      {"plugin:window|set_focus", "settings", true, false},
      {"plugin:window|set_resizable", "main", true, false},
      {"plugin:window|start_resize_dragging", "main", true, false},
      {"plugin:window|start_dragging", "region-window-3", true, true},
      {"plugin:window|cursor_position", "tavix-sharer-pointer-9", true, true},
      {"plugin:window|set_painted", "tavix-pointer-ada-7", true, true},
      {"plugin:window|set_painted", "tavix-control-ada-7", true, true},
      {"plugin:window|set_painted", "tavix-control-ada-7", false, false},
      {"plugin:deep-link|get_current", "main", true, false},
      {"plugin:global-shortcut|register", "main", true, false},
      {"plugin:webview|create_webview", "main", true, false},
      {"plugin:webview|webview_size", "hover-tab", true, true},
      {"plugin:clipboard-manager|write_text", "settings", true, true},
      {"plugin:clipboard-manager|read_text", "settings", true, false},
      {"plugin:opener|open_url", "network-cockpit", true, true},
      {"plugin:opener|open_path", "main", true, false},
      {"plugin:process|restart", "main", true, true},
      {"plugin:updater|download_and_install", "main", true, true},
      {"plugin:event|emit", "control-consent", true, true},
      {"plugin:app|version", "window-picker", true, true},
      {"join_room_command", "main", true, true},
      {"join_room_command", "any-label-at-all", true, true},
      {"join_room_command", "main", false, false},
      {"plugin:nonsense|thing", "main", true, false},
  };
  for (const auto& r : rows) {
    const auto verdict = authority.judge(r.command, {r.label, "", r.own_origin});
    EXPECT_EQ(verdict.has_value(), r.allowed) << r.command << " from " << r.label << (r.own_origin ? "" : " (foreign)");
    if (!verdict) {
      // The text is the same for a wrong window, a foreign origin and an unknown operation, so the
      // caller does not learn which one applied.
      EXPECT_EQ(verdict.error(), std::string("Command ") + r.command + " not allowed by ACL");
    }
  }
}

TEST(AccessAuthority, OpenerOpensMailPhoneAndWebLinksOnly) {
  const AccessAuthority authority;
  for (const char* url : {"mailto:support@tavix.app", "tel:+15551234", "http://example.com/a", "https://x.example"})
    EXPECT_TRUE(authority.check_open_url(url).has_value()) << url;
  // Matching is case-sensitive, as in GlobPattern, so the link in capitals is refused although its
  // lower-case form would pass.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "x-apple.systempreferences:com.apple",
                          "ftp://host/x", "HTTPS://X.EXAMPLE", ""}) {
    const auto verdict = authority.check_open_url(url);
    ASSERT_FALSE(verdict.has_value()) << url;
    EXPECT_EQ(verdict.error(), std::string("Not allowed to open url ") + url);
  }
}

// Names are compared exactly: session-changed passes and Session-Changed does not. Events that the
// shell sends itself, such as server-settings-changed, may not be emitted by a page.
TEST(PageEvents, OnlyThePagesOwnEventsMayBeEmitted) {
  for (const char* e : {"session-changed", "share-picker-changed", "share-picker-visibility-changed", "ai-chat-refused",
                        "resilience-event"})
    EXPECT_TRUE(page_may_emit(e)) << e;
  for (const char* e : {"room-left", "remote-control-status", "deep-link://new-url", "presence-update",
                        "server-settings-changed", "Session-Changed", ""})
    EXPECT_FALSE(page_may_emit(e)) << e;
}

}  // namespace
}  // namespace tavix::context
