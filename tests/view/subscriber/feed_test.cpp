// The compositor feed's decisions against an in-memory room, a shell of
// records and a stand-in for the compositor thread that keeps the registry
// the way the thread publishes it. The feed's clock is a manual one; its
// window streams are recorded, not run (the in-memory room's tracks have no
// engine behind them).

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tavix_test/fake_room.hpp"
#include "tavix_test/log_capture.hpp"
#include "view/compositor/commands.hpp"
#include "view/compositor/fake_shell.hpp"
#include "view/compositor/labels.hpp"
#include "view/compositor/registry.hpp"
#include "view/subscriber/feed.hpp"

namespace tavix::subscriber {
namespace {

using namespace std::chrono_literals;
using compositor::CompositorCommand;
namespace cmd = compositor::command;
namespace ev = room::room_event;

// Takes the commands the feed queues, as the compositor thread would: the
// registry follows Create and the removals, overlay syncs are answered.
class StandInCompositor {
 public:
  StandInCompositor() {
    compositor::set_command_queue_for_test(&queue_);
    thread_ = std::thread([this] {
      while (!stop_) {
        // Busy from before the drain until the last command is applied, so
        // that an empty queue and an idle thread mean everything sent is in.
        busy_ = true;
        for (auto& c : queue_.drain()) apply(std::move(c));
        busy_ = false;
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  ~StandInCompositor() {
    stop_ = true;
    thread_.join();
    compositor::set_command_queue_for_test(nullptr);
  }
  // The commands seen so far, by name (overlay syncs left out), then cleared.
  std::vector<std::string> take() {
    settle();
    std::lock_guard lock(mutex_);
    return std::exchange(seen_, {});
  }
  void settle() {
    while (queue_.size() != 0 || busy_) std::this_thread::sleep_for(1ms);
  }

 private:
  void apply(CompositorCommand c) {
    std::lock_guard lock(mutex_);
    if (auto* sync = std::get_if<cmd::SyncPointerOverlay>(&c)) {
      sync->reply.send(true);
      return;
    }
    if (auto* create = std::get_if<cmd::Create>(&c)) {
      compositor::RemoteWindowEntry e;
      e.window_id = create->key.window_id;
      e.owner_identity = create->key.owner_identity;
      e.owner_display_name = create->key.owner_identity;
      e.source_title = create->title;
      e.source_kind = create->source_kind;
      entries_.push_back(e);
      seen_.push_back(
          fmt::format("Create {} {} '{}' x={}", e.owner_identity, e.window_id, e.source_title, create->surface));
    } else if (auto* m = std::get_if<cmd::UpdateMetadata>(&c)) {
      for (auto& e : entries_)
        if (e.owner_identity == m->key.owner_identity && e.window_id == m->key.window_id) e.source_title = m->title;
      seen_.push_back(fmt::format("UpdateMetadata {} '{}'", m->key.window_id, m->title));
    } else if (auto* s = std::get_if<cmd::UpdateCanonicalSourceSize>(&c)) {
      seen_.push_back(fmt::format("UpdateCanonicalSourceSize {} {}x{}", s->key.window_id, s->width, s->height));
    } else if (auto* r = std::get_if<cmd::Remove>(&c)) {
      std::erase_if(entries_, [&](auto& e) {
        return e.owner_identity == r->key.owner_identity && e.window_id == r->key.window_id;
      });
      seen_.push_back(fmt::format("Remove {} {}", r->key.owner_identity, r->key.window_id));
    } else if (auto* all = std::get_if<cmd::RemoveAllFor>(&c)) {
      std::erase_if(entries_, [&](auto& e) { return e.owner_identity == all->owner_identity; });
      seen_.push_back("RemoveAllFor " + all->owner_identity);
    } else if (std::holds_alternative<cmd::RemoveAll>(c)) {
      entries_.clear();
      seen_.push_back("RemoveAll");
    } else {
      seen_.push_back(compositor::command_name(c));
    }
    compositor::replace_registry(entries_);
  }

  compositor::CommandQueue queue_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> busy_{false};
  std::mutex mutex_;
  std::vector<compositor::RemoteWindowEntry> entries_;
  std::vector<std::string> seen_;
};

std::string titles(const std::vector<std::pair<int, std::string>>& t) {
  std::string out = "{\"tavixWindowTitles\":{";
  for (std::size_t i = 0; i < t.size(); ++i)
    out += (i ? "," : "") + fmt::format("\"{}\":\"{}\"", t[i].first, t[i].second);
  return out + "}}";
}

livekit::TrackInfo window_track(const std::string& sid, std::uint32_t id, std::uint32_t w = 0, std::uint32_t h = 0) {
  auto t = test::track_info(sid, fmt::format("tavix-window-{}", id), livekit::SCREEN_SHARE, false);
  t.set_width(w);
  t.set_height(h);
  return t;
}

class FeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    compositor::reset_tables_for_test();
    reset_window_publications_for_test();
    room = std::make_shared<test::FakeRoom>(shell.runtime().executor());
    generation->store(1);
    feed = make_feed(1);
  }
  void TearDown() override {
    feed.reset();
    compositor::reset_tables_for_test();
    reset_window_publications_for_test();
  }

  std::unique_ptr<CompositorFeed> make_feed(std::uint64_t g) {
    FeedInputs in{&shell, nullptr, room, "me", generation, g, loss};
    return std::make_unique<CompositorFeed>(std::move(in), clocks,
                                            [this](WindowStreamInputs s) { streams.push_back(std::move(s)); });
  }

  // Sets the participant (with these tracks and metadata) into the room.
  room::RemoteParticipant join(const std::string& identity, const std::string& name, const std::string& metadata,
                               std::vector<livekit::TrackInfo> tracks) {
    auto p = test::participant(identity, name, metadata, std::move(tracks));
    room->remotes.insert_or_assign(identity, p);
    // X ids for the surfaces the feed will build.
    for (const auto& [sid, pub] : p.track_publications())
      if (auto id = window_id_from_track_name(pub.name()))
        shell.x_ids[compositor::remote_window_label({identity, *id})] = 0x400000 + *id;
    return p;
  }
  bool event(room::RoomEvent e) {
    auto more = shell.runtime().block_on(feed->handle_event(e));
    compositor_.settle();
    return more;
  }
  bool subscribe(const room::RemoteParticipant& p, const std::string& sid, CompositorFeed* f = nullptr) {
    auto pub = test::publication(p, sid);
    room::RoomEvent e = ev::TrackSubscribed{*pub.track(), pub, p};
    if (f) return shell.runtime().block_on(f->handle_event(e));
    return event(std::move(e));
  }
  bool tick() {
    auto more = shell.runtime().block_on(feed->handle_tick());
    compositor_.settle();
    return more;
  }
  bool open(const std::string& owner, std::uint32_t id) {
    return shell.has_window(compositor::remote_window_label({owner, id}));
  }

  compositor::test::FakeShell shell;
  StandInCompositor compositor_;
  std::shared_ptr<test::FakeRoom> room;
  ManualClocks clocks;
  Generation generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  RoomLossSender loss = std::make_shared<UnboundedChannel<room::DisconnectReason>>(shell.runtime().executor());
  std::vector<WindowStreamInputs> streams;
  std::unique_ptr<CompositorFeed> feed;
};

TEST_F(FeedTest, ASubscribedWindowShareOpensItsSurfaceSendsCreateAndStartsItsStream) {
  test::LogCapture logs;
  auto ann = join("ann", "Ann", titles({{7, "Quarterly plan"}}), {window_track("TR_7", 7, 1600, 900)});
  ASSERT_TRUE(subscribe(ann, "TR_7"));

  const auto& surface = shell.windows.at("tavix-remote-ann-7");
  EXPECT_EQ(surface.spec.title, "Quarterly plan");
  EXPECT_EQ(std::make_pair(surface.spec.width, surface.spec.height), std::make_pair(800, 644));
  EXPECT_FALSE(surface.spec.visible);
  EXPECT_FALSE(surface.spec.transparent);
  EXPECT_EQ(surface.spec.backdrop, std::optional<std::uint32_t>(0x000000));
  EXPECT_FALSE(surface.spec.decorations);
  EXPECT_EQ(surface.spec.page.rfind("compositor/surface.html?windowId=7&owner=Ann&title=Quarterly", 0), 0u)
      << surface.spec.page;
  EXPECT_TRUE(shell.has_window("tavix-control-ann-7"));
  EXPECT_TRUE(shell.has_window("tavix-pointer-ann-7"));
  EXPECT_EQ(compositor_.take(), (std::vector<std::string>{"Create ann 7 'Quarterly plan' x=4194311",
                                                          "UpdateCanonicalSourceSize 7 1600x900"}));
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].key, (WindowKey{"ann", 7}));
  EXPECT_FALSE(streams[0].token.is_cancelled());
  EXPECT_EQ(window_publication_sid({"ann", 7}), "TR_7");
  EXPECT_TRUE(feed->subscribed_at().count({"ann", 7}));

