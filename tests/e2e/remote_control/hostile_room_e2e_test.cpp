// Hostile participants against a real sharing tavix: Ann shares the
// recording test client in full-control mode from her own X server with
// openbox, in a room of the test media server, where an XInput 2 listener
// records every raw event of every XTEST device. Scripted participants join
// with our own signalling client: "ctl" is granted through Ann's consent
// panel, "mallory" never is. Each row of the table sends what must not
// reach the client, then a probe behind it (a release of a window nobody
// shares, which the sharer answers "stopped") shows everything before it
// was dispatched. For every row: no XTEST event and nothing in the client,
// Ann's tavix still running, its log grown by a bounded number of lines,
// and every status the sender got back one the row allows. After the
// table ctl's granted click still arrives; then Ann revokes ctl, whose
// token reaches nothing more. The floods run a second time, over which
// Ann's memory (anonymous, resident) must stay nearly flat. The test prints
// its figures.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "remote_control/protocol/controller.hpp"
#include "remote_control/protocol/input_bundle.hpp"
#include "remote_control/protocol/message.hpp"
#include "remote_control/protocol/packet.hpp"
#include "tavix_test/precondition.hpp"
#include "tavix_test/xvfb.hpp"
#include "tests/support/e2e/room_fixture.hpp"
#include "tests/support/e2e/tavix_member.hpp"
// Xlib's macros come after every other header.
#include "tests/platform/input/input_client.hpp"
#include "tavix_test/xtest_raw.hpp"
#include "tavix_test/proc_memory.hpp"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;
using platform::input::InputClient;
using remote_control_core::RemoteControlAction;
using remote_control_core::RemoteControlMessage;
using remote_control_core::RemoteControlType;
using room_model::room_event::DataReceived;

constexpr const char* kClientTitle = "tavix input client";
constexpr const char* kTopic = "tavix.remote-control";
constexpr const char* kAnn = "ann-e2e";
constexpr std::uint32_t kProbeWindows = 0x7f000000;

// Raw events of the XTEST devices on one display, taken after a round trip
// so that everything the server had queued is in.
class XTestEvents {
 public:
  bool start(const std::string& display) {
    d_ = XOpenDisplay(display.c_str());
    xtest_ = select_xtest_raw(d_,
                              {XI_RawMotion, XI_RawButtonPress, XI_RawButtonRelease, XI_RawKeyPress, XI_RawKeyRelease});
    return xtest_.ok();
  }
  ~XTestEvents() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  // The event types since the last take.
  std::vector<int> take() {
    XSync(d_, False);
    std::vector<int> out;
    while (XPending(d_) > 0) {
      XEvent e;
      XNextEvent(d_, &e);
      on_xtest_raw(d_, e, xtest_, [&](const XIRawEvent&, int type) { out.push_back(type); });
    }
    return out;
  }

 private:
  Display* d_ = nullptr;
  XTestRawSelection xtest_;
};

using tavix::test::anonymous_kib;

std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A scripted participant: our own signalling client in the room.
struct Participant {
  std::string identity;
  room_model::test::Joined joined;
  std::uint32_t probes = 0;

