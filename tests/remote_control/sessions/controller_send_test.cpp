// The controller's send path over a real runtime and an in-memory room: which
// inputs go alone and which ride in the window's redundant stream, a
// stream's bundle twice at once and then its trailing copies, a failed first
// copy that starts nothing; finding the remote window and its room, the
// clipboard target, drafts made into messages and long texts cut into
// pieces, the share stamp of a request, and the request time-out.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "remote_control/sessions/controller_send.hpp"
#include "tavix_test/fake_room.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/recording_events.hpp"
#include "tavix_test/state_steps.hpp"
#include "world.hpp"

namespace tavix::remote_control::sessions {
namespace {

using namespace rc_test;
using namespace std::chrono_literals;
using remote_control::protocol::RemoteControlCapability;
using remote_control::protocol::RemoteControlTargetKind;

// Records every publish, and fails them while `failing` is set.
class Wire final : public room::RoomView {
 public:
  explicit Wire(Executor ex) : inner_(std::make_shared<test::FakeRoom>(std::move(ex))) {}
  room::RoomEventReceiver subscribe() override { return inner_->subscribe(); }
  room::LocalParticipant local_participant() const override { return inner_->local_participant(); }
  std::map<std::string, room::RemoteParticipant> remote_participants() const override {
    return inner_->remote_participants();
  }
  Task<room::RoomResult<>> publish_data(room::DataPacket packet) override {
    std::lock_guard lock(mutex_);
    ++attempts_;
    if (failing) co_return tavix::unexpected(room::RoomModelError::internal("data channel closed"));
    sent_.push_back({std::move(packet), std::chrono::steady_clock::now()});
    co_return room::RoomResult<>{};
  }
  Task<room::RoomResult<rtc::StatsReport>> track_stats(std::string sid) override {
    return inner_->track_stats(std::move(sid));
  }
  Task<room::RoomResult<>> close() override { return inner_->close(); }

  struct Sent {
    room::DataPacket packet;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::size_t attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
  }
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = 3s) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (sent().size() >= n) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  std::atomic<bool> failing{false};

 private:
  std::shared_ptr<test::FakeRoom> inner_;
  mutable std::mutex mutex_;
  std::vector<Sent> sent_;
  std::size_t attempts_ = 0;
};

class ControllerSend : public ::testing::Test {
 protected:
  Runtime rt{{.workers = 2, .blocking_threads = 1, .name = "rc-ctl-rt"}};
  ManualClocks clocks;
  RemoteControlCore core{clocks};
  std::shared_ptr<Wire> wire = std::make_shared<Wire>(rt.executor());