  // A second subscription of the open window (a republish) builds nothing
  // new and replaces only the stream.
  const auto creates = std::count_if(shell.ops.begin(), shell.ops.end(),
                                     [](auto& o) { return o == "create tavix-remote-ann-7"; });
  ASSERT_TRUE(subscribe(ann, "TR_7"));
  EXPECT_EQ(std::count_if(shell.ops.begin(), shell.ops.end(), [](auto& o) { return o == "create tavix-remote-ann-7"; }),
            creates);
  EXPECT_EQ(compositor_.take(), (std::vector<std::string>{"UpdateCanonicalSourceSize 7 1600x900"}));
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_TRUE(streams[0].token.is_cancelled()) << "the earlier stream ends";
  EXPECT_FALSE(streams[1].token.is_cancelled());
}

TEST_F(FeedTest, OnlyRemoteWindowSharesOpenWindows) {
  test::LogCapture logs;
  auto me = join("me", "Me", "", {window_track("TR_m", 1)});
  auto bob = join("bob", "", "not json",
                  {window_track("TR_w", 4), test::track_info("TR_cam", "tavix-camera-front", livekit::CAMERA, false),
                   test::track_info("TR_x", "screen", livekit::SCREEN_SHARE, false), test::mic(false)});
  for (const auto& [p, sid] : std::vector<std::pair<room::RemoteParticipant, std::string>>{
           {me, "TR_m"}, {bob, "TR_cam"}, {bob, "TR_x"}, {bob, "TR_mic"}})
    ASSERT_TRUE(subscribe(p, sid));
  EXPECT_TRUE(compositor_.take().empty());
  EXPECT_TRUE(streams.empty());
  const auto warnings = logs.messages(logging::Level::warn);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0],
            "native subscription invariant: compositor received subscribed non-window video 'tavix-camera-front' "
            "(kind=camera); the gallery bridge owns remote camera video");
  EXPECT_NE(warnings[1].find("'screen' (kind=unknown)"), std::string::npos);

