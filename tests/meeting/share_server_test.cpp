// Shares of real windows on a private X server, published through the test
// media server on loopback and watched by a second room: the track by its
// name and size, frames at the window's size, the metadata with the title
// and control mode, the stop that unpublishes and clears every per-window
// table, the close that stops every share, the refusals, the start
// that loses its commit race and leaves nothing behind, and the shares a
// lost connection stopped, started again by the rejoin as they were.
//
// The share's tasks are the real ones: its frame pump and its capture
// watchdog, started through the start's hooks as the app installs them.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <thread>

#include "meeting/close.hpp"
#include "meeting/room_loss.hpp"
#include "meeting/share_control_mode.hpp"
#include "meeting/share_pump.hpp"
#include "meeting/share_start.hpp"
#include "meeting/share_stop.hpp"
#include "meeting/share_toggle.hpp"
#include "meeting/share_watchdog.hpp"
#include "session/share_priority/share_priority.hpp"
#include "share/capture/capture_session.hpp"
#include "share/publisher/publication.hpp"
#include "tavix_test/eventually.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/recording_events.hpp"
#include "tavix_test/state_steps.hpp"
#include "tavix_test/x_test_client.hpp"
#include "tavix_test/xvfb.hpp"
#include "tests/support/e2e/room_fixture.hpp"

namespace tavix::meeting {
namespace {

using namespace std::chrono_literals;
using room::test::block_result;
using room::test::join;
using room::test::runtime;
using room::test::token_with;
using test::SfuServer;
using test::XTestClient;
namespace room_event = room::room_event;

template <class T>
T run(Task<T> task) {
  std::optional<T> out;
  runtime().block_on(
      [](Task<T> t, std::optional<T>* o) -> Task<void> { o->emplace(co_await std::move(t)); }(std::move(task), &out));
  return std::move(*out);
}

// Sets a UTF-8 property on a window of another client.
void set_utf8_property(std::uint32_t window, const char* name, const std::string& value) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  auto atom = [&](const char* n) {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(n)), n), nullptr);
    xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(r);
    return a;
  };
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom(name), atom("UTF8_STRING"), 8,
                      static_cast<std::uint32_t>(value.size()), value.data());
  xcb_flush(c);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // a round trip: the change is in
  xcb_disconnect(c);
}

using test::eventually;

// The per-window tables of the metadata document.
constexpr const char* kTables[] = {"tavixWindowTitles",        "tavixWindowScales",       "tavixWindowUrls",
                                   "tavixWindowColorProfiles", "tavixWindowKinds",        "tavixWindowShareInstances",
                                   "tavixWindowRegions",       "tavixWindowControlModes", "tavixWindowRemoteControl"};

class ShareServer : public test::XvfbTest {
 protected:
  static void SetUpTestSuite() {
    XvfbTest::SetUpTestSuite();
    sfu_ = new SfuServer();
  }
  static void TearDownTestSuite() {
    delete sfu_;
    sfu_ = nullptr;
    XvfbTest::TearDownTestSuite();
  }

  void SetUp() override {
    XvfbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    share_priority::reset_for_testing();
    room_ = "share-" + std::to_string(++rooms_);
    room::test::allow_loopback();
    auto connected = block_result(room_connection::RoomConnection::connect(
        runtime().executor(), sfu_->url(), token_with("alice", room_, {{"canUpdateOwnMetadata", true}})));
    ASSERT_TRUE(connected) << connected.error().display();
    alice_ = *connected;
    session_ = std::make_shared<session::SessionState>(runtime().executor());
    {
      session::JoinedRoom joined;
      joined.record.name = room_;
      joined.identity = "alice";
      joined.room = alice_;
      test::state_step(*session_, session_->set_joined(std::move(joined)));
    }
    bob_.emplace(join(*sfu_, "bob", room_));

    app_ = std::make_shared<MeetingApp>();
    app_->events = &events_;
    app_->runtime = &runtime();
    auto& env = app_->hooks.share.environment;
    env.capture.registry = &registry_;
    env.capture.catalog = &catalog_;
    app_->hooks.share.spawn_frame_pump = spawn_share_frame_pump;
    app_->hooks.share.spawn_watchdog = spawn_share_capture_watchdog;
  }

