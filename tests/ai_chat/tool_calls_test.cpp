/*
 * Checks how function calls are judged and refused: argument validation on its own, the wording of
 * the control lines, and the whole path from a queued batch to answers and page events. The
 * fixture makes window 5 live in a SessionSlot, and run() hands batches to queue_tool_calls, which
 * leaves its answers in a shared outgoing queue and its page events in the recorder. Tests flip
 * the armed, enabled and allowed flags between runs, because the environment reads them through
 * callbacks. codes() drains the queue, so each look shows just what was queued since the one
 * before.
 */
#include "ai_chat/tool_calls.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "ai_chat/ax_digest.hpp"
#include "tavix_test/recording_events.hpp"

namespace tavix::ai_chat {
namespace {

using json::Json;

// Flattens the validator's variant into a string, so that a table row can name its result: the
// error's name if it holds a ToolArgumentError, otherwise ok. The arguments are parsed first, so
// even a row that expects a refusal must be well-formed JSON.
std::string verdict(std::string_view name, const std::string& args) {
  auto got = validate_action(name, Json::parse(args));
  if (const auto* e = std::get_if<ToolArgumentError>(&got)) return std::string(error_name(*e));
  return "ok";
}

TEST(ToolArguments, EachToolsRules) {
  const std::string two_thousand(2000, 'x');
  // The text limit does not count bytes: 2000 copies of this letter take 4000 bytes in UTF-8 and
  // pass, while 2001 plain letters are too long.
  std::string wide;
  for (int i = 0; i < 2000; ++i) wide += "\u00e9";
  // A value of the wrong kind counts as missing. The generation must be written as a nonnegative
  // integer: the largest unsigned 64-bit value passes, while 3.0, 1e2 and -1 do not. An amount one
  // past the signed 64-bit maximum is also MissingArgument, whereas -5 can be read and is merely
  // out of range.
  const struct {
    std::string name, args, verdict;
  } cases[] = {
      {"window_type", R"({"text":")" + two_thousand + R"("})", "ok"},
      {"window_type", R"({"text":")" + two_thousand + R"(x"})", "TextTooLong"},
      {"window_type", R"({"text":")" + wide + R"("})", "ok"},
      {"window_type", R"({"text":"a\tb"})", "ControlCharacter"},
      {"window_type", R"({"text":"a\u200bb"})", "ControlCharacter"},
      {"window_type", R"({"text":""})", "ok"},
      {"window_type", R"({"text":5})", "MissingArgument"},
      {"window_type", R"(["text"])", "MissingArgument"},
      {"send_to_window", R"({"text":"hi"})", "ok"},
      {"window_click", R"({"generation":3,"element_index":0})", "ok"},
      {"window_click", R"({"generation":18446744073709551615,"element_index":1})", "ok"},
      {"window_click", R"({"generation":3.0,"element_index":0})", "MissingArgument"},
      {"window_click", R"({"generation":-1,"element_index":0})", "MissingArgument"},
      {"window_click", R"({"generation":1e2,"element_index":0})", "MissingArgument"},
      {"window_click", R"({"generation":1})", "MissingArgument"},
      {"window_press_key", R"({"key":"ArrowLeft"})", "ok"},
      {"window_press_key", R"({"key":"Enter"})", "KeyNotAllowed"},
      {"window_press_key", R"({"key":"return"})", "KeyNotAllowed"},
      {"window_press_key", R"({})", "MissingArgument"},
      {"window_scroll", R"({"direction":"down","amount":100})", "ok"},
      {"window_scroll", R"({"direction":"down","amount":0})", "ScrollOutOfRange"},
      {"window_scroll", R"({"direction":"down","amount":101})", "ScrollOutOfRange"},
      {"window_scroll", R"({"direction":"down","amount":-5})", "ScrollOutOfRange"},
      {"window_scroll", R"({"direction":"down","amount":1.5})", "MissingArgument"},
      {"window_scroll", R"({"direction":"down","amount":9223372036854775808})", "MissingArgument"},
      {"window_scroll", R"({"direction":"down"})", "MissingArgument"},
      {"window_scroll", R"({"direction":"Up","amount":1})", "DirectionNotAllowed"},
      {"window_scroll", R"({"amount":1})", "MissingArgument"},
      {"window_drag", R"({})", "UnknownTool"},
  };
  // A failing row is named by its tool and the first 60 bytes of its arguments, which keeps the
  // long texts out of the output.
  for (const auto& c : cases) EXPECT_EQ(verdict(c.name, c.args), c.verdict) << c.name << " " << c.args.substr(0, 60);
}

// The middle of the line depends on which optional detail is set. The first, typed text, gets
// curly quotes; the second, an element's label, is printed as it stands; with neither, the dash is
// dropped too.
TEST(ToolArguments, OutcomeLines) {
  EXPECT_EQ(describe_outcome("window_type", {"hello", std::nullopt}, "ai_chat_disabled"),
            "Control: refused window_type \u2014 \u201chello\u201d (ai_chat_disabled)");
  EXPECT_EQ(describe_outcome("window_scroll", {}, "window_unavailable"),
            "Control: refused window_scroll (window_unavailable)");
  EXPECT_EQ(describe_outcome("window_click", {std::nullopt, "Button \u201cOK\u201d"}, "remote_control_disabled"),
            "Control: refused window_click \u2014 Button \u201cOK\u201d (remote_control_disabled)");
}

// A live session on window 5 with a digest of one positioned button.
class ToolCallFixture : public ::testing::Test {
 protected:
  // The slot wants this order: begin_connecting claims window 5 for attempt 1, then promote_live
  // takes a session with the same window and attempt. A failed ASSERT here keeps the test body
  // from running without a live session.
  void SetUp() override {
    ASSERT_TRUE(std::holds_alternative<ConnectingHandles>(slot_.begin_connecting(5, 1)));
    LiveSession s;
    s.window_id = 5;
    s.attempt = 1;
    // The queue and the digest store stay shared with the fixture, so codes() can read what is
    // sent and the digest can be published after the session has been given its store.
    s.outgoing = OutgoingSender(queue_);
    s.digests = store_;
    AxNode button;
    button.role = "Button";
    button.name = "OK";
    button.rect = {true, 10, 10, 50, 20};
    // In the tests, element 0 of generation 0 resolves to this button, and a click that names
    // generation 7 is stale.
    publish_digest(*store_, render_digest(button, 0));
    ASSERT_TRUE(slot_.promote_live(std::move(s)));
  }
  // Sends the pairs as one batch for window 5 with the ids c0, c1 and so on. Numbering restarts
  // with each run, so two runs both have a c0.
  void run(const std::vector<std::pair<std::string, std::string>>& calls) {
    std::vector<protocol::FunctionCall> list;
    int n = 0;
    for (const auto& [name, args] : calls) list.push_back({name, "c" + std::to_string(n++), Json::parse(args)});
    queue_tool_calls(slot_, 5, std::move(list), env_);
  }
  // Takes what is already queued without waiting. A message that is no tool response becomes the
  // word context, which keeps its place in the order visible.
  std::vector<std::string> codes() {
    std::vector<std::string> out;
    while (auto m = queue_->try_receive()) {
      auto j = Json::parse(*m);
      if (j.contains("toolResponse")) {
        const auto& r = j["toolResponse"]["functionResponses"][0];
        out.push_back(r["id"].get<std::string>() + " " + r["response"]["code"].get<std::string>());
      } else {
        out.push_back("context");
      }
    }
    return out;
  }
  std::vector<std::string> named(const std::string& event) {
    std::vector<std::string> out;
    for (const auto& e : events_.named(event)) out.push_back(e.text());
    return out;
  }