  // No title and no display name: the track's name and the identity.
  ASSERT_TRUE(subscribe(bob, "TR_w"));
  EXPECT_EQ(shell.windows.at("tavix-remote-bob-4").spec.title, "tavix-window-4");
  EXPECT_NE(shell.windows.at("tavix-remote-bob-4").spec.page.find("owner=bob&"), std::string::npos);
  // Not JSON: no remote control (no share instance, no scale).
  EXPECT_NE(shell.windows.at("tavix-remote-bob-4").spec.page.find("remoteControl=0"), std::string::npos);
}

TEST_F(FeedTest, UnpublishesAreStaleRepublishedOrRemoving) {
  auto ann = join("ann", "Ann", titles({{7, "Plan"}}), {window_track("TR_new", 7)});
  ASSERT_TRUE(subscribe(ann, "TR_new"));
  compositor_.take();

  // The old publication of a republished window, arriving after the new
  // subscription: stale, nothing changes.
  ASSERT_TRUE(event(ev::TrackUnpublished{test::publication(window_track("TR_old", 7)), ann}));
  EXPECT_TRUE(open("ann", 7));
  EXPECT_EQ(window_publication_sid({"ann", 7}), "TR_new");

  // The current one goes while the server already announces a successor.
  auto successor = join("ann", "Ann", titles({{7, "Plan"}}), {window_track("TR_new", 7), window_track("TR_next", 7)});
  ASSERT_TRUE(event(ev::TrackUnpublished{test::publication(successor, "TR_new"), successor}));
  EXPECT_TRUE(open("ann", 7));
  EXPECT_TRUE(compositor_.take().empty());

  // Without a successor the window goes, with its entry.
  auto alone = join("ann", "Ann", titles({{7, "Plan"}}), {});
  ASSERT_TRUE(event(ev::TrackUnpublished{test::publication(window_track("TR_new", 7)), alone}));
  EXPECT_FALSE(open("ann", 7));
  EXPECT_FALSE(shell.has_window("tavix-control-ann-7"));
  EXPECT_EQ(compositor_.take(), (std::vector<std::string>{"Remove ann 7"}));
  EXPECT_EQ(window_publication_sid({"ann", 7}), std::nullopt);
  EXPECT_FALSE(feed->subscribed_at().count({"ann", 7}));
  EXPECT_TRUE(streams.back().token.is_cancelled());
}

TEST_F(FeedTest, MetadataUpdatesRefreshKeepOrRemove) {
  auto ann = join("ann", "Ann", titles({{1, "One"}, {2, "Two"}, {3, "Three"}}),
                  {window_track("TR_1", 1), window_track("TR_2", 2), window_track("TR_3", 3)});
  for (auto sid : {"TR_1", "TR_2", "TR_3"}) ASSERT_TRUE(subscribe(ann, sid));
  compositor_.take();

  // Not JSON, or no titles at all: every window stays, refreshed.
  for (std::string bad : {"{broken", "{}"}) {
    ASSERT_TRUE(event(ev::ParticipantMetadataChanged{ann, "", bad}));
    EXPECT_TRUE(open("ann", 1) && open("ann", 2) && open("ann", 3)) << bad;
    EXPECT_EQ(compositor_.take(), (std::vector<std::string>{"UpdateMetadata 1 'One'", "UpdateMetadata 2 'Two'",
                                                            "UpdateMetadata 3 'Three'"}))
        << "the current title is kept";
  }

  // Window 2 undeclared but still announced stays; window 3 undeclared and
  // no longer announced goes; window 1 takes its new title.
  auto now = join("ann", "Ann", titles({{1, "Renamed"}}), {window_track("TR_1", 1), window_track("TR_2", 2)});
  const std::size_t evals_before = std::count_if(shell.ops.begin(), shell.ops.end(),
                                                 [](auto& o) { return o.rfind("eval ", 0) == 0; });
  ASSERT_TRUE(event(ev::ParticipantMetadataChanged{now, "", now.metadata()}));
  EXPECT_EQ(compositor_.take(), (std::vector<std::string>{"UpdateMetadata 1 'Renamed'", "Remove ann 3"}));
  EXPECT_TRUE(open("ann", 1));
  EXPECT_TRUE(open("ann", 2));
  EXPECT_FALSE(open("ann", 3));
  ASSERT_EQ(std::count_if(shell.ops.begin(), shell.ops.end(), [](auto& o) { return o.rfind("eval ", 0) == 0; }),
            evals_before + 1);
  const auto eval = std::find_if(shell.ops.rbegin(), shell.ops.rend(),
                                 [](auto& o) { return o.rfind("eval ", 0) == 0; });
  EXPECT_NE(eval->find("title=Renamed"), std::string::npos) << *eval;
}