  void TearDown() override {
    if (session_) {
      EXPECT_TRUE(session_->shared_window_ids().empty()) << "every test stops its shares";
    }
    bob_.reset();
    if (alice_) {
      room::Room room = alice_->room();
      run(room.close());
    }
  }

  expected<bool, ShareError> toggle(std::uint32_t id, std::optional<std::string> mode = std::nullopt) {
    return run(toggle_share(app_, session_, id, std::string("#f06cc9"), std::move(mode)));
  }

  std::uint32_t register_window(const XTestClient& client) {
    auto token = registry_.register_window(client.window(), static_cast<std::uint32_t>(client.pid()));
    EXPECT_TRUE(token);
    return token ? *token : 0;
  }

  // Alice's metadata document as Bob's room has it, once `want` holds.
  std::optional<nlohmann::json> alice_metadata(const std::function<bool(const nlohmann::json&)>& want) {
    std::optional<nlohmann::json> seen;
    const bool ok = eventually(
        [&] {
          auto remotes = bob_->room.remote_participants();
          auto it = remotes.find("alice");
          if (it == remotes.end()) return false;
          auto doc = nlohmann::json::parse(it->second.metadata(), nullptr, false);
          if (doc.is_discarded()) return false;
          seen = doc;
          return want(doc);
        },
        15s);
    if (!ok) ADD_FAILURE() << "metadata never matched; last: " << (seen ? seen->dump() : "<none>");
    return ok ? seen : std::nullopt;
  }

  // The joined room's share list itself, for a test to read: used only
  // while no task of the test changes the list (a test arranges it on the
  // state's strand, through `test::change_joined`).
  const std::vector<session::ShareEntry>* shares() {
    return session_->read_joined([](auto* joined) { return &joined->shares; });
  }

  static SfuServer* sfu_;
  static int rooms_;
  std::string room_;
  std::shared_ptr<room_connection::RoomConnection> alice_;
  std::optional<room::test::Joined> bob_;
  std::shared_ptr<session::SessionState> session_;
  std::shared_ptr<MeetingApp> app_;
  test::RecordingEvents events_;
  capture::CaptureTargetRegistry registry_;
  capture::TargetCatalog catalog_;
};

SfuServer* ShareServer::sfu_ = nullptr;
int ShareServer::rooms_ = 0;

