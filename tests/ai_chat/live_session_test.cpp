// Sessions against the model double (tests/servers/model) over real TLS on
// loopback, its certificate from a test CA that OpenSSL trusts through
// SSL_CERT_FILE: the setup first, live on the service's word, the greeting,
// digests before the setup completes, transcripts, the end reasons of the
// service's closes, the time limit on an injected clock, and stops while
// connecting.
#include "ai_chat/live_session.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "tavix_test/child_process.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/precondition.hpp"
#include "tavix_test/recording_events.hpp"
#include "tavix_test/temp_dir.hpp"
#include "tavix_test/test_certificates.hpp"
#include "tests/support/e2e/node_stand_in.hpp"

extern char** environ;

namespace tavix::ai_chat {
namespace {

using namespace std::chrono_literals;

// One CA and one certificate for "localhost" per test process, made before
// the first TLS context reads the trust store.
const std::filesystem::path& certificates() {
  // The initialiser runs once, on the first call, and later calls return the same path. The
  // TempDir is never deleted, so the path stays valid for the rest of the process. When the
  // certificates can't be made, SSL_CERT_FILE is left as it was and the path is returned all the
  // same, which is why SetUp looks for leaf.pem itself.
  static test::TempDir* dir = [] {
    auto* d = new test::TempDir();
    if (test::make_test_certificates(d->path(), "localhost"))
      setenv("SSL_CERT_FILE", (d->path() / "ca.pem").c_str(), 1);
    return d;
  }();
  return dir->path();
}

// Runs the model double as a child process for one scenario. The constructor writes the scenario,
// starts the child and learns its port; the child then appends what it receives to record.jsonl,
// which record() and message_kinds() read back.
class ModelDouble {
 public:
  // Nothing is thrown or asserted when the child fails to start or announces no port: port_ stays
  // 0 and ok() returns false, so a test should ask ok() before it connects.
  ModelDouble(const std::vector<std::string>& scenario, const std::string& fault = "") {
    write(dir_ / "scenario.jsonl", scenario);
    std::vector<std::string> args = {"src/main.ts",
                                     "--cert",
                                     (certificates() / "leaf.pem").string(),
                                     "--key",
                                     (certificates() / "leaf.key").string(),
                                     "--scenario",
                                     (dir_ / "scenario.jsonl").string(),
                                     "--record",
                                     (dir_ / "record.jsonl").string()};
    if (!fault.empty()) {
      args.push_back("--fault");
      args.push_back(fault);
    }
    test::ChildOptions options;
    options.pipe_stdin = true;  // it ends when this process does
    if (!server_.start(TAVIX_MODEL_DOUBLE_DIR, args, std::move(options))) return;
    if (auto port = server_.announced("LISTENING ")) port_ = std::stoi(*port);
    ::close(server_.process().take_out());  // nothing more is read from it
  }
  ~ModelDouble() { server_.stop(); }

  bool ok() const { return port_ > 0; }
  // The name and not the address, because the leaf certificate is made for "localhost" and the
  // client checks it.
  std::string authority() const { return "localhost:" + std::to_string(port_); }

  // The client's frames as recorded (the first line is the path and query).
  std::vector<json::Json> record() const {
    // The file is read afresh on every call, so a test can poll it while the child is still
    // writing. A file that doesn't exist yet gives an empty vector.
    std::vector<json::Json> out;
    std::ifstream in(dir_ / "record.jsonl");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(json::Json::parse(line));
    return out;
  }
  // The top-level key of each client message, "realtimeInput.<key>" for a
  // realtime one.
  std::vector<std::string> message_kinds() const {
    std::vector<std::string> out;
    for (const auto& r : record()) {
      // The opening path line has no "text" and is skipped, so the indexes are shifted by one
      // against record(): kinds[0] belongs to record()[1]. A frame {"realtimeInput":{"text":"x"}}
      // becomes "realtimeInput.text", and {"setup":{}} becomes "setup".
      if (!r.contains("text")) continue;
      auto m = json::Json::parse(r["text"].get<std::string>());
      const std::string top = m.begin().key();
      out.push_back(top == "realtimeInput" ? top + "." + m[top].begin().key() : top);
    }
    return out;
  }