TEST_F(FeedTest, SilentWindowsAreRetiredOnlyWhenUndeclaredOrUnannounced) {
  test::LogCapture logs;
  // Window 1 declared and announced (a minimised sharer's window), window 2
  // announced but not declared, window 3 neither.
  auto ann = join("ann", "Ann", titles({{1, "Kept"}}),
                  {window_track("TR_1", 1), window_track("TR_2", 2), window_track("TR_3", 3)});
  for (auto sid : {"TR_1", "TR_2", "TR_3"}) ASSERT_TRUE(subscribe(ann, sid));
  join("ann", "Ann", titles({{1, "Kept"}}), {window_track("TR_1", 1), window_track("TR_2", 2)});
  compositor_.take();

  struct Step {
    std::chrono::seconds at;
    std::vector<std::string> commands;
    std::vector<bool> open;  // windows 1, 2, 3
  };
  const Step steps[] = {
      {29s, {}, {true, true, true}},    {30s, {"Remove ann 3"}, {true, true, false}},
      {59s, {}, {true, true, false}},   {60s, {"Remove ann 2"}, {true, false, false}},
      {600s, {}, {true, false, false}},
  };
  auto start = clocks.mono_now();
  for (const auto& s : steps) {
    clocks.advance(start + s.at - clocks.mono_now());
    ASSERT_TRUE(tick());
    EXPECT_EQ(compositor_.take(), s.commands) << s.at.count();
    EXPECT_EQ((std::vector<bool>{open("ann", 1), open("ann", 2), open("ann", 3)}), s.open) << s.at.count();
  }
  std::vector<std::string> warns;
  for (const auto& l : logs.lines())
    if (l.level == logging::Level::warn && l.target == "desktop_lib::transport::subscriber") warns.push_back(l.message);
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(warns[0],
            "windows compositor feed: no frames for window 3 from 'ann' for >= 30s and the SFU holds no publication; "
            "retiring frozen window");
  EXPECT_EQ(warns[1],
            "windows compositor feed: window 2 from 'ann' has no frames for >= 60s while the SFU still holds the "
            "publication; retiring stale frozen window without sender negotiation");
}

TEST_F(FeedTest, AFrameRestartsTheSilenceAndAPausedWindowIsReArmed) {
  auto ann = join("ann", "Ann", "{\"tavixWindowTitles\":{}}", {window_track("TR_1", 1), window_track("TR_2", 2)});
  for (auto sid : {"TR_1", "TR_2"}) ASSERT_TRUE(subscribe(ann, sid));
  compositor_.take();
  const auto start = clocks.mono_now();
  auto to = [&](std::chrono::seconds s) { clocks.advance(start + s - clocks.mono_now()); };

  // Window 1 is off screen for ten minutes; window 2 delivers at 50 s.
  compositor::replace_visibility({{{"ann", 1}, false}, {{"ann", 2}, true}});
  to(50s);
  compositor::record_frame_arrival({"ann", 2}, clocks);
  for (auto s : {60s, 100s, 300s, 600s}) {
    to(s);
    ASSERT_TRUE(tick());
  }
  EXPECT_TRUE(open("ann", 1)) << "paused windows are never retired";
  EXPECT_FALSE(open("ann", 2)) << "60 s after its last frame";
  EXPECT_EQ(compositor_.take(), (std::vector<std::string>{"Remove ann 2"}));

  // Visible again at 610 s: the last re-arm was at 600 s, so not before 660 s.
  compositor::replace_visibility({{{"ann", 1}, true}});
  for (auto [s, still_open] :
       std::vector<std::pair<std::chrono::seconds, bool>>{{610s, true}, {659s, true}, {660s, false}}) {
    to(s);
    ASSERT_TRUE(tick());
    EXPECT_EQ(open("ann", 1), still_open) << s.count();
  }
}

