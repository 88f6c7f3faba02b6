// The assistant's settings and session commands over the fake shell, with
// the process's own settings record and session slot. The box key goes to a
// key file: the test asks no Secret Service of the machine.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/io_context.hpp>
#include <cstdlib>

#include "ai_chat/session.hpp"
#include "ai_chat/settings.hpp"
#include "ai_chat/takeover.hpp"
#include "commands/ai_chat_commands.hpp"
#include "commands/windows.hpp"
#include "fake_shell.hpp"
#include "session/state/session_state.hpp"
#include "share/capture/region_view_options.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/temp_dir.hpp"

namespace tavix::test {
namespace {

// Drives the assistant's settings, session, request, panel and control commands by name through a
// fake shell, and checks the JSON replies, the recorded events and window operations, and the log.
// A test sends a command with call(), and states() then picks the session's phase changes out of
// the shell's events. The settings store, the session slot and the control takeover belong to the
// process and outlive a test, so tests that need settings load them from their own directory, and
// TearDown ends whatever session remains. Where a live session is needed, the tests put it into
// the slot directly, without going through the start command.
class AiChatCommands : public ::testing::Test {
 protected:
  // The environment is changed before the service is made, so what follows sees no session bus and
  // finds the runtime directory inside the test's own folder. The panel window is created here
  // too, so each test begins with it already present.
  void SetUp() override {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    commands::register_commands(dispatcher_, services_);
    service_ = ai_chat_commands::make_ai_chat_service();
    service_->create_panel_window(shell_);
  }
  // The slot outlives the fixture while shell_, which records its events, does not. The session is
  // stopped first, then the slot's event target is cleared, so the next test starts with an empty
  // slot and no tie to this shell.
  void TearDown() override {
    ai_chat::process_slot().stop(ai_chat::EndReason::stopped);
    ai_chat::process_slot().set_events(nullptr);
  }
  // Folds success and failure into one string: a good reply is its plain JSON text, a failed one
  // gets "error " in front, as in error "not in a room". Tests that care only about failure
  // therefore check the prefix with rfind("error ", 0) == 0.
  std::string call(const std::string& name, const std::string& args = "{}") {
    auto out = caller_.call(name, args, "main");
    EXPECT_TRUE(out.handled) << name;
    return (out.ok ? "" : "error ") + out.value;
  }
  // Keeps the order in which the events were sent, so comparing the whole vector also proves that
  // no extra state was announced.
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& e : shell_.events())
      if (e.name == "ai-chat-state") out.push_back(e.text());
    return out;
  }
  // A session as the start leaves it: connecting, then live.
  void go_live(std::uint32_t window, std::uint64_t attempt) {
    // Works on the slot itself, so the enabled setting is not consulted and a session can go live
    // while the assistant is switched off. An ASSERT in here leaves just this helper; the calling
    // test runs on with the failure recorded.
    ASSERT_TRUE(
        std::holds_alternative<ai_chat::ConnectingHandles>(ai_chat::process_slot().begin_connecting(window, attempt)));
    // Window and attempt repeat those given to begin_connecting, so the live session is the one
    // that was connecting.
    ai_chat::LiveSession s;
    s.window_id = window;
    s.attempt = attempt;
    ASSERT_TRUE(ai_chat::process_slot().promote_live(std::move(s)));
  }

  // Order matters: caller_ is built from shell_ and dispatcher_, so it must be declared after
  // both, and dir_ comes first so that the directory outlasts the members below it.
  TempDir dir_;
  FakeShell shell_;
  services::Services services_;
  commands::Dispatcher dispatcher_;
  Caller caller_{shell_, dispatcher_};
  std::shared_ptr<services::AiChat> service_;
};