  void open_stream() { core.streams().open_controller_stream(7, "host", std::string("grant-token")); }
  Result<void> send(RemoteControlMessage m) { return rt.block_on(send_draft(rt, core, wire, std::move(m))); }
};

RemoteControlMessage with_buttons(RemoteControlMessage m, std::optional<std::uint16_t> buttons) {
  m.buttons = buttons;
  return m;
}

TEST_F(ControllerSend, HoverMovesAndControlMessagesGoAloneWhileEveryOtherInputRidesAnOpenStream) {
  auto no_action = pointer(RemoteControlAction::down);
  no_action.action.reset();
  struct Row {
    const char* what;
    RemoteControlMessage message;
    bool stream_open;
    bool bundled;
  };
  const std::vector<Row> rows = {
      {"hover move", pointer(RemoteControlAction::move), true, false},
      {"move with buttons 0", with_buttons(pointer(RemoteControlAction::move), 0), true, false},
      {"drag", with_buttons(pointer(RemoteControlAction::move), 1), true, true},
      {"pointer without action", no_action, true, true},
      {"key", key_down(), true, true},
      {"key without a stream", key_down(), false, false},
      {"request", message(RemoteControlType::request), true, false},
      {"release", message(RemoteControlType::release), true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    RemoteControlCore fresh{clocks};
    if (row.stream_open) fresh.streams().open_controller_stream(7, "host", std::string("grant-token"));
    auto room = std::make_shared<Wire>(rt.executor());
    ASSERT_TRUE(rt.block_on(send_draft(rt, fresh, room, row.message)));
    ASSERT_TRUE(room->wait_for(1));
    const auto first = room->sent().front().packet;
    EXPECT_EQ(first.destination_identities, std::vector<std::string>{"host"});
    const auto bundle = remote_control::protocol::InputBundle::detect(first.payload);
    EXPECT_EQ(bundle.has_value(), row.bundled);
    if (bundle) {
      EXPECT_EQ(first.kind, room::DataPacketKind::Lossy);
      ASSERT_EQ(bundle->inputs.size(), 1u);
      EXPECT_EQ(bundle->inputs[0].kind, row.message.kind);
    } else {
      EXPECT_EQ(RemoteControlMessage::from_packet(first.payload).value(), row.message);
    }
  }
}

TEST_F(ControllerSend, AStreamsBundleGoesOutTwiceAtOnceThenTwiceMoreAt30And100Ms) {
  open_stream();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(send(key_down()));
  // Both immediate copies are out when the call returns.
  EXPECT_GE(wire->sent().size(), 2u);
  ASSERT_TRUE(wire->wait_for(4));
  std::this_thread::sleep_for(150ms);
  const auto sent = wire->sent();
  ASSERT_EQ(sent.size(), 4u) << "the trailing task ends after its second copy";
  EXPECT_EQ(sent[0].packet.payload, sent[1].packet.payload);
  EXPECT_GE(sent[2].at - started, 30ms);
  EXPECT_GE(sent[3].at - started, 100ms);
  for (const auto& s : sent) {
    auto b = remote_control::protocol::InputBundle::detect(s.packet.payload);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->inputs.front().code, "KeyA");
  }
}

TEST_F(ControllerSend, InputsSentBackToBackAllReachTheHostInStreamOrder) {
  open_stream();
  for (std::uint64_t seq = 1; seq <= 3; ++seq) {
    auto k = key_down();
    k.seq = seq;
    ASSERT_TRUE(send(k));
  }
  // Whether the later two were paced or cut at once, the last bundle that
  // goes out holds every input still pending, so each number arrives.
  std::this_thread::sleep_for(200ms);
  std::set<std::uint64_t> seen;
  for (const auto& s : wire->sent()) {
    auto b = remote_control::protocol::InputBundle::detect(s.packet.payload);
    ASSERT_TRUE(b);
    for (std::size_t i = 0; i < b->inputs.size(); ++i) {
      seen.insert(b->inputs[i].seq);
      if (i > 0) {
        EXPECT_LT(b->inputs[i - 1].seq, b->inputs[i].seq);
      }
    }
  }
  EXPECT_EQ(seen, (std::set<std::uint64_t>{1, 2, 3}));
}

TEST_F(ControllerSend, AFailedFirstCopyIsReturnedAndStartsNoSecondCopyNorTrailingTask) {
  open_stream();
  wire->failing = true;
  auto sent = send(key_down());
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().find("data channel closed"), std::string::npos);
  wire->failing = false;
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(wire->attempts(), 1u);
  EXPECT_TRUE(wire->sent().empty());

  // A direct publish's error comes back unchanged too.
  wire->failing = true;
  auto direct = send(pointer(RemoteControlAction::move));
  ASSERT_FALSE(direct);
  EXPECT_NE(direct.error().find("data channel closed"), std::string::npos);
}

// ---- finding the window ----

struct Registry {
  std::vector<std::pair<std::uint32_t, RemoteShare>> shown;
  std::set<std::pair<std::uint32_t, std::string>> listed;
  std::vector<std::pair<std::uint32_t, bool>> overlay;
  std::optional<std::string> overlay_error;

  RemoteWindows windows() {
    RemoteWindows w;
    w.share_target = [this](std::uint32_t id, const std::optional<std::string>& owner) -> std::optional<RemoteShare> {
      for (const auto& [wid, share] : shown)
        if (wid == id && (!owner || *owner == share.owner_identity)) return share;
      return std::nullopt;
    };
    w.listed = [this](std::uint32_t id, std::string_view owner) { return listed.contains({id, std::string(owner)}); };
    w.set_overlay = [this](std::uint32_t id, const std::optional<std::string>&, bool on) -> Result<void> {
      if (overlay_error) return fail(*overlay_error);
      overlay.emplace_back(id, on);
      return {};
    };
    return w;
  }
};

class RemoteWindowLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    registry.shown.push_back({7, RemoteShare{"host", "share-1", false}});
    registry.shown.push_back({9, RemoteShare{"host", "share-2", true}});
    registry.listed = {{7, "host"}, {9, "host"}, {11, "host"}};
  }
  void join() {
    session::JoinedRoom joined;
    joined.identity = "me";
    joined.view = room;
    test::state_step(session, session.set_joined(std::move(joined)));
  }
  Runtime rt{{.workers = 1, .blocking_threads = 1, .name = "rc-ctl-rt2"}};
  session::SessionState session{rt.executor()};
  std::shared_ptr<test::FakeRoom> room = std::make_shared<test::FakeRoom>(rt.executor());
  Registry registry;
};