TEST_F(FeedTest, ADepartingParticipantTakesOnlyTheirWindows) {
  auto ann = join("ann", "Ann", "", {window_track("TR_a", 1)});
  auto anna = join("anna", "Anna", "", {window_track("TR_b", 1)});
  ASSERT_TRUE(subscribe(ann, "TR_a"));
  ASSERT_TRUE(subscribe(anna, "TR_b"));
  compositor_.take();
  ASSERT_TRUE(event(ev::ParticipantDisconnected{ann}));
  EXPECT_EQ(compositor_.take(), (std::vector<std::string>{"RemoveAllFor ann"}));
  EXPECT_FALSE(open("ann", 1));
  EXPECT_FALSE(shell.has_window("tavix-pointer-ann-1"));
  EXPECT_TRUE(open("anna", 1));
  EXPECT_TRUE(streams[0].token.is_cancelled());
  EXPECT_FALSE(streams[1].token.is_cancelled());
  EXPECT_EQ(window_publication_sid({"ann", 1}), std::nullopt);
  EXPECT_EQ(window_publication_sid({"anna", 1}), "TR_b");
  EXPECT_FALSE(feed->subscribed_at().count({"ann", 1}));
}

// Ann publishes ten windows: eight open, the other two are unsubscribed and
// held back, and the user is told once. Bob's window still opens. When one
// of Ann's windows goes, a held-back one is asked for again and opens when
// its subscription comes; the one still held back goes with its unpublish.
// Ann's name carries a right-to-left override, which the notice leaves out.
TEST_F(FeedTest, AParticipantOpensNoMoreThanTheLimitAndTheRestWaitForAFreeSlot) {
  test::LogCapture logs;
  static_assert(kMaxWindowsPerParticipant == 8);
  std::vector<std::pair<int, std::string>> declared;
  std::vector<livekit::TrackInfo> tracks;
  for (std::uint32_t id = 1; id <= 10; ++id) {
    declared.emplace_back(id, fmt::format("Window {}", id));
    tracks.push_back(window_track(fmt::format("TR_{}", id), id));
  }
  auto ann = join("ann", "\u202eAnn", titles(declared), tracks);
  auto bob = join("bob", "Bob", titles({{1, "Bob's"}}), {window_track("TR_b", 1)});
  const auto wanted = [&](const std::string& sid) {
    return room->remote_participants().at("ann").get_track_publication(sid)->is_desired();
  };
  for (std::uint32_t id = 1; id <= 10; ++id) {
    test::publication(ann, fmt::format("TR_{}", id)).set_subscribed(true);  // as the subscription policy asks
    ASSERT_TRUE(subscribe(ann, fmt::format("TR_{}", id)));
  }
  for (std::uint32_t id = 1; id <= 10; ++id) {
    EXPECT_EQ(open("ann", id), id <= 8) << id;
    EXPECT_EQ(wanted(fmt::format("TR_{}", id)), id <= 8) << id;
    EXPECT_EQ(window_publication_sid({"ann", id}).has_value(), id <= 8) << id;
  }
  EXPECT_EQ(streams.size(), 8u);
  EXPECT_EQ(feed->held_back(),
            (std::map<std::string, std::map<std::uint32_t, std::string>>{{"ann", {{9, "TR_9"}, {10, "TR_10"}}}}));
  const auto notices = [&] {
    std::vector<json::OrderedJson> out;
    for (const auto& [name, payload] : shell.emitted)
      if (name == "resilience-event" && payload.value("kind", "") == kWindowLimitNotice) out.push_back(payload);
    return out;
  };
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_EQ(notices()[0]["ownerIdentity"], "ann");
  EXPECT_EQ(notices()[0]["limit"], 8);
  EXPECT_EQ(notices()[0]["ownerName"], "Ann");
  EXPECT_EQ(notices()[0]["message"], "Ann is sharing more than 8 windows; only 8 are shown");
  const auto held_lines = [&] {
    const auto warnings = logs.messages(logging::Level::warn);
    return std::count_if(warnings.begin(), warnings.end(),
                         [](const std::string& m) { return m.find("is held back") != std::string::npos; });
  };
  EXPECT_EQ(held_lines(), 2) << "one line for each window held back";

  // The limit is each participant's; a republish of an open window keeps it.
  ASSERT_TRUE(subscribe(bob, "TR_b"));
  EXPECT_TRUE(open("bob", 1));
  ASSERT_TRUE(subscribe(ann, "TR_3"));
  EXPECT_TRUE(wanted("TR_3"));
  EXPECT_EQ(streams.size(), 10u);
  EXPECT_EQ(notices().size(), 1u);

  // Window 2 goes: window 9 is asked for, and counts against the limit
  // until its subscription comes, so window 10, subscribed again (after a
  // reconnection), stays held back.
  tracks.erase(tracks.begin() + 1);
  auto after = join("ann", "Ann", titles(declared), tracks);
  for (auto sid : {"TR_9", "TR_10"}) test::publication(after, sid).set_subscribed(false);  // as the feed left them
  ASSERT_TRUE(event(ev::TrackUnpublished{test::publication(window_track("TR_2", 2)), after}));
  EXPECT_FALSE(open("ann", 2));
  EXPECT_TRUE(wanted("TR_9"));
  EXPECT_FALSE(wanted("TR_10"));
  ASSERT_TRUE(subscribe(after, "TR_10"));
  EXPECT_FALSE(open("ann", 10));
  ASSERT_TRUE(subscribe(after, "TR_9"));
  EXPECT_TRUE(open("ann", 9));
  EXPECT_EQ(feed->held_back(), (std::map<std::string, std::map<std::uint32_t, std::string>>{{"ann", {{10, "TR_10"}}}}));
  EXPECT_EQ(notices().size(), 1u) << "the user was told already";

  // The held-back window's unpublish forgets it; nothing else changes.
  compositor_.take();
  ASSERT_TRUE(event(ev::TrackUnpublished{test::publication(window_track("TR_10", 10)), after}));
  EXPECT_TRUE(feed->held_back().empty());
  EXPECT_TRUE(compositor_.take().empty());

  // Held back again and then gone with its owner.
  auto more = join("ann", "Ann", titles({{11, "Eleven"}}), {window_track("TR_11", 11)});
  ASSERT_TRUE(subscribe(more, "TR_11"));
  EXPECT_FALSE(open("ann", 11));
  EXPECT_EQ(notices().size(), 2u) << "a new burst is told again";
  ASSERT_TRUE(event(ev::ParticipantDisconnected{more}));
  EXPECT_TRUE(feed->held_back().empty());
}

