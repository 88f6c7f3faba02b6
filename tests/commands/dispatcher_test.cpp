// The dispatcher's matching, run kinds, argument rules and the one-reply
// rule, against a shell without a display.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "commands/dispatcher.hpp"
#include "commands/windows.hpp"
#include "fake_shell.hpp"

namespace tavix::test {
namespace {

using commands::Call;
using commands::CommandKind;
using commands::CommandReply;
using commands::Dispatcher;

TEST(CommandTable, HoldsEveryCommandOnceWithinTheLengthBounds) {
  auto table = commands::command_table();
  ASSERT_EQ(table.size(), 164u);
  std::set<std::string_view> names;
  std::set<std::size_t> lengths;
  for (const auto& c : table) {
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    lengths.insert(c.name.size());
    EXPECT_EQ(commands::match_command(c.name), &c) << c.name;
  }
  for (std::size_t absent : {30u, 34u, 35u, 37u}) EXPECT_EQ(lengths.count(absent), 0u) << absent;
  EXPECT_EQ(*lengths.begin(), 8u);
  EXPECT_EQ(*lengths.rbegin(), 38u);
  EXPECT_EQ(commands::match_command("list_shareable_windows")->kind, CommandKind::sync_task);
  EXPECT_EQ(commands::match_command("plugin_host_log")->kind, CommandKind::sync_inline);
  EXPECT_EQ(commands::match_command("join_room_command")->kind, CommandKind::async);
  EXPECT_EQ(commands::match_command("join_room_command")->keys,
            "roomName,identity,displayName,remoteControlAllowed,remoteControlPolicy?,identityPaletteIndex?");
}

TEST(CommandTable, MatchesOnlyTheExactBytes) {
  const std::vector<std::string> refused = {
      "quit_ap",  // 7 bytes
      "Quit_app",
      "quit_app ",
      " quit_app",
      "quit_apP",
      "remote_control_request_escalationxxxxxx",  // 39 bytes
      std::string(30, 'a'),
      std::string(34, 'a'),
      std::string(35, 'a'),
      std::string(37, 'a'),
      std::string("quit_app\0", 9),
      "",
      "plugin:window|show",
  };
  for (const auto& name : refused) EXPECT_EQ(commands::match_command(name), nullptr) << name;
  EXPECT_NE(commands::match_command("quit_app"), nullptr);
  EXPECT_NE(commands::match_command("remote_control_request_escalation"), nullptr);
  EXPECT_NE(commands::match_command("download_and_install_compatible_update"), nullptr);
}

class DispatcherTest : public ::testing::Test {
 protected:
  FakeShell shell_;
  Dispatcher dispatcher_;
  Caller caller_{shell_, dispatcher_};
};

TEST_F(DispatcherTest, ANameWithoutABodyIsNotHandled) {
  // In the table but not built yet: the page gets the unknown-command text.
  auto out = caller_.call("join_room_command");
  EXPECT_FALSE(out.handled);
  EXPECT_EQ(commands::not_found_text("join_room_command"), "Command join_room_command not found");
  EXPECT_FALSE(caller_.call("no_such_command").handled);
}

TEST_F(DispatcherTest, ArgumentRefusalsUseThePageTexts) {
  dispatcher_.set_sync("set_cockpit_open", [](const Call& call) -> CommandReply {
    TAVIX_ARG(open, call.arguments().required<bool>("open"));
    return json::OrderedJson(open);
  });
  dispatcher_.set_sync("compositor_toggle_debug_panel", [](const Call& call) -> CommandReply {
    TAVIX_ARG(window_id, call.arguments().required<std::uint32_t>("windowId"));
    TAVIX_ARG(owner, call.arguments().optional<std::string>("ownerIdentity"));
    json::OrderedJson out;
    out["windowId"] = window_id;
    out["owner"] = owner ? json::OrderedJson(*owner) : json::OrderedJson(nullptr);
    return out;
  });

  struct Case {
    const char* name;
    std::string args;  // empty: bytes payload
    bool ok;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"set_cockpit_open", R"({"open": true})", true, "true"},
      {"set_cockpit_open", "{}", false,
       R"("invalid args `open` for command `set_cockpit_open`: command set_cockpit_open missing required key open")"},
      {"set_cockpit_open", R"({"open": "yes"})", false,
       R"("invalid args `open` for command `set_cockpit_open`: invalid type: string \"yes\", expected a boolean")"},
      {"set_cockpit_open", R"({"open": null})", false,
       R"("invalid args `open` for command `set_cockpit_open`: invalid type: null, expected a boolean")"},
      {"set_cockpit_open", "", false,
       R"("invalid args `open` for command `set_cockpit_open`: command set_cockpit_open expected a value for key open but the IPC call used a bytes payload")"},
      {"set_cockpit_open", R"({"open": true, "extra": 1})", true, "true"},
      {"compositor_toggle_debug_panel", R"({"windowId": 7})", true, R"({"windowId":7,"owner":null})"},
      {"compositor_toggle_debug_panel", R"({"windowId": 7, "ownerIdentity": null})", true,
       R"({"windowId":7,"owner":null})"},
      {"compositor_toggle_debug_panel", R"({"windowId": 7, "ownerIdentity": "bo"})", true,
       R"({"windowId":7,"owner":"bo"})"},
      {"compositor_toggle_debug_panel", R"({"windowId": -1})", false,
       R"("invalid args `windowId` for command `compositor_toggle_debug_panel`: invalid value: integer `-1`, expected u32")"},
      {"compositor_toggle_debug_panel", R"({"windowId": 4294967296})", false,
       R"("invalid args `windowId` for command `compositor_toggle_debug_panel`: invalid value: integer `4294967296`, expected u32")"},
      {"compositor_toggle_debug_panel", R"({"windowId": 5.0})", false,
       R"("invalid args `windowId` for command `compositor_toggle_debug_panel`: invalid type: floating point `5.0`, expected u32")"},
      // The first failing key is the reply; later ones are not looked at.
      {"compositor_toggle_debug_panel", R"({"ownerIdentity": 3})", false,
       R"("invalid args `windowId` for command `compositor_toggle_debug_panel`: command compositor_toggle_debug_panel missing required key windowId")"},
      {"compositor_toggle_debug_panel", R"({"windowId": 1, "ownerIdentity": 3})", false,
       R"("invalid args `ownerIdentity` for command `compositor_toggle_debug_panel`: invalid type: integer `3`, expected a string")"},
  };
  for (const auto& c : cases) {
    auto out = caller_.call(c.name, c.args);
    ASSERT_TRUE(out.handled) << c.name;
    EXPECT_TRUE(out.replied_before_return) << c.name << " is synchronous";
    EXPECT_EQ(out.ok, c.ok) << c.name << " " << c.args;
    EXPECT_EQ(out.value, c.value) << c.name << " " << c.args;
  }
}

TEST_F(DispatcherTest, AsynchronousArgumentErrorsArriveAfterTheCallWasHandled) {
  std::promise<void> release;
  auto gate = release.get_future().share();
  dispatcher_.set_async("export_logs", [gate](Call call) -> Task<CommandReply> {
    gate.wait();  // holds the task until the test has seen dispatch return
    TAVIX_CO_ARG(days, call.arguments().optional<std::uint32_t>("days"));
    co_return json::OrderedJson(days ? static_cast<std::int64_t>(*days) : -1);
  });
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.set_value();
  });
  auto bad = caller_.call("export_logs", R"({"days": "two"})");
  opener.join();
  ASSERT_TRUE(bad.handled);
  EXPECT_FALSE(bad.replied_before_return);
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value,
            R"("invalid args `days` for command `export_logs`: invalid type: string \"two\", expected u32")");

  EXPECT_EQ(caller_.call("export_logs", R"({"days": null})").value, "-1");
  EXPECT_EQ(caller_.call("export_logs", R"({"days": 3})").value, "3");
}

