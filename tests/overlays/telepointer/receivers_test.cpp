// The per-room receivers of pointer and draw messages and `draw_send`, on the
// in-memory room with the real compositor and overlay registries: who a
// message is attributed to, where it is delivered, what is dropped, and the
// per-sender flood guard.

#include <gtest/gtest.h>

#include "diagnostics/cockpit/state.hpp"
#include "fake_shell.hpp"
#include "overlays/draw/draw.hpp"
#include "overlays/registry/registry.hpp"
#include "overlays/telepointer/pointer_message.hpp"
#include "overlays/telepointer/receiver.hpp"
#include "session/state/session_state.hpp"
#include "tavix_test/fake_room.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/state_steps.hpp"
#include "view/compositor/labels.hpp"
#include "view/compositor/registry.hpp"

using namespace std::chrono_literals;

namespace tavix {
namespace {

using pointers_test::FakeShell;
using room::room_event::DataReceived;

// Builds the label with the compositor's own function, so the views these tests register and the
// labels they expect for an owner and window id cannot drift apart from the delivery code's.
std::string pointer_label(const std::string& owner, std::uint32_t id) {
  return compositor::pointer_overlay_label({owner, id});
}

// Each test starts the receivers it needs, pushes packets into the in-memory room and reads back
// what the shell recorded: an entry with a label is a script run in one overlay's page, an entry
// with a name is an event. The receivers run on the runtime's worker threads, so a test has to
// wait for records before it checks them. The compositor and overlay registries are shared by the
// whole process, which is why they are emptied both before and after each test.
class Receivers : public ::testing::Test {
 protected:
  void SetUp() override {
    compositor::replace_registry({});
    overlays::registry::clear_for_testing();
    room->local = test::local_participant("me", "Me");
    shell.state().manage(diagnostics_state);
  }
  // The spawned receivers hold plain pointers to `shell` and `clocks`. The room's events are
  // therefore closed here, while those members still exist, and not left to the destructors.
  void TearDown() override {
    room->close_events();
    compositor::replace_registry({});
    overlays::registry::clear_for_testing();
  }

  // The context carries the shared generation counter and also its value at this moment; the
  // receiver compares the two to learn that its room is out of date. `subscribe()` is evaluated
  // before the task is spawned, so packets pushed right after this call are not missed.
  void start_telepointer() {
    telepointer::ReceiverContext ctx{&shell, generation, generation->load(), &clocks};
    rt.spawn("telepointer receiver", telepointer::receive_loop(ctx, room, room->subscribe()));
  }
  void start_draw() {
    draw::ReceiverContext ctx{&shell, generation, generation->load(), &clocks};
    rt.spawn("draw receiver", draw::receive_loop(ctx, room->subscribe()));
  }
  // `from` is the sender as the room vouches for it, separate from any identity written in the
  // payload; `std::nullopt` stands for a packet without a sender.
  void push(std::string payload, std::optional<room::RemoteParticipant> from,
            std::string topic = std::string(telepointer::kTopic)) {
    room->push(DataReceived{std::make_shared<const std::string>(std::move(payload)), std::move(topic),
                            room::DataPacketKind::Lossy, std::move(from)});
  }
  // Waits for `n` records, then a little longer to see that no more come.
  std::vector<FakeShell::Record> settle(std::size_t n) {
    // A non-fatal check, since gtest's ASSERT macros cannot be used in a function that returns a
    // value. Tests that index into the result therefore assert its size first.
    EXPECT_TRUE(shell.wait_for(n)) << "only " << shell.records().size() << " of " << n;
    std::this_thread::sleep_for(50ms);
    return shell.records();
  }
  // Copies the messages out under the lock, because receivers may be adding entries from a worker
  // thread.
  std::vector<std::string> journal(std::string_view category) {
    auto lock = diagnostics_state->lock();
    std::vector<std::string> out;
    for (const auto& e : diagnostics_state->data().journal)
      if (e.category == category) out.push_back(e.message);
    return out;
  }
  // Puts the local user in the room as "me", sharing the given windows. The draw receiver needs
  // this to recognise a drawing on one of the user's own windows.
  void join(std::vector<std::uint32_t> shared) {
    auto session = std::make_shared<session::SessionState>(rt.executor());
    session::JoinedRoom joined;
    joined.identity = "me";
    joined.view = room;
    for (auto id : shared) {
      session::ShareEntry e;
      e.window_id = id;
      joined.shares.push_back(std::move(e));
    }
    test::state_step(*session, session->set_joined(std::move(joined)));
    shell.state().manage(session);
  }