 private:
  static void write(const std::filesystem::path& p, const std::vector<std::string>& lines) {
    // The stream closes on return, so the whole scenario is on disk before the constructor starts
    // the child that reads it.
    std::ofstream out(p);
    for (const auto& l : lines) out << l << "\n";
  }
  // Declared before server_ and so destroyed after it: the child is stopped before its directory
  // goes.
  test::TempDir dir_;
  test::NodeStandIn server_;
  int port_ = 0;
};

class LiveSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The call to certificates() also sets SSL_CERT_FILE before the test body opens its first
    // connection.
    if (!std::filesystem::exists(certificates() / "leaf.pem"))
      TAVIX_PRECONDITION_MISSING("openssl could not make the test certificates");
  }

  // Builds a start that succeeds unless a test changes a field. It holds raw pointers to slot_ and
  // clocks_ and lambdas over `this`, so a session must have ended before the fixture goes.
  StartEnvironment environment(const std::string& authority) {
    StartEnvironment env;
    env.executor = runtime_.executor();
    env.slot = &slot_;
    env.clocks = &clocks_;
    env.settings = [] { return AiChatSettings{std::nullopt, true}; };
    // Window 7 is the one shared window. Storing false in shared_ withdraws the share from a
    // session that is already running.
    env.is_window_shared = [this](std::uint32_t w) { return w == 7 && shared_->load(); };
    env.local_identity = [] { return std::optional<std::string>("ann"); };
    // A fixed user key, so no token request is made; the first test finds it again in the recorded
    // query.
    env.model_access = [](const AiChatSettings&) -> Task<expected<ModelAccess, EndReason>> {
      co_return ModelAccess{AiChatSessionMode::byok, "test-key", "models/test-model"};
    };
    env.endpoint_authority = authority;
    // Gives the same answer for any variable name, so armed_ has to be set before the session
    // starts.
    env.env = [this](const char*) { return armed_; };
    env.begin_control_session = [] { return std::uint64_t{41}; };
    return env;
  }

  // Blocks the test's thread until the start has its result. The session itself goes on in the
  // runtime afterwards, so what follows has to be awaited with eventually().
  AiChatStartResult start(StartEnvironment env) {
    return runtime_.block_on(start_session(std::move(env), 7, std::nullopt));
  }

  // The same event name carries phases and countdown ticks. Ticks have "secondsLeft" and no
  // "state", and leaving them out lets tests compare the exact list of phases however many ticks
  // came between.
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& e : events_.named("ai-chat-state"))
      if (e.payload.contains("state")) out.push_back(e.payload["state"].dump());
    return out;
  }
  template <class F>
  bool eventually(F f, std::chrono::milliseconds limit = 10s) {
    // Waits on the real clock, not on clocks_, so advancing the session's time doesn't shorten the
    // wait. The condition is tried once more after the deadline, which means even a zero limit
    // tests it once.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (f()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return f();
  }
  // Looks at the last phase recorded. A test that runs a second session must clear events_ first,
  // or the end of the previous one would satisfy this at once.
  bool ended() {
    auto s = states();
    return !s.empty() && s.back().find("ended") != std::string::npos;
  }

  Runtime runtime_;
  test::RecordingEvents events_;
  // Keeps a pointer to events_, so it must be declared after it.
  SessionSlot slot_{&events_};
  ManualClocks clocks_;
  // Atomic because the test's thread stores to it while the running session reads it through the
  // predicate.
  std::shared_ptr<std::atomic<bool>> shared_ = std::make_shared<std::atomic<bool>>(true);
  std::optional<std::string> armed_;
};

