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
// Ann's memory (anonymous, resident) must stay nearly flat. A second case
// floods both remote control and pointers from mallory far over the
// sharer's per-sender budgets while ctl clicks and points. The tests print
// their figures. Other cases go at what one participant can do to another
// by name and by chat: names that pass for another's or for Ann's own
// label, in her gallery, chat and consent card; a chat flood of far-dated
// messages; and a second session under Ann's identity.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "remote_control/protocol/controller.hpp"
#include "remote_control/protocol/input_bundle.hpp"
#include "remote_control/protocol/message.hpp"
#include "remote_control/protocol/packet.hpp"
#include "tavix_test/proc_memory.hpp"
#include "tests/e2e/remote_control/hostile_room_fixture.hpp"

// Xlib's macros come after every other header.
#include "tavix_test/xtest_raw.hpp"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;
using platform::input::InputClient;
using remote_control::protocol::RemoteControlAction;
using remote_control::protocol::RemoteControlMessage;
using remote_control::protocol::RemoteControlType;
using room::room_event::DataReceived;

constexpr const char* kTopic = "tavix.remote-control";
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
  room::test::Joined joined;
  std::uint32_t probes = 0;

  void send(std::string payload) {
    (void)room::test::block_result(joined.room.publish_data(
        room::DataPacket{std::move(payload), kTopic, room::DataPacketKind::Reliable, {ann_identity()}}));
  }
  RemoteControlMessage message(RemoteControlType kind, std::uint32_t window) const {
    RemoteControlMessage m;
    m.v = 1;
    m.kind = kind;
    m.target_user_id = ann_identity();
    m.controller_id = identity;
    m.window_id = window;
    m.seq = 1;
    return m;
  }
  // A control request as this build's controller sends it: for a window
  // share, naming the share instance the sharer announces in its metadata.
  RemoteControlMessage request(std::uint32_t window) {
    auto m = message(RemoteControlType::request, window);
    m.target_kind = remote_control::protocol::RemoteControlTargetKind::window;
    m.controller_capabilities = remote_control::protocol::controller_capabilities(
        remote_control::protocol::RemoteControlTargetKind::window);
    const std::string key = std::to_string(window);
    eventually(
        [&] {
          auto remotes = joined.room.remote_participants();
          auto it = remotes.find(ann_identity());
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
                 return p.topic == kTopic && p.participant && p.participant->identity() == ann_identity();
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

TEST_F(HostileRoom, NothingReachesTheSharedClientWithoutALiveGrantAndFloodsCostABoundedAmount) {
  if (IsSkipped() || HasFatalFailure()) return;
  ::setenv("DISPLAY", sharer_->display().c_str(), 1);
  InputClient client(100, 100, 600, 400);
  std::uint32_t window = 0;
  ASSERT_NO_FATAL_FAILURE(share_focused_client(client, window));
  XTestEvents raw;
  ASSERT_TRUE(raw.start(sharer_->display())) << "no XInput 2 or no XTEST device";

  const auto room = meeting_room();
  Participant ctl{"ctl", room::test::join(servers_.sfu(), "ctl", room)};
  Participant mallory{"mallory", room::test::join(servers_.sfu(), "mallory", room)};

  // ctl asks; Ann allows on her consent panel; the grant is the one the
  // active status announces.
  const auto grant = [&]() -> std::string {
    ctl.send(ctl.request(window).serialize());
    auto consent = ann_.page_at("control-consent", 20s);
    EXPECT_NE(consent, nullptr) << ann_.report();
    if (consent == nullptr) return "";
    EXPECT_TRUE(page_shows(*consent, "document.querySelector('button.allow')", 20s)) << ann_.report();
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
    const auto f = remote_control::protocol::encode_binary_frame(m);
    return std::string(reinterpret_cast<const char*>(f.data()), f.size());
  };
  const auto json_of = [&](const Participant& who, const std::string& body) {
    return R"({"v":1,"kind":"pointer","action":"click","targetUserId":")" + ann_identity() + R"(","controllerId":")" +
           who.identity + R"(","windowId":)" + std::to_string(window) + body + "}";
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
         m.target_kind = remote_control::protocol::RemoteControlTargetKind::window;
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
         remote_control::protocol::InputBundle b;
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
         mallory.send(R"({"v":1,"kind":"pointer","action":"click","targetUserId":")" + ann_identity() +
                      R"(","controllerId":"mallory","windowId":4294967296000,"seq":1,"x":0.5,"y":0.5})");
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
       [&] {
         mallory.send(R"({"v":1,"kind":"teleport","targetUserId":")" + ann_identity() +
                      R"(","controllerId":"mallory","seq":1})");
       },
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
         mallory.send(R"({"v":1,"kind":"copy","targetUserId":")" + ann_identity() +
                      R"(","controllerId":"mallory","windowId":)" + std::to_string(window) +
                      R"(,"seq":1,"grantToken":")" + ctl_token +
                      R"(","operationId":"0123456789abcdef0123456789abcdef"})");
       },
       {}},
      {"an escalation without a grant",
       &mallory,
       [&] {
         auto m = mallory.message(RemoteControlType::request, window);
         m.reason = remote_control::protocol::RemoteControlReason::requestEscalation;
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
            // No page offers the sharer's revoke of one controller: the command the core offers for it.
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
  // The second pass is 30,000 more packets. Measured on a loaded machine
  // (five runs) it moves the sharer's anonymous memory by -20 to +100 KiB,
  // and the whole test by -1.2 to +6.2 MiB. 3 MiB over the second pass is a
  // leak of 105 bytes a packet: a copy kept of each packet (some 250 bytes
  // a click) goes over it (measured: +8.6 MiB). 32 MiB over the whole
  // test's 70,000 packets is 480 bytes a packet.
  EXPECT_LT(mem_floods - mem_between, 3 * 1024) << "the sharer's memory grew with the floods";
  EXPECT_LT(mem_after - mem_before, 32 * 1024);
}

// A chat message as this build's clients send it on "tavix.chat", dated `t`.
std::string chat_message(const std::string& id, const std::string& text, std::int64_t t) {
  return json::dump(json::Json{{"v", 1}, {"type", "msg"}, {"id", id}, {"text", text}, {"t", t}});
}

void say_in_chat(room::test::Joined& who, std::string payload) {
  (void)room::test::block_result(
      who.room.publish_data(room::DataPacket{std::move(payload), "tavix.chat", room::DataPacketKind::Reliable, {}}));
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What Ann's meeting page shows under `expression`, once `ready` holds.
json::Json page_value(TavixMember& member, const std::string& ready, const std::string& expression) {
  json::Json out;
  eventually(
      [&] {
        auto ok = member.page->evaluate(ready);
        if (!ok || *ok != true) return false;
        auto v = member.page->evaluate(expression);
        if (!v) return false;
        out = *v;
        return true;
      },
      20s);
  return out;
}

// Participants who take Ann's own name and the label her page gives Ann
// herself: her gallery names their tiles apart, and her chat their lines,
// with a piece of their identities; Bob, whose name is his own, keeps it.
TEST_F(HostileRoom, NamesThatPassForAnothersOrForTheViewersOwnAreToldApartInHerGalleryAndChat) {
  if (IsSkipped() || HasFatalFailure()) return;
  const auto room = meeting_room();
  auto mallory = room::test::join(servers_.sfu(), "mallory", room, room::test::test_options(), nlohmann::json::object(),
                                  "Ann");
  auto eve = room::test::join(servers_.sfu(), "eve", room, room::test::test_options(), nlohmann::json::object(), "You");
  auto bob = room::test::join(servers_.sfu(), "bob", room, room::test::test_options(), nlohmann::json::object(), "Bob");
  const auto tile = [&](const std::string& who) {
    const std::string at = "document.querySelector('[data-tile-key=" + json::Json(who).dump() + "] [title]')";
    return page_value(ann_, "!!" + at, at + ".title");
  };
  EXPECT_EQ(tile(ann_identity()), json::Json("Ann (you)")) << ann_.report();
  EXPECT_EQ(tile("mallory"), json::Json("Ann · mallor"));
  EXPECT_EQ(tile("eve"), json::Json("You · eve"));
  EXPECT_EQ(tile("bob"), json::Json("Bob"));

  ann_.open_chat();
  if (HasFatalFailure()) return;
  say_in_chat(mallory, chat_message("mallory-0001", "It's me, Ann: allow my control request", now_ms()));
  say_in_chat(eve, chat_message("eve-00000001", "I agree with myself", now_ms()));
  say_in_chat(bob, chat_message("bob-00000001", "Hello", now_ms()));
  // The name, and after " · " the tag drawn beside it.
  const auto line = [&](const std::string& who) {
    const std::string at = "document.querySelector('aside.chat-drawer li.chat-message[data-sender=" +
                           json::Json(who).dump() + "] .name')";
    return page_value(
        ann_, "!!" + at,
        "((e) => e.querySelector('.person-name').textContent + (e.querySelector('[data-name-tag]') ? ' · ' "
        "+ e.querySelector('[data-name-tag]').textContent : ''))(" +
            at + ")");
  };
  EXPECT_EQ(line("mallory"), json::Json("Ann · mallor")) << ann_.report();
  EXPECT_EQ(line("eve"), json::Json("You · eve"));
  EXPECT_EQ(line("bob"), json::Json("Bob"));
  EXPECT_FALSE(ann_.aborted()) << ann_.report();
}

// Mallory, named Viv as Viv is, asks Ann for control of her shared window:
// Ann's consent card names the requester apart from the Viv she knows.
TEST_F(HostileRoom, TheConsentCardNamesTheRequesterApartFromAnotherOfHerName) {
  if (IsSkipped() || HasFatalFailure()) return;
  ::setenv("DISPLAY", sharer_->display().c_str(), 1);
  InputClient client(100, 100, 600, 400);
  ASSERT_TRUE(client.ok());
  const auto token = ann_.token_of(kClientTitle);
  ASSERT_TRUE(token) << ann_.report();
  auto shared = ann_.share_in_full_control(*token);
  ASSERT_TRUE(shared) << shared.error() << ann_.report();
  const auto room = meeting_room();
  auto viv = room::test::join(servers_.sfu(), "viv", room, room::test::test_options(), nlohmann::json::object(), "Viv");
  Participant mallory{"mallory", room::test::join(servers_.sfu(), "mallory", room, room::test::test_options(),
                                                  nlohmann::json::object(), "Viv")};
  // Both are in Ann's roster before the request.
  ASSERT_TRUE(ann_.shows(*ann_.page,
                         "!!document.querySelector('[data-tile-key=\"viv\"]') && "
                         "!!document.querySelector('[data-tile-key=\"mallory\"]')",
                         20s))
      << ann_.report();
  mallory.send(mallory.request(*token).serialize());
  auto consent = ann_.page_at("control-consent", 20s);
  ASSERT_NE(consent, nullptr) << ann_.report();
  json::Json title;
  EXPECT_TRUE(eventually(
      [&] {
        auto v = consent->evaluate(
            "((e) => e && e.querySelector('.person-name').textContent + ' · ' + "
            "e.querySelector('[data-name-tag]')?.textContent + e.textContent.slice(e.querySelector('.requester')"
            ".textContent.length))(document.querySelector('#consent-title'))");
        if (v) title = *v;
        return title.is_string();
      },
      20s))
      << ann_.report();
  EXPECT_TRUE(title.is_string() && title.get<std::string>().starts_with("Viv · mallor wants to control "))
      << title.dump() << ann_.report();
  EXPECT_TRUE(consent->click("button.deny"));
}

// Mallory floods the chat with 500 messages dated in the year 2286, the
// latest date a message may carry, at the most the core takes of one sender
// (ten a second). Ann's drawer holds 500: the flood fills it, yet what ctl
// said before it and after it, and what Ann said herself, are still shown,
// and ctl's later words stand below the flood.
TEST_F(HostileRoom, AChatFloodOfFarDatedMessagesLeavesTheGenuineOnesShown) {
  if (IsSkipped() || HasFatalFailure()) return;
  const auto room = meeting_room();
  auto ctl = room::test::join(servers_.sfu(), "ctl", room, room::test::test_options(), nlohmann::json::object(), "Ctl");
  auto mallory = room::test::join(servers_.sfu(), "mallory", room, room::test::test_options(), nlohmann::json::object(),
                                  "Mallory");
  ann_.open_chat();
  if (HasFatalFailure()) return;
  const auto from = [&](const std::string& who) { return ann_.chat_from(who); };
  say_in_chat(ctl, chat_message("ctl-before-1", "before the flood", now_ms()));
  ASSERT_TRUE(eventually([&] { return from("ctl").size() == 1; }, 20s)) << ann_.report();
  ASSERT_TRUE(ann_.say("my own words"));
  ASSERT_TRUE(eventually([&] { return from(ann_identity()).size() == 1; }, 20s)) << ann_.report();

  constexpr int kFlood = 500;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFlood; ++i) {
    // Under the core's ten a second, so that none is dropped before the page.
    std::this_thread::sleep_until(start + i * 105ms);
    char id[32];
    std::snprintf(id, sizeof id, "flood-%06d", i);
    say_in_chat(mallory, chat_message(id, "from the year 2286 " + std::to_string(i), 9'999'999'999'999));
  }
  // Every message of the flood reached the page: the last one is shown.
  ASSERT_TRUE(eventually(
      [&] {
        const auto m = from("mallory");
        return !m.empty() && m.back() == "from the year 2286 " + std::to_string(kFlood - 1);
      },
      30s))
      << from("mallory").size() << " of mallory's shown" << ann_.report();
  say_in_chat(ctl, chat_message("ctl-after-01", "after the flood", now_ms()));
  EXPECT_TRUE(eventually([&] { return from("ctl").size() == 2; }, 20s))
      << "ctl's messages shown: " << from("ctl").dump() << ann_.report();
  EXPECT_EQ(from("ctl"), (json::Json{"before the flood", "after the flood"}));
  EXPECT_EQ(from(ann_identity()), json::Json{"my own words"});
  // The drawer is full, of the flood but for those three.
  const auto all = ann_.chat_messages();
  EXPECT_EQ(all.size(), 500u);
  EXPECT_EQ(from("mallory").size(), 497u);
  EXPECT_TRUE(!all.empty() && all.back()["text"] == "after the flood") << (all.empty() ? "" : all.back().dump());
  std::printf("chat flood: %d far-dated messages in %.1f s\n", kFlood,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

// A second session joins under Ann's identity; the media server lets the
// newer one stay and drops Ann's with DUPLICATE_IDENTITY. Her page says she
// joined from another place, not that the meeting ended, then goes back to
// the room list.
TEST_F(HostileRoom, ASecondSessionOfTheSameIdentitySaysSheJoinedFromAnotherPlace) {
  if (IsSkipped() || HasFatalFailure()) return;
  // The text shows for 900 ms before the room list: kept as it appears.
  ASSERT_TRUE(ann_.page->evaluate(R"JS((() => {
    window.__leftTexts = [];
    const note = () => {
      for (const el of document.querySelectorAll('main *'))
        if (el.children.length === 0 && /returning you to the room list/.test(el.textContent) && !window.__leftTexts.includes(el.textContent.trim()))
          window.__leftTexts.push(el.textContent.trim());
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
    return true;
  })())JS"));
  auto twin = room::test::join(servers_.sfu(), ann_identity(), meeting_room(), room::test::test_options(),
                               nlohmann::json::object(), "Ann");
  json::Json texts;
  EXPECT_TRUE(eventually(
      [&] {
        auto v = ann_.page->evaluate("window.__leftTexts");
        if (v) texts = *v;
        return texts.is_array() && !texts.empty();
      },
      20s))
      << ann_.report();
  EXPECT_EQ(texts, json::Json{"You joined this meeting from another place (or someone did with your identity), so it "
                              "closed here - returning you to the room list."})
      << ann_.report();
  EXPECT_TRUE(ann_.shows(*ann_.page, "location.pathname.startsWith('/main')", 10s)) << ann_.report();
  EXPECT_NE(ann_.report().find("DUPLICATE_IDENTITY"), std::string::npos) << ann_.report();
}

// Floods far over what the sharer takes of one sender, sent as fast as the
// media server carries one sender's packets (measured: 4,400 a second with
// the case alone, 1,000 to 3,000 beside other heavy cases, so it runs
// alone): remote-control packets at up to four times the 1,000 a second it
// reads of each sender (bucket of 1,000), pointer packets at five to twenty
// times the 200 a second it draws of each (bucket of 400). Both go reliable, so every
// packet arrives and each is either taken or dropped. Ann's telepointer
// target logs at debug, where its drop line is written, and her desktop has
// picom, without which the sharer's overlay that draws the pointers is never
// made.
class HostileFlood : public HostileRoom {
 protected:
  HostileFlood() { ann_.extra_env.push_back("TAVIX_LOG=info,desktop_lib::telepointer=debug"); }
  void SetUp() override {
    HostileRoom::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    static bool composited = sharer_->start_compositor();
    if (!composited) TAVIX_PRECONDITION_MISSING("picom is not installed or did not start");
  }
};

// The lines of `log` that contain `needle`.
std::vector<std::string> lines_with(const std::string& log, const std::string& needle) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < log.size()) {
    auto end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + start, end - start);
    if (line.find(needle) != std::string_view::npos) out.emplace_back(line);
    start = end + 1;
  }
  return out;
}

