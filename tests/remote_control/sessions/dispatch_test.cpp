// One room's receiver over the real core, consent and revocation: the
// packet forms in their order, the checks every message runs, the host's
// request and release branches, the controller's status and result
// branches, departures with their grace, and the table of hostile packets
// that must reach no stage at all.

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>

#include "remote_control/protocol/packet.hpp"
#include "tavix_test/log_capture.hpp"
#include "world.hpp"

namespace tavix::remote_control::sessions {
namespace {

using namespace std::chrono_literals;
using namespace rc_test;
using remote_control::protocol::kRemoteControlTopic;

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

std::string frame_bytes(std::string_view token, std::uint32_t window = 7, std::uint64_t seq = 5) {
  auto m = pointer(RemoteControlAction::move);
  m.window_id = window;
  m.seq = seq;
  m.grant_token = std::string(token);
  const auto f = remote_control::protocol::encode_binary_frame(m);
  return std::string(reinterpret_cast<const char*>(f.data()), f.size());
}

std::string bundle_json(std::uint32_t window = 7, std::string stream = "00112233aabbccdd") {
  InputBundle b;
  b.kind = "inputBundle";
  b.window_id = window;
  b.stream = std::move(stream);
  b.first = 1;
  auto click = pointer(RemoteControlAction::click);
  click.window_id = window;
  b.inputs.push_back(click);
  return b.serialize();
}

TEST(PacketSummary, NamesKindActionAndStatusInTheirDebugForm) {
  auto m = pointer(RemoteControlAction::move);
  m.seq = 240;
  EXPECT_EQ(packet_summary(m),
            "kind=Pointer action=Some(Move) window=7 seq=240 controller='ctl' target='host' status='-'");
  auto s = message(RemoteControlType::status);
  s.status = "active";
  EXPECT_EQ(packet_summary(s), "kind=Status action=None window=7 seq=1 controller='ctl' target='host' status='active'");
}

TEST(PacketSummary, LatencySamplingAndStatusClasses) {
  auto move = pointer(RemoteControlAction::move);
  const struct {
    RemoteControlMessage m;
    std::uint64_t seq;
    bool sampled;
  } rows[] = {
      {key_down(), 7, true},
      {message(RemoteControlType::text), 7, true},
      {pointer(RemoteControlAction::click), 7, true},
      {message(RemoteControlType::pointer), 7, true},
      {move, 7, false},
      {move, 240, true},
      {message(RemoteControlType::wheel), 121, false},
      {message(RemoteControlType::wheel), 120, true},
      {message(RemoteControlType::status), 120, false},
  };
  for (auto row : rows) {
    row.m.seq = row.seq;
    EXPECT_EQ(is_latency_sampled(row.m), row.sampled) << packet_summary(row.m);
  }
  EXPECT_EQ(status_class("active"), StatusClass::active);
  EXPECT_EQ(status_class("stopped"), StatusClass::ended);
  EXPECT_EQ(status_class("disabled"), StatusClass::ended);
  EXPECT_EQ(status_class("denied"), StatusClass::other);
}

// Every row must leave every stage untouched: no input, bundle, copy
// request, prompt or grant; and the tables that grow per sender stay empty.
TEST(HostileTraffic, NothingReachesAnyStage) {
  const auto msg = [](auto change) {
    auto m = key_down();
    change(m);
    return m.serialize();
  };
  const std::string big(kMaxControlPayloadBytes + 1, ' ');
  std::string deep;
  for (int i = 0; i < 129; ++i) deep += "[";
  for (int i = 0; i < 129; ++i) deep += "]";
  std::string valid = key_down().serialize();
  const struct {
    const char* name;
    std::optional<std::string> sender;
    std::string topic;
    std::string payload;
  } rows[] = {
      {"anonymous JSON", std::nullopt, std::string(kRemoteControlTopic), valid},
      {"anonymous frame", std::nullopt, std::string(kRemoteControlTopic), frame_bytes(kToken)},
      {"anonymous bundle", std::nullopt, std::string(kRemoteControlTopic), bundle_json()},
      {"frame with another token's fingerprint", "ctl", std::string(kRemoteControlTopic), frame_bytes("ffff")},
      {"frame with the grant's fingerprint from another sender", "other", std::string(kRemoteControlTopic),
       frame_bytes(kToken)},
      {"frame for another window", "ctl", std::string(kRemoteControlTopic), frame_bytes(kToken, 8)},
      {"26-byte frame", "ctl", std::string(kRemoteControlTopic), frame_bytes(kToken).substr(0, 26)},
      {"28-byte frame", "ctl", std::string(kRemoteControlTopic), frame_bytes(kToken) + "x"},
      {"frame version 2", "ctl", std::string(kRemoteControlTopic),
       [] {
         auto f = frame_bytes(kToken);
         f[1] = 2;
         return f;
       }()},
      {"another addressee", "ctl", std::string(kRemoteControlTopic),
       msg([](RemoteControlMessage& m) { m.target_user_id = "someone"; })},
      {"v 2", "ctl", std::string(kRemoteControlTopic), msg([](RemoteControlMessage& m) { m.v = 2; })},
      {"unknown kind", "ctl", std::string(kRemoteControlTopic),
       [] {
         auto s = key_down().serialize();
         s.replace(s.find("\"key\""), 5, "\"jump\"");
         return s;
       }()},
      {"duplicate key", "ctl", std::string(kRemoteControlTopic), "{\"v\":1," + valid.substr(1)},
      {"trailing bytes", "ctl", std::string(kRemoteControlTopic), valid + "x"},
      {"129-deep nesting", "ctl", std::string(kRemoteControlTopic), deep},
      {"over the size cap", "ctl", std::string(kRemoteControlTopic), big},
      {"empty payload", "ctl", std::string(kRemoteControlTopic), ""},
      {"another topic", "ctl", "tavix.remote-control.x", valid},
      {"no topic", "ctl", "", valid},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    w.grant();
    w.dispatcher.handle_data(row.topic, row.sender, row.payload);
    EXPECT_TRUE(w.inputs.empty());
    EXPECT_TRUE(w.bundles.empty());
    EXPECT_TRUE(w.copies.empty());
    EXPECT_TRUE(w.prompts.empty());
    EXPECT_TRUE(w.published.empty());
    EXPECT_EQ(w.core.streams().stream_receiver_count(), 0u);
  }
}

TEST(HostileTraffic, AnUngrantedBundleStartsNoStreamAndOnlyItsNewestInputMeetsAdmission) {
  // The newest input is what a revoked controller is told was not taken; the
  // rest of the bundle, and the stream it names, are left alone.
  InputBundle b;
  b.kind = "inputBundle";
  b.stream = "00112233aabbccdd";
  b.first = 1;
  for (auto action : {RemoteControlAction::down, RemoteControlAction::up}) {
    auto m = pointer(action);
    m.seq = action == RemoteControlAction::down ? 1 : 2;
    b.inputs.push_back(m);
  }
  const struct {
    const char* name;
    std::string sender;
    std::uint32_t window;
  } rows[] = {{"ungranted sender", "other", 7}, {"window the sender is not granted", "ctl", 8}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    w.grant();
    b.window_id = row.window;
    for (auto& m : b.inputs) m.window_id = row.window;
    w.dispatcher.handle_data(kRemoteControlTopic, row.sender, b.serialize());
    ASSERT_EQ(w.inputs.size(), 1u);
    EXPECT_EQ(w.inputs[0].seq, 2u);
    EXPECT_EQ(w.inputs[0].controller_id, row.sender);
    EXPECT_TRUE(w.bundles.empty());
    EXPECT_TRUE(w.published.empty());
    EXPECT_EQ(w.core.streams().stream_receiver_count(), 0u);
  }
}

TEST(HostileTraffic, ASenderClaimingTheControllersIdentityIsReadAsItself) {
  World w;
  w.grant();
  test::LogCapture logs;
  auto claim = key_down();  // claims "ctl"
  for (std::uint32_t window = 0; window < 200; ++window) {
    claim.window_id = window;
    w.dispatcher.handle_data(kRemoteControlTopic, std::string("other"), claim.serialize());
  }
  ASSERT_EQ(w.inputs.size(), 200u);
  for (const auto& in : w.inputs) EXPECT_EQ(in.controller_id, "other");
  // An ungranted sender varying the window grows no warning table.
  EXPECT_FALSE(w.core.packet_tables().sender_mismatch_warnings.contains(7, "other"));
  EXPECT_EQ(logs.count("did not match packet sender"), 200u);
  EXPECT_TRUE(logs.messages(logging::Level::warn).empty());

  // The granted controller's own mismatch warns once per window.
  auto wrong = key_down();
  wrong.controller_id = "someone-else";
  w.dispatcher.handle_data(kRemoteControlTopic, std::string("ctl"), wrong.serialize());
  w.dispatcher.handle_data(kRemoteControlTopic, std::string("ctl"), wrong.serialize());
  EXPECT_EQ(logs.messages(logging::Level::warn).size(), 1u);
  EXPECT_EQ(w.inputs.back().controller_id, "ctl");
  // Revocation takes the entry away again.
  w.revocations.revoke_window_controller(7, "ctl");
  EXPECT_FALSE(w.core.packet_tables().sender_mismatch_warnings.contains(7, "ctl"));
}

TEST(HostileTraffic, AFloodFromOneSenderIsCutAtItsRateAndLeavesOthersAlone) {
  World w;
  const auto valid = key_down().serialize();
  for (int i = 0; i < 10'000; ++i) w.dispatcher.handle_data(kRemoteControlTopic, std::string("other"), valid);
  EXPECT_EQ(w.inputs.size(), 1000u);
  w.dispatcher.handle_data(kRemoteControlTopic, std::string("ctl"), valid);
  EXPECT_EQ(w.inputs.size(), 1001u);
  EXPECT_EQ(w.dispatcher.limits().dropped(), 9000u);

  // A request flood: one prompt, and the rest cut by the request bucket or
  // answered as still pending.
  const auto request = [] {
    auto r = message(RemoteControlType::request);
    r.target_kind = RemoteControlTargetKind::window;
    r.share_instance_id = "share-1";
    return r.serialize();
  }();
  w.clocks.advance(2s);
  for (int i = 0; i < 500; ++i) w.dispatcher.handle_data(kRemoteControlTopic, std::string("ctl"), request);
  EXPECT_EQ(w.prompts.size(), 1u);
  EXPECT_EQ(w.published.size(), 2u);  // awaitingConsent twice, within the bucket
}

TEST(HostileTraffic, SeededRandomPacketsFromAnUngrantedSenderInjectNothing) {
  const unsigned seed = 20261219;
  const int count = 20'000;
  std::mt19937 rng(seed);
  World w;
  w.grant();
  const auto templates = std::array{key_down().serialize(), pointer(RemoteControlAction::click).serialize(),
                                    bundle_json(), frame_bytes(kToken)};
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    std::string p = templates[rng() % templates.size()];
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips && !p.empty(); ++f) p[rng() % p.size()] = static_cast<char>(rng() & 0xff);
    if (rng() % 8 == 0) p.resize(rng() % (p.size() + 1));
    w.clocks.advance(1ms);  // inside the packet rate, so every packet is read
    w.dispatcher.handle_data(kRemoteControlTopic, std::string("other"), p);
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::printf("seed %u, %d packets, %lld ms\n", seed, count, static_cast<long long>(ms.count()));
  // Inputs that still parse reach admission as the ungranted sender's own,
  // never as the granted controller's; nothing else gets through.
  for (const auto& in : w.inputs) EXPECT_EQ(in.controller_id, "other");
  EXPECT_TRUE(w.bundles.empty());
  EXPECT_EQ(w.core.streams().stream_receiver_count(), 0u);
  EXPECT_FALSE(w.core.packet_tables().sender_mismatch_warnings.contains(7, "other"));
}

TEST(PacketForms, EachFormReachesItsStage) {
  World w;
  w.grant();
  w.dispatcher.handle_data(kRemoteControlTopic, std::string("ctl"), bundle_json());
  ASSERT_EQ(w.bundles.size(), 1u);
  EXPECT_EQ(w.bundles[0].first, "ctl");

  w.dispatcher.handle_data(kRemoteControlTopic, std::string("ctl"), frame_bytes(kToken, 7, 9));
  ASSERT_EQ(w.inputs.size(), 1u);
  EXPECT_EQ(w.inputs[0].kind, RemoteControlType::pointer);
  EXPECT_EQ(w.inputs[0].seq, 9u);
  EXPECT_EQ(w.inputs[0].controller_id, "ctl");

  remote_control::protocol::RemoteClipboardCopyRequest copy;
  copy.target_user_id = "host";
  copy.controller_id = "ctl";
  copy.window_id = 7;
  copy.kind = "copy";
  copy.operation_id = "op";
  copy.grant_token = std::string(kToken);
  w.dispatcher.handle_data(kRemoteControlTopic, std::string("ctl"), copy.serialize());
  ASSERT_EQ(w.copies.size(), 1u);

  test::LogCapture logs;
  w.dispatcher.handle_data(kRemoteControlTopic, std::string("ctl"), "");
  EXPECT_TRUE(logs.contains("dropping malformed packet on topic tavix.remote-control (0 bytes)"));
}

TEST(MessageChecks, TheQuietRuleKeepsPointerMovesOutOfTheLog) {
  World w;
  test::LogCapture logs;
  auto move = pointer(RemoteControlAction::move);
  move.v = 2;
  move.seq = 121;
  w.dispatcher.handle_packet(std::string("ctl"), move);
  EXPECT_TRUE(logs.lines().empty());
  move.seq = 240;
  w.dispatcher.handle_packet(std::string("ctl"), move);
  EXPECT_TRUE(logs.contains("dropping unsupported version 2 for window 7"));
  auto elsewhere = key_down();
  elsewhere.target_user_id = "someone";
  w.dispatcher.handle_packet(std::nullopt, elsewhere);
  EXPECT_TRUE(
      logs.contains("ignoring packet for another target: kind=Key action=Some(Down) window=7 seq=1 "
                    "controller='ctl' target='someone' status='-' local='host'"));
}

TEST(RequestBranch, RequestsAreAnsweredByTheShareTheCheckAndThePolicy) {
  const auto request = [](std::uint32_t window = 7) {
    auto r = message(RemoteControlType::request, "ctl", window);
    r.target_kind = RemoteControlTargetKind::window;
    r.share_instance_id = "share-1";
    return r;
  };
  {
    World w;
    w.dispatcher.handle_packet(std::string("ctl"), request(9));
    ASSERT_EQ(w.published.size(), 1u);
    EXPECT_EQ(w.published[0].status, "requestUnavailable");
    EXPECT_EQ(w.published[0].message, text::kWindowNotShared);
  }
  {
    World w;
    w.request_error = "target kind does not match active share";
    w.dispatcher.handle_packet(std::string("ctl"), request());
    ASSERT_EQ(w.published.size(), 1u);
    EXPECT_EQ(w.published[0].message, text::kUnavailableForShare);
  }
  {
    World w;
    w.dispatcher.handle_packet(std::string("ctl"), request());
    EXPECT_EQ(w.statuses(w.published), (std::vector<std::string>{"awaitingConsent"}));
    EXPECT_EQ(w.prompts.size(), 1u);
    // A release while pending changes nothing about the prompt; after a
    // grant it revokes and says stopped.
    w.desk.answer_consent(7, "ctl", true, RemoteControlReason::consentDenied);
    EXPECT_EQ(w.published.back().status, "active");
    w.dispatcher.handle_packet(std::string("ctl"), message(RemoteControlType::release));
    EXPECT_EQ(w.published.back().status, "stopped");
    EXPECT_TRUE(w.core.grant_keys_of_window_controller(7, "ctl").empty());
  }
  {
    World w;
    w.grant();
    auto esc = request();
    esc.reason = RemoteControlReason::requestEscalation;
    w.dispatcher.handle_packet(std::string("ctl"), esc);
    ASSERT_EQ(w.prompts.size(), 1u);
    EXPECT_EQ(w.prompts[0].kind, ControlConsentKind::fullControlEscalation);
    EXPECT_TRUE(w.published.empty());
  }
}

TEST(ControllerBranches, StatusesAndResultsFromTheWindowsOwnerOnly) {
  World w("me");
  w.shown.insert({7, "owner"});
  auto status = message(RemoteControlType::status, "owner");
  status.target_user_id = "me";
  status.status = "active";
  status.message = "Remote control active for shared window";
  status.grant_token = std::string(kToken);
  status.supports_binary_hot_path = true;
  status.supports_redundant_input = true;
  w.dispatcher.handle_packet(std::string("owner"), status);
  ASSERT_EQ(w.local.size(), 1u);
  EXPECT_EQ(w.local[0].owner_identity, "owner");
  EXPECT_EQ(w.local[0].grant_token, std::string(kToken));
  EXPECT_EQ(w.overlay, (std::vector<std::pair<std::uint32_t, std::string>>{{7, "on"}}));
  EXPECT_TRUE(w.core.packet_tables().binary_hot_path_peers.contains(7, "owner"));
  EXPECT_TRUE(w.core.streams().controller_stream_id(7, "owner"));

  auto denied = status;
  denied.status = "denied";
  w.dispatcher.handle_packet(std::string("owner"), denied);
  EXPECT_EQ(w.overlay.size(), 1u) << "another class leaves the overlay";

  // A stopped status for a window not shown here still forgets its
  // clipboard grant, then is dropped.
  auto stopped = status;
  stopped.status = "stopped";
  stopped.window_id = 9;
  w.dispatcher.handle_packet(std::string("owner"), stopped);
  EXPECT_EQ(w.clipboard_forgotten, (std::vector<std::pair<std::uint32_t, std::string>>{{9, "owner"}}));
  EXPECT_EQ(w.local.size(), 2u);

  // The same packet relayed by someone else is read as theirs, and they own
  // no window here.
  w.dispatcher.handle_packet(std::string("intruder"), status);
  EXPECT_EQ(w.local.size(), 2u);

  auto unknown = status;
  unknown.status = "Active";
  w.dispatcher.handle_packet(std::string("owner"), unknown);
  EXPECT_EQ(w.local.size(), 2u);

  auto result = message(RemoteControlType::result, "owner");
  result.target_user_id = "me";
  result.failure_code = remote_control::protocol::RemoteControlFailureCode::targetOffScreen;
  w.dispatcher.handle_packet(std::string("owner"), result);
  ASSERT_EQ(w.local.size(), 3u);
  EXPECT_EQ(w.local[2].status, "targetUnavailable");
  result.failure_code = remote_control::protocol::RemoteControlFailureCode::unknown;
  w.dispatcher.handle_packet(std::string("owner"), result);
  w.result_matches = false;
  result.failure_code = remote_control::protocol::RemoteControlFailureCode::secureField;
  w.dispatcher.handle_packet(std::string("owner"), result);
  EXPECT_EQ(w.local.size(), 3u);
}

TEST(Departures, HeldInputGoesAtOnceAndGrantsAfterTheGraceUnlessTheParticipantIsBack) {
  World w;
  w.grant();
  w.core.reconcile_held_inputs(key_down(), {}, 4242);
  w.participants.erase("ctl");
  w.dispatcher.handle_departure("ctl");
  EXPECT_EQ(w.releases.size(), 1u);
  ASSERT_EQ(w.lifted.size(), 1u);
  EXPECT_EQ(w.lifted[0].controller, "ctl");
  w.clocks.advance(10s - 1ms);
  w.dispatcher.run_due();
  EXPECT_FALSE(w.core.grant_keys_of_window_controller(7, "ctl").empty());
  w.clocks.advance(1ms);
  w.dispatcher.run_due();
  EXPECT_TRUE(w.core.grant_keys_of_window_controller(7, "ctl").empty());
  EXPECT_EQ(w.statuses(w.local), (std::vector<std::string>{"stopped"}));
  EXPECT_EQ(w.local[0].message, text::kStoppedControllerLeft);

  // Back within the grace: grants kept. Still in the roster: no timer at all.
  World back;
  back.grant();
  back.participants.erase("ctl");
  back.dispatcher.handle_departure("ctl");
  back.participants.insert("ctl");
  back.clocks.advance(10s);
  back.dispatcher.run_due();
  EXPECT_FALSE(back.core.grant_keys_of_window_controller(7, "ctl").empty());
  back.dispatcher.handle_departure("ctl");
  EXPECT_EQ(back.dispatcher.pending_departures(), 0u);
}

// A request as this build's controller sends it.
std::string request_packet(std::uint32_t window = 7) {
  auto r = message(RemoteControlType::request, "ctl", window);
  r.target_kind = RemoteControlTargetKind::window;
  r.share_instance_id = "share-1";
  return r.serialize();
}

// The requester leaves while the sharer's prompt is up and comes back under
// the same identity within the grace: the prompt went with the session that
// asked, so the sharer's late approval finds nothing, and the new session
// gets a prompt of its own only when it asks.
TEST(Sessions, APromptGoesWithTheSessionThatAskedAndALateApprovalGivesTheNextOneNothing) {
  World w;
  w.sessions["ctl"] = "PA_1";
  w.dispatcher.handle_data(kRemoteControlTopic, std::string("ctl"), request_packet(), "PA_1");
  ASSERT_EQ(w.prompts.size(), 1u);
  ASSERT_TRUE(w.core.pending_consent(7, "ctl"));

  w.participants.erase("ctl");
  w.dispatcher.handle_departure("ctl", "PA_1");
  EXPECT_FALSE(w.core.pending_consent(7, "ctl"));
  ASSERT_EQ(w.statuses(w.published), (std::vector<std::string>{"awaitingConsent", "denied"}));
  EXPECT_EQ(w.published[1].message, text::kRequestEndedRequesterLeft);
  EXPECT_EQ(w.published[1].reason, RemoteControlReason::consentDenied);  // what settles the panel's prompt

  w.participants.insert("ctl");
  w.sessions["ctl"] = "PA_2";
  w.dispatcher.handle_arrival("ctl", "PA_2");
  EXPECT_FALSE(w.desk.answer_consent(7, "ctl", true, RemoteControlReason::consentDenied));
  w.clocks.advance(10s);
  w.dispatcher.run_due();
  EXPECT_TRUE(w.core.grant_keys_of_window_controller(7, "ctl").empty());
  EXPECT_EQ(w.statuses(w.published), (std::vector<std::string>{"awaitingConsent", "denied"}));

  w.dispatcher.handle_data(kRemoteControlTopic, std::string("ctl"), request_packet(), "PA_2");
  ASSERT_EQ(w.prompts.size(), 2u);
  EXPECT_TRUE(w.desk.answer_consent(7, "ctl", true, RemoteControlReason::consentDenied));
  EXPECT_EQ(w.published.back().status, "active");
  EXPECT_EQ(w.desk.bound_session("ctl"), "PA_2");
}

// A grant belongs to the session it was given to: the same session back
// after a stale disconnect keeps it; another session of the identity, however
// it shows up, ends it at once.
TEST(Sessions, AGrantEndsWithItsSessionAndSurvivesOnlyAStaleDisconnect) {
  const struct {
    const char* name;
    void (*then)(World&);
    bool kept;
  } rows[] = {
      {"a stale disconnect, still in the roster", [](World& w) { w.dispatcher.handle_departure("ctl", "PA_1"); }, true},
      {"back as the same session within the grace",
       [](World& w) {
         w.participants.erase("ctl");
         w.dispatcher.handle_departure("ctl", "PA_1");
         w.participants.insert("ctl");
       },
       true},
      {"back as a new session within the grace",
       [](World& w) {
         w.participants.erase("ctl");
         w.dispatcher.handle_departure("ctl", "PA_1");
         w.participants.insert("ctl");
         w.sessions["ctl"] = "PA_2";
         w.dispatcher.handle_arrival("ctl", "PA_2");
       },
       false},
      {"the old session's disconnect after the new one joined",
       [](World& w) {
         w.sessions["ctl"] = "PA_2";
         w.dispatcher.handle_departure("ctl", "PA_1");
       },
       false},
      {"a packet of a new session before its arrival",
       [](World& w) {
         w.sessions["ctl"] = "PA_2";
         w.dispatcher.handle_data(kRemoteControlTopic, std::string("ctl"), frame_bytes(kToken), "PA_2");
       },
       false},
      {"back as a new session the grace finds",
       [](World& w) {
         w.participants.erase("ctl");
         w.dispatcher.handle_departure("ctl", "PA_1");
         w.participants.insert("ctl");
         w.sessions["ctl"] = "PA_2";
       },
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    w.room_policy = RemoteControlPolicy::automatic;
    w.sessions["ctl"] = "PA_1";
    w.dispatcher.handle_data(kRemoteControlTopic, std::string("ctl"), request_packet(), "PA_1");
    ASSERT_EQ(w.statuses(w.published), (std::vector<std::string>{"active"}));
    row.then(w);
    w.clocks.advance(10s);
    w.dispatcher.run_due();
    EXPECT_EQ(w.core.grant_keys_of_window_controller(7, "ctl").empty(), !row.kept);
    if (!row.kept) {
      ASSERT_EQ(w.statuses(w.local), (std::vector<std::string>{"stopped"}));
      EXPECT_EQ(w.local[0].message, text::kStoppedControllerLeft);
    }
  }
}

}  // namespace
}  // namespace tavix::remote_control::sessions