TEST_F(ShareServer, AWindowShareReachesAViewerWithItsTitleAndTheStopClearsEverything) {
  XTestClient client(320, 240, 40, 40);
  ASSERT_TRUE(client.ok());
  const std::string title = "Prüfung – Muster ✓";
  set_utf8_property(client.window(), "_NET_WM_NAME", title);
  const std::uint32_t id = register_window(client);
  const std::string track = "tavix-window-" + std::to_string(id);

  auto started = toggle(id, "fullControl");
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_TRUE(*started);
  ASSERT_EQ(events_.named("share-state-changed").size(), 1u);
  EXPECT_EQ(events_.named("share-state-changed")[0].text(),
            R"({"windowId":)" + std::to_string(id) + R"(,"shared":true})");
  std::string instance;
  {
    ASSERT_EQ(shares()->size(), 1u);
    const auto& entry = shares()->front();
    EXPECT_EQ(entry.title, title);
    EXPECT_EQ(entry.full_control, 1);
    EXPECT_EQ(entry.kind, publisher::ShareKind::window);
    EXPECT_EQ(entry.audio_scope, (session::ScreenAudioScope{false, static_cast<std::uint32_t>(client.pid())}));
    EXPECT_EQ(entry.screen_rect->get().width, 320);
    instance = entry.share_instance;
  }

  // Bob sees the track by its name at the window's size, and its frames.
  auto published = bob_->events.take<room_event::TrackPublished>(
      [&](const auto& e) { return e.publication.name() == track; });
  ASSERT_TRUE(published);
  EXPECT_EQ(published->publication.dimension(), (std::pair<std::uint32_t, std::uint32_t>{320, 240}));
  published->publication.set_subscribed(true);
  auto subscribed = bob_->events.take<room_event::TrackSubscribed>(
      [&](const auto& e) { return e.publication.sid() == published->publication.sid(); });
  ASSERT_TRUE(subscribed);
  room::test::FrameCounter frames(subscribed->track);
  EXPECT_TRUE(frames.wait_more(320, 240, 10)) << "frames at the window's size";

  const std::string key = std::to_string(id);
  auto doc = alice_metadata([&](const nlohmann::json& d) {
    return d.contains("tavixWindowControlModes") && d["tavixWindowControlModes"].contains(key);
  });
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["tavixWindowTitles"][key], title);
  EXPECT_EQ((*doc)["tavixWindowKinds"][key], "window");
  EXPECT_EQ((*doc)["tavixWindowScales"][key], 1.0);
  EXPECT_EQ((*doc)["tavixWindowShareInstances"][key], instance);
  EXPECT_EQ((*doc)["tavixWindowControlModes"][key], "fullControl");
  EXPECT_EQ((*doc)["tavixWindowColorProfiles"][key]["range"], "full");

  // A control-mode change reaches the table, the metadata and the pages.
  auto changed = run(change_share_control_mode(app_, session_, id, ShareControlMode::cursorPreserving));
  ASSERT_TRUE(changed);
  EXPECT_EQ(events_.named("share-control-mode-changed").back().text(),
            R"({"controlMode":"cursorPreserving","windowId":)" + key + "}");
  {
    auto entry = session_->share_entry(id);
    ASSERT_TRUE(entry);
    EXPECT_EQ(session_->shared_window_ids().size(), 1u);
    EXPECT_EQ(entry->full_control, 0) << "the entry, which remote control reads, took it";
  }
  EXPECT_TRUE(alice_metadata(
      [&](const nlohmann::json& d) { return d["tavixWindowControlModes"].value(key, "") == "cursorPreserving"; }));
  // A window that is not shared has no mode to change.
  auto missing = run(change_share_control_mode(app_, session_, id + 100, ShareControlMode::fullControl));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "shared window " + std::to_string(id + 100) + " not found");

  // A second toggle stops: unpublished, every per-window table cleared, the
  // token released, the mode forgotten.
  test::LogCapture logs(logging::LevelFilter::debug);
  auto stopped = toggle(id);
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(*stopped);
  EXPECT_EQ(events_.named("share-state-changed").back().text(), R"({"windowId":)" + key + R"(,"shared":false})");
  EXPECT_TRUE(
      bob_->events.take<room_event::TrackUnpublished>([&](const auto& e) { return e.publication.name() == track; }));
  auto cleared = alice_metadata([&](const nlohmann::json& d) {
    for (const char* table : kTables)
      if (d.contains(table) && d[table].contains(key)) return false;
    return true;
  });
  EXPECT_TRUE(cleared);
  EXPECT_FALSE(registry_.resolve(id));
  EXPECT_FALSE(session_->is_window_shared(id));
  EXPECT_TRUE(alice_->room().local_participant().track_publications().empty());
  for (const char* line : {"stop_share_token begin for token ", "capture dropped (", "unpublished (", "fully stopped (",
                           "stop_share_token done for token "})
    EXPECT_EQ(logs.count(line), 1u) << line;
}