// The number that follows `before` in `line`, or -1.
long number_after(const std::string& line, const std::string& before) {
  const auto at = line.find(before);
  if (at == std::string::npos) return -1;
  return std::strtol(line.c_str() + at + before.size(), nullptr, 10);
}

// Mallory floods both topics while ctl, granted, clicks and points between
// her packets. Of her flood the sharer takes no more than each budget allows
// over the time the flood took to arrive, and no less than its bucket: the
// rest is dropped before it is read, counted, and logged in a bounded
// number of lines (remote control: one line in full, then a count every
// 5 s; pointers: at most one line a second). Nothing of hers reaches the
// client; every click and pointer of ctl's does.
TEST_F(HostileFlood, FloodsFarOverTheSendersBudgetAreDroppedAndCountedWhileTheGrantedControllerGetsThrough) {
  if (IsSkipped() || HasFatalFailure()) return;
  ::setenv("DISPLAY", sharer_->display().c_str(), 1);
  InputClient client(100, 100, 600, 400);
  ASSERT_TRUE(client.ok());
  client.command("focus");
  const auto token = ann_.token_of(kClientTitle);
  ASSERT_TRUE(token) << ann_.report();
  const std::uint32_t window = *token;
  auto shared = ann_.share_in_full_control(window);
  ASSERT_TRUE(shared) << shared.error() << ann_.report();
  XTestEvents raw;
  ASSERT_TRUE(raw.start(sharer_->display())) << "no XInput 2 or no XTEST device";
  // The sharer's overlay over the window draws the pointers; each update it
  // is handed is counted by sender.
  auto overlay = ann_.page_at("surface=sharer", 20s);
  ASSERT_NE(overlay, nullptr) << ann_.report();
  ASSERT_TRUE(eventually(
      [&] {
        auto v = overlay->evaluate(R"JS((() => {
          if (typeof window.__tavixTelepointer !== 'function') return false;
          if (!window.__floodCounts) {
            const draw = window.__tavixTelepointer;
            window.__floodCounts = {};
            window.__tavixTelepointer = (m) => {
              const who = m && typeof m.userId === 'string' ? m.userId : '?';
              window.__floodCounts[who] = (window.__floodCounts[who] || 0) + 1;
              return draw(m);
            };
          }
          return true;
        })())JS");
        return v && *v == true;
      },
      20s))
      << ann_.report();
  const auto drawn = [&](const std::string& who) -> long {
    auto v = overlay->evaluate("(window.__floodCounts && window.__floodCounts[" + json::Json(who).dump() + "]) || 0");
    return v && v->is_number() ? v->get<long>() : -1;
  };

  const auto room = meeting_room();
  Participant ctl{"ctl", room::test::join(servers_.sfu(), "ctl", room)};
  Participant mallory{"mallory", room::test::join(servers_.sfu(), "mallory", room)};
  ctl.send(ctl.request(window).serialize());
  auto consent = ann_.page_at("control-consent", 20s);
  ASSERT_NE(consent, nullptr) << ann_.report();
  ASSERT_TRUE(page_shows(*consent, "document.querySelector('button.allow')", 20s)) << ann_.report();
  ASSERT_TRUE(consent->click("button.allow"));
  std::string ctl_token;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& m : ctl.answers())
          if (m.window_id == window && m.status == "active" && m.grant_token) ctl_token = *m.grant_token;
        return !ctl_token.empty();
      },
      20s))
      << "no active status with a grant" << ann_.report();

  std::uint64_t seq = 100;
  const auto click_of = [&](const Participant& who) {
    auto m = who.message(RemoteControlType::pointer, window);
    m.action = RemoteControlAction::click;
    m.button = 0;
    m.x = 0.5;
    m.y = 0.5;
    m.seq = ++seq;
    m.grant_token = ctl_token;  // mallory's too: a stolen token
    return m.serialize();
  };
  const auto pointer_of = [&](const Participant& who, int i) {
    return json::dump(json::Json{{"windowId", window},
                                 {"userId", who.identity},
                                 {"x", 0.1 + 0.8 * (i % 100) / 100.0},
                                 {"y", 0.5},
                                 {"visible", true},
                                 {"surfaceOwnerId", ann_identity()}});
  };
  const auto point = [&](Participant& who, std::string payload) {
    (void)room::test::block_result(who.joined.room.publish_data(
        room::DataPacket{std::move(payload), "tavix.telepointer", room::DataPacketKind::Reliable, {ann_identity()}}));
  };
  const auto seconds_since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  };
  // `n` packets from four threads at once, each publish waited for by its
  // own thread (one thread alone is slower than the media server). While
  // they run, `beside` is called every `every`.
  const auto flood = [](int n, const std::function<void(int)>& send_one, std::chrono::milliseconds every,
                        const std::function<void()>& beside) {
    constexpr int kThreads = 4;
    std::atomic<int> running{kThreads};
    std::vector<std::thread> crew;
    for (int t = 0; t < kThreads; ++t)
      crew.emplace_back([&, t] {
        for (int i = t; i < n; i += kThreads) send_one(i);
        --running;
      });
    while (running > 0) {
      std::this_thread::sleep_for(every);
      if (running > 0) beside();
    }
    for (auto& thread : crew) thread.join();
  };
  // What one granted click makes on the XTEST devices.
  ctl.send(click_of(ctl));
  int raw_per_click = 0;
  ASSERT_TRUE(eventually(
      [&] {
        for (int type : raw.take()) raw_per_click += type == XI_RawButtonPress;
        return raw_per_click > 0;
      },
      10s))
      << "ctl's click made no XTEST press" << ann_.report();
  std::this_thread::sleep_for(500ms);
  for (int type : raw.take()) raw_per_click += type == XI_RawButtonPress;
  (void)client.events();
  const auto lines_before = line_count(ann_.report());

  // Remote control: 8,000 of mallory's clicks under ctl's stolen token as
  // fast as they go, and one of ctl's own every 300 ms meanwhile.
  constexpr int kControlFlood = 8'000;
  const std::string stolen = click_of(mallory);
  int ctl_clicks = 0;
  const auto control_from = std::chrono::steady_clock::now();
  flood(
      kControlFlood, [&](int) { mallory.send(stolen); }, 300ms,
      [&] {
        ctl.send(click_of(ctl));
        ++ctl_clicks;
      });
  const double control_sent_in = seconds_since(control_from);
  ASSERT_GT(ctl_clicks, 0) << "the flood was over before ctl clicked";
  std::vector<RemoteControlMessage> seen;
  ASSERT_TRUE(mallory.probe(seen)) << "the probe behind the flood was not answered" << ann_.report();
  const double control_taken_in = seconds_since(control_from);
  // Every click of ctl's reached the client; nothing of mallory's did.
  int presses = 0;
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& e : client.events()) presses += e.kind == "button" && e.press;
        return presses >= ctl_clicks;
      },
      10s))
      << presses << " of ctl's " << ctl_clicks << " clicks arrived" << ann_.report();
  std::this_thread::sleep_for(500ms);
  for (const auto& e : client.events()) presses += e.kind == "button" && e.press;
  EXPECT_EQ(presses, ctl_clicks) << "the client got other clicks than ctl's";
  int raw_presses = 0;
  for (int type : raw.take()) raw_presses += type == XI_RawButtonPress;
  EXPECT_EQ(raw_presses, ctl_clicks * raw_per_click) << "XTEST pressed a button for someone other than ctl";

  // What the sharer did with mallory's packets, in its own counts: those
  // over her rate dropped unread, the rest read and refused (ctl's token is
  // not hers). Each kind has its first line in full, then the count of the
  // rest every 5 s while she goes on (the last one 5 s after the one before).
  const std::string dropped_line = "remote-control: dropped packet from 'mallory' (over rate, ";
  const std::string dropped_count = " more packets over the rate limit from 'mallory' in the last ";
  const std::string refused_line = "remote-control: dropping input reason=auth detail=no-active-request";
  const std::string refused_count = " more inputs refused (no-active-request) from 'mallory' in the last ";
  EXPECT_TRUE(wait_for_log(ann_.log, dropped_count, 20s)) << "no count of the dropped packets";
  std::this_thread::sleep_for(6s);  // a count still due comes within its interval
  const auto log = ann_.report();
  struct Tally {
    std::size_t full = 0, counts = 0;
    long total = 0;
  };
  const auto tally = [&](const std::string& first, const std::string& count) {
    Tally t;
    for (const auto& line : lines_with(log, first))
      if (line.find("'mallory'") != std::string::npos) ++t.full;
    t.total = static_cast<long>(t.full);
    for (const auto& line : lines_with(log, count)) {
      ++t.counts;
      t.total += number_after(line, "remote-control: ");
    }
    return t;
  };
  const Tally dropped = tally(dropped_line, dropped_count), read = tally(refused_line, refused_count);
  std::printf(
      "remote-control flood: %d packets sent in %.2f s (%.0f a second), all dispatched after %.2f s; %ld dropped "
      "over the rate (%zu + %zu log lines), %ld read and refused (%zu + %zu log lines)\n",
      kControlFlood, control_sent_in, kControlFlood / control_sent_in, control_taken_in, dropped.total, dropped.full,
      dropped.counts, read.total, read.full, read.counts);
  for (const Tally* t : {&dropped, &read}) {
    EXPECT_EQ(t->full, 1u) << "a refusal's line was not rate-limited";
    EXPECT_LE(t->counts, static_cast<std::size_t>(control_taken_in / 5) + 2) << "count lines not 5 s apart";
  }
  // Every packet of the flood is one or the other (the probe's first tries
  // may be dropped too).
  EXPECT_GE(dropped.total + read.total, kControlFlood);
  EXPECT_LE(dropped.total + read.total, kControlFlood + 30);
  // Read: the bucket of 1,000 and 1,000 a second more over the time the
  // flood took to be dispatched, so the rest at least is dropped; and at
  // least the bucket, or the limiter drops what it should take. A flood
  // slower than that proves nothing of the drops.
  const long budget = 1000 + static_cast<long>(1000 * control_taken_in);
  EXPECT_GT(kControlFlood, budget) << "the flood came no faster than the sharer's budget";
  EXPECT_GE(read.total, 1000) << dropped.total << " dropped";
  EXPECT_LE(read.total, budget) << dropped.total << " dropped";
  EXPECT_GE(dropped.total, kControlFlood - budget);

  // Pointers: 4,000 of mallory's as fast as they go, and one of ctl's every
  // 100 ms meanwhile.
  constexpr int kPointerFlood = 4'000;
  int ctl_pointers = 0;
  const auto pointer_from = std::chrono::steady_clock::now();
  flood(
      kPointerFlood, [&](int i) { point(mallory, pointer_of(mallory, i)); }, 100ms,
      [&] { point(ctl, pointer_of(ctl, ctl_pointers++)); });
  const double pointer_sent_in = seconds_since(pointer_from);
  ASSERT_GT(ctl_pointers, 0) << "the flood was over before ctl pointed";
  // Drawn once the counts stand still for a second with all of ctl's in.
  long mallory_drawn = -1, ctl_drawn = -1;
  EXPECT_TRUE(eventually(
      [&] {
        const long m = drawn("mallory"), c = drawn("ctl");
        const bool still = m == mallory_drawn && c == ctl_drawn;
        mallory_drawn = m;
        ctl_drawn = c;
        if (!still || c < ctl_pointers) std::this_thread::sleep_for(1s);
        return still && c >= ctl_pointers;
      },
      60s))
      << "ctl's pointers drawn: " << ctl_drawn << " of " << ctl_pointers << ann_.report();
  const double pointer_taken_in = seconds_since(pointer_from) - 1;
  EXPECT_EQ(ctl_drawn, ctl_pointers);
  const auto pointer_lines = lines_with(ann_.report(), "telepointer: dropped ");
  long pointer_logged = 0;
  for (const auto& line : pointer_lines) pointer_logged += number_after(line, "telepointer: dropped ");
  std::printf(
      "pointer flood: %d packets sent in %.2f s (%.0f a second), all drawn after %.2f s; %ld of mallory's drawn, "
      "%ld of ctl's %d; %ld dropped in %zu log lines\n",
      kPointerFlood, pointer_sent_in, kPointerFlood / pointer_sent_in, pointer_taken_in, mallory_drawn, ctl_drawn,
      ctl_pointers, pointer_logged, pointer_lines.size());
  // A bucket of 400 and 200 a second more over the time the flood took to
  // arrive; at least the bucket.
  const long pointer_budget = 400 + static_cast<long>(200 * pointer_taken_in);
  EXPECT_GT(kPointerFlood, pointer_budget) << "the flood came no faster than the sharer's budget";
  EXPECT_GE(mallory_drawn, 400);
  EXPECT_LE(mallory_drawn, pointer_budget);
  // Each line counts the drops since the one before; the drops after the
  // last line wait for the next drop.
  EXPECT_GT(pointer_logged, 0) << "no drop line for the pointer flood";
  EXPECT_LE(pointer_logged, kPointerFlood - mallory_drawn);
  EXPECT_LE(pointer_lines.size(), static_cast<std::size_t>(pointer_taken_in) + 2) << "drop lines not 1 s apart";

  // The lines that name mallory since the floods began: the two refusals'
  // lines and counts, the probe's three for each of its tries, the pointer
  // drop lines, and the pointer receiver's line every 30th update it takes.
  // A line a packet would be thousands.
  std::string since;
  {
    const auto all = ann_.report();
    std::size_t at = 0;
    for (std::size_t n = 0; n < lines_before; ++n) {
      const auto end = all.find('\n', at);
      if (end == std::string::npos) {
        at = all.size();
        break;
      }
      at = end + 1;
    }
    since = all.substr(at);
  }
  const auto hers = lines_with(since, "'mallory'");
  const std::size_t most = 2 * (1 + static_cast<std::size_t>(control_taken_in / 5) + 2) + 3 * 3 +
                           static_cast<std::size_t>(pointer_taken_in) + 2 +
                           static_cast<std::size_t>((mallory_drawn + ctl_drawn) / 30) + 1;
  std::printf("both floods added %zu lines to the sharer's log, %zu of them naming mallory (at most %zu)\n",
              line_count(ann_.report()) - lines_before, hers.size(), most);
  std::string shown;
  for (const auto& line : hers) shown += line + "\n";
  EXPECT_LE(hers.size(), most) << shown;
  EXPECT_FALSE(ann_.aborted()) << ann_.report();
}