  // Declared first, so it is built before and destroyed after the shell and the room, which are
  // both constructed from it.
  Runtime rt{{.workers = 2, .blocking_threads = 1, .name = "pointers-rt"}};
  FakeShell shell{rt};
  // Time moves only when a test advances it, so the rate limits earn nothing during a slow run and
  // the expected counts are exact.
  ManualClocks clocks;
  std::shared_ptr<test::FakeRoom> room = std::make_shared<test::FakeRoom>(rt.executor());
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(4);
  std::shared_ptr<diagnostics::DiagnosticsState> diagnostics_state = std::make_shared<diagnostics::DiagnosticsState>();
  test::LogCapture logs;
};

// The padded name must come out trimmed as "Bob", and the metadata supplies the palette index 2
// seen in the expected output.
const auto bob = [] { return test::participant("bob", "  Bob ", R"({"tavixIdentityPaletteIndex":2})"); };

TEST_F(Receivers, PointerUpdatesNameTheirAuthenticatedSenderAndReachTheOverlaysOfTheirWindow) {
  // Window 7 is bob's, shown here in a pointer overlay; window 9 is one the local user shares,
  // with a sharer overlay. Each has a view registered, since a script needs a page to run in.
  compositor::replace_registry({compositor::RemoteWindowEntry{7, "bob", "bob", "T"}});
  shell.add_view(pointer_label("bob", 7));
  overlays::registry::set_label(9, overlays::registry::overlay_label(9));
  shell.add_view(overlays::registry::overlay_label(9));
  start_telepointer();

  // Ignored without a trace: another topic, one that merely begins with
  // ours, a payload that is no pointer message.
  push(R"({"windowId":7,"userId":"bob","x":0.5,"y":0.5,"visible":true})", bob(), "tavix.chat");
  push(R"({"windowId":7,"userId":"bob","x":0.5,"y":0.5,"visible":true})", bob(), "tavix.telepointer2");
  push(R"({"windowId":7,"userId":"bob","x":0.5,"y":0.5,"visible":true,"activity":"hover"})", bob());
  // Dropped with the WARN line: no sender, a blank sender.
  push(R"({"windowId":7,"userId":"bob","x":0.5,"y":0.5,"visible":true})", std::nullopt);
  // An identity made only of whitespace counts as no sender at all.
  push(R"({"windowId":7,"userId":"bob","x":0.5,"y":0.5,"visible":true})", test::participant(" \t", "", ""));
  // A stated identity that is not the sender's; the sender's own window.
  push(R"({"windowId":7,"userId":"mallory","x":0.25,"y":0.75,"visible":true,"activity":"click"})", bob());
  // A viewer's pointer over the local user's shared window 9.
  push(R"({"windowId":9,"userId":"bob","x":0.5,"y":0.5,"visible":false,"surfaceOwnerId":"me"})", bob());
  // A window nobody shows still raises the event.
  push(R"({"windowId":11,"userId":"bob","x":0.5,"y":0.5,"visible":true})", bob());

  // Three of the eight packets pass. Those for windows 7 and 9 give a script call and an event
  // each, the one for window 11 only an event: 2 + 2 + 1 = 5.
  auto records = settle(5);
  ASSERT_EQ(records.size(), 5u);
  // `userId` is bob although the payload said mallory: identity, name and palette come from the
  // authenticated sender. The position is unchanged because window 7 has no content crop.
  const std::string first =
      R"({"windowId":7,"userId":"bob","displayName":"Bob","paletteIndex":2,"x":0.25,"y":0.75,"visible":true,)"
      R"("activity":"click"})";
  EXPECT_EQ(records[0].label, pointer_label("bob", 7));
  EXPECT_EQ(records[0].text, "window.__tavixTelepointer(" + first + ");");
  EXPECT_EQ(records[1].name, "telepointer-update");
  EXPECT_EQ(records[1].text, first);
  // Spelled out instead of calling `overlay_label`, so a change of the label format fails here.
  EXPECT_EQ(records[2].label, "tavix-sharer-pointer-9");
  EXPECT_NE(records[2].text.find(R"("userId":"bob","surfaceOwnerId":"me")"), std::string::npos);
  EXPECT_EQ(records[3].name, "telepointer-update");
  EXPECT_EQ(records[4].name, "telepointer-update");
  EXPECT_NE(records[4].text.find(R"("windowId":11)"), std::string::npos);
  EXPECT_EQ(logs.count("telepointer: ignored update without authenticated sender identity"), 2u);
}

TEST_F(Receivers, PointerPositionsAreRemappedIntoTheContentCropAndDroppedOutsideIt) {
  compositor::RemoteWindowEntry entry{7, "bob", "bob", "T"};
  // The crop is left, top, width and height as fractions of the whole window. A point maps to ((x
  // - left) / width, (y - top) / height).
  entry.content_crop = compositor::ContentCrop{0.1, 0.2, 0.8, 0.6};
  compositor::RemoteWindowEntry empty{8, "bob", "bob", "T"};
  // A crop of zero width has no inside, so its updates must be dropped before anything is divided
  // by that width.
  empty.content_crop = compositor::ContentCrop{0.1, 0.2, 0.0, 0.6};
  compositor::replace_registry({entry, empty});
  start_telepointer();

  // 0.05 lies left of the crop's edge at 0.1. The update is dropped even though it says the
  // pointer is hidden.
  push(R"({"windowId":7,"userId":"bob","x":0.05,"y":0.5,"visible":false})", bob());
  push(R"({"windowId":8,"userId":"bob","x":0.5,"y":0.5,"visible":true})", bob());
  // On the right edge, which still counts as inside: (0.9 - 0.1) / 0.8 = 1.0 and (0.5 - 0.2) / 0.6
  // = 0.5.
  push(R"({"windowId":7,"userId":"bob","x":0.9,"y":0.5,"visible":true})", bob());
  // One record only: two updates are dropped, and with no view registered the third raises just
  // the event.
  auto records = settle(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text, R"({"windowId":7,"userId":"bob","displayName":"Bob","paletteIndex":2,"x":1.0,)"
                             R"("y":0.5,"visible":true})");
}

TEST_F(Receivers, EveryThirtiethPointerUpdateIsLoggedAndJournalled) {
  start_telepointer();
  // Sixty packets stay well within a sender's burst, so the flood guard drops none and the count
  // is exact.
  for (int i = 0; i < 60; ++i) push(R"({"windowId":3,"userId":"bob","x":0.5,"y":0.5,"visible":true})", bob());
  settle(60);
  // Any 60 updates in a row hold two multiples of 30, whatever came before.
  EXPECT_EQ(logs.count("-> emitting to overlay"), 2u);
  auto entries = journal("telepointer");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_NE(entries[0].find("for window 3 from authenticated 'bob' (x=0.50 y=0.50 visible=true)"), std::string::npos);
}

TEST_F(Receivers, ReceiversEndOnTheFirstEventAfterTheGenerationMoved) {
  start_telepointer();
  start_draw();
  push(R"({"windowId":3,"userId":"bob","x":0.5,"y":0.5,"visible":true})", bob());
  // Waiting for this record proves the pointer receiver was running before the generation moves.
  settle(1);
  // Moving the counter wakes nobody. The receivers compare generations when an event arrives,
  // hence the packets pushed next.
  generation->fetch_add(1);
  push(R"({"windowId":3,"userId":"bob","x":0.5,"y":0.5,"visible":true})", bob());
  push(R"({"v":1,"type":"clear","windowId":2147483650,"ownerIdentity":"bob","seq":1})", bob(), "tavix.draw");
  // No further record is expected, so there is nothing to wait for but time.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(shell.records().size(), 1u);
  EXPECT_EQ(logs.count("telepointer: receiver exiting for stale room generation"), 1u);
  EXPECT_EQ(logs.count("draw: receiver exiting for stale room generation"), 1u);
}

// One participant flooding a topic is cut to its bucket before decoding;
// the others keep their own.
TEST_F(Receivers, AFloodingSenderIsHeldToItsBucketAndOthersPassBeside) {
  start_telepointer();
  // The stated `userId` is the same in both senders' packets; the buckets go by the authenticated
  // sender.
  const auto msg = R"({"windowId":3,"userId":"x","x":0.5,"y":0.5,"visible":true})";
  for (int i = 0; i < 450; ++i) push(msg, bob());
  auto carol = test::participant("carol", "Carol", "");
  // Pushed last on purpose: once carol's record is in, all of bob's 450 packets have been judged,
  // and the clock can be advanced without affecting them.
  push(msg, carol);
  settle(401);
  // Bob's bucket holds 400, so 50 of his packets are dropped; carol's single packet draws on her
  // own bucket: 400 + 1 = 401.
  EXPECT_EQ(shell.records().size(), 401u);
  EXPECT_EQ(logs.count("over the per-sender rate"), 1u);  // at most one line a second
  clocks.advance(1s);
  for (int i = 0; i < 250; ++i) push(msg, bob());
  settle(601);
  EXPECT_EQ(shell.records().size(), 601u);  // 200 more earned in that second
  EXPECT_EQ(logs.count("over the per-sender rate"), 2u);
  // The first drop was logged at once and the next 49 were only counted. The first drop after the
  // clock moved reports those 49 and itself, 50 in all.
  EXPECT_EQ(logs.count("telepointer: dropped 50 packet(s) over the per-sender rate, the last from 'bob'"), 1u);
}

TEST_F(Receivers, DrawFloodIsHeldToSixtyASecondWithABurstOf120) {
  start_draw();
  const auto msg = R"({"v":1,"type":"clear","windowId":2147483650,"ownerIdentity":"bob","seq":1})";
  for (int i = 0; i < 130; ++i) push(msg, bob(), "tavix.draw");
  settle(120);
  EXPECT_EQ(shell.records().size(), 120u);
  // Half a second at 60 a second earns 30 packets, so 30 of the next 40 pass: 120 + 30 = 150.
  clocks.advance(500ms);
  for (int i = 0; i < 40; ++i) push(msg, bob(), "tavix.draw");
  settle(150);
  EXPECT_EQ(shell.records().size(), 150u);
}

TEST_F(Receivers, ReceivedDrawingsAreCheckedNamedAndDeliveredToTheirPage) {
  join({9});
  compositor::replace_registry({compositor::RemoteWindowEntry{7, "bob", "bob", "T"}});
  shell.add_view(pointer_label("bob", 7));
  overlays::registry::set_label(9, overlays::registry::overlay_label(9));
  shell.add_view(overlays::registry::overlay_label(9));
  start_draw();
  const std::string topic(draw::kTopic);

  // An unsupported version is reported as a malformed payload, not as an invalid one.
  push(R"({"v":300,"type":"end","windowId":9,"ownerIdentity":"me","strokeId":"s","seq":1})", bob(), topic);
  // Wrong twice, with a point outside 0..1 and no sender, yet only the point is reported: the
  // payload is validated before the sender is looked at.
  push(R"({"v":1,"type":"begin","windowId":9,"ownerIdentity":"me","strokeId":"s","seq":1,"points":[[2,0]]})",
       std::nullopt, topic);
  push(R"({"v":1,"type":"end","windowId":9,"ownerIdentity":"me","strokeId":"s","seq":1})", std::nullopt, topic);
  push(R"({"v":1,"type":"end","windowId":9,"ownerIdentity":"me","strokeId":"s","seq":1})", bob(), "tavix.drawing");
  // On the local user's own shared window: begin and end are told, points not.
  push(R"({"v":1,"type":"begin","windowId":9,"ownerIdentity":"me","strokeId":"s1","seq":1,"points":[[0,1]]})", bob(),
       topic);
  push(R"({"v":1,"type":"points","windowId":9,"ownerIdentity":"me","strokeId":"s1","seq":2,"points":[[1,1]]})", bob(),
       topic);
  push(R"({"v":1,"type":"end","windowId":9,"ownerIdentity":"me","strokeId":"s1","seq":3})", bob(), topic);
  // On bob's window as this desktop shows it; then one nobody shows.
  push(R"({"v":1,"type":"clear","windowId":7,"ownerIdentity":"bob","seq":4})", bob(), topic);
  push(R"({"v":1,"type":"clear","windowId":8,"ownerIdentity":"bob","seq":5})", bob(), topic);
  // A camera surface goes to the meeting page whatever is shared or shown.
  push(R"({"v":1,"type":"clear","windowId":2147483657,"ownerIdentity":"me","seq":6})", bob(), topic);

  // Three stroke messages for window 9, one clear for window 7 and one event for the camera
  // surface. Window 8 leaves only a log line.
  auto records = settle(5);
  ASSERT_EQ(records.size(), 5u);
  const std::string sharer = overlays::registry::overlay_label(9);
  EXPECT_EQ(records[0].label, sharer);
  // Points arrive as `[x,y]` pairs and reach the page as objects, and the drawer fields are filled
  // in from the sender. The leading `window.__tavixDraw &&` makes the script do nothing in a page
  // that has not defined the function yet.
  EXPECT_EQ(records[0].text,
            R"(window.__tavixDraw && window.__tavixDraw({"type":"begin","windowId":9,"ownerIdentity":"me",)"
            R"("drawerIdentity":"bob","drawerDisplayName":"Bob","drawerPaletteIndex":2,"strokeId":"s1","seq":1,)"
            R"("points":[{"x":0.0,"y":1.0}]}))");
  EXPECT_EQ(records[1].label, sharer);
  EXPECT_EQ(records[2].label, sharer);
  EXPECT_EQ(records[3].label, pointer_label("bob", 7));
  EXPECT_EQ(records[4].name, "draw-update");
  EXPECT_NE(records[4].text.find(R"("windowId":2147483657)"), std::string::npos);

  EXPECT_EQ(logs.count("draw: ignored malformed draw payload"), 1u);
  EXPECT_EQ(logs.count("draw: ignored invalid draw payload: draw payload points must be normalized"), 1u);
  EXPECT_EQ(logs.count("draw: ignored update without authenticated sender identity"), 1u);
  EXPECT_EQ(logs.count("draw: no pointer overlay for owner 'bob' window 8"), 1u);
  const std::vector<std::string> told = {
      "draw: delivered Begin stroke 's1' from 'bob' to own shared window 9 via sharer overlay '" + sharer + "'",
      "draw: delivered End stroke 's1' from 'bob' to own shared window 9 via sharer overlay '" + sharer + "'"};
  EXPECT_EQ(logs.containing("draw: delivered Begin stroke"), std::vector<std::string>{told[0]});
  EXPECT_EQ(logs.count("draw: delivered Points stroke"), 0u);
  // The journal holds exactly these two lines, so neither the delivery to bob's window 7 nor the
  // refused messages are entered under "draw".
  EXPECT_EQ(journal("draw"), told);
}

TEST_F(Receivers, DrawDeliveryLogsAFailedPageCall) {
  compositor::replace_registry({compositor::RemoteWindowEntry{7, "bob", "bob", "T"}});
  shell.add_view(pointer_label("bob", 7));
  shell.fail_evals(true);
  draw::DrawUpdate u;
  u.type = draw::DrawMessageType::clear;
  u.window_id = 7;
  u.owner_identity = "bob";
  // Called directly, without a receiver or a packet, so the log can be checked as soon as it
  // returns.
  draw::deliver_update(shell, u);
  EXPECT_EQ(logs.count("draw: failed to eval update for window 7 overlay '" + pointer_label("bob", 7) +
                       "': the page is gone"),
            1u);
}

// `draw_send`'s replies in the order they can arise, and what each
// publishes and shows.
TEST_F(Receivers, DrawSendRepliesAndLocalCopies) {
  // Decoding a draft is lenient: one without points or a stroke id still decodes, which lets the
  // cases below reach the checks inside `draw_send`.
  auto send = [&](const std::string& text) {
    auto d = draw::decode_draft(json::parse_strict(text).value());
    EXPECT_TRUE(d.has_value()) << text;
    return rt.block_on(draw::draw_send(shell, *d));
  };
  // Success becomes the empty string, so a reply can be compared as plain text.
  auto err = [](const Result<void>& r) { return r ? std::string() : r.error(); };
  // Both coordinates are out of range on purpose. A local draft is clamped to 0..1, whereas a
  // received message with such points is rejected.
  const std::string own = R"({"type":"begin","windowId":9,"ownerIdentity":"me","strokeId":"s","seq":1,)"
                          R"("points":[{"x":1.5,"y":-0.2}]})";

  EXPECT_EQ(err(send(own)), "session state is not available");
  auto session = std::make_shared<session::SessionState>(rt.executor());
  shell.state().manage(session);
  // The draft also lacks points, but not having joined a room is reported first.
  EXPECT_EQ(err(send(R"({"type":"begin","windowId":9,"ownerIdentity":"me","seq":1})")),
            "join a room before drawing on a shared window");
  {
    // Built by hand instead of through `join`, because the session has to be managed before it is
    // joined for the reply above to arise.
    session::JoinedRoom joined;
    joined.identity = "me";
    joined.view = room;
    session::ShareEntry e;
    e.window_id = 9;
    joined.shares.push_back(std::move(e));
    test::state_step(*session, session->set_joined(std::move(joined)));
  }
  compositor::replace_registry({compositor::RemoteWindowEntry{7, "bob", "bob", "T"}});
  shell.add_view(pointer_label("bob", 7));
  overlays::registry::set_label(9, overlays::registry::overlay_label(9));
  shell.add_view(overlays::registry::overlay_label(9));

  // The target check comes before validation; owner and id must both match.
  EXPECT_EQ(err(send(R"({"type":"begin","windowId":5,"ownerIdentity":"me","seq":1})")), "remote window 5 is not open");
  // Identities are compared with case, so "ME" is not the local user "me".
  EXPECT_EQ(err(send(R"({"type":"begin","windowId":9,"ownerIdentity":"ME","seq":1})")), "remote window 9 is not open");
  EXPECT_EQ(err(send(R"({"type":"begin","windowId":7,"ownerIdentity":"me","seq":1})")), "remote window 7 is not open");
  // The target is right this time, so validation is reached and reports the missing points.
  EXPECT_EQ(err(send(R"({"type":"begin","windowId":7,"ownerIdentity":"bob","strokeId":"s","seq":1})")),
            "draw begin/points messages require points");
  EXPECT_TRUE(room->published.empty());

  ASSERT_TRUE(send(own).has_value());
  ASSERT_EQ(room->published.size(), 1u);
  EXPECT_EQ(room->published[0].topic, "tavix.draw");
  EXPECT_EQ(room->published[0].kind, room::DataPacketKind::Reliable);
  EXPECT_TRUE(room->published[0].destination_identities.empty());
  // 1.5 became 1.0 and -0.2 became 0.0. The message carries no drawer fields; receivers take those
  // from the authenticated sender.
  EXPECT_EQ(room->published[0].payload,
            R"({"v":1,"type":"begin","windowId":9,"ownerIdentity":"me","strokeId":"s","seq":1,)"
            R"("points":[{"x":1.0,"y":0.0}]})");
  ASSERT_TRUE(send(R"({"type":"clear","windowId":7,"ownerIdentity":"bob","seq":2})").has_value());

  // Read without settling: the local copies are already in the shell when `draw_send` returns.
  auto records = shell.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].label, overlays::registry::overlay_label(9));
  // The local copy has the drawer's identity but neither display name nor palette index, unlike a
  // copy received from the room.
  EXPECT_EQ(records[0].text,
            R"(window.__tavixDraw && window.__tavixDraw({"type":"begin","windowId":9,"ownerIdentity":"me",)"
            R"("drawerIdentity":"me","strokeId":"s","seq":1,"points":[{"x":1.0,"y":0.0}]}))");
  EXPECT_EQ(records[1].label, pointer_label("bob", 7));