  // Declaration order matters: the queue takes its executor from io_ and slot_ points at events_,
  // so both must be built earlier and destroyed later.
  boost::asio::io_context io_;
  std::shared_ptr<OutgoingQueue> queue_ = std::make_shared<OutgoingQueue>(io_.get_executor());
  std::shared_ptr<AxDigestStore> store_ = std::make_shared<AxDigestStore>();
  test::RecordingEvents events_;
  SessionSlot slot_{&events_};
  bool armed_ = true, enabled_ = true, allowed_ = false;
  // The callbacks read the flags when they are called, so changing a flag affects the next run
  // without rebuilding env_.
  ToolCallEnvironment env_{[this] { return armed_; }, [this] { return enabled_; }, [this] { return allowed_; }};
};

// Shows the order of the checks. Remote control is off for the whole batch, yet c2 fails on its
// amount of 0 and c3 on its old generation, so both of those checks come before the permission.
TEST_F(ToolCallFixture, EveryCallIsRefusedInOrderWithItsCode) {
  run({{"window_type", R"({"text":"hello"})"},
       {"window_click", R"({"generation":0,"element_index":0})"},
       {"window_scroll", R"({"direction":"up","amount":0})"},
       {"window_click", R"({"generation":7,"element_index":0})"}});
  EXPECT_EQ(codes(), (std::vector<std::string>{"c0 remote_control_disabled", "c1 remote_control_disabled",
                                               "c2 invalid_arguments", "c3 stale_digest_generation", "context"}));
  std::vector<std::string> lines;
  for (const auto& e : events_.named("ai-chat-transcript")) lines.push_back(e.payload["text"].get<std::string>());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Control: refused window_type \u2014 \u201chello\u201d (remote_control_disabled)",
                       "Control: refused window_click \u2014 Button \u201cOK\u201d (remote_control_disabled)"}));
  // The stale c3 is reported as resolved although it left no transcript line; c2, with invalid
  // arguments, appears in neither.
  EXPECT_EQ(
      named("ai-chat-control-resolved"),
      (std::vector<std::string>{R"({"windowId":5,"requestId":"c0","ok":false,"code":"remote_control_disabled"})",
                                R"({"windowId":5,"requestId":"c1","ok":false,"code":"remote_control_disabled"})",
                                R"({"windowId":5,"requestId":"c3","ok":false,"code":"stale_digest_generation"})"}));

  allowed_ = true;
  run({{"window_scroll", R"({"direction":"up","amount":3})"}});
  enabled_ = false;
  run({{"send_to_window", R"({"text":"x"})"}});
  // Both runs are read in one go, hence two answers with the id c0. No context message follows
  // them, unlike the batch with the stale click.
  EXPECT_EQ(codes(), (std::vector<std::string>{"c0 window_unavailable", "c0 ai_chat_disabled"}));
  EXPECT_EQ(events_.named("ai-chat-transcript").back().payload["text"],
            "Control: refused send_to_window \u2014 \u201cx\u201d (ai_chat_disabled)");
}

TEST_F(ToolCallFixture, UnarmedCallsAndCallsForAnotherWindow) {
  armed_ = false;
  // The first call's generation is a string, yet it is answered control_disabled: the armed check
  // comes before the arguments are judged.
  run({{"window_click", R"({"generation":"bad"})"}, {"window_type", R"({"text":"hi"})"}});
  EXPECT_EQ(codes(), (std::vector<std::string>{"c0 control_disabled", "c1 control_disabled"}));
  EXPECT_TRUE(events_.named("ai-chat-transcript").empty());

  // Another window's calls get no answer at all.
  armed_ = true;
  queue_tool_calls(slot_, 6, {{"window_type", "x", Json::parse(R"({"text":"hi"})")}}, env_);
  EXPECT_TRUE(codes().empty());
  // After the stop no session is live, so even a call for window 5 is dropped without an answer.
  slot_.stop(EndReason::stopped);
  queue_tool_calls(slot_, 5, {{"window_type", "y", Json::parse(R"({"text":"hi"})")}}, env_);
  EXPECT_TRUE(codes().empty());
}

}  // namespace
}  // namespace tavix::ai_chat