TEST_F(ShareServer, ClosingTheSharedWindowStopsTheShareAndSaysWhy) {
  XTestClient client(260, 200, 60, 60);
  ASSERT_TRUE(client.ok());
  const std::uint32_t id = register_window(client);
  const std::string track = "tavix-window-" + std::to_string(id);
  ASSERT_TRUE(toggle(id));
  ASSERT_TRUE(
      bob_->events.take<room_event::TrackPublished>([&](const auto& e) { return e.publication.name() == track; }));

  client.send("destroy");
  ASSERT_TRUE(eventually([&] { return !events_.named("share-error").empty(); }, 15s))
      << "the capture's end was noticed";
  const auto error = events_.named("share-error").front().payload;
  EXPECT_EQ(error["windowId"], id);
  EXPECT_EQ(error["wasStarting"], false);
  EXPECT_EQ(error["error"]["kind"], "capture");
  EXPECT_FALSE(error["error"]["message"].get<std::string>().empty());
  const auto changes = events_.named("share-state-changed");
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[1].payload["shared"], false);
  EXPECT_TRUE(session_->shared_window_ids().empty());
  EXPECT_TRUE(eventually([&] { return alice_->room().local_participant().track_publications().empty(); }, 15s));
  EXPECT_TRUE(
      bob_->events.take<room_event::TrackUnpublished>([&](const auto& e) { return e.publication.name() == track; }));
}

TEST_F(ShareServer, TitlesComeFromTheUtf8NameElseTheLatin1Name) {
  XTestClient latin(200, 150, 0, 0, "Caf\xe9 cr\xe8me");
  ASSERT_TRUE(latin.ok());
  capture::CaptureTarget target;
  target.key.handle = latin.window();
  EXPECT_EQ(share_source_title(target), "Café crème");
  set_utf8_property(latin.window(), "_NET_WM_NAME", "Übersicht");
  EXPECT_EQ(share_source_title(target), "Übersicht");
  set_utf8_property(latin.window(), "_NET_WM_NAME", "broken \xC3 name");
  EXPECT_EQ(share_source_title(target), "broken \xEF\xBF\xBD name");
  set_utf8_property(latin.window(), "_NET_WM_NAME", "");
  EXPECT_EQ(share_source_title(target), "Shared window");
  target.key.handle = 0x7ffffff;  // no such window
  EXPECT_EQ(share_source_title(target), "Shared window");
}

TEST_F(ShareServer, RefusedStartsLeaveNothingBehind) {
  // A token nobody registered.
  auto stale = toggle(7);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().display(), "shared window 7 not found");

  // A window that went away after it was picked.
  {
    XTestClient gone(200, 150);
    ASSERT_TRUE(gone.ok());
    const auto id = register_window(gone);
    gone.send("destroy");
    ASSERT_TRUE(eventually([&] { return !capture::x11_desktop().window_exists(gone.window()); }, 15s));
    auto refused = toggle(id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ShareError::Kind::window_not_found);
  }

  // Four shares are the most; a window already in the list is left as is.
  XTestClient client(200, 150);
  ASSERT_TRUE(client.ok());
  const auto id = register_window(client);
  {
    for (std::uint32_t i = 1; i <= 4; ++i) {
      session::ShareEntry placeholder;
      placeholder.window_id = 1000 + i;
      test::change_joined(*session_, [&](auto* joined) { joined->shares.push_back(placeholder); });
    }
  }
  auto fifth = toggle(id);
  ASSERT_FALSE(fifth);
  EXPECT_EQ(json::dump(fifth.error().to_json()), R"({"kind":"tooManyShares"})");
  test::change_joined(*session_, [&](auto* joined) { joined->shares.back().window_id = id; });
  const auto before = events_.events().size();
  auto again = run(start_share(app_, session_, ShareStartRequest{id, std::nullopt, false}));
  EXPECT_TRUE(again) << "a start of a window already shared succeeds at once";
  EXPECT_EQ(events_.events().size(), before);
  test::change_joined(*session_, [](auto* joined) { joined->shares.clear(); });
  // Each refusal was one "share-error" with wasStarting true; nothing was
  // ever published.
  EXPECT_EQ(events_.named("share-error").size(), 3u);
  EXPECT_TRUE(events_.named("share-state-changed").empty());
  EXPECT_TRUE(alice_->room().local_participant().track_publications().empty());
}