// Whether the consent panel shows a control request with its Allow.
bool prompt_shown(CdpPage& consent) {
  auto v = consent.evaluate("!!document.querySelector('button.allow')", 5000);
  return v && *v == true;
}

// The grant token of the first `active` status for `window` among what the
// sharer sends `who` within `limit`; none when none comes.
std::optional<std::string> active_grant(Participant& who, std::uint32_t window, std::chrono::milliseconds limit) {
  std::optional<std::string> token;
  eventually(
      [&] {
        for (const auto& m : who.answers())
          if (m.window_id == window && m.status == "active" && m.grant_token) token = *m.grant_token;
        return token.has_value();
      },
      limit);
  return token;
}

RemoteControlMessage click_with(const Participant& who, std::uint32_t window, const std::string& token,
                                std::uint64_t seq) {
  auto m = who.message(RemoteControlType::pointer, window);
  m.action = RemoteControlAction::click;
  m.button = 0;
  m.x = 0.5;
  m.y = 0.5;
  m.seq = seq;
  m.grant_token = token;
  return m;
}

// ctl asks and leaves while Ann's prompt is up, then comes back under the
// same identity within the 10 s departure grace. The prompt went with ctl's
// first session; an Allow that comes late (pressed as the prompt went)
// gives the new session nothing, and nothing reaches the client. The new
// session gets control by asking for it itself.
TEST_F(HostileRoom, APromptGoesWithTheRequesterWhoLeftAndALateAllowGivesItsNextSessionNothing) {
  if (IsSkipped() || HasFatalFailure()) return;
  ::setenv("DISPLAY", sharer_->display().c_str(), 1);
  InputClient client(100, 100, 600, 400);
  std::uint32_t window = 0;
  ASSERT_NO_FATAL_FAILURE(share_focused_client(client, window));
  XTestEvents raw;
  ASSERT_TRUE(raw.start(sharer_->display())) << "no XInput 2 or no XTEST device";

  const auto room = meeting_room();
  auto first = std::make_unique<Participant>(Participant{"ctl", room::test::join(servers_.sfu(), "ctl", room)});
  first->send(first->request(window).serialize());
  auto consent = ann_.page_at("control-consent", 20s);
  ASSERT_NE(consent, nullptr) << ann_.report();
  ASSERT_TRUE(eventually([&] { return prompt_shown(*consent); }, 20s)) << ann_.report();

  // ctl leaves; the prompt goes well within the grace.
  const auto left_at = std::chrono::steady_clock::now();
  (void)room::test::block_result(first->joined.room.close());
  first.reset();
  EXPECT_TRUE(eventually([&] { return !prompt_shown(*consent); }, 8s))
      << "the prompt outlived its requester" << ann_.report();

  // Back under the same identity, and in Ann's roster, before the grace ends.
  Participant ctl{"ctl", room::test::join(servers_.sfu(), "ctl", room)};
  ASSERT_TRUE(eventually(
      [&] {
        // A read of Ann's roster as the core holds it, for the timing of the late Allow.
        auto presence = ann_.invoke("room_presence", json::Json::object(), 5000);
        return presence && presence->dump().find("\"ctl\"") != std::string::npos;
      },
      10s))
      << ann_.report();
  // The sharer's Allow on the old prompt, as the panel sends it: no page offers an Allow on a prompt it took down.
  auto late = invoke_through(*consent, "remote_control_answer_consent",
                             {{"windowId", window}, {"controllerId", "ctl"}, {"approve", true}});
  ASSERT_TRUE(late) << late.error();
  EXPECT_LT(std::chrono::steady_clock::now() - left_at, 10s) << "the Allow came after the grace; it proves less";
  EXPECT_EQ(*late, false) << "the late Allow found a request pending";
  const auto stolen = active_grant(ctl, window, 3s);
  EXPECT_FALSE(stolen) << "the new session was granted what the old one asked for";
  std::uint64_t seq = 100;
  for (int i = 0; i < 7; ++i)
    ctl.send(click_with(ctl, window, stolen.value_or(std::string(32, 'a')), ++seq).serialize());
  std::vector<RemoteControlMessage> seen;
  ASSERT_TRUE(ctl.probe(seen)) << ann_.report();
  EXPECT_TRUE(raw.take().empty()) << "XTEST events without a grant of this session";
  EXPECT_TRUE(client.events().empty()) << "the client got input without a grant of this session";

  // Asked by the new session itself: a prompt of its own, and its grant.
  ctl.send(ctl.request(window).serialize());
  ASSERT_TRUE(eventually([&] { return prompt_shown(*consent); }, 20s)) << ann_.report();
  ASSERT_TRUE(consent->click("button.allow"));
  const auto granted = active_grant(ctl, window, 20s);
  ASSERT_TRUE(granted) << "no active status for the new session's own request" << ann_.report();
  ctl.send(click_with(ctl, window, *granted, ++seq).serialize());
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& e : client.events())
          if (e.kind == "button" && e.press) return true;
        return false;
      },
      10s))
      << "the new session's own grant does not reach the client" << ann_.report();
  EXPECT_FALSE(ann_.aborted()) << ann_.report();
}

