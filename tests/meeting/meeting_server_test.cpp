// Joins, switches, leaves and losses of the meeting core through the backend
// stand-in and the test media server on loopback, with the room generation
// checked at each step, the failed joins' errors, and what another
// participant of the room sees and is subscribed to.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "meeting/close.hpp"
#include "meeting/identity.hpp"
#include "meeting/join.hpp"
#include "rtc/bindings/audio_source.hpp"
#include "rtc/rtc_engine/lk_runtime.hpp"
#include "services/rooms/rooms.hpp"
#include "services/rooms/server_settings.hpp"
#include "tavix_test/eventually.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/recording_events.hpp"
#include "tavix_test/state_steps.hpp"
#include "tavix_test/temp_dir.hpp"
#include "tests/services/transport/node_backend.hpp"
#include "tests/support/e2e/room_fixture.hpp"

namespace tavix::meeting {
namespace {

using namespace std::chrono_literals;
using room::test::block;
using room::test::block_result;
using room::test::runtime;
using test::SfuServer;
using ::testing::StartsWith;

// Short pauses between connect attempts, so a refused token fails fast.
JoinLimits quick_limits() {
  JoinLimits limits;
  limits.pauses[0] = 50ms;
  limits.pauses[1] = 50ms;
  return limits;
}

// One client of the meeting core: its remembered rooms, its session, its
// backend client and what it emitted to the pages.
class Client {
 public:
  Client(const std::filesystem::path& dir, std::optional<std::string> backend_url) : url_(std::move(backend_url)) {
    room::test::allow_loopback();
    settings_.init(dir);
    transport::backend_http::Options o;
    o.env = [this](std::string_view name) -> std::optional<std::string> {
      if (name == "TAVIX_BACKEND_URL") return url_;
      return std::nullopt;
    };
    o.settings = &settings_;
    o.runtime = &runtime();
    backend_ = std::make_unique<transport::backend_http::Backend>(std::move(o));
    rooms = std::shared_ptr<rooms::RoomsState>(rooms::load(dir));
    app.events = &events;
    app.runtime = &runtime();
    app.backend = backend_.get();
  }
  ~Client() { block(leave_room(app, *session)); }