TEST_F(ShareServer, AnOversizedFirstFrameFailsThePublicationAndReleasesTheCapture) {
  XTestClient wide(4097, 120, 0, 0);
  ASSERT_TRUE(wide.ok());
  const auto id = register_window(wide);
  session_->capture_choices.set_cursor_in_video(id, true);
  auto refused = toggle(id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "capture failed: window share publish failed: invalid video publish configuration: share capture size "
            "4097x120 exceeds VideoToolbox H.264 guardrail (4096px long edge)");
  EXPECT_FALSE(session_->capture_choices.cursor_in_video(id)) << "a failed start forgets the window's choices";
  EXPECT_TRUE(alice_->room().local_participant().track_publications().empty());
  EXPECT_TRUE(registry_.resolve(id)) << "a refused window keeps its token for another try";
}

TEST_F(ShareServer, ACaptureWithoutAFirstFrameIn5sFailsTheStartAndLeavesNothingBehind) {
  tavix::test::LogCapture logs(logging::LevelFilter::info);
  XTestClient client(220, 160, 20, 20);
  ASSERT_TRUE(client.ok());
  const auto id = register_window(client);
  // A real capture of the window whose frames go elsewhere: the share's
  // sink, kept alive, never hears of a first frame.
  std::vector<std::unique_ptr<capture::FrameSink>> unheard;
  auto& env = app_->hooks.share.environment;
  env.start_capture = [&](std::uint32_t token, bool custom, std::unique_ptr<capture::FrameSink> sink,
                          capture::CaptureEnvironment capture_env) {
    unheard.push_back(std::move(sink));
    return capture::start_capture(token, custom, std::make_unique<capture::FrameSink>(), std::move(capture_env));
  };
  std::vector<std::uint32_t> overlays_removed;
  app_->hooks.share.remove_overlay = [&](std::uint32_t window) { overlays_removed.push_back(window); };
  session_->capture_choices.set_cursor_in_video(id, true);

  const auto started = std::chrono::steady_clock::now();
  auto refused = toggle(id);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "capture failed: no capture frames arrived within 5s");
  EXPECT_GE(took, 5s) << "the start waits the whole 5 s";
  EXPECT_LT(took, 10s);

  // One "share-error" while starting, with the same error; no share state.
  const auto errors = events_.named("share-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload["windowId"], id);
  EXPECT_EQ(errors[0].payload["wasStarting"], true);
  EXPECT_EQ(errors[0].payload["error"], nlohmann::json::parse(json::dump(refused.error().to_json())));
  EXPECT_TRUE(events_.named("share-state-changed").empty());

  // Nothing stays: no share entry, no publication, no indicator, the
  // capture torn down, the window's choices forgotten; its token remains
  // for another try.
  EXPECT_TRUE(session_->shared_window_ids().empty());
  EXPECT_TRUE(alice_->room().local_participant().track_publications().empty());
  EXPECT_EQ(overlays_removed, std::vector<std::uint32_t>{id});
  EXPECT_EQ(logs.count("capture session torn down"), 1u);
  EXPECT_FALSE(session_->capture_choices.cursor_in_video(id));
  EXPECT_TRUE(registry_.resolve(id));

  // With its frames heard, the same window shares.
  env.start_capture = ShareEnvironment{}.start_capture;
  ASSERT_TRUE(toggle(id));
  EXPECT_TRUE(bob_->events.take<room_event::TrackPublished>(
      [&](const auto& e) { return e.publication.name() == "tavix-window-" + std::to_string(id); }));
  auto stopped = toggle(id);
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(*stopped);
}