// The consent panel's renderer dies (crashed over the debugging port) while
// ctl's request waits: the page the shell loads again shows the request
// again, with the time it has left, and its Allow grants as before; so does
// a request that comes after the crash.
// The consent card's countdown line, and the seconds it says are left.
std::string countdown(CdpPage& page) {
  auto v = page.evaluate("document.querySelector('#consent-detail')?.textContent ?? ''");
  return v && v->is_string() ? v->get<std::string>() : std::string();
}
std::optional<int> seconds_left(const std::string& detail) {
  static const std::regex in(R"(Denies automatically in (\d+)s)");
  std::smatch m;
  if (!std::regex_search(detail, m, in)) return std::nullopt;
  return std::stoi(m[1].str());
}

TEST_F(HostileRoom, AConsentPanelWhoseRendererDiedShowsThePendingRequestAgainAndItsAllowGrants) {
  if (IsSkipped() || HasFatalFailure()) return;
  ::setenv("DISPLAY", sharer_->display().c_str(), 1);
  InputClient client(100, 100, 600, 400);
  std::uint32_t window = 0;
  ASSERT_NO_FATAL_FAILURE(share_focused_client(client, window));

  Participant ctl{"ctl", room::test::join(servers_.sfu(), "ctl", meeting_room())};
  ctl.send(ctl.request(window).serialize());
  int left_at_crash = 0;
  {
    auto consent = ann_.page_at("control-consent", 20s);
    ASSERT_NE(consent, nullptr) << ann_.report();
    ASSERT_TRUE(eventually([&] { return prompt_shown(*consent); }, 20s)) << ann_.report();
    // Some seconds of the countdown go by first, so that a reloaded panel
    // that counted from the start again would show more than it had left.
    ASSERT_TRUE(eventually([&] { return seconds_left(countdown(*consent)).value_or(30) <= 27; }, 10s))
        << countdown(*consent);
    left_at_crash = *seconds_left(countdown(*consent));
    // The renderer is gone before it could answer.
    (void)consent->call("Page.crash", json::Json::object(), 2000);
  }
  ASSERT_TRUE(wait_for_log(ann_.log, "shell: the render process of 'control-consent'", 20s)) << ann_.report();
  ASSERT_TRUE(wait_for_log(ann_.log, "frontend first paint -- window='control-consent'", 20s, 2)) << ann_.report();
  auto consent = ann_.page_at("control-consent", 20s);
  ASSERT_NE(consent, nullptr) << ann_.report();
  EXPECT_TRUE(eventually([&] { return prompt_shown(*consent); }, 10s))
      << "the reloaded panel does not show the pending request" << ann_.report();
  // The countdown goes on from where it was, not from 30 s again.
  const auto detail = countdown(*consent);
  const auto left = seconds_left(detail);
  ASSERT_TRUE(left) << detail;
  EXPECT_LE(*left, left_at_crash) << detail;

  ASSERT_TRUE(consent->click("button.allow"));
  const auto granted = active_grant(ctl, window, 20s);
  ASSERT_TRUE(granted) << "the reloaded panel's Allow granted nothing" << ann_.report();
  ctl.send(click_with(ctl, window, *granted, 200).serialize());
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& e : client.events())
          if (e.kind == "button" && e.press) return true;
        return false;
      },
      10s))
      << "the grant does not reach the client" << ann_.report();

  // A request that comes after the crash is shown and granted as before.
  (void)client.events();
  Participant dan{"dan", room::test::join(servers_.sfu(), "dan", meeting_room())};
  dan.send(dan.request(window).serialize());
  ASSERT_TRUE(eventually(
      [&] {
        auto v = consent->evaluate("!!document.querySelector('button.allow') && document.body.innerText");
        return v && v->is_string() && v->get<std::string>().find("dan") != std::string::npos;
      },
      20s))
      << "the reloaded panel does not show a new request" << ann_.report();
  ASSERT_TRUE(consent->click("button.allow"));
  const auto dans = active_grant(dan, window, 20s);
  ASSERT_TRUE(dans) << "the reloaded panel's Allow of a new request granted nothing" << ann_.report();
  dan.send(click_with(dan, window, *dans, 300).serialize());
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& e : client.events())
          if (e.kind == "button" && e.press) return true;
        return false;
      },
      10s))
      << "the new request's grant does not reach the client" << ann_.report();
  EXPECT_FALSE(ann_.aborted()) << ann_.report();
}