TEST_F(RemoteWindowLookup, TheWindowIsFoundInTheJoinedRoomWithTheRegistrysOwner) {
  const auto windows = registry.windows();
  EXPECT_EQ(resolve_remote_window(nullptr, windows, 7, std::nullopt).error(), "session state is not available");
  EXPECT_EQ(resolve_remote_window(&session, windows, 7, std::nullopt).error(),
            "join a room before using remote control");
  join();
  struct Row {
    std::uint32_t window;
    std::optional<std::string> owner;
    std::optional<std::string> error;
  };
  for (const auto& row : std::vector<Row>{{7, std::nullopt, std::nullopt},
                                          {7, "host", std::nullopt},
                                          {7, "someone-else", "remote window 7 is not open"},
                                          {11, "host", "remote window 11 is not open"},  // listed, hidden
                                          {12, std::nullopt, "remote window 12 is not open"}}) {
    SCOPED_TRACE(row.window);
    auto found = resolve_remote_window(&session, windows, row.window, row.owner);
    if (row.error) {
      EXPECT_EQ(found.error(), *row.error);
      continue;
    }
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->local_identity, "me");
    EXPECT_EQ(found->owner_identity, "host");
    EXPECT_EQ(found->room, room);
  }
}

TEST_F(RemoteWindowLookup, TheClipboardNeedsAnOpenApplicationWindowOfThatOwner) {
  const auto windows = registry.windows();
  EXPECT_EQ(resolve_clipboard_target(windows, 7, "host").value(), std::optional<std::string>("share-1"));
  EXPECT_EQ(resolve_clipboard_target(windows, 9, "host").error(),
            "remote clipboard requires an application-window share");
  EXPECT_EQ(resolve_clipboard_target(windows, 7, "other").error(), "remote window 7 is not open");
  EXPECT_EQ(resolve_clipboard_target(windows, 11, "host").error(), "remote window 11 is not open");
  EXPECT_EQ(resolve_clipboard_target(RemoteWindows{}, 7, "host").error(), "remote window 7 is not open");
}

TEST_F(RemoteWindowLookup, ARequestIsStampedWithTheLiveShareOrPassesBareForAHiddenListedWindow) {
  const auto windows = registry.windows();
  auto request = control_message(7, "host", "me", true, false, WallTime{std::chrono::milliseconds(1234)});
  EXPECT_EQ(request.kind, RemoteControlType::request);
  EXPECT_EQ(request.seq, 1234u);
  ASSERT_TRUE(request.sent_at_ms);
  ASSERT_TRUE(apply_overlay_step(windows, request, 7, "host"));
  EXPECT_EQ(request.target_kind, RemoteControlTargetKind::window);
  EXPECT_EQ(request.share_instance_id, "share-1");
  EXPECT_EQ(request.controller_capabilities.size(), 7u);

  auto display = control_message(9, "host", "me", true, true, WallTime{});
  EXPECT_EQ(display.reason, remote_control::protocol::RemoteControlReason::requestEscalation);
  ASSERT_TRUE(apply_overlay_step(windows, display, 9, "host"));
  EXPECT_EQ(display.target_kind, RemoteControlTargetKind::display);
  EXPECT_EQ(display.controller_capabilities,
            (std::vector<RemoteControlCapability>{
                RemoteControlCapability::legacyControl, RemoteControlCapability::discretePointerV1,
                RemoteControlCapability::globalKeyboard, RemoteControlCapability::unicodeText,
                RemoteControlCapability::discreteScrollV1}));

  auto hidden = control_message(11, "host", "me", true, false, WallTime{});
  ASSERT_TRUE(apply_overlay_step(windows, hidden, 11, "host"));
  EXPECT_FALSE(hidden.target_kind);
  EXPECT_FALSE(hidden.share_instance_id);
  EXPECT_TRUE(hidden.controller_capabilities.empty());

  auto gone = control_message(12, "host", "me", true, false, WallTime{});
  EXPECT_EQ(apply_overlay_step(windows, gone, 12, "host").error(), "remote window 12 is not open");

  const auto release = control_message(7, "host", "me", false, false, WallTime{});
  EXPECT_EQ(release.kind, RemoteControlType::release);
  EXPECT_FALSE(release.reason);
}