// A capture that never gets going, each way it can fail before the first
// frame: the start takes the indicator down, releases what capture there
// was and forgets the window's choices, and the same window then shares.
TEST_F(ShareServer, ACaptureThatFailsBeforeItsFirstFrameLeavesNothingBehind) {
  XTestClient client(210, 150, 10, 10);
  ASSERT_TRUE(client.ok());
  const auto id = register_window(client);
  using StartCapture = decltype(ShareEnvironment{}.start_capture);
  struct Case {
    const char* name;
    StartCapture start;
    std::string error;
    std::size_t captures_torn_down;
  };
  const Case cases[] = {
      {"the capture refuses",
       [](auto, auto, auto, auto) -> Result<std::unique_ptr<capture::CaptureHandle>> {
         return fail("capture target is unknown or stale");
       },
       "capture failed: capture target is unknown or stale", 0},
      {"the capture start throws",
       [](auto, auto, auto, auto) -> Result<std::unique_ptr<capture::CaptureHandle>> {
         throw std::runtime_error("no X connection");
       },
       "capture failed: share capture task failed: no X connection", 0},
      // A running capture that dropped the share's sink without a frame: the
      // start hears of it at once rather than after 5 s.
      {"the capture drops its sink",
       [](std::uint32_t token, bool custom, std::unique_ptr<capture::FrameSink> sink, capture::CaptureEnvironment env) {
         sink.reset();
         return capture::start_capture(token, custom, std::make_unique<capture::FrameSink>(), std::move(env));
       },
       "capture failed: share capture callback stopped before first frame", 1},
  };
  std::vector<std::uint32_t> overlays_removed;
  app_->hooks.share.remove_overlay = [&](std::uint32_t window) { overlays_removed.push_back(window); };
  auto& env = app_->hooks.share.environment;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tavix::test::LogCapture logs(logging::LevelFilter::info);
    overlays_removed.clear();
    session_->capture_choices.set_cursor_in_video(id, true);
    env.start_capture = c.start;
    const auto started = std::chrono::steady_clock::now();
    auto refused = toggle(id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << "no wait for a first frame that cannot come";
    EXPECT_EQ(overlays_removed, std::vector<std::uint32_t>{id});
    EXPECT_EQ(logs.count("capture session torn down"), c.captures_torn_down);
    EXPECT_FALSE(session_->capture_choices.cursor_in_video(id)) << "a failed start forgets the window's choices";
    EXPECT_TRUE(session_->shared_window_ids().empty());
    EXPECT_TRUE(alice_->room().local_participant().track_publications().empty());
    EXPECT_TRUE(registry_.resolve(id));
  }
  EXPECT_EQ(events_.named("share-error").size(), std::size(cases));
  EXPECT_TRUE(events_.named("share-state-changed").empty());

  env.start_capture = ShareEnvironment{}.start_capture;
  ASSERT_TRUE(toggle(id));
  auto stopped = toggle(id);
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(*stopped);
}