TEST_F(LiveSessionTest, ASessionGoesLiveGreetsAndEndsOnceWhenStopped) {
  // The last step is sent as raw text because parsing it as JSON would fold the repeated "goAway"
  // into one key. The phases expected below show that this frame doesn't end the session: the stop
  // does.
  ModelDouble model({R"({"expect":"setup"})", R"({"send":{"setupComplete":{}}})", R"({"expect":"clientContent"})",
                     R"({"send":{"serverContent":{"outputTranscription":{"text":"Hi there"},"turnComplete":true}}})",
                     R"({"sendBinary":{"serverContent":{"inputTranscription":{"text":"what is this?"}}}})",
                     R"({"sendRaw":"{\"goAway\":{},\"goAway\":{}}"})"});
  ASSERT_TRUE(model.ok());
  test::LogCapture logs;
  auto result = start(environment(model.authority()));
  EXPECT_EQ(json::dump(to_json(result)), R"({"started":true})");
  ASSERT_TRUE(eventually([&] { return events_.named("ai-chat-transcript").size() >= 3; }));
  EXPECT_EQ(slot_.live_window(), 7u);
  EXPECT_EQ(slot_.started_by(), "ann");
  EXPECT_EQ(slot_.control_status()->control_session_id, 41u);

  // The first message holds both a text and turnComplete and gives two events: the text with final
  // false, then an empty text with final true. The user's words arrive in a binary frame and are
  // read like a text one.
  std::vector<std::string> transcripts;
  for (const auto& e : events_.named("ai-chat-transcript")) transcripts.push_back(e.text());
  EXPECT_EQ(transcripts, (std::vector<std::string>{
                             R"({"windowId":7,"role":"assistant","text":"Hi there","final":false})",
                             R"({"windowId":7,"role":"assistant","text":"","final":true})",
                             R"({"windowId":7,"role":"user","text":"what is this?","final":false})",
                         }));
  // Unfiltered, so ticks are included. The first tick, 300 seconds, comes directly after
  // "connecting" and thus before "live".
  const auto seconds = events_.named("ai-chat-state");
  ASSERT_GE(seconds.size(), 2u);
  EXPECT_EQ(seconds[0].text(), R"({"windowId":7,"state":{"phase":"connecting"}})");
  EXPECT_EQ(seconds[1].text(), R"({"windowId":7,"secondsLeft":300})");

  slot_.stop(EndReason::stopped);
  ASSERT_TRUE(eventually([&] { return ended(); }));
  // Leaves time for a second "ended" to appear, so that the exact comparison below would catch it.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(states(), (std::vector<std::string>{R"({"phase":"connecting"})", R"({"phase":"live"})",
                                                R"({"phase":"ended","reason":"stopped"})"}));

  // Index 0 is the request line, 1 the setup and 2 the greeting.
  const auto record = model.record();
  ASSERT_GE(record.size(), 3u);
  EXPECT_EQ(record[0]["query"], "?key=test-key");
  const auto kinds = model.message_kinds();
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_EQ(kinds[0], "setup");
  EXPECT_EQ(kinds[1], "clientContent");
  const auto setup = json::Json::parse(record[1]["text"].get<std::string>());
  EXPECT_EQ(setup["setup"]["model"], "models/test-model");
  // armed_ is empty in this test, so control is off and no tools are offered.
  EXPECT_FALSE(setup["setup"].contains("tools"));
  EXPECT_EQ(record[2]["text"], protocol::text_turn(protocol::session_start_text()));
  // Nothing of the credential in any log line.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find("test-key"), std::string::npos) << line.message;
}

TEST_F(LiveSessionTest, DigestsGoOutBeforeTheSetupCompletesAndControlArmsTheTools) {
  // The double withholds setupComplete until a digest arrives. A session that kept its digests
  // back until then would wait for the double while the double waited for it, and the third
  // message would never come.
  ModelDouble model(
      {R"({"expect":"setup"})", R"({"expect":"realtimeInput.text"})", R"({"send":{"setupComplete":{}}})"});
  ASSERT_TRUE(model.ok());
  // Spaces around the 1 are allowed; the table in the last test lists what counts as armed.
  armed_ = " 1 ";
  auto env = environment(model.authority());
  // Stands in for the desktop's accessibility tree with a single button, which the digest must
  // show as [0] Button "Send".
  env.tree_reader = [](std::uint32_t, const WalkShouldStop&) -> TreeReadResult {
    AxNode n;
    n.role = "Button";
    n.name = "Send";
    n.rect = {true, 0, 0, 50, 20};
    return {n, std::nullopt};
  };
  ASSERT_TRUE(start(std::move(env)).started);
  ASSERT_TRUE(eventually([&] { return model.message_kinds().size() >= 3; }));
  const auto kinds = model.message_kinds();
  EXPECT_EQ(std::vector<std::string>(kinds.begin(), kinds.begin() + 3),
            (std::vector<std::string>{"setup", "realtimeInput.text", "clientContent"}));
  const auto record = model.record();
  const auto setup = json::Json::parse(record[1]["text"].get<std::string>());
  EXPECT_TRUE(setup["setup"].contains("tools"));
  const auto digest = json::Json::parse(record[2]["text"].get<std::string>());
  EXPECT_TRUE(digest["realtimeInput"]["text"].get<std::string>().starts_with("(Initial OS accessibility snapshot"));
  EXPECT_NE(digest["realtimeInput"]["text"].get<std::string>().find("[0] Button \"Send\""), std::string::npos);
  slot_.stop(EndReason::stopped);
  ASSERT_TRUE(eventually([&] { return ended(); }));
  // The digest worker notices the stop within a pause, before the runtime
  // its channel waits on goes.
  std::this_thread::sleep_for(300ms);
}