TEST_F(AiChatCommands, SettingsBeforeAndAfterTheLoadAndTheirArguments) {
  // Taken before the load and asked again at the end of the test. It answers nullopt first and
  // true later, so the snapshot looks up the current setting rather than freezing it.
  const auto sources = capture::region_view_sources().snapshot();
  // The store is shared by the process, so an earlier test may have loaded it already. The answers
  // for an unloaded store can be seen only when this test comes first, hence the condition.
  if (!ai_chat::settings_store().loaded()) {
    EXPECT_EQ(call("ai_chat_settings"), R"({"enabled":false,"hasApiKey":false})");
    EXPECT_EQ(call("ai_chat_set_enabled", R"({"enabled":true})"), R"(error "settings not initialized")");
    EXPECT_EQ(call("ai_chat_set_api_key", R"({"key":"k"})"), R"(error "settings not initialized")");
    EXPECT_EQ(sources.ai_chat_enabled(), std::nullopt);
  }

  // The directory is fresh and holds no settings file, so the record starts with the assistant
  // off.
  service_->load_settings(dir_.path());
  // The rows run in order on one store, each starting from what the row before left. A key is set
  // before each clearing row, so blank, null and absent keys are each shown to remove a real one.
  // The rows with bad arguments come last and leave the record as it was.
  const struct {
    std::string name, args, reply;
  } cases[] = {
      {"ai_chat_set_api_key", R"({"key":"  sk-1  "})", R"({"enabled":false,"hasApiKey":true})"},
      {"ai_chat_set_api_key", R"({"key":"   "})", R"({"enabled":false,"hasApiKey":false})"},
      {"ai_chat_set_api_key", R"({"key":"sk-2"})", R"({"enabled":false,"hasApiKey":true})"},
      {"ai_chat_set_api_key", R"({"key":null})", R"({"enabled":false,"hasApiKey":false})"},
      {"ai_chat_set_api_key", R"({"key":"sk-3"})", R"({"enabled":false,"hasApiKey":true})"},
      {"ai_chat_set_api_key", "{}", R"({"enabled":false,"hasApiKey":false})"},
      {"ai_chat_set_enabled", R"({"enabled":true})", R"({"enabled":true,"hasApiKey":false})"},
      {"ai_chat_settings", "{}", R"({"enabled":true,"hasApiKey":false})"},
      {"ai_chat_set_enabled", "{}",
       R"(error "invalid args `enabled` for command `ai_chat_set_enabled`: command ai_chat_set_enabled missing required key enabled")"},
      {"ai_chat_set_enabled", R"({"enabled":"yes"})",
       R"(error "invalid args `enabled` for command `ai_chat_set_enabled`: invalid type: string \"yes\", expected a boolean")"},
      {"ai_chat_set_api_key", R"({"key":5})",
       R"(error "invalid args `key` for command `ai_chat_set_api_key`: invalid type: integer `5`, expected a string")"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.name, c.args), c.reply) << c.name << " " << c.args;
  EXPECT_EQ(sources.ai_chat_enabled(), true);
  // The file holds the switch alone; the API key is not written here.
  EXPECT_EQ(read_text(dir_ / "ai-chat-settings.json"), "{\n  \"enabled\": true\n}");
}

TEST_F(AiChatCommands, StopAndIsActiveFollowTheSlot) {
  EXPECT_EQ(call("ai_chat_is_active", R"({"windowId":4})"), "false");
  // Stopping with nothing to stop succeeds and announces nothing.
  EXPECT_EQ(call("ai_chat_stop"), "null");
  EXPECT_TRUE(shell_.events().empty());

  // A start that is still connecting already counts as active, but for its own window alone: 4
  // answers true and 5 false. std::get throws if the slot refused the start, which fails the test
  // at once.
  auto handles = std::get<ai_chat::ConnectingHandles>(ai_chat::process_slot().begin_connecting(4, 100));
  EXPECT_EQ(call("ai_chat_is_active", R"({"windowId":4})"), "true");
  EXPECT_EQ(call("ai_chat_is_active", R"({"windowId":5})"), "false");
  EXPECT_EQ(call("ai_chat_stop"), "null");
  // A connecting start is ended through its cancel flag, which the holder of the handles can see.
  EXPECT_TRUE(handles.cancel->load());
  // The cancelled start now reports its own failure, late and with another reason. Just one ended
  // event exists afterwards and it says "stopped", so the first reason stands.
  ai_chat::process_slot().fail_start(4, 100, handles.cancel, ai_chat::EndReason::offline);
  EXPECT_EQ(states(), std::vector<std::string>{R"({"windowId":4,"state":{"phase":"ended","reason":"stopped"}})"});
  EXPECT_EQ(call("ai_chat_is_active", R"({"windowId":4})"), "false");
  // Window ids are unsigned, so -1 is refused as an argument instead of being answered with false.
  EXPECT_EQ(call("ai_chat_is_active", R"({"windowId":-1})").rfind("error ", 0), 0u);
}