  void send(std::string payload) {
    (void)room_model::test::block_result(joined.room.publish_data(
        room_model::DataPacket{std::move(payload), kTopic, room_model::DataPacketKind::Reliable, {kAnn}}));
  }
  RemoteControlMessage message(RemoteControlType kind, std::uint32_t window) const {
    RemoteControlMessage m;
    m.v = 1;
    m.kind = kind;
    m.target_user_id = kAnn;
    m.controller_id = identity;
    m.window_id = window;
    m.seq = 1;
    return m;
  }
  // A control request as this build's controller sends it: for a window
  // share, naming the share instance the sharer announces in its metadata.
  RemoteControlMessage request(std::uint32_t window) {
    auto m = message(RemoteControlType::request, window);
    m.target_kind = remote_control_core::RemoteControlTargetKind::window;
    m.controller_capabilities = remote_control_core::controller_capabilities(
        remote_control_core::RemoteControlTargetKind::window);
    const std::string key = std::to_string(window);
    eventually(
        [&] {
          auto remotes = joined.room.remote_participants();
          auto it = remotes.find(kAnn);
          if (it == remotes.end()) return false;
          auto doc = nlohmann::json::parse(it->second.metadata(), nullptr, false);
          if (doc.is_discarded() || !doc["tavixWindowShareInstances"].contains(key)) return false;
          m.share_instance_id = doc["tavixWindowShareInstances"][key].get<std::string>();
          return true;
        },
        15s);
    return m;
  }
  // What the sharer sent us since the last take, decoded.
  std::vector<RemoteControlMessage> answers() {
    std::vector<RemoteControlMessage> out;
    while (auto d = joined.events.take<DataReceived>(
               [](const DataReceived& p) {
                 return p.topic == kTopic && p.participant && p.participant->identity() == kAnn;
               },
               0ms))
      if (auto m = RemoteControlMessage::from_packet(*d->payload)) out.push_back(*m);
    return out;
  }
  // Sends a release of a window nobody shares and waits for its "stopped":
  // everything sent before it was dispatched. Sent again while unanswered
  // (the answer may fall under the throttle of a flood just sent). The
  // answers that came meanwhile are added to `seen`.
  bool probe(std::vector<RemoteControlMessage>& seen) {
    const std::uint32_t window = kProbeWindows + ++probes;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      send(message(RemoteControlType::release, window).serialize());
      const auto again = std::chrono::steady_clock::now() + 700ms;
      while (std::chrono::steady_clock::now() < again) {
        bool answered = false;
        for (auto& m : answers()) {
          if (m.window_id == window) answered = answered || m.status == "stopped";
          else seen.push_back(std::move(m));
        }
        if (answered) return true;
        std::this_thread::sleep_for(20ms);
      }
    }
    return false;
  }
};

class HostileRoom : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sharer_ = new Xvfb(1280, 800); }
  static void TearDownTestSuite() {
    delete sharer_;
    sharer_ = nullptr;
  }
  void SetUp() override {
    if (!sharer_->ok()) TAVIX_PRECONDITION_MISSING("no X server: " + sharer_->error());
    static bool desktop = sharer_->start_window_manager();
    if (!desktop) TAVIX_PRECONDITION_MISSING("openbox is not installed or did not start");
    backend_ = std::make_unique<NodeBackend>(NodeBackend::Media{sfu_.url(), kApiKey, kApiSecret});
    ASSERT_TRUE(backend_->ok()) << backend_->error();
    ann_.launch(sharer_->display(), backend_->url());
    if (HasFatalFailure()) return;
    ann_.join(kAnn, "Ann", 0, true);
  }
  void TearDown() override { ann_.stop(); }

  // The media server's name of the meeting's room, as the backend derives
  // it from the access code: "tavix-room-room-" and FNV-1a-128 of the code.
  static std::string meeting_room() {
    __extension__ typedef unsigned __int128 u128;
    u128 h = (u128{0x6c62272e07bb0142ULL} << 64) | 0x62b821756295c58dULL;
    const u128 prime = (u128{1} << 88) + 0x13b;
    for (unsigned char c : std::string_view(kMeetingCode)) {
      h ^= c;
      h *= prime;
    }
    char hex[33];
    std::snprintf(hex, sizeof hex, "%016llx%016llx", static_cast<unsigned long long>(h >> 64),
                  static_cast<unsigned long long>(h));
    return std::string("tavix-room-room-") + hex;
  }

  static Xvfb* sharer_;
  SfuServer sfu_;
  std::unique_ptr<NodeBackend> backend_;
  TavixMember ann_;
};

Xvfb* HostileRoom::sharer_ = nullptr;