  JoinResult join(std::string room, std::optional<std::uint8_t> palette = std::nullopt,
                  JoinLimits limits = quick_limits()) {
    JoinRequest request{std::move(room), identity, "Ann", true, std::nullopt, palette};
    return block(join_room(app, rooms, session, std::move(request), limits));
  }
  void leave() { block(leave_room(app, *session)); }
  std::uint64_t generation() const { return session->room_generation->load(); }
  std::optional<std::string> joined_name() { return session->current_room_name(); }
  std::optional<room::Room> room() {
    auto current = session->current_room();
    if (!current) return std::nullopt;
    return current->room;
  }
  std::vector<json::OrderedJson> room_left() {
    std::vector<json::OrderedJson> out;
    for (auto& e : events.named("room-left")) out.push_back(e.payload);
    return out;
  }
  // Waits for the n-th "room-left".
  bool wait_room_left(std::size_t n, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (events.named("room-left").size() >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string identity = "ann-client";
  test::RecordingEvents events;
  MeetingApp app;
  std::shared_ptr<rooms::RoomsState> rooms;
  std::shared_ptr<SessionState> session = std::make_shared<SessionState>(runtime().executor());

 private:
  std::optional<std::string> url_;
  server_settings::Store settings_;
  std::unique_ptr<transport::backend_http::Backend> backend_;
};

using test::eventually;

json::OrderedJson left(const std::string& room, bool lost, bool user, std::uint64_t shares = 0) {
  return RoomLeftPayload{room, lost, user, shares}.serialize();
}

class MeetingServer : public test::TempDirTest {
 protected:
  static void SetUpTestSuite() {
    sfu_ = new SfuServer();
    backend_ = new test::NodeBackend({sfu_->url(), test::kApiKey, test::kApiSecret});
  }
  static void TearDownTestSuite() {
    delete backend_;
    delete sfu_;
  }
  void SetUp() override { ASSERT_TRUE(backend_->ok()) << backend_->error(); }

  // The backend's control API.
  void control(const std::string& path, const std::string& body) {
    transport::backend_http::Backend plain;
    transport::backend_http::Request r{backend_->url() + path, body, false};
    auto outcome = runtime().block_on(plain.client().send(r, 5s, 3s));
    auto* reply = std::get_if<transport::backend_http::Reply>(&outcome);
    ASSERT_TRUE(reply && reply->status == 200) << path;
  }

  static SfuServer* sfu_;
  static test::NodeBackend* backend_;
  test::LogCapture logs;
};
SfuServer* MeetingServer::sfu_ = nullptr;
test::NodeBackend* MeetingServer::backend_ = nullptr;

TEST_F(MeetingServer, JoinSwitchRejoinAndLeaveMoveTheGenerationAsTheyShould) {
  Client ann(dir(), backend_->url());
  // A plain label becomes a remembered room with a canonical name, which is
  // what the pages join with from then on.
  auto a = ann.join("alpha-room");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_THAT(a->name, StartsWith("room-"));
  EXPECT_EQ(ann.generation(), 2u);  // the close before it, then the join
  EXPECT_EQ(ann.joined_name(), a->name);
  EXPECT_TRUE(ann.room_left().empty());
  EXPECT_EQ(sfu_->connected(ann.identity), 1);

  auto again = ann.join(a->name);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, a->id);
  EXPECT_EQ(ann.generation(), 2u);
  EXPECT_TRUE(logs.contains("windows session: already joined '" + a->name + "'; treating rejoin as a no-op"));

  auto b = ann.join("beta-room");
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(ann.generation(), 4u);
  EXPECT_EQ(ann.joined_name(), b->name);
  EXPECT_EQ(ann.room_left(), std::vector<json::OrderedJson>{left(a->name, false, false)});
  EXPECT_TRUE(eventually([&] { return sfu_->connected(ann.identity) == 1; }))
      << "the switch closed the first room's connection";

  ann.leave();
  EXPECT_EQ(ann.generation(), 5u);
  EXPECT_FALSE(ann.joined_name());
  EXPECT_EQ(ann.room_left().back(), left(b->name, false, true));
  EXPECT_TRUE(logs.contains("windows session: left '" + b->name + "' via leave_room"));

  // A leave without a room still moves the generation and tells nobody.
  ann.leave();
  EXPECT_EQ(ann.generation(), 6u);
  EXPECT_EQ(ann.room_left().size(), 2u);

  // Rejoining after a leave is a real join again.
  ASSERT_TRUE(ann.join(a->name));
  EXPECT_EQ(ann.generation(), 8u);
}

TEST_F(MeetingServer, AFailedJoinClosesTheOldRoomAndLeavesNoneJoined) {
  test::NodeBackend wrong_key({sfu_->url(), test::kApiKey, "not-the-media-servers-secret"});
  ASSERT_TRUE(wrong_key.ok()) << wrong_key.error();
  struct Case {
    const char* what;
    std::optional<std::string> backend;
    std::function<void()> before;
    const char* kind;
    std::string message;
  };
  const std::string no_backend =
      "no token backend is configured (TAVIX_BACKEND_URL was not set at build time). This build cannot mint tokens, "
      "so joining will always fail. Point it at your own backend and rebuild -- see docs/SELF_HOSTING.md.";
  const Case cases[] = {
      {"token endpoint unavailable", backend_->url(),
       [this] { control("/__control/script", R"({"path":"/api/token","responses":[{"status":503,"times":4}]})"); },
       "config", "backend token endpoint returned HTTP 503"},
      {"token refused", backend_->url(),
       [this] { control("/__control/script", R"({"path":"/api/token","responses":[{"status":401}]})"); }, "config",
       "backend token endpoint returned HTTP 401"},
      {"token the media server rejects", wrong_key.url(), [] {}, "roomConnect", ""},
      {"no backend", std::nullopt, [] {}, "config", no_backend},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir home;
    Client ann(home.path(), backend_->url());
    auto gamma = ann.join("gamma-room");
    ASSERT_TRUE(gamma);
    const auto before = ann.generation();

    Client failing(home.path(), c.backend);
    failing.session = ann.session;  // the same session, another way to the backend
    failing.rooms = ann.rooms;
    c.before();
    auto result = failing.join("delta-room");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind_name(), c.kind);
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().message, c.message);
    }
    EXPECT_EQ(ann.generation(), before + 3);
    EXPECT_FALSE(ann.joined_name()) << "nothing half-joined stays";
    EXPECT_EQ(failing.room_left(), std::vector<json::OrderedJson>{left(gamma->name, false, false)});
    EXPECT_TRUE(eventually([&] { return sfu_->connected(ann.identity) == 0; }));
    control("/__control/reset", "{}");
  }
}