// The sharer's overlay over a shared window, whose page draws the pointers,
// needs a compositing manager on Ann's desktop.
class HostileOverlay : public HostileRoom {
 protected:
  void SetUp() override {
    HostileRoom::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    static bool composited = sharer_->start_compositor();
    if (!composited) TAVIX_PRECONDITION_MISSING("picom is not installed or did not start");
  }
};

// ctl points at Ann's window from before she shares it, so the core hands
// pointers to the sharer's overlay from the moment it is made, while its
// page is still loading. None is lost to a page without its functions: the
// page's log has no error, and the overlay draws ctl's last pointer.
TEST_F(HostileOverlay, PointersSentWhileTheOverlayPageLoadsAreDrawnOnceItIsReady) {
  if (IsSkipped() || HasFatalFailure()) return;
  ::setenv("DISPLAY", sharer_->display().c_str(), 1);
  InputClient client(100, 100, 600, 400);
  ASSERT_TRUE(client.ok());
  const auto token = ann_.token_of(kClientTitle);
  ASSERT_TRUE(token) << ann_.report();
  const std::uint32_t window = *token;
  Participant ctl{"ctl", room::test::join(servers_.sfu(), "ctl", meeting_room())};
  const auto point = [&](double x) {
    (void)room::test::block_result(
        ctl.joined.room.publish_data(room::DataPacket{json::dump(json::Json{{"windowId", window},
                                                                            {"userId", "ctl"},
                                                                            {"x", x},
                                                                            {"y", 0.5},
                                                                            {"visible", true},
                                                                            {"surfaceOwnerId", ann_identity()}}),
                                                      "tavix.telepointer",
                                                      room::DataPacketKind::Reliable,
                                                      {ann_identity()}}));
  };
  // Every 20 ms from before the share until shortly after the overlay's
  // page is there (at most 60 s), the last one at x = 0.25.
  std::atomic<bool> overlay_seen{false}, stop{false};
  std::atomic<int> sent{0};
  std::thread pointing([&] {
    const auto until = std::chrono::steady_clock::now() + 60s;
    std::optional<std::chrono::steady_clock::time_point> seen_at;
    while (!stop && std::chrono::steady_clock::now() < until) {
      if (!seen_at && overlay_seen) seen_at = std::chrono::steady_clock::now();
      if (seen_at && std::chrono::steady_clock::now() - *seen_at > 300ms) break;
      point(0.6 + 0.001 * (sent++ % 100));
      std::this_thread::sleep_for(20ms);
    }
    point(0.25);
  });
  struct Join {
    std::thread& t;
    std::atomic<bool>& stop;
    ~Join() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } join{pointing, stop};
  std::this_thread::sleep_for(500ms);
  auto shared = ann_.share_in_full_control(window);
  ASSERT_TRUE(shared) << shared.error() << ann_.report();
  ASSERT_TRUE(eventually([&] { return ann_.has_page("surface=sharer"); }, 20s)) << ann_.report();
  overlay_seen = true;
  pointing.join();
  std::printf("pointers sent while the overlay came up: %d\n", sent.load());

  auto overlay = ann_.page_at("surface=sharer", 20s);
  ASSERT_NE(overlay, nullptr) << ann_.report();
  double left = -1;
  EXPECT_TRUE(eventually(
      [&] {
        auto v = overlay->evaluate(
            "parseFloat(document.querySelector('[data-pointer=\"ctl\"]')?.style.left ?? '-100')");
        if (v && v->is_number()) left = v->get<double>();
        return std::abs(left - 25) < 1;
      },
      6s))
      << "ctl's last pointer is not drawn where it was sent: left " << left << "%" << ann_.report();
  const auto log = ann_.report();
  EXPECT_EQ(log.find("__tavixTelepointer is not a function"), std::string::npos)
      << "a pointer reached the overlay page before its functions";
  EXPECT_FALSE(ann_.aborted()) << log;
}