TEST_F(AiChatCommands, SwitchingTheAssistantOffEndsItsSession) {
  service_->load_settings(dir_.path());
  // Checks for an object rather than an error and leaves hasApiKey open, since this test sets no
  // key.
  ASSERT_EQ(call("ai_chat_set_enabled", R"({"enabled":true})").rfind("{", 0), 0u);
  go_live(6, 200);
  // Switching it on again leaves the session alone.
  call("ai_chat_set_enabled", R"({"enabled":true})");
  EXPECT_EQ(call("ai_chat_is_active", R"({"windowId":6})"), "true");
  EXPECT_EQ(call("ai_chat_set_enabled", R"({"enabled":false})").rfind(R"({"enabled":false)", 0), 0u);
  EXPECT_EQ(call("ai_chat_is_active", R"({"windowId":6})"), "false");
  // A single event in the whole test so far: neither going live through the slot nor switching on
  // again announces a state.
  EXPECT_EQ(states(), std::vector<std::string>{R"({"windowId":6,"state":{"phase":"ended","reason":"disabled"}})"});

  // A store that fails stops nothing.
  go_live(6, 201);
  // Settings are written to a .tmp file first. A directory of that name makes the write fail, and
  // the file inside it keeps the directory from being removed as empty. The session surviving
  // shows that the store comes before the stop.
  std::filesystem::create_directory(dir_ / "ai-chat-settings.json.tmp");
  write_text(dir_ / "ai-chat-settings.json.tmp" / "keep", "x");
  EXPECT_EQ(call("ai_chat_set_enabled", R"({"enabled":false})"), R"(error "write settings: Is a directory")");
  EXPECT_EQ(call("ai_chat_is_active", R"({"windowId":6})"), "true");
}

// Each step removes one obstacle and meets the next, which fixes the order of the checks: the
// switch, then the session state, then whether the window is shared. These refusals are successful
// replies with started false; bad arguments are errors.
TEST_F(AiChatCommands, StartsRefusedBeforeAnyConnection) {
  service_->load_settings(dir_.path());
  EXPECT_EQ(call("ai_chat_start", R"({"windowId":4})"), R"({"started":false,"reason":"disabled"})");
  ASSERT_EQ(call("ai_chat_set_enabled", R"({"enabled":true})").rfind("{", 0), 0u);
  EXPECT_EQ(call("ai_chat_start", R"({"windowId":4})"), R"({"started":false,"reason":"error"})");  // no session state
  // A session state that shares no window, which moves the reason from "error" to "not-shared".
  shell_.state().manage(std::make_shared<session::SessionState>(shell_.runtime().executor()));
  EXPECT_EQ(call("ai_chat_start", R"({"windowId":4})"), R"({"started":false,"reason":"not-shared"})");
  EXPECT_EQ(call("ai_chat_start", "{}").rfind("error ", 0), 0u);
  EXPECT_EQ(call("region_ai_chat_start", R"({"windowLabel":"main"})"),
            R"(error "region window: invalid window label")");
  EXPECT_TRUE(states().empty());
}

TEST_F(AiChatCommands, RequestsToAWindowsOwnerNeedARoomAndATextThatFits) {
  // Written without its braces so that the text field can be appended to the same arguments
  // further down.
  const std::string key = R"("windowId":7,"ownerIdentity":"bob")";
  for (const char* name :
       {"ai_chat_request_start", "ai_chat_request_stop", "ai_chat_request_ptt_start", "ai_chat_request_ptt_end"})
    EXPECT_EQ(call(name, "{" + key + "}"), R"(error "not in a room")") << name;
  // Emptiness is judged after trimming, so three spaces are empty. Length is judged before it: a
  // space and 600 letters make 601 and are refused, though trimmed they would be 600. Exactly 600
  // passes and reaches the room check, so the text is checked before the room.
  const struct {
    std::string text, reply;
  } texts[] = {
      {"   ", R"(error "text is empty")"},
      {" " + std::string(600, 'a'), R"(error "text is too long")"},
      {std::string(600, 'a'), R"(error "not in a room")"},
  };
  for (const auto& t : texts)
    EXPECT_EQ(call("ai_chat_request_send_text", "{" + key + R"(,"text":")" + t.text + "\"}"), t.reply);
  // Without ownerIdentity the arguments fail.
  EXPECT_EQ(call("ai_chat_request_start", R"({"windowId":7})").rfind("error ", 0), 0u);
  EXPECT_TRUE(shell_.events().empty());
}