TEST_F(LiveSessionTest, TheServiceClosesAndWhatEachCloseMeans) {
  // The text of the close decides, not its code: 1011 gives both "quota" and "model-unavailable".
  // The match ignores case, and "the model token was rejected" counts as a token failure although
  // it mentions the model. In the last row the earlier goAway outweighs a close that would
  // otherwise mean "quota".
  const struct {
    std::vector<std::string> tail;
    std::string reason;
  } cases[] = {
      {{R"({"close":{"code":1011,"reason":"Quota EXCEEDED for this project"}})"}, "quota"},
      {{R"({"close":{"code":1008,"reason":"API key not valid"}})"}, "mint-failed"},
      {{R"({"close":{"code":1008,"reason":"the model token was rejected"}})"}, "mint-failed"},
      {{R"({"close":{"code":1011,"reason":"models/x is not found"}})"}, "model-unavailable"},
      {{R"({"close":null})"}, "error"},
      {{R"({"drop":true})"}, "error"},
      {{R"({"send":{"goAway":{"timeLeft":"1s"}}})", R"({"close":{"code":1011,"reason":"quota"}})"}, "time-limit"},
  };
  for (const auto& c : cases) {
    events_.clear();
    std::vector<std::string> scenario = {R"({"expect":"setup"})", R"({"send":{"setupComplete":{}}})",
                                         R"({"expect":"clientContent"})"};
    scenario.insert(scenario.end(), c.tail.begin(), c.tail.end());
    ModelDouble model(scenario);
    ASSERT_TRUE(model.ok());
    ASSERT_TRUE(start(environment(model.authority())).started);
    ASSERT_TRUE(eventually([&] { return ended(); })) << c.reason;
    EXPECT_EQ(states().back(), R"({"phase":"ended","reason":")" + c.reason + "\"}") << c.tail.back();
    // The slot must be free again, or the next pass's start would be refused as busy.
    EXPECT_EQ(slot_.active_window(), std::nullopt);
  }
}

TEST_F(LiveSessionTest, FiveMinutesOnTheSessionClockOrALostShareEndIt) {
  ModelDouble model({R"({"expect":"setup"})", R"({"send":{"setupComplete":{}}})"});
  ASSERT_TRUE(model.ok());
  ASSERT_TRUE(start(environment(model.authority())).started);
  // Two phases mean "connecting" and "live", so the session is running before its clock is moved.
  ASSERT_TRUE(eventually([&] { return states().size() >= 2; }));
  // 300 - 299 leaves 1 second, at which the session must still be live; the next second brings it
  // to 0 and ends it.
  clocks_.advance(299s);
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : events_.named("ai-chat-state"))
      if (e.text() == R"({"windowId":7,"secondsLeft":1})") return true;
    return false;
  }));
  EXPECT_FALSE(ended());
  clocks_.advance(1s);
  ASSERT_TRUE(eventually([&] { return ended(); }));
  EXPECT_EQ(states().back(), R"({"phase":"ended","reason":"time-limit"})");

  events_.clear();
  // This double never completes the setup, yet the start below reports success: started means
  // connected, not live. The lost share therefore ends a session that is still waiting for its
  // setup.
  ModelDouble second({R"({"expect":"setup"})"});
  ASSERT_TRUE(start(environment(second.authority())).started);
  shared_->store(false);
  ASSERT_TRUE(eventually([&] { return ended(); }));
  EXPECT_EQ(states().back(), R"({"phase":"ended","reason":"not-shared"})");
}