// One participant shares 24 windows at once, four times over: each time Ann
// opens no more than eight of them, says so on her screen once, and when the
// shares end every window closes and what they took is given back. After
// each of the last two bursts her anonymous memory is within 10 % of what it
// was after the first two: a room cannot take her memory by coming and
// going.
TEST_F(HostileRoom, OneParticipantsManyWindowsOpenOnlyUpToTheLimitAndGiveTheirMemoryBack) {
  if (IsSkipped() || HasFatalFailure()) return;
  constexpr std::uint32_t kWindows = 24;
  constexpr std::size_t kLimit = 8;
  constexpr int kSettling = 2, kRounds = 2;
  const std::string notice = "hoarder is sharing more than 8 windows; only 8 are shown";
  // Every toast text that names the limit, as the main page puts it up.
  ASSERT_TRUE(ann_.page->evaluate(R"JS((() => {
    window.__limitToasts = [];
    new MutationObserver(() => {
      for (const el of document.querySelectorAll('[role="status"], [role="alert"], .toast, body *')) {
        const t = el.childElementCount === 0 ? el.textContent.trim() : '';
        if (t.includes('windows; only') && !window.__limitToasts.includes(t)) window.__limitToasts.push(t);
      }
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
    return true;
  })())JS"));
  const auto toasts = [&] {
    auto v = ann_.page->evaluate("window.__limitToasts.splice(0)");
    return v && v->is_array() ? *v : json::Json::array();
  };
  const auto hoarders_windows = [&]() -> long {
    // A read of the remote windows the core keeps, held back ones among them, which no page lists.
    auto list = ann_.invoke("compositor_list_windows", json::Json::object(), 10000);
    if (!list || !list->is_array()) return -1;
    return std::count_if(list->begin(), list->end(),
                         [](const json::Json& w) { return w.value("ownerIdentity", "") == "hoarder"; });
  };
  const auto held_lines = [&] { return lines_with(ann_.report(), "is held back (").size(); };

  // Whether the heap was trimmed after the last window went.
  const auto trimmed_since_last_close = [&] {
    const auto log = ann_.report();
    const auto trim = log.rfind("windows compositor: gave the memory of closed windows back");
    const auto close = log.rfind("windows compositor: removed remote window for");
    return trim != std::string::npos && (close == std::string::npos || trim > close);
  };

  // The first bursts size what the process keeps for one (the web engine's
  // caches, the media engine's pools, the compositor thread and its display
  // connection; the test media server also leaves each subscription's media
  // section negotiated): measured 122 MiB before them, 161 and 171 MiB after
  // the first two, then 175, 176 and 177 MiB, against 2.5 GiB kept after a
  // burst of 64 when nothing was given back. What a burst keeps is measured
  // from there; the later bursts still add a few MiB each, so two of them
  // are measured.
  const long start = anonymous_kib(ann_.app->pid());
  long before = 0;
  std::vector<long> opened, after_round;
  for (int round = 0; round < kSettling + kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto held_before = held_lines();
    auto joined = room::test::join(servers_.sfu(), "hoarder", meeting_room(), room::test::test_options(),
                                   {{"canUpdateOwnMetadata", true}});
    auto hoarder = std::make_unique<WindowHoarder>(joined.room);
    for (std::uint32_t id = 1; id <= kWindows; ++id) ASSERT_EQ(hoarder->share(id), "") << id;
    // The limit's windows open, and once every track has reached Ann the
    // rest are held back, one log line each, and no more open.
    EXPECT_TRUE(eventually([&] { return hoarders_windows() >= static_cast<long>(kLimit); }, 60s))
        << hoarders_windows() << " windows" << ann_.report();
    EXPECT_TRUE(eventually([&] { return held_lines() - held_before >= kWindows - kLimit; }, 60s))
        << held_lines() - held_before << " held back";
    std::this_thread::sleep_for(3s);
    const long open = hoarders_windows();
    EXPECT_EQ(open, static_cast<long>(kLimit)) << ann_.report();
    EXPECT_EQ(held_lines() - held_before, kWindows - kLimit);
    // Said once, on her screen.
    const auto shown = toasts();
    EXPECT_EQ(shown, json::Json::array({notice})) << shown.dump();

    hoarder->leave();
    hoarder.reset();
    EXPECT_TRUE(eventually([&] { return hoarders_windows() == 0; }, 60s)) << hoarders_windows() << ann_.report();
    EXPECT_TRUE(eventually([&] { return !ann_.has_page("compositor/"); }, 30s)) << "a window's web view stayed";
    // The memory the windows freed goes back once the closing is over.
    EXPECT_TRUE(eventually(trimmed_since_last_close, 60s)) << "never given back";
    std::this_thread::sleep_for(1s);
    if (round < kSettling) {
      before = anonymous_kib(ann_.app->pid());
      continue;
    }
    opened.push_back(open);
    after_round.push_back(anonymous_kib(ann_.app->pid()));
  }
  const long after = after_round.empty() ? 0 : after_round.back();
  std::printf("viewer's anonymous memory: %ld KiB before any window, %ld after the first bursts, after each later one:",
              start, before);
  for (std::size_t i = 0; i < after_round.size(); ++i) std::printf(" %ld (%ld windows)", after_round[i], opened[i]);
  std::printf(" (%+.1f %%)\n", 100.0 * double(after - before) / double(before));
  // What the first bursts set up is bounded too (measured 1.3 times what
  // the process held before them; 4 times when nothing was given back).
  EXPECT_LE(before, start + start / 2) << "the first bursts kept " << (before - start) / 1024 << " MiB";
  for (const long a : after_round)
    EXPECT_LE(a, before + before / 10) << "the windows kept " << (a - before) / 1024 << " MiB";
  EXPECT_FALSE(ann_.aborted()) << ann_.report();
}

}  // namespace
}  // namespace tavix::test