TEST_F(MeetingServer, AFailedPersistChangesNothing) {
  Client ann(dir(), backend_->url());
  auto epsilon = ann.join("epsilon-room");
  ASSERT_TRUE(epsilon);
  ann.rooms->save_blocked = "rooms.json could not be moved aside";
  auto result = ann.join("zeta-room");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind_name(), "config");
  EXPECT_EQ(ann.generation(), 2u);
  EXPECT_EQ(ann.joined_name(), epsilon->name);
  EXPECT_TRUE(ann.room_left().empty());
}

TEST_F(MeetingServer, ARemovalByTheServerIsARoomLossThatIsNotALostConnection) {
  // Also when something took the connect-time receiver the loss is learnt
  // through before the join could.
  for (bool receiver_taken : {false, true}) {
    SCOPED_TRACE(receiver_taken ? "receiver taken" : "receiver there");
    test::TempDir home;
    Client ann(home.path(), backend_->url());
    if (receiver_taken)
      ann.app.hooks.start_receivers = [](const RoomServiceContext& room) { room.connection->take_compositor_events(); };
    logs.clear();
    auto eta = ann.join("eta-room");
    ASSERT_TRUE(eta);
    EXPECT_EQ(logs.contains("windows session: connect-time event receiver was already consumed"), receiver_taken);
    ASSERT_EQ(sfu_->admin("leave", {{"identity", ann.identity}, {"action", "disconnect"}}), 200);
    ASSERT_TRUE(ann.wait_room_left(1, 10s));
    EXPECT_EQ(ann.room_left(), std::vector<json::OrderedJson>{left(eta->name, false, false)});
    EXPECT_FALSE(ann.joined_name());
    // Moved once by the loss before it took the lock, once by its close.
    EXPECT_EQ(ann.generation(), 4u);
    EXPECT_TRUE(logs.contains("windows session: left '" + eta->name + "' via forced_disconnect"));
    EXPECT_FALSE(logs.contains("error closing room"));
    // The next join is a clean one.
    ASSERT_TRUE(ann.join(eta->name));
    EXPECT_EQ(ann.generation(), 6u);
  }
}