// Ann, Bob and Cy publish eight windows each, each within their own limit:
// the room opens sixteen, Cy's eight are held back, and the user is told
// once of the room's limit. A window of Bob's that goes lets in one of Cy's;
// Ann's leaving lets in the rest of them, as many as Cy may open.
TEST_F(FeedTest, TheRoomOpensNoMoreThanTwoParticipantsWorthOfWindowsAndTheRestWaitForAFreeSlot) {
  static_assert(kMaxRemoteWindows == 16);
  std::map<std::string, room::RemoteParticipant> who;
  for (const std::string name : {"ann", "bob", "cy"}) {
    std::vector<std::pair<int, std::string>> declared;
    std::vector<livekit::TrackInfo> tracks;
    for (std::uint32_t id = 1; id <= 8; ++id) {
      declared.emplace_back(id, fmt::format("{} {}", name, id));
      tracks.push_back(window_track(fmt::format("TR_{}_{}", name, id), id));
    }
    who.insert_or_assign(name, join(name, name, titles(declared), tracks));
  }
  const auto sid = [](const std::string& name, std::uint32_t id) { return fmt::format("TR_{}_{}", name, id); };
  const auto wanted = [&](const std::string& name, std::uint32_t id) {
    return room->remote_participants().at(name).get_track_publication(sid(name, id))->is_desired();
  };
  for (const std::string name : {"ann", "bob", "cy"})
    for (std::uint32_t id = 1; id <= 8; ++id) {
      test::publication(who.at(name), sid(name, id)).set_subscribed(true);
      ASSERT_TRUE(subscribe(who.at(name), sid(name, id)));
    }
  const auto opened = [&](const std::string& name) {
    int n = 0;
    for (std::uint32_t id = 1; id <= 8; ++id) n += open(name, id);
    return n;
  };
  EXPECT_EQ(opened("ann"), 8);
  EXPECT_EQ(opened("bob"), 8);
  EXPECT_EQ(opened("cy"), 0);
  EXPECT_EQ(streams.size(), 16u);
  for (std::uint32_t id = 1; id <= 8; ++id) EXPECT_FALSE(wanted("cy", id)) << id;
  ASSERT_EQ(feed->held_back().count("cy"), 1u);
  EXPECT_EQ(feed->held_back().at("cy").size(), 8u);
  const auto notices = [&] {
    std::vector<json::OrderedJson> out;
    for (const auto& [name, payload] : shell.emitted)
      if (name == "resilience-event" && payload.value("kind", "") == kWindowLimitNotice) out.push_back(payload);
    return out;
  };
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_EQ(notices()[0]["limit"], 16);
  EXPECT_EQ(notices()[0]["message"], "More than 16 windows are shared in this meeting; only 16 are shown");

  // Bob's window 1 goes: Cy, with none open, gets the slot.
  std::vector<livekit::TrackInfo> rest;
  for (std::uint32_t id = 2; id <= 8; ++id) rest.push_back(window_track(sid("bob", id), id));
  auto bob = join("bob", "bob", titles({{2, "bob 2"}}), rest);
  ASSERT_TRUE(event(ev::TrackUnpublished{test::publication(window_track(sid("bob", 1), 1)), bob}));
  EXPECT_FALSE(open("bob", 1));
  EXPECT_TRUE(wanted("cy", 1));
  EXPECT_FALSE(wanted("cy", 2));
  ASSERT_TRUE(subscribe(who.at("cy"), sid("cy", 1)));
  EXPECT_TRUE(open("cy", 1));
  EXPECT_EQ(opened("cy"), 1);

  // Ann leaves: Cy's other seven come in, and the room holds nothing back.
  ASSERT_TRUE(event(ev::ParticipantDisconnected{who.at("ann")}));
  room->remotes.erase("ann");
  for (std::uint32_t id = 2; id <= 8; ++id) {
    EXPECT_TRUE(wanted("cy", id)) << id;
    ASSERT_TRUE(subscribe(who.at("cy"), sid("cy", id)));
  }
  EXPECT_EQ(opened("cy"), 8);
  EXPECT_TRUE(feed->held_back().empty());
  EXPECT_EQ(notices().size(), 1u);
}