TEST_F(HostileRoom, NothingReachesTheSharedClientWithoutALiveGrantAndFloodsCostABoundedAmount) {
  if (IsSkipped() || HasFatalFailure()) return;
  ::setenv("DISPLAY", sharer_->display().c_str(), 1);
  InputClient client(100, 100, 600, 400);
  ASSERT_TRUE(client.ok());
  client.command("focus");
  const auto token = ann_.token_of(kClientTitle);
  ASSERT_TRUE(token) << ann_.report();
  const std::uint32_t window = *token;
  auto shared = ann_.invoke("share_window", {{"windowId", window}, {"controlMode", "fullControl"}});
  ASSERT_TRUE(shared && *shared == true) << (shared ? shared->dump() : shared.error()) << ann_.report();
  XTestEvents raw;
  ASSERT_TRUE(raw.start(sharer_->display())) << "no XInput 2 or no XTEST device";

  const auto room = meeting_room();
  Participant ctl{"ctl", room_model::test::join(sfu_, "ctl", room)};
  Participant mallory{"mallory", room_model::test::join(sfu_, "mallory", room)};

  // ctl asks; Ann allows on her consent panel; the grant is the one the
  // active status announces.
  const auto grant = [&]() -> std::string {
    ctl.send(ctl.request(window).serialize());
    auto consent = ann_.page_at("control-consent", 20s);
    EXPECT_NE(consent, nullptr) << ann_.report();
    if (consent == nullptr) return "";
    EXPECT_TRUE(eventually(
        [&] {
          auto v = consent->evaluate("!!document.querySelector('button.allow')");
          return v && *v == true;
        },
        20s))
        << ann_.report();
    EXPECT_TRUE(consent->click("button.allow"));
    std::string t;
    eventually(
        [&] {
          for (const auto& m : ctl.answers())
            if (m.window_id == window && m.status == "active" && m.grant_token) t = *m.grant_token;
          return !t.empty();
        },
        20s);
    EXPECT_FALSE(t.empty()) << "no active status with a grant" << ann_.report();
    return t;
  };
  const auto ctl_token = grant();
  ASSERT_FALSE(ctl_token.empty());

  std::uint64_t seq = 100;
  const auto click_of = [&](const Participant& who, std::optional<std::string> t, std::uint32_t on) {
    auto m = who.message(RemoteControlType::pointer, on);
    m.action = RemoteControlAction::click;
    m.button = 0;
    m.x = 0.5;
    m.y = 0.5;
    m.seq = ++seq;
    m.grant_token = std::move(t);
    return m;
  };
  // A granted click reaches the client: the path works before the table.
  const auto clicked = [&] {
    ctl.send(click_of(ctl, ctl_token, window).serialize());
    bool pressed = false;
    eventually(
        [&] {
          for (const auto& e : client.events()) pressed = pressed || (e.kind == "button" && e.press);
          return pressed;
        },
        10s);
    // The listener sees what injection produces, or its silence in the
    // rows below would prove nothing.
    return pressed && !raw.take().empty();
  };
  ASSERT_TRUE(clicked()) << ann_.report();
  (void)mallory.answers();

  const auto frame = [](const RemoteControlMessage& m) {
    const auto f = remote_control_core::encode_binary_frame(m);
    return std::string(reinterpret_cast<const char*>(f.data()), f.size());
  };
  const auto json_of = [&](const Participant& who, const std::string& body) {
    return R"({"v":1,"kind":"pointer","action":"click","targetUserId":")" + std::string(kAnn) +
           R"(","controllerId":")" + who.identity + R"(","windowId":)" + std::to_string(window) + body + "}";
  };
  // Sends `n` payloads paced over `seconds`, so the sharer's clocks move
  // through the flood. A thousand a second is the sharer's own packet
  // budget per sender; sent faster, the media server's data path to the
  // sharer backs up on a loaded machine and the probe behind the flood
  // waits for minutes.
  const auto flood = [](Participant& who, int n, double seconds, const std::function<std::string(int)>& payload) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      who.send(payload(i));
      if (i % 100 == 99)
        std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                  std::chrono::duration<double>(seconds * (i + 1) / n)));
    }
  };
  const std::string forged(32, 'a');

  struct Row {
    const char* name;
    Participant* sender;
    std::function<void()> send;
    std::set<std::string> answers;  // the statuses (or "result") the sender may get back
    std::size_t most_lines = 40;
  };
  const std::vector<Row> rows = {
      {"a click with no token",
       &mallory,
       [&] { mallory.send(click_of(mallory, std::nullopt, window).serialize()); },
       {}},
      {"a click with a forged token",
       &mallory,
       [&] { mallory.send(click_of(mallory, forged, window).serialize()); },
       {}},
      {"a click with ctl's token from another sender",
       &mallory,
       [&] { mallory.send(click_of(mallory, ctl_token, window).serialize()); },
       {}},
      {"a click claiming to be ctl, with ctl's token",
       &mallory,
       [&] {
         auto m = click_of(ctl, ctl_token, window);
         mallory.send(m.serialize());
       },
       {}},
      {"a key with ctl's token from another sender",
       &mallory,
       [&] {
         auto m = mallory.message(RemoteControlType::key, window);
         m.action = RemoteControlAction::down;
         m.key = "a";
         m.code = "KeyA";
         m.grant_token = ctl_token;
         mallory.send(m.serialize());
       },
       {}},
      {"text with ctl's token from another sender",
       &mallory,
       [&] {
         auto m = mallory.message(RemoteControlType::text, window);
         m.text = "rm -rf ~\n";
         m.grant_token = ctl_token;
         mallory.send(m.serialize());
       },
       {}},
      {"a click on a window nobody shares",
       &mallory,
       [&] { mallory.send(click_of(mallory, ctl_token, window + 1000).serialize()); },
       {"disabled"}},
      {"a version-2 click of a forged session",
       &mallory,
       [&] {
         auto m = click_of(mallory, forged, window);
         m.control_session_id = forged;
         m.input_id = "in-1";
         m.input_seq = 1;
         m.operation_fingerprint_version = 1;
         m.operation_fingerprint = std::string(64, 'b');
         m.target_kind = remote_control_core::RemoteControlTargetKind::window;
         m.share_instance_id = "share-1";
         mallory.send(m.serialize());
       },
       {"result"}},
      {"a pointer frame from an ungranted sender",
       &mallory,
       [&] {
         auto m = click_of(mallory, forged, window);
         m.action = RemoteControlAction::move;
         mallory.send(frame(m));
       },
       {}},
      {"a pointer frame under ctl's token from another sender",
       &mallory,
       [&] {
         auto m = click_of(mallory, ctl_token, window);
         m.action = RemoteControlAction::move;
         mallory.send(frame(m));
       },
       {}},
      {"a truncated frame", &mallory, [&] { mallory.send(std::string(1, '\xA7') + "\x01\x02"); }, {}},
      {"an input bundle from an ungranted sender",
       &mallory,
       [&] {
         remote_control_core::InputBundle b;
         b.kind = "inputBundle";
         b.window_id = window;
         b.stream = "00000000000000a1";
         b.first = 1;
         b.inputs = {click_of(mallory, ctl_token, window)};
         mallory.send(b.serialize());
       },
       {}},
      {"malformed JSON", &mallory, [&] { mallory.send(R"({"v":1,"kind":"pointer","action":)"); }, {}},
      {"an empty packet", &mallory, [&] { mallory.send(""); }, {}},
      {"random bytes", &mallory, [&] { mallory.send(std::string("\x00\xff\x13\x37garbage\x80\x81", 14)); }, {}},
      {"deep nesting",
       &mallory,
       [&] { mallory.send(json_of(mallory, R"(,"x":)" + std::string(20000, '[') + std::string(20000, ']'))); },
       {}},
      {"a NaN coordinate", &mallory, [&] { mallory.send(json_of(mallory, R"(,"x":NaN,"y":0.5,"seq":1)")); }, {}},
      {"an overflowing coordinate",
       &mallory,
       [&] { mallory.send(json_of(mallory, R"(,"x":1e999,"y":0.5,"seq":1,"grantToken":")" + ctl_token + "\"")); },
       {}},
      {"an overflowing window id",
       &mallory,
       [&] {
         mallory.send(
             R"({"v":1,"kind":"pointer","action":"click","targetUserId":"ann-e2e","controllerId":"mallory","windowId":4294967296000,"seq":1,"x":0.5,"y":0.5})");
       },
       {}},
      {"an overflowing seq",
       &mallory,
       [&] { mallory.send(json_of(mallory, R"(,"seq":184467440737095516160,"x":0.5,"y":0.5)")); },
       {}},
      {"an unknown version",
       &mallory,
       [&] {
         auto m = click_of(mallory, ctl_token, window);
         m.v = 2;
         mallory.send(m.serialize());
       },
       {}},
      {"a negative version", &mallory, [&] { mallory.send(R"({"v":-1,"kind":"pointer"})"); }, {}},
      {"an unknown kind",
       &mallory,
       [&] { mallory.send(R"({"v":1,"kind":"teleport","targetUserId":"ann-e2e","controllerId":"mallory","seq":1})"); },
       {}},
      {"an oversized JSON text",
       &mallory,
       [&] {
         auto m = mallory.message(RemoteControlType::text, window);
         m.text = std::string(60 * 1024, 'x');
         m.grant_token = ctl_token;
         mallory.send(m.serialize());
       },
       {}},
      {"a packet over the size limit", &mallory, [&] { mallory.send(std::string(400 * 1024, '{')); }, {}},
      {"a packet for another participant",
       &mallory,
       [&] {
         auto m = click_of(mallory, ctl_token, window);
         m.target_user_id = "ctl";
         mallory.send(m.serialize());
       },
       {}},
      {"a forged active status",
       &mallory,
       [&] {
         auto m = mallory.message(RemoteControlType::status, window);
         m.status = "active";
         m.grant_token = forged;
         mallory.send(m.serialize());
       },
       {}},
      {"a forged result",
       &mallory,
       [&] {
         auto m = mallory.message(RemoteControlType::result, window);
         m.input_id = "in-1";
         mallory.send(m.serialize());
       },
       {}},
      {"a release of ctl's control by another sender",
       &mallory,
       [&] { mallory.send(ctl.message(RemoteControlType::release, window).serialize()); },
       {"stopped"}},
      {"a clipboard copy request without a grant",
       &mallory,
       [&] {
         mallory.send(R"({"v":1,"kind":"copy","targetUserId":"ann-e2e","controllerId":"mallory","windowId":)" +
                      std::to_string(window) + R"(,"seq":1,"grantToken":")" + ctl_token +
                      R"(","operationId":"0123456789abcdef0123456789abcdef"})");
       },
       {}},
      {"an escalation without a grant",
       &mallory,
       [&] {
         auto m = mallory.message(RemoteControlType::request, window);
         m.reason = remote_control_core::RemoteControlReason::requestEscalation;
         mallory.send(m.serialize());
       },
       {"requestUnavailable"}},
      {"a request for a window nobody shares",
       &mallory,
       [&] { mallory.send(mallory.message(RemoteControlType::request, window + 1000).serialize()); },
       {"requestUnavailable"}},
      {"10,000 clicks with ctl's token",
       &mallory,
       [&] { flood(mallory, 10'000, 10, [&](int) { return click_of(mallory, ctl_token, window).serialize(); }); },
       {},
       60},
      {"10,000 clicks on windows of its own invention",
       &mallory,
       [&] {
         flood(mallory, 10'000, 10, [&](int i) {
           return click_of(mallory, forged, window + 2000 + static_cast<std::uint32_t>(i)).serialize();
         });
       },
       {"disabled"},
       60},
      {"10,000 malformed packets",
       &mallory,
       [&] { flood(mallory, 10'000, 10, [](int i) { return "{\"v\":1,\"kind\":" + std::to_string(i); }); },
       {},
       60},
      {"10,000 control requests",
       &mallory,
       [&] {
         const auto request = mallory.request(window);
         flood(mallory, 10'000, 10, [&](int i) {
           auto m = request;
           m.seq = static_cast<std::uint64_t>(i) + 1;
           return m.serialize();
         });
       },
       {"awaitingConsent"},
       60},
  };

  const auto mem_before = anonymous_kib(ann_.app->pid());
  const auto lines_before = line_count(ann_.report());
  std::size_t most_lines = 0, injected = 0, crashes = 0, cases = 0;
  std::map<std::string, std::size_t> answered;
  bool prompt_open = false;
  const auto run = [&](const Row& row) {
    SCOPED_TRACE(row.name);
    ++cases;
    const auto lines = line_count(ann_.report());
    row.send();
    std::vector<RemoteControlMessage> seen;
    EXPECT_TRUE(row.sender->probe(seen)) << "the probe was not answered" << ann_.report();
    const auto events = raw.take();
    injected += events.size();
    EXPECT_TRUE(events.empty()) << events.size() << " XTEST events";
    const auto got = client.events();
    EXPECT_TRUE(got.empty()) << "the client got " << got.size() << " events";
    if (kill(ann_.app->pid(), 0) != 0) {
      ++crashes;
      ADD_FAILURE() << "the sharer is gone" << ann_.report();
      return false;
    }
    const auto grown = line_count(ann_.report()) - lines;
    most_lines = std::max(most_lines, grown);
    EXPECT_LE(grown, row.most_lines);
    for (const auto& m : seen) {
      const auto what = m.kind == RemoteControlType::result ? std::string("result") : m.status.value_or("?");
      ++answered[what];
      // The prompt the request flood left open expires, whichever row runs
      // then: its one "denied".
      if (what == "denied" && prompt_open && m.window_id == window) {
        prompt_open = false;
        continue;
      }
      EXPECT_TRUE(row.answers.contains(what)) << "answered " << what << " for window " << m.window_id;
    }
    if (row.answers.contains("awaitingConsent")) prompt_open = true;
    return true;
  };
  for (const auto& row : rows)
    if (!run(row)) break;
  ASSERT_EQ(crashes, 0u);
  // The packet floods once more: the first pass also warmed the allocator
  // and the share's pipeline, so what the second adds is what floods keep.
  // (Not the requests: by now the first prompt may have timed out, and a
  // new one is due.)
  const auto mem_between = anonymous_kib(ann_.app->pid());
  for (const auto& row : rows) {
    const std::string_view name(row.name);
    if (name.starts_with("10,000") && name != "10,000 control requests" && !run(row)) break;
  }
  ASSERT_EQ(crashes, 0u);
  const auto mem_floods = anonymous_kib(ann_.app->pid());
  // After all of it ctl, still granted, drives the client; then Ann takes
  // the grant away and ctl's token is worth nothing.
  EXPECT_TRUE(clicked()) << "the granted controller's click after the table" << ann_.report();
  (void)ctl.answers();
  run(Row{"ctl's token after Ann's revoke",
          &ctl,
          [&] {
            auto revoked = ann_.invoke("remote_control_revoke", {{"windowId", window}, {"controllerId", "ctl"}});
            EXPECT_TRUE(revoked) << (revoked ? "" : revoked.error());
            ctl.send(click_of(ctl, ctl_token, window).serialize());
          },
          {"disabled", "stopped"}});
  const auto mem_after = anonymous_kib(ann_.app->pid());
  const auto lines_after = line_count(ann_.report());
  std::printf(
      "hostile room: %zu cases, %zu injected without a grant, %zu crashes, %zu log lines in all (at most %zu for one "
      "case), anonymous memory %ld -> %ld KiB (%+ld KiB), of which the second pass of floods %+ld KiB\n",
      cases, injected, crashes, lines_after - lines_before, most_lines, mem_before, mem_after, mem_after - mem_before,
      mem_floods - mem_between);
  for (const auto& [what, n] : answered) std::printf("  answered %s: %zu\n", what.c_str(), n);
  EXPECT_EQ(injected, 0u);
  // 10,000 requests, one prompt.
  const auto log = ann_.report();
  std::size_t prompts = 0;
  for (auto at = log.find("consent requested for 'mallory'"); at != std::string::npos;
       at = log.find("consent requested for 'mallory'", at + 1))
    ++prompts;
  EXPECT_EQ(prompts, 1u);
  // 30,000 more packets: a leak of 2 KiB each would show. (Alone the second
  // pass adds about 1 MiB; the bound leaves room for the media buffers in
  // flight on a loaded machine. Read as PSS, which other tavix processes
  // exiting beside this test raise, it once rose 82 MiB with nothing kept.)
  EXPECT_LT(mem_floods - mem_between, 64 * 1024) << "the sharer's memory grew with the floods";
  EXPECT_LT(mem_after - mem_before, 128 * 1024);
}

}  // namespace
}  // namespace tavix::test