// The shares a lost connection stopped are kept only for the rejoin that
// follows it: a join of that room that fails leaves them for the next
// attempt; a join that comes through (of that room or another) ends the
// rejoin, and so do a leave, the meeting page leaving only its own room
// (which leaves another room that is joined alone), and a room the server
// ended.
TEST_F(MeetingServer, TheSharesALostConnectionStoppedLastOnlyAsLongAsItsRejoin) {
  Client ann(dir(), backend_->url());
  auto lambda = ann.join("lambda-room");
  ASSERT_TRUE(lambda);
  auto mu = ann.join("mu-room");
  ASSERT_TRUE(mu);
  ann.leave();
  struct Case {
    const char* what;
    std::function<void()> before, step;
    bool kept;
    std::optional<std::string> joined_after;
  };
  const Case cases[] = {
      {"a join of the room that fails", [] {},
       [&] {
         control("/__control/script", R"({"path":"/api/token","responses":[{"status":503,"times":4}]})");
         ASSERT_FALSE(ann.join(lambda->name));
       },
       true, std::nullopt},
      {"a join of the room that comes through", [] {}, [&] { ASSERT_TRUE(ann.join(lambda->name)); }, false,
       lambda->name},
      {"a join of another room", [] {}, [&] { ASSERT_TRUE(ann.join(mu->name)); }, false, mu->name},
      {"a leave", [] {}, [&] { ann.leave(); }, false, std::nullopt},
      {"the page leaving its own room while another is joined", [&] { ASSERT_TRUE(ann.join(mu->name)); },
       [&] { block(leave_room(ann.app, *ann.session, lambda->name)); }, false, mu->name},
      {"the room ended by the server", [&] { ASSERT_TRUE(ann.join(lambda->name)); },
       [&] {
         ASSERT_EQ(sfu_->admin("leave", {{"identity", ann.identity}, {"action", "disconnect"}}), 200);
         ASSERT_TRUE(eventually([&] { return !ann.joined_name(); }, 10s));
       },
       false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    test::state_step(*ann.session, ann.session->begin_rejoin({lambda->id, {session::LostShare{}}}));
    c.step();
    EXPECT_EQ(test::state_step(*ann.session, ann.session->forget_rejoin()), c.kept);
    EXPECT_EQ(ann.joined_name(), c.joined_after);
    ann.leave();
    control("/__control/reset", "{}");
  }
}

// A join gives up once its whole limit has passed, at whichever step it is,
// and leaves nothing joined or connected behind: the meeting page's limit on
// a rejoin attempt lies beyond it, so what the page reads of the core then
// is how that join ended.
TEST_F(MeetingServer, AJoinGivesUpAtItsWholeLimitAndLeavesNothingBehind) {
  struct Case {
    const char* what;
    std::function<void()> fault;
  };
  const Case cases[] = {
      {"a token that comes after the limit",
       [this] { control("/__control/script", R"({"path":"/api/token","responses":[{"delayMs":3500}]})"); }},
      {"connects whose retries would run past it",
       [this] {
         ASSERT_EQ(sfu_->admin("faults", {{"identity", "ann-client"}, {"refuseJoins", 403}}), 200);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir home;
    Client ann(home.path(), backend_->url());
    JoinLimits limits;
    limits.whole = 2000ms;
    limits.pauses[0] = 1000ms;
    limits.pauses[1] = 1000ms;
    c.fault();
    const auto started = std::chrono::steady_clock::now();
    auto joined = ann.join("nu-room", std::nullopt, limits);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().message, "the join took longer than its 2.0s");
    EXPECT_LT(took, 3s) << "the join went on past its limit";
    EXPECT_EQ(ann.generation(), 3u) << "the close before it, the join, its failure";
    // Also once what it waited for would have come.
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(ann.joined_name());
    EXPECT_EQ(sfu_->connected(ann.identity), 0);
    control("/__control/reset", "{}");
    ASSERT_EQ(sfu_->admin("faults", {{"identity", "ann-client"}}), 200);
  }
}

TEST_F(MeetingServer, ARenameReachesTheRoomAndTheRoster) {
  Client ann(dir(), backend_->url());
  ann.app.hooks.start_presence = [&ann](const RoomServiceContext& room) {
    presence::WatchContext context;
    context.events = &ann.events;
    context.room = room.view;
    context.roster = room.participants;
    context.room_name = room.room_name;
    context.generation = room.generation;
    context.join_generation = room.join_generation;
    presence::start_for_room(runtime(), std::move(context), room.identity, room.display_name);
  };
  auto kappa = ann.join("kappa-room");
  ASSERT_TRUE(kappa);
  auto room = ann.room();
  ASSERT_TRUE(room);
  auto bob = room::test::join(*sfu_, "bob", room->name());

  auto local_name = [&] {
    std::string name;
    auto current = ann.session->current_room();
    if (current && current->participants)
      for (const auto& p : current->participants->snapshot())
        if (p.is_local) name = p.name;
    return name;
  };
  EXPECT_EQ(local_name(), "Ann");
  auto renamed = block(set_display_name(ann.app, *ann.session, "  Annie  "));
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(local_name(), "Annie");
  EXPECT_TRUE(eventually([&] {
    auto seen = bob.room.remote_participant(ann.identity);
    return seen && seen->name() == "Annie";
  }));
  // The page hears of it from the presence watch, on a path of its own:
  // bob may see the new name first.
  EXPECT_TRUE(eventually([&] {
    auto presence_updates = ann.events.named("presence-update");
    return !presence_updates.empty() && presence_updates.back().text().find("\"Annie\"") != std::string::npos;
  }));

  // Blank becomes "Guest"; the colour in the metadata stays.
  ASSERT_TRUE(block(set_display_name(ann.app, *ann.session, " ")));
  EXPECT_TRUE(eventually([&] {
    auto seen = bob.room.remote_participant(ann.identity);
    return seen && seen->name() == "Guest";
  }));
  block_result(bob.room.close());
}

TEST_F(MeetingServer, AnotherParticipantSeesTheColourAndOnlyAudioAndWindowSharesAreSubscribed) {
  Client ann(dir(), backend_->url());
  auto theta = ann.join("theta-room", 3);
  ASSERT_TRUE(theta);
  auto room = ann.room();
  ASSERT_TRUE(room);
  auto bob = room::test::join(*sfu_, "bob", room->name());

  auto seen = bob.room.remote_participant(ann.identity);
  ASSERT_TRUE(seen);
  auto metadata = nlohmann::json::parse(seen->metadata());
  EXPECT_EQ(metadata["tavixIdentityPaletteIndex"], 3);

  // Bob publishes a microphone, a camera and a window share.
  auto rt = rtc_engine::LkRuntime::get();
  rtc::NativeAudioSource source({}, 48000, 1, 0);
  auto native = rtc::create_audio_track(rt->factory(), rtc::PeerConnectionFactory::create_random_uuid(), source);
  room::TrackPublishOptions mic_options;
  mic_options.source = room::TrackSource::Microphone;
  ASSERT_TRUE(block_result(
      bob.room.local_participant().publish_track(room::LocalTrack::audio("tavix-mic", native), mic_options)));
  room::test::SyntheticVideo camera("tavix-camera-front", 320, 180);
  room::test::SyntheticVideo window("tavix-window-7", 320, 180);
  room::TrackPublishOptions camera_options;
  camera_options.source = room::TrackSource::Camera;
  ASSERT_TRUE(block_result(bob.room.local_participant().publish_track(camera.track(), camera_options)));
  room::TrackPublishOptions share_options;
  share_options.source = room::TrackSource::ScreenShare;
  ASSERT_TRUE(block_result(bob.room.local_participant().publish_track(window.track(), share_options)));

  auto wanted = [&](const room::Room& r) {
    std::map<std::string, bool> out;
    if (auto p = r.remote_participant("bob"))
      for (auto& [sid, publication] : p->track_publications()) out[publication.name()] = publication.is_desired();
    return out;
  };
  const std::map<std::string, bool> policy = {
      {"tavix-camera-front", false}, {"tavix-mic", true}, {"tavix-window-7", true}};
  auto until = std::chrono::steady_clock::now() + 10s;
  while (wanted(*room) != policy && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(wanted(*room), policy) << "as the publications were announced";

  // A client joining after the tracks exist subscribes them in its connect pass.
  test::TempDir other;
  Client cy(other.path(), backend_->url());
  cy.identity = "cy-client";
  cy.rooms = ann.rooms;  // the room as remembered, with its access code
  auto cy_joined = cy.join(theta->name);
  ASSERT_TRUE(cy_joined) << cy_joined.error().message;
  auto cy_room = cy.room();
  ASSERT_TRUE(cy_room);
  EXPECT_EQ(wanted(*cy_room), policy) << "from the connect-time pass";
  EXPECT_TRUE(logs.contains("native subscription: declining 'tavix-camera-front'"));
  block_result(bob.room.close());
}

TEST(MeetingServerLoss, ALostServerEndsTheRoomAsALostConnection) {
  test::TempDir home;
  auto sfu = std::make_unique<SfuServer>();
  test::NodeBackend backend({sfu->url(), test::kApiKey, test::kApiSecret});
  ASSERT_TRUE(backend.ok()) << backend.error();
  Client ann(home.path(), backend.url());
  auto iota = ann.join("iota-room");
  ASSERT_TRUE(iota);
  const auto started = std::chrono::steady_clock::now();
  sfu->stop();
  ASSERT_TRUE(ann.wait_room_left(1, 120s));
  // The engine tries its resumes and restarts first (about 25 s here).
  std::cerr << "room loss after the server went: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
            << " ms\n";
  EXPECT_EQ(ann.room_left(), std::vector<json::OrderedJson>{left(iota->name, true, false)});
  EXPECT_FALSE(ann.joined_name());
  EXPECT_EQ(ann.generation(), 4u);
}

}  // namespace
}  // namespace tavix::meeting