// Ann shares ten windows (eight open, two held back by her own limit), Bob
// eight, and Cy's eight wait for the room's limit. Ann stops sharing, her
// open windows first, and stays in the room: every slot she frees goes on
// to a window still waiting, also the slots her own held-back windows took
// when they were asked for on the way and then went, so Cy ends with all
// eight.
TEST_F(FeedTest, EverySlotASharerFreesGoesOnAlsoWhenHerHeldBackWindowsWereAskedForAndWent) {
  std::map<std::string, std::uint32_t> count = {{"ann", 10}, {"bob", 8}, {"cy", 8}};
  std::map<std::string, room::RemoteParticipant> who;
  const auto sid = [](const std::string& name, std::uint32_t id) { return fmt::format("TR_{}_{}", name, id); };
  const auto publish = [&](const std::string& name, std::uint32_t from) {
    std::vector<std::pair<int, std::string>> declared;
    std::vector<livekit::TrackInfo> tracks;
    for (std::uint32_t id = from; id <= count.at(name); ++id) {
      declared.emplace_back(id, fmt::format("{} {}", name, id));
      tracks.push_back(window_track(sid(name, id), id));
    }
    // What was asked of the earlier participant's tracks stays asked.
    std::map<std::string, bool> desired;
    if (auto it = who.find(name); it != who.end())
      for (const auto& [s, pub] : it->second.track_publications()) desired[s] = pub.is_desired();
    who.insert_or_assign(name, join(name, name, titles(declared), tracks));
    for (const auto& [s, d] : desired)
      if (auto pub = who.at(name).get_track_publication(s)) pub->set_subscribed(d);
  };
  for (const std::string name : {"ann", "bob", "cy"}) publish(name, 1);
  const auto wanted = [&](const std::string& name, std::uint32_t id) {
    auto pub = room->remote_participants().at(name).get_track_publication(sid(name, id));
    return pub && pub->is_desired();
  };
  for (const std::string name : {"ann", "bob", "cy"})
    for (std::uint32_t id = 1; id <= count.at(name); ++id) {
      test::publication(who.at(name), sid(name, id)).set_subscribed(true);
      ASSERT_TRUE(subscribe(who.at(name), sid(name, id)));
    }
  ASSERT_EQ(feed->held_back().at("ann").size(), 2u);
  ASSERT_EQ(feed->held_back().at("cy").size(), 8u);
  // The server's subscriptions of Cy's windows as they are asked for.
  const auto serve_cy = [&] {
    for (std::uint32_t id = 1; id <= 8; ++id) {
      if (wanted("cy", id) && !open("cy", id)) {
        ASSERT_TRUE(subscribe(who.at("cy"), sid("cy", id)));
      }
    }
  };

  for (std::uint32_t id = 1; id <= 10; ++id) {
    publish("ann", id + 1);
    ASSERT_TRUE(event(ev::TrackUnpublished{test::publication(window_track(sid("ann", id), id)), who.at("ann")}));
    serve_cy();
  }
  int cy = 0;
  for (std::uint32_t id = 1; id <= 8; ++id) cy += open("cy", id);
  EXPECT_EQ(cy, 8);
  EXPECT_TRUE(feed->held_back().empty());
}