TEST_F(DispatcherTest, EveryHandledCallGetsExactlyOneReply) {
  // A body that throws still answers once; a body that loses its reply
  // channel is answered by the channel itself.
  dispatcher_.set_sync("get_event_journal", [](const Call&) -> CommandReply { throw std::runtime_error("boom"); });
  auto thrown = caller_.call("get_event_journal");
  EXPECT_FALSE(thrown.ok);
  EXPECT_EQ(thrown.value, R"("command get_event_journal failed: boom")");

  dispatcher_.set_async("list_room_occupancy", [](Call) -> Task<CommandReply> {
    co_await sleep_for(std::chrono::milliseconds(5));
    throw std::runtime_error("late boom");
  });
  auto late = caller_.call("list_room_occupancy");
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(late.value, R"("command list_room_occupancy failed: late boom")");

  int replies = 0;
  {
    shell::ReplyChannel lost("quit_app", [&](bool ok, std::string value) {
      ++replies;
      EXPECT_FALSE(ok);
      EXPECT_EQ(value, R"("command quit_app ended without a reply")");
    });
    auto copy = lost;
  }
  EXPECT_EQ(replies, 1);

  shell::ReplyChannel twice("quit_app", [&](bool, std::string) { ++replies; });
  EXPECT_TRUE(twice.send(true, "null"));
  EXPECT_FALSE(twice.send(true, "null"));
  EXPECT_EQ(replies, 2);
}

TEST_F(DispatcherTest, ManyAsynchronousCallsRunAtOnce) {
  // Each body waits until all sixteen are running: one at a time, the first
  // would wait alone until its 5 s ran out and answer "alone".
  auto running = std::make_shared<std::atomic<int>>(0);
  dispatcher_.set_async("show_main_window", [running](Call call) -> Task<CommandReply> {
    ++*running;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5); running->load() < 16;) {
      if (std::chrono::steady_clock::now() > until) co_return json::OrderedJson("alone");
      co_await sleep_for(std::chrono::milliseconds(5));
    }
    co_return json::OrderedJson(call.label);
  });
  std::vector<std::thread> threads;
  std::vector<std::string> values(16);
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] { values[i] = caller_.call("show_main_window", "{}", "w" + std::to_string(i)).value; });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(values[i], "\"w" + std::to_string(i) + "\"");
}

TEST(DispatcherDeath, BodiesMustMatchTheTable) {
  Dispatcher d;
  EXPECT_DEATH(d.set_sync("no_such_command", [](const Call&) { return commands::reply_null(); }), "no command");
  EXPECT_DEATH(d.set_sync("quit_app", [](const Call&) { return commands::reply_null(); }), "not synchronous");
  d.set_sync("get_build_info", [](const Call&) { return commands::reply_null(); });
  EXPECT_DEATH(d.set_sync("get_build_info", [](const Call&) { return commands::reply_null(); }), "has a body");
}

}  // namespace
}  // namespace tavix::test