TEST_F(AiChatCommands, ThePanelIsMadeHiddenAndParkedThenShownBesideTheWindowAndHidden) {
  const auto made = shell_.window("ai-chat-panel");
  EXPECT_EQ(made.spec.page, "ai-chat-panel.html");
  EXPECT_EQ(made.spec.title, "AI Chat");
  EXPECT_EQ(made.spec.width, 340);
  EXPECT_EQ(made.spec.height, 440);
  EXPECT_FALSE(made.visible);
  EXPECT_TRUE(made.spec.show_without_activating);
  EXPECT_TRUE(made.spec.focus_on_click);  // a click lets the sharer type a turn
  EXPECT_EQ(made.x, -10000);
  EXPECT_EQ(made.y, -10000);
  // Made once: a second set-up leaves it.
  EXPECT_TRUE(service_->create_panel_window(shell_));
  // The log includes the creation made in SetUp, so a count of one means the second call created
  // nothing.
  const auto ops = shell_.ops();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "create ai-chat-panel"), 1);

  EXPECT_EQ(call("ai_chat_panel_dismiss"), "null");  // before any present
  // The work area leaves 30 pixels free at the top: it starts at y 30 and is 1050 high, ending at
  // 1080. The empty label stands for the primary monitor in the fake shell.
  shell::Monitor m{0, 0, 1920, 1080, 1.0};
  m.work_y = 30;
  m.work_width = 1920;
  m.work_height = 1050;
  shell_.monitor_list = {m};
  shell_.monitor_by_label[""] = m;
  // Replaces the owner lookup for the process. Window 5 has a frame and a name; any other id gets
  // empty facts, as a window that has gone would.
  ai_chat_commands::set_panel_owner_lookup_for_testing([](std::uint32_t id) {
    ai_chat::panel::OwnerFacts f;
    if (id == 5) {
      f.frame = ai_chat::panel::OwnerRect{200, 100, 1000, 700};
      f.app_name = "gedit";
    }
    return f;
  });
  {
    LogCapture logs;
    unsetenv("TAVIX_TRACE_PANEL_GEOMETRY");
    EXPECT_EQ(call("ai_chat_panel_present", R"({"windowId":5})"), R"({"ownerAppName":"gedit"})");
    EXPECT_FALSE(logs.contains("TAVIX_TRACE_PANEL_GEOMETRY"));
  }
  auto shown = shell_.window("ai-chat-panel");
  EXPECT_TRUE(shown.visible);
  // The panel's left edge meets the owner's right edge, 200 + 1000 = 1200, and their bottoms line
  // up: 100 + 700 - 440 = 360.
  EXPECT_EQ(shown.x, 1200);
  EXPECT_EQ(shown.y, 360);

  {
    // A stale token: centred on the primary's work area, no name.
    LogCapture logs;
    // The variable is read at each present, so setting it now takes effect although the panel was
    // already shown without it.
    setenv("TAVIX_TRACE_PANEL_GEOMETRY", "1", 1);
    EXPECT_EQ(call("ai_chat_panel_present", R"({"windowId":6})"), R"({"ownerAppName":null})");
    unsetenv("TAVIX_TRACE_PANEL_GEOMETRY");
    EXPECT_EQ(logs.containing("TAVIX_TRACE_PANEL_GEOMETRY"),
              std::vector<std::string>{
                  "TAVIX_TRACE_PANEL_GEOMETRY: ai_chat_panel_present window_id=6 frame=None pos=(790.00, 335.00)"});
  }
  shown = shell_.window("ai-chat-panel");
  // Across: (1920 - 340) / 2 = 790. Down: 30 + (1050 - 440) / 2 = 335, counted from the top of the
  // work area and not of the screen.
  EXPECT_EQ(shown.x, 790);
  EXPECT_EQ(shown.y, 335);

  EXPECT_EQ(call("ai_chat_panel_dismiss"), "null");
  EXPECT_FALSE(shell_.window("ai-chat-panel").visible);
  EXPECT_EQ(call("ai_chat_panel_dismiss"), "null");
  EXPECT_EQ(call("ai_chat_panel_present", "{}").rfind("error ", 0), 0u);

  // Without the window: the error text, and a warning.
  ASSERT_TRUE(shell_.close("ai-chat-panel"));
  {
    LogCapture logs;
    EXPECT_EQ(call("ai_chat_panel_present", R"({"windowId":5})"), R"(error "AI chat panel not created")");
    EXPECT_TRUE(logs.contains("ai_chat_panel: present called but the panel does not exist"));
  }
  // Dismissing tolerates a missing panel, unlike presenting.
  EXPECT_EQ(call("ai_chat_panel_dismiss"), "null");
  // The lookup would otherwise stay in place for later tests in the same process.
  ai_chat_commands::set_panel_owner_lookup_for_testing(nullptr);
}