TEST_F(RemoteWindowLookup, ATimedOutRequestTurnsTheOverlayOffAndShowsOneRequestFailed) {
  test::LogCapture logs;
  test::RecordingEvents events;
  const auto windows = registry.windows();
  join();
  // The window closed meanwhile: nothing touched, nothing shown.
  EXPECT_EQ(controller_status_timeout(&session, windows, events, 12, std::nullopt).error(),
            "remote window 12 is not open");
  EXPECT_TRUE(registry.overlay.empty());
  EXPECT_TRUE(events.events().empty());

  // The overlay cannot be reached: its error, no event.
  registry.overlay_error = "control overlay for window 7 is not open";
  EXPECT_EQ(controller_status_timeout(&session, windows, events, 7, std::nullopt).error(),
            "control overlay for window 7 is not open");
  EXPECT_TRUE(events.events().empty());

  registry.overlay_error.reset();
  ASSERT_TRUE(controller_status_timeout(&session, windows, events, 7, std::nullopt));
  EXPECT_EQ(registry.overlay, (std::vector<std::pair<std::uint32_t, bool>>{{7, false}}));
  const auto shown = events.named("remote-control-status");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].payload["status"], "requestFailed");
  EXPECT_EQ(shown[0].payload["controllerId"], "host");
  EXPECT_EQ(shown[0].payload["ownerIdentity"], "host");
  EXPECT_FALSE(shown[0].payload.contains("grantToken"));
  EXPECT_EQ(shown[0].payload["message"].get<std::string>().size(), 88u);
  EXPECT_TRUE(logs.contains("controller timeout waiting for active status for window 7 controller='me'"));
  EXPECT_TRUE(logs.contains("8000ms without consent"));
}

// ---- drafts and texts ----

TEST(ControllerDraft, TheMessageTakesTheDraftsFieldsTheWindowsOwnerAndNotTheOwnerHint) {
  auto args = json::parse_strict(
      R"({"draft":{"kind":"key","action":"down","windowId":7,"targetOwnerId":"hint","seq":9,"key":"A",
          "code":"KeyA","repeat":true,"location":1,"grantToken":"page-token","sentAtMs":55,
          "modifiers":{"shift":true}}})");
  ASSERT_TRUE(args);
  auto draft = RemoteControlDraft::parse("remote_control_send", *args);
  ASSERT_TRUE(draft) << draft.error();
  const auto m = message_from_draft(*draft, "me", "host");
  EXPECT_EQ(m.v, 1);
  EXPECT_EQ(m.kind, RemoteControlType::key);
  EXPECT_EQ(m.target_user_id, "host");
  EXPECT_EQ(m.controller_id, "me");
  EXPECT_EQ(m.window_id, 7u);
  EXPECT_EQ(m.seq, 9u);
  EXPECT_EQ(m.code, "KeyA");
  EXPECT_TRUE(m.repeat);
  EXPECT_EQ(m.location, 1);
  EXPECT_EQ(m.grant_token, "page-token");
  EXPECT_EQ(m.sent_at_ms, 55u);
  EXPECT_TRUE(m.modifiers.shift);
  EXPECT_FALSE(m.modifiers.ctrl);
  EXPECT_TRUE(m.host_capabilities.empty());
  EXPECT_FALSE(m.supports_binary_hot_path);
  EXPECT_FALSE(m.supports_redundant_input);
  EXPECT_EQ(RemoteControlMessage::from_packet(m.serialize()).value(), m);
}

TEST(ControllerDraft, TextsAreCutIntoPiecesOfAThousandCharactersNeverInsideOne) {
  const std::string emoji = "\xF0\x9F\x8E\x89";  // one character, four bytes
  struct Row {
    const char* what;
    std::string text;
    std::vector<std::size_t> piece_chars;
  };
  const std::vector<Row> rows = {
      {"empty", "", {0}},
      {"exactly 1000", std::string(1000, 'a'), {1000}},
      {"1001", std::string(1001, 'a'), {1000, 1}},
      {"an emoji as the thousandth", std::string(999, 'a') + emoji + "b", {1000, 1}},
      {"an emoji as the thousand-and-first", std::string(1000, 'a') + emoji, {1000, 1}},
      {"2500 umlauts",
       [] {
         std::string s;
         for (int i = 0; i < 2500; ++i) s += "\xC3\xBC";
         return s;
       }(),
       {1000, 1000, 500}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto pieces = split_text_chunks(row.text);
    std::vector<std::size_t> chars;
    std::string joined;
    for (const auto& p : pieces) {
      chars.push_back(char_count(p));
      joined += p;
    }
    EXPECT_EQ(chars, row.piece_chars);
    EXPECT_EQ(joined, row.text);
  }
  EXPECT_EQ(split_text_chunks(std::string(999, 'a') + emoji + "b")[0].substr(999), emoji);
}

}  // namespace
}  // namespace tavix::remote_control::sessions