TEST_F(LiveSessionTest, StartsThatNeverGetASessionAndWhatTheyTellThePages) {
  // A listener that takes the connection and never speaks TLS.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, read back below for the address.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::vector<boost::asio::ip::tcp::socket> held;
  std::thread accepting([&] {
    // One round for each of the two starts against this port, after which the thread ends by
    // itself. The sockets are kept in `held` because closing them would give the client an error
    // in place of silence.
    for (int i = 0; i < 2; ++i) {
      boost::system::error_code ec;
      auto s = silent.accept(ec);
      if (ec) return;
      held.push_back(std::move(s));
    }
  });
  const std::string quiet = "localhost:" + std::to_string(silent.local_endpoint().port());

  // Stopped while connecting: "stopped", and one ended from the stop.
  std::thread stopper([&] {
    eventually([&] { return !states().empty(); });
    std::this_thread::sleep_for(100ms);
    slot_.stop(EndReason::stopped);
  });
  auto stopped = start(environment(quiet));
  stopper.join();
  EXPECT_EQ(json::dump(to_json(stopped)), R"({"started":false,"reason":"stopped"})");
  EXPECT_EQ(states(),
            (std::vector<std::string>{R"({"phase":"connecting"})", R"({"phase":"ended","reason":"stopped"})"}));

  // No answer within the limit: "offline".
  events_.clear();
  auto env = environment(quiet);
  env.connect_limit = 300ms;
  test::LogCapture logs;
  EXPECT_EQ(json::dump(to_json(start(std::move(env)))), R"({"started":false,"reason":"offline"})");
  EXPECT_EQ(states(),
            (std::vector<std::string>{R"({"phase":"connecting"})", R"({"phase":"ended","reason":"offline"})"}));
  EXPECT_TRUE(logs.contains("ai_chat: WS connect timed out"));
  silent.close();
  accepting.join();

  // A handshake refused with an HTTP error.
  events_.clear();
  logs.clear();
  ModelDouble refusing({}, "http-error");
  ASSERT_TRUE(refusing.ok());
  EXPECT_EQ(start(environment(refusing.authority())).reason, EndReason::offline);
  EXPECT_TRUE(logs.contains("ai_chat: WS connect failed (http)"));
  EXPECT_TRUE(logs.contains("ai_chat: start for window 7 failed (Offline)"));

  // A certificate for another name: the address is not "localhost".
  events_.clear();
  logs.clear();
  ModelDouble model({});
  ASSERT_TRUE(model.ok());
  EXPECT_EQ(start(environment("127.0.0.1:" + model.authority().substr(10))).reason, EndReason::offline);
  EXPECT_TRUE(logs.contains("ai_chat: WS connect failed (tls)"));
}

TEST_F(LiveSessionTest, RefusalsBeforeAnyConnection) {
  auto env = environment("localhost:1");
  // This failure stays in place for the copies below. That they report other reasons than
  // rate-limited shows that those checks come before the model access is asked for.
  env.model_access = [](const AiChatSettings&) -> Task<expected<ModelAccess, EndReason>> {
    co_return unexpected(EndReason::rate_limited);
  };
  EXPECT_EQ(json::dump(to_json(start(env))), R"({"started":false,"reason":"rate-limited"})");
  auto disabled = env;
  disabled.settings = [] { return AiChatSettings{}; };
  EXPECT_EQ(start(disabled).reason, EndReason::disabled);
  auto no_state = env;
  // A missing predicate is an error of its own and isn't taken for a window that is not shared.
  no_state.is_window_shared = nullptr;
  EXPECT_EQ(start(no_state).reason, EndReason::error);
  EXPECT_EQ(runtime_.block_on(start_session(env, 8, std::nullopt)).reason, EndReason::not_shared);
  // Occupies the slot by hand for window 3 and never gives it back, so any start after this line
  // is refused as busy.
  ASSERT_TRUE(std::holds_alternative<ConnectingHandles>(slot_.begin_connecting(3, 999)));
  EXPECT_EQ(start(env).reason, EndReason::busy);
  // None of the refusals above may reach the pages as an event; the caller learns of them from the
  // result alone.
  EXPECT_TRUE(events_.events().empty());

  // Whitespace around the value is dropped and the rest must be exactly "1", so "01" and "1 1"
  // don't arm. The last row is a byte that is not valid UTF-8 and must simply count as not armed.
  const struct {
    std::optional<std::string> value;
    bool armed;
  } arming[] = {{"1", true},    {" 1 ", true}, {"\t1\n", true},       {"1 1", false}, {"01", false},
                {"yes", false}, {"", false},   {std::nullopt, false}, {"\xff", false}};
  for (const auto& a : arming) EXPECT_EQ(control_armed(a.value), a.armed);
}

}  // namespace
}  // namespace tavix::ai_chat