  // A failed publish is the reply, and nothing is shown.
  room->publish_error = "the data channel is closed";
  EXPECT_NE(err(send(own)).find("the data channel is closed"), std::string::npos);
  // Still the two records from before, which shows that publishing comes ahead of the local copy.
  EXPECT_EQ(shell.records().size(), 2u);
}

TEST(OverlayWake, RequestsBetweenTwoPassesCostOnePost) {
  struct Poster {
    int posts = 0;
    bool ok = true;
  } poster;
  // The waker is a plain function pointer with a context pointer, so the lambda captures nothing
  // and reaches `poster` through `c`.
  auto post = [](void* c) {
    auto* p = static_cast<Poster*>(c);
    ++p->posts;
    return p->ok;
  };
  overlays::registry::set_tracker_waker(nullptr, nullptr);
  overlays::registry::wake_tracker();  // no tracker: nothing, and nothing left pending
  EXPECT_FALSE(overlays::registry::wake_pending());

  overlays::registry::set_tracker_waker(post, &poster);
  for (int i = 0; i < 5; ++i) overlays::registry::wake_tracker();
  EXPECT_EQ(poster.posts, 1);
  // Stands for the tracker starting a pass: it clears the pending mark, and the next request posts
  // again.
  overlays::registry::take_wake();
  overlays::registry::wake_tracker();
  EXPECT_EQ(poster.posts, 2);
  overlays::registry::take_wake();

  poster.ok = false;  // a failed post leaves nothing pending, so the next one posts again
  overlays::registry::wake_tracker();
  EXPECT_FALSE(overlays::registry::wake_pending());
  poster.ok = true;
  overlays::registry::wake_tracker();
  // The failed attempt counts too: one post for the five requests, one after the first pass, one
  // that failed and one retry.
  EXPECT_EQ(poster.posts, 4);
  // The waker is process-wide and points at the local `poster`, so it has to be removed before
  // this test returns.
  overlays::registry::set_tracker_waker(nullptr, nullptr);
}

TEST(OverlayRegistry, LookupsWithoutAnOverlayAnswerNothing) {
  overlays::registry::clear_for_testing();
  EXPECT_FALSE(overlays::registry::overlay_hwnd(3));
  EXPECT_TRUE(overlays::registry::overlay_labels(3).empty());
  EXPECT_FALSE(overlays::registry::draw_active(3));
  overlays::registry::set_label(3, overlays::registry::overlay_label(3));
  overlays::registry::set_draw_active(3, true);
  EXPECT_EQ(overlays::registry::overlay_labels(3), std::vector<std::string>{"tavix-sharer-pointer-3"});
  EXPECT_TRUE(overlays::registry::draw_active(3));
  // Drops the label and the draw flag together, so a window that later uses the same id starts
  // without either.
  overlays::registry::forget(3);
  EXPECT_TRUE(overlays::registry::overlay_labels(3).empty());
  EXPECT_FALSE(overlays::registry::draw_active(3));
}

}  // namespace
}  // namespace tavix