// Ann leaves and joins again at once: her new session's share is subscribed
// before the old session's departure comes in. That departure must leave
// the window, which is the new session's now; her new session's departure
// takes it.
TEST_F(FeedTest, AnEarlierSessionsDepartureLeavesTheWindowsOfTheSessionThatReplacedIt) {
  auto before = join("ann", "Ann", titles({{1, "Plan"}}), {window_track("TR_a", 1)});
  ASSERT_TRUE(subscribe(before, "TR_a"));
  auto info = test::participant_info("ann", "Ann", titles({{1, "Plan"}}), {window_track("TR_b", 1)});
  info.set_sid("PA_ann_again");
  auto again = room::detached_remote_participant(info);
  room->remotes.insert_or_assign("ann", again);
  ASSERT_TRUE(subscribe(again, "TR_b"));
  compositor_.take();
  ASSERT_TRUE(event(ev::ParticipantDisconnected{before}));
  EXPECT_TRUE(open("ann", 1)) << "the new session's window went with the old session";
  EXPECT_EQ(compositor_.take(), (std::vector<std::string>{}));
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_FALSE(streams[1].token.is_cancelled()) << "the new session's stream was stopped";

  room->remotes.erase("ann");
  ASSERT_TRUE(event(ev::ParticipantDisconnected{again}));
  EXPECT_FALSE(open("ann", 1));
  EXPECT_EQ(compositor_.take(), (std::vector<std::string>{"RemoveAllFor ann"}));
}

TEST_F(FeedTest, AnOldFeedAfterASwitchLeavesTheNewRoomsWindowsAndEntries) {
  test::LogCapture logs;
  auto ann = join("ann", "Ann", "", {window_track("TR_a", 1)});
  ASSERT_TRUE(subscribe(ann, "TR_a"));
  // The user switches rooms: generation 2, whose feed subscribes Bob (and
  // Ann's window again, under the new room's publication).
  generation->store(2);
  auto next = make_feed(2);
  auto bob = join("bob", "Bob", "", {window_track("TR_b", 2)});
  auto ann2 = join("ann", "Ann", "", {window_track("TR_a2", 1)});
  ASSERT_TRUE(subscribe(bob, "TR_b", next.get()));
  ASSERT_TRUE(subscribe(ann2, "TR_a2", next.get()));
  compositor_.take();

  // The old feed's next event (its room's disconnect, late) ends it first.
  EXPECT_FALSE(event(ev::Disconnected{livekit::CLIENT_INITIATED}));
  EXPECT_TRUE(compositor_.take().empty());
  feed.reset();  // its end
  EXPECT_EQ(window_publication_sid({"bob", 2}), "TR_b");
  EXPECT_EQ(window_publication_sid({"ann", 1}), "TR_a2");
  EXPECT_TRUE(open("bob", 2));
  EXPECT_FALSE(loss->try_receive().has_value());
  EXPECT_EQ(logs.messages(logging::Level::debug).back(), "windows compositor feed: exiting for stale room generation");

  // The new room's unpublish still finds its entry (not counted stale).
  auto bob_gone = join("bob", "Bob", "", {});
  ASSERT_TRUE(shell.runtime().block_on(
      next->handle_event(ev::TrackUnpublished{test::publication(window_track("TR_b", 2)), bob_gone})));
  compositor_.settle();
  EXPECT_FALSE(open("bob", 2));
}

TEST_F(FeedTest, RunEndsAtADisconnectAfterRemovingEveryWindowAndReportsTheReasonOnce) {
  test::LogCapture logs;
  auto ann = join("ann", "Ann", "", {window_track("TR_a", 1)});
  auto events = std::make_shared<UnboundedChannel<room::RoomEvent>>(shell.runtime().executor());
  FeedInputs in{&shell, events, room, "me", generation, 1, loss};
  auto running = std::make_shared<CompositorFeed>(std::move(in), clocks,
                                                  [this](WindowStreamInputs s) { streams.push_back(std::move(s)); });
  auto pub = test::publication(ann, "TR_a");
  events->send(ev::TrackSubscribed{*pub.track(), pub, ann});
  events->send(ev::Disconnected{livekit::SERVER_SHUTDOWN});
  events->send(ev::ParticipantDisconnected{ann});  // never read
  auto done = shell.runtime().spawn_future(
      [](std::shared_ptr<CompositorFeed> f) -> Task<void> { co_await f->run(); }(running));
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  compositor_.settle();

  EXPECT_FALSE(open("ann", 1));
  EXPECT_EQ(compositor_.take(), (std::vector<std::string>{"Create ann 1 'tavix-window-1' x=4194305", "RemoveAll"}));
  EXPECT_EQ(window_publication_count(), 0u);
  auto reason = loss->try_receive();
  ASSERT_TRUE(reason.has_value());
  EXPECT_EQ(*reason, livekit::SERVER_SHUTDOWN);
  EXPECT_FALSE(loss->try_receive().has_value());
  EXPECT_FALSE(loss->is_open());
  EXPECT_EQ(logs.messages(logging::Level::warn).back(),
            "windows compositor feed: room disconnected (SERVER_SHUTDOWN); removing all compositor windows");
  // The first tick came at once, with no frames yet.
  EXPECT_EQ(logs.messages(logging::Level::info).front(),
            "windows compositor feed: 0 frame(s) dispatched to compositor in last 5s (0.0 fps)");
}

}  // namespace
}  // namespace tavix::subscriber