TEST_F(ShareServer, AStartThatLosesTheCommitRaceUnpublishesAndStopsItsCapture) {
  XTestClient client(240, 180, 30, 30);
  ASSERT_TRUE(client.ok());
  const auto id = register_window(client);
  const std::string track = "tavix-window-" + std::to_string(id);
  // The room is closed while the start runs: after the publication, before
  // the commit (here, as the tasks start), the close takes the joined room
  // out and moves the generation on, as it does without the share's turn.
  std::optional<session::JoinedRoom> closed;
  std::optional<CancellationToken> pump_token;
  bool was_published = false;
  app_->hooks.share.spawn_frame_pump = [&](FramePumpArgs args) {
    pump_token = args.cancel;
    for (const auto& [sid, publication] : alice_->room().local_participant().track_publications())
      if (publication.name() == track) was_published = true;
    session_->room_generation->fetch_add(1);
    closed = test::state_step(*session_, session_->take_joined());
  };
  auto lost = toggle(id);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().display(), "unknown share error: share start lost the room commit race");
  ASSERT_TRUE(closed);
  ASSERT_TRUE(pump_token);
  EXPECT_TRUE(pump_token->is_cancelled());
  EXPECT_TRUE(closed->shares.empty());
  EXPECT_TRUE(was_published) << "the race was lost after the publication";
  EXPECT_TRUE(alice_->room().local_participant().track_publications().empty()) << "the track was unpublished";
  EXPECT_TRUE(eventually(
      [&] {
        auto remotes = bob_->room.remote_participants();
        auto it = remotes.find("alice");
        if (it == remotes.end()) return false;
        for (const auto& [sid, publication] : it->second.track_publications())
          if (publication.name() == track) return false;
        return true;
      },
      15s))
      << "the viewer no longer sees the track";
  EXPECT_TRUE(alice_metadata([&](const nlohmann::json& d) {
    return !d.contains("tavixWindowTitles") || !d["tavixWindowTitles"].contains(std::to_string(id));
  }));
  EXPECT_EQ(events_.named("share-error").size(), 1u);
  EXPECT_TRUE(events_.named("share-state-changed").empty());
}

// A lost connection stops both shares; the rejoin starts them again, each as
// its sharer left it: one in full control, locked to remote control, in a
// colour of its own, at 15 fps with the pointer drawn; the other open to
// control, in the other colour, at the default rate without the pointer.
// The viewer finds the first one locked in the very document that
// announces it.
TEST_F(ShareServer, TheRejoinAfterALostConnectionStartsEachShareAsItsSharerLeftIt) {
  XTestClient one(200, 150, 0, 0);
  XTestClient two(220, 160, 300, 0);
  ASSERT_TRUE(one.ok() && two.ok());
  const auto a = register_window(one);
  const auto b = register_window(two);
  share_priority::OptionSources sources;
  sources.registry = &registry_;
  sources.catalog = &catalog_;
  // Chosen before the share, as the share's options allow only then.
  ASSERT_TRUE(share_priority::set_share_fps(session_->capture_choices, a, 15, sources));
  ASSERT_TRUE(share_priority::set_share_cursor_in_video(session_->capture_choices, a, true, sources));
  std::map<std::uint32_t, std::optional<std::string>> overlay_colours;
  app_->hooks.share.present_overlay = [&](const OverlayRequest& r) -> expected<OverlayShown, std::string> {
    overlay_colours[r.window_id] = r.color;
    return unexpected(std::string("no overlay in this test"));
  };
  ASSERT_TRUE(run(toggle_share(app_, session_, a, std::string("#12ab34"), std::string("fullControl"))));
  ASSERT_TRUE(run(toggle_share(app_, session_, b, std::string("#f06cc9"), std::nullopt)));
  {
    // The sharer's "Allow remote control" switch, off, as its command sets it.
    shares()->front().remote_control_allowed->store(0);
  }

  auto reasons = std::make_shared<UnboundedChannel<DisconnectReason>>(runtime().executor());
  const auto generation = session_->room_generation;
  runtime().spawn("room loss",
                  handle_room_disconnect(*app_, session_, generation, generation->load(), alice_, reasons));
  reasons->send(livekit::CONNECTION_TIMEOUT);
  ASSERT_TRUE(eventually([&] { return events_.named("room-left").size() == 1; }, 10s));
  EXPECT_EQ(events_.named("room-left")[0].payload["connectionLost"], true);
  EXPECT_FALSE(registry_.resolve(a)) << "the stop gave the ids up";
  EXPECT_FALSE(session_->capture_choices.cursor_in_video(a)) << "and forgot their choices";

  // The rejoin's join of the same room: the connection is still up here, so
  // it is the joined room again, under a new generation.
  {
    session::JoinedRoom joined;
    joined.record.name = room_;
    joined.identity = "alice";
    joined.room = alice_;
    test::state_step(*session_, session_->set_joined(std::move(joined)));
  }
  const auto g = generation->fetch_add(1) + 1;
  auto lost = test::state_step(*session_, session_->finish_rejoin(""));
  ASSERT_EQ(lost.size(), 2u);
  runtime().block_on(restart_lost_shares(app_, session_, generation, g, std::move(lost)));

  struct Want {
    const char* what;
    std::string colour;
    bool locked;
    std::uint8_t full_control;
    std::string mode;
    std::uint32_t fps;
    bool cursor;
  };
  const Want wants[] = {{"the locked share", "#12ab34", true, 1, "fullControl", 15, true},
                        {"the open share", "#f06cc9", false, 0, "cursorPreserving", 30, false}};
  const auto ids = session_->shared_window_ids();
  ASSERT_EQ(ids.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const Want& want = wants[i];
    SCOPED_TRACE(want.what);
    const std::uint32_t id = ids[i];
    {
      const auto& entry = (*shares())[i];
      EXPECT_EQ(entry.kind, publisher::ShareKind::window);
      EXPECT_EQ(entry.remote_control_allowed->load(), want.locked ? 0 : 1);
      EXPECT_EQ(entry.full_control, want.full_control);
      EXPECT_EQ(entry.border_color, want.colour);
      std::lock_guard track(entry.published_track->mutex);
      EXPECT_EQ(entry.published_track->frame_rate, want.fps);
    }
    EXPECT_EQ(overlay_colours[id], want.colour);
    EXPECT_EQ(session_->capture_choices.fps(id), want.fps);
    EXPECT_EQ(session_->capture_choices.cursor_in_video(id), want.cursor);
    const std::string key = std::to_string(id);
    auto doc = alice_metadata([&](const nlohmann::json& d) {
      return d.contains("tavixWindowTitles") && d["tavixWindowTitles"].contains(key);
    });
    ASSERT_TRUE(doc);
    const auto& locks = (*doc)["tavixWindowRemoteControl"];
    EXPECT_EQ(locks.is_object() && locks.contains(key) && locks[key] == false, want.locked) << doc->dump();
    EXPECT_TRUE(alice_metadata([&](const nlohmann::json& d) {
      return d.contains("tavixWindowControlModes") && d["tavixWindowControlModes"].value(key, "") == want.mode;
    }));
  }
  for (const auto id : ids) ASSERT_TRUE(toggle(id));
}