TEST_F(AiChatCommands, TheControlStandingOfTheLiveSessionAndApprovalsThatNeverCount) {
  EXPECT_EQ(call("ai_chat_control_status"), "null");
  // Ids come from a counter shared by the process, so the expected replies are built from the
  // returned value and not from a fixed number.
  const auto first = ai_chat::control_takeover().begin_control_session();
  ASSERT_TRUE(std::holds_alternative<ai_chat::ConnectingHandles>(ai_chat::process_slot().begin_connecting(3, 300)));
  EXPECT_EQ(call("ai_chat_control_status"), "null");  // connecting only
  ai_chat::LiveSession s;
  s.window_id = 3;
  s.attempt = 300;
  // Ties the slot's session to the takeover's record; the status command reports this id with its
  // standing.
  s.control_session_id = first;
  ASSERT_TRUE(ai_chat::process_slot().promote_live(std::move(s)));

  const std::string id = std::to_string(first);
  const std::string current = R"({"sessionId":)" + id + "}";
  EXPECT_EQ(call("ai_chat_control_status"), R"({"sessionId":)" + id + R"(,"standing":"ask"})");
  EXPECT_EQ(call("ai_chat_control_resume", current), "true");
  EXPECT_EQ(call("ai_chat_control_status"), R"({"sessionId":)" + id + R"(,"standing":"ask"})");
  // Sent twice on purpose: the answer says whether the id is the current one, not whether the
  // standing changed.
  EXPECT_EQ(call("ai_chat_control_reject", current), "true");
  EXPECT_EQ(call("ai_chat_control_reject", current), "true");
  EXPECT_EQ(call("ai_chat_control_status"), R"({"sessionId":)" + id + R"(,"standing":"refused"})");
  EXPECT_EQ(call("ai_chat_control_reject", R"({"sessionId":)" + std::to_string(first + 1) + "}"), "false");

  {
    LogCapture logs;
    // In the raw string \n is a JSON escape, so the decoded request id holds a real line break.
    // The log must not carry it through, or one request could look like two log lines.
    EXPECT_EQ(
        call("ai_chat_control_approve", R"({"sessionId":)" + id + R"(,"requestId":"r-1\nforged","sessionScope":true})"),
        "false");
    bool logged = false;
    for (const auto& line : logs.lines())
      logged |= line.message.starts_with("ai_chat: ignoring a stale control approval for request r-1") &&
                line.message.find('\n') == std::string::npos;
    EXPECT_TRUE(logged);
  }
  // The approval changed nothing: a refused session stays refused, even with sessionScope true.
  EXPECT_EQ(call("ai_chat_control_status"), R"({"sessionId":)" + id + R"(,"standing":"refused"})");
  // sessionScope is required, so its absence is an argument error and not a plain false.
  EXPECT_EQ(call("ai_chat_control_approve", R"({"sessionId":1,"requestId":"r"})").rfind("error ", 0), 0u);

  // The end resets the standing; the id stays current until the next start.
  EXPECT_EQ(call("ai_chat_stop"), "null");
  EXPECT_EQ(call("ai_chat_control_status"), "null");
  // The standing had been refused before the stop.
  EXPECT_EQ(ai_chat::control_takeover().control_standing(first)->standing, ai_chat::ControlStanding::ask);
  EXPECT_EQ(call("ai_chat_control_reject", current), "true");
  // Beginning another control session retires the first id, and from then on both reject and
  // resume answer false for it.
  const auto second = ai_chat::control_takeover().begin_control_session();
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(call("ai_chat_control_reject", current), "false");
  EXPECT_EQ(call("ai_chat_control_resume", current), "false");
}

}  // namespace
}  // namespace tavix::test