TEST_F(ShareServer, LeavingTheRoomStopsEveryShare) {
  XTestClient one(200, 150, 0, 0);
  XTestClient two(220, 160, 300, 0);
  ASSERT_TRUE(one.ok() && two.ok());
  const auto a = register_window(one);
  const auto b = register_window(two);
  ASSERT_TRUE(toggle(a));
  ASSERT_TRUE(toggle(b));
  ASSERT_EQ(session_->shared_window_ids(), (std::vector<std::uint32_t>{a, b}));
  auto ids = alice_->room().local_participant().track_publications();
  EXPECT_EQ(ids.size(), 2u);

  run([](MeetingApp app, std::shared_ptr<session::SessionState> s) -> Task<bool> {
    const CloseReason reason = leave_reason();
    auto join = co_await s->turn(session::Operation::join);
    co_await close_room(app, *s, join, reason);
    co_return true;
  }(*app_, session_));
  const auto left = events_.named("room-left");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].payload["stoppedShareCount"], 2);
  const auto changes = events_.named("share-state-changed");
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_EQ(changes[2].payload["shared"], false);
  EXPECT_EQ(changes[3].payload["shared"], false);
  EXPECT_FALSE(registry_.resolve(a));
  EXPECT_FALSE(registry_.resolve(b));
  alice_.reset();  // closed by the leave
}

}  // namespace
}  // namespace tavix::meeting
