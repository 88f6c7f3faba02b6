// The controller's side: the capability gate over the grant a remote window
// announced, the identity and fingerprint a discrete input gets, the registry
// of operations awaiting their results, and the target of control requests.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "remote_control/protocol/controller.hpp"
#include "tavix_test/failing_random.hpp"
#include "tavix_test/log_capture.hpp"

namespace tavix::remote_control::protocol {
namespace {

using namespace std::chrono_literals;
using C = RemoteControlCapability;
using A = RemoteControlAction;
using T = RemoteControlType;

// Runs controller messages through prepare_draft and checks both what it wrote into the message
// and what it stored in the operation registry. A grant recorded in the core under window and host
// decides the outcome, so each test records one before it prepares a draft for that window. The
// input id, sequence number and fingerprint written into an enveloped draft are later what a
// result has to repeat to be matched against the registry. Deadlines come from the time passed in,
// not from waiting. The registry and the stamping of control requests are also driven on their
// own, without a core.
RemoteControlMessage draft(T kind, std::optional<A> action) {
  RemoteControlMessage m;
  m.kind = kind;
  m.action = action;
  m.target_user_id = "host";
  m.controller_id = "viewer";
  m.window_id = 7;
  m.x = 0.5;
  m.y = 0.5;
  m.buttons = 1;
  m.grant_token = "page-token";
  return m;
}

// The token differs from the "page-token" that draft() sets, so a test can see that preparation
// replaced it. The 1 is the next input sequence number, so the first draft under a fresh grant
// takes 1.
RemoteWindowGrant grant_with(std::vector<C> caps, RemoteControlTargetKind kind = RemoteControlTargetKind::window) {
  return RemoteWindowGrant{"share-1", "session-1", "grant-token", std::move(caps), 1, kind};
}

// The clocks are declared before the core because members are built in declaration order and the
// core is constructed from them.
class Drafts : public ::testing::Test {
 protected:
  // Time stands still unless a test moves it, so a deadline can be compared exactly with
  // mono_now() plus the retention.
  bool prepare(RemoteControlMessage& m) { return prepare_draft(core, operations, m, clocks.mono_now()); }
  ManualClocks clocks;
  RemoteControlCore core{clocks};
  ControllerOperations operations;
};

// The return value only separates refused from passed. Whether a passed draft went plain or
// enveloped shows in the registry size and in the identity fields of the message.
TEST_F(Drafts, TheGateLetsThroughWhatTheHostsCapabilitiesCarry) {
  // A plain draft gets the grant's token but no identity and is not registered. An enveloped one
  // gets the full identity and one registry entry.
  enum Out { refused, plain, enveloped };
  // The needed capability depends on both kind and action. A pointer release with
  // discretePointerV1 alone passes plain, but with uiaInvoke as well it is turned into a click and
  // enveloped. A key press or release is enveloped, while a key message with another action or
  // none goes plain under the same globalKeyboard.
  struct Case {
    const char* name;
    T kind;
    std::optional<A> action;
    std::vector<C> caps;
    Out out;
  } cases[] = {
      {"move_discrete", T::pointer, A::move, {C::discretePointerV1}, plain},
      {"move_without", T::pointer, A::move, {C::uiaInvoke, C::globalKeyboard}, refused},
      {"down_discrete", T::pointer, A::down, {C::discretePointerV1}, plain},
      {"up_discrete", T::pointer, A::up, {C::discretePointerV1}, plain},
      {"up_invoke_becomes_click", T::pointer, A::up, {C::uiaInvoke, C::discretePointerV1}, enveloped},
      {"up_without", T::pointer, A::up, {C::legacyControl}, refused},
      {"click_invoke", T::pointer, A::click, {C::uiaInvoke}, enveloped},
      {"click_discrete", T::pointer, A::click, {C::discretePointerV1}, enveloped},
      {"pointer_unknown_action", T::pointer, A::unknown, {C::discretePointerV1, C::uiaInvoke}, refused},
      {"pointer_no_action", T::pointer, std::nullopt, {C::discretePointerV1, C::uiaInvoke}, refused},
      {"wheel_discrete", T::wheel, std::nullopt, {C::discreteScrollV1}, enveloped},
      {"wheel_uia_scroll", T::wheel, A::move, {C::uiaScroll}, enveloped},
      {"wheel_without", T::wheel, std::nullopt, {C::discretePointerV1}, refused},
      {"key_down", T::key, A::down, {C::globalKeyboard}, enveloped},
      {"key_up", T::key, A::up, {C::globalKeyboard}, enveloped},
      {"key_click_plain", T::key, A::click, {C::globalKeyboard}, plain},
      {"key_no_action_plain", T::key, std::nullopt, {C::globalKeyboard}, plain},
      {"key_without", T::key, A::down, {C::discretePointerV1, C::unicodeText}, refused},
      {"text", T::text, std::nullopt, {C::unicodeText}, enveloped},
      {"text_without", T::text, std::nullopt, {C::globalKeyboard}, refused},
      {"request", T::request, std::nullopt, controller_capabilities(RemoteControlTargetKind::window), refused},
      {"release", T::release, std::nullopt, controller_capabilities(RemoteControlTargetKind::window), refused},
      {"result", T::result, std::nullopt, controller_capabilities(RemoteControlTargetKind::window), refused},
      {"unknown", T::unknown, std::nullopt, controller_capabilities(RemoteControlTargetKind::window), refused},
  };
  for (const auto& c : cases) {
    // Recording the grant again replaces the previous case's grant together with its counter. That
    // is why input_seq can be expected to be 1 in each enveloped case.
    core.record_remote_window_grant({7, "host"}, grant_with(c.caps));
    // Entries of earlier enveloped cases would otherwise be counted in the size check below.
    operations.clear();
    auto m = draft(c.kind, c.action);
    // A new capture for each case keeps the expected count at one line per refusal.
    test::LogCapture logs;
    EXPECT_EQ(prepare(m), c.out != refused) << c.name;
    EXPECT_EQ(operations.size(), c.out == enveloped ? 1u : 0u) << c.name;
    if (c.out == refused) {
      EXPECT_EQ(logs.count("remote-control: controller input dropped -- no usable Windows control grant for window 7"),
                1u)
          << c.name;
      continue;
    }
    // Holds for plain drafts too: the page's own token never goes out once a grant exists.
    EXPECT_EQ(m.grant_token, "grant-token") << c.name;
    // No part of the identity may be left on a plain draft, and so no envelope can be built from
    // it.
    if (c.out == plain) {
      EXPECT_FALSE(m.target_kind) << c.name;
      EXPECT_FALSE(m.share_instance_id) << c.name;
      EXPECT_TRUE(m.host_capabilities.empty()) << c.name;
      EXPECT_FALSE(m.input_id) << c.name;
      EXPECT_FALSE(operation_envelope(m)) << c.name;
    } else {
      EXPECT_EQ(m.target_kind, RemoteControlTargetKind::window) << c.name;
      EXPECT_EQ(m.share_instance_id, "share-1") << c.name;
      EXPECT_EQ(m.host_capabilities, c.caps) << c.name;
      // The host's recomputation of the identity agrees with what was sent.
      const auto e = operation_envelope(m);
      // An assertion, because the envelope is dereferenced in the lines after it.
      ASSERT_TRUE(e) << c.name;
      EXPECT_EQ(operation_fingerprint(m, *e), m.operation_fingerprint) << c.name;
      // The draft never set a session, so this value can only have come from the grant.
      EXPECT_EQ(e->control_session_id, "session-1") << c.name;
      EXPECT_EQ(m.input_seq, 1u) << c.name;
      ASSERT_EQ(m.input_id->size(), 32u) << c.name;
    }
  }
}

// Numbers are taken before the outcome is known, so the enveloped inputs of a window can have gaps
// between them: here they carry 3 and 4, after a plain move and a refused key.
TEST_F(Drafts, EveryDraftTakesASequenceNumberAndEnvelopedOnesWaitForTheirResult) {
  // With uiaInvoke present the release below becomes a click. With discretePointerV1 alone it
  // would go out plain and leave no entry to look up.
  core.record_remote_window_grant({7, "host"}, grant_with({C::discretePointerV1, C::uiaInvoke}));
  auto move = draft(T::pointer, A::move);
  ASSERT_TRUE(prepare(move));  // takes 1, sent without identity
  auto refused = draft(T::key, A::down);
  EXPECT_FALSE(prepare(refused));  // takes 2
  auto up = draft(T::pointer, A::up);
  ASSERT_TRUE(prepare(up));
  // The release now stands for a whole click, so the held-button mask of 1 that draft() set is
  // cleared to 0.
  EXPECT_EQ(up.action, A::click);
  EXPECT_EQ(up.buttons, 0);
  EXPECT_EQ(up.input_seq, 3u);
  auto click = draft(T::pointer, A::click);
  click.operation_fingerprint = std::string(64, 'f');  // replaced
  ASSERT_TRUE(prepare(click));
  EXPECT_EQ(click.input_seq, 4u);
  // The two clicks are alike in content, so the fresh id is what keeps their registry keys apart.
  EXPECT_NE(click.input_id, up.input_id);
  EXPECT_NE(click.operation_fingerprint, std::string(64, 'f'));

  // The registry key is the window id together with the input id.
  const auto pending = operations.get({7, *up.input_id});
  ASSERT_TRUE(pending);
  // The entry keeps what a result is checked against, plus a deadline 15 s after preparation. The
  // 3 is the input's sequence number.
  EXPECT_EQ(*pending, (PendingControllerOperation{"host", "share-1", "session-1", *up.operation_fingerprint,
                                                  clocks.mono_now() + 15s, 3, RemoteControlTargetKind::window}));

  // Another window's numbers are its own.
  core.record_remote_window_grant({8, "host"}, grant_with({C::discretePointerV1}));
  auto other = draft(T::pointer, A::click);
  other.window_id = 8;
  ASSERT_TRUE(prepare(other));
  EXPECT_EQ(other.input_seq, 1u);
  // The release, the click and window 8's click. The plain move and the refused key left no entry.
  EXPECT_EQ(operations.size(), 3u);

  // No grant: the draft goes as the page made it.
  auto loose = draft(T::key, A::down);
  // Having no grant is different from having one that lacks the capability: the key is refused for
  // window 7 but passes for window 99, with its token, sequence and identity fields untouched.
  loose.window_id = 99;
  const auto before = loose;
  EXPECT_TRUE(prepare(loose));
  EXPECT_EQ(loose, before);
}

using DraftsDeathTest = Drafts;

// GoogleTest runs suites whose names end in DeathTest before the others, which is why the fixture
// has this alias.
TEST_F(DraftsDeathTest, AnEnvelopedInputStopsTheProcessWithoutTheRandomSourceAPlainOneDoesNot) {
  // In this style the child process runs the test again from its start up to the death statement,
  // so the grant and the failing source are set up there as well.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  core.record_remote_window_grant({7, "host"}, grant_with({C::discretePointerV1}));
  // Has to stay in scope over both drafts below.
  test::FailingRandomSource failing;
  auto move = draft(T::pointer, A::move);
  EXPECT_TRUE(prepare(move)) << "a move carries no input id";
  // The statement runs in a child process, so nothing it does reaches this process's core or
  // registry. The text is matched against what the child writes to stderr.
  EXPECT_DEATH(
      {
        auto click = draft(T::pointer, A::click);
        (void)prepare(click);
      },
      "OS CSPRNG unavailable for remote-control token");
}

// The misses run before the hit on purpose. If any of them consumed the stored operation, the
// matching result after the loop would fail.
TEST_F(Drafts, ResultsMatchOnlyTheirOwnOperationUnderTheCurrentGrant) {
  const auto grant = grant_with({C::discretePointerV1});
  core.record_remote_window_grant({7, "host"}, grant);
  auto click = draft(T::pointer, A::click);
  ASSERT_TRUE(prepare(click));
  // An unmodified copy is a result that matches, so each case below fails only for the one thing
  // it alters.
  const auto result_of = [&] {
    RemoteControlMessage r = click;
    r.kind = T::result;
    r.outcome = "applied";
    return r;
  };
  // One fixed instant, well before the deadline, so no miss can be put down to expiry.
  const auto now = clocks.mono_now();
  // The grant is the one in force when the result arrives. With none, or with one whose session is
  // "session-2" while the operation was prepared under "session-1", the result is turned away even
  // though the message itself is right.
  struct Case {
    const char* name;
    void (*change)(RemoteControlMessage&);
    std::string sender;
    std::optional<RemoteWindowGrant> grant;
  } misses[] = {
      {"other_sender", [](RemoteControlMessage&) {}, "intruder", grant},
      {"other_fingerprint", [](RemoteControlMessage& r) { r.operation_fingerprint = std::string(64, '0'); }, "host",
       grant},
      {"other_seq", [](RemoteControlMessage& r) { r.input_seq = 9; }, "host", grant},
      {"other_share", [](RemoteControlMessage& r) { r.share_instance_id = "share-2"; }, "host", grant},
      {"no_input_id", [](RemoteControlMessage& r) { r.input_id.reset(); }, "host", grant},
      {"grant_ended", [](RemoteControlMessage&) {}, "host", std::nullopt},
      {"grant_renewed", [](RemoteControlMessage&) {}, "host",
       RemoteWindowGrant{"share-1", "session-2", "t", {}, 1, RemoteControlTargetKind::window}},
  };
  for (const auto& c : misses) {
    auto r = result_of();
    c.change(r);
    EXPECT_FALSE(operations.match_result(r, c.sender, c.grant, now)) << c.name;
  }
  EXPECT_TRUE(operations.match_result(result_of(), "host", grant, now));
  EXPECT_FALSE(operations.match_result(result_of(), "host", grant, now));  // removed by the match

  // 15 s after preparation the operation is gone.
  auto late = draft(T::pointer, A::click);
  ASSERT_TRUE(prepare(late));
  auto r = late;
  r.kind = T::result;
  // Sender, identity and grant are all correct here, so only the deadline can reject the result.
  // The deadline instant itself already counts as expired.
  EXPECT_FALSE(operations.match_result(r, "host", core.remote_window_grant({7, "host"}), now + 15s));
}

// Covers the two ways an entry leaves on insertion: eviction when the registry is full, and
// expiry.
TEST(ControllerOperationsRegistry, AFullRegistryGivesUpTheEarliestDeadline) {
  ControllerOperations ops;
  const MonoTime t0{std::chrono::seconds(1000)};
  const auto op = [](MonoTime deadline) {
    return PendingControllerOperation{
        "host", "s", "c", std::string(64, 'a'), deadline, 1, RemoteControlTargetKind::window};
  };
  // Inserted out of deadline order: the earliest sits in the middle.
  for (std::uint32_t i = 0; i < kControllerOperationCapacity; ++i) {
    // Entry 500 is due at exactly 15 s and entry i otherwise at 15 s plus i + 1 ms, so entry 0 is
    // due at 15.001 s. Eviction by age or by position would pick a different entry than eviction
    // by deadline.
    const auto deadline = t0 + 15s + std::chrono::milliseconds(i == 500 ? 0 : 1 + i);
    ops.record({i, "id"}, op(deadline), t0);
  }
  EXPECT_EQ(ops.size(), kControllerOperationCapacity);
  // At 1 s nothing has expired, so room can only come from giving up a live entry.
  ops.record({5000, "id"}, op(t0 + 20s), t0 + 1s);
  EXPECT_EQ(ops.size(), kControllerOperationCapacity);
  EXPECT_FALSE(ops.get({500, "id"}));
  EXPECT_TRUE(ops.get({5000, "id"}));
  // Expired entries go first, at or after their deadline.
  ops.record({6000, "id"}, op(t0 + 40s), t0 + 15s + 10ms);
  // At 15.010 s the entries 0 to 9, due from 15.001 s to 15.010 s, are gone and one was added.
  // Entry 9 shows that an entry due at this very moment is expired.
  EXPECT_EQ(ops.size(), kControllerOperationCapacity - 10 + 1);

  ops.clear();
  // insert takes no current time, unlike record, so these entries can be placed without any expiry
  // being applied.
  ops.insert({7, "a"}, op(t0));
  auto other_owner = op(t0);
  other_owner.host_identity = "other";
  ops.insert({7, "b"}, other_owner);
  ops.insert({8, "c"}, op(t0));
  // With an owner given, only that host's operations on the window go. Without one, as below, all
  // of the window's operations do.
  ops.remove_window(7, std::string("host"));
  EXPECT_FALSE(ops.get({7, "a"}));
  EXPECT_TRUE(ops.get({7, "b"}));
  ops.remove_window(7, std::nullopt);
  EXPECT_FALSE(ops.get({7, "b"}));
  // Window 8's entry is the last one left, and it goes by its host rather than by its window.
  ops.remove_peer("host");
  EXPECT_EQ(ops.size(), 0u);
}

// Shows the four outcomes of stamping: replaced, cleared, left alone and refused.
TEST(RequestTargets, StampTheLiveShareOrLeaveHiddenWindowsAsTheyAre) {
  // The share is optional and may also be an empty string, which is how a window with no share
  // instance appears below.
  struct Window {
    std::uint32_t id;
    std::string owner;
    bool shown;
    std::optional<std::string> share;
    RemoteControlTargetKind kind;
  };
  const std::vector<Window> windows = {
      {1, "host", true, "share-d", RemoteControlTargetKind::display},
      {2, "host", true, "", RemoteControlTargetKind::window},
      {3, "host", false, "share-h", RemoteControlTargetKind::window},
      {4, "host", true, "share-w", RemoteControlTargetKind::window},
  };
  // share_target answers only for shown windows and listed for hidden ones too. The difference
  // between the two answers is what tells a hidden window from one that is not open.
  RemoteWindowLookups lookups{
      .share_target = [&](std::uint32_t id, std::string_view owner) -> std::optional<RequestShareTarget> {
        for (const auto& w : windows)
          if (w.id == id && w.owner == owner && w.shown) return RequestShareTarget{w.share, w.kind};
        return std::nullopt;
      },
      .listed =
          [&](std::uint32_t id, std::string_view owner) {
            for (const auto& w : windows)
              if (w.id == id && w.owner == owner) return true;
            return false;
          }};
  // The old values are set on purpose, so that a request which was stamped, cleared or left alone
  // can be told apart.
  const auto request = [] {
    RemoteControlMessage m;
    m.kind = T::request;
    m.target_kind = RemoteControlTargetKind::unknown;
    m.share_instance_id = "stale";
    m.controller_capabilities = {C::legacyControl};
    return m;
  };

  auto display = request();
  ASSERT_TRUE(stamp_share_target(1, "host", display, lookups));
  EXPECT_EQ(display.target_kind, RemoteControlTargetKind::display);
  EXPECT_EQ(display.share_instance_id, "share-d");
  // Comparing vectors fixes the order of the capabilities as well as their presence.
  EXPECT_EQ(display.controller_capabilities, (std::vector<C>{C::legacyControl, C::discretePointerV1, C::globalKeyboard,
                                                             C::unicodeText, C::discreteScrollV1}));

  // An empty share id counts as none: the call succeeds but clears the old kind, instance and
  // capabilities instead of keeping them.
  auto no_instance = request();
  ASSERT_TRUE(stamp_share_target(2, "host", no_instance, lookups));
  EXPECT_FALSE(no_instance.target_kind);
  EXPECT_FALSE(no_instance.share_instance_id);
  EXPECT_TRUE(no_instance.controller_capabilities.empty());

  // Window 3 is listed but not shown, so the call succeeds and even the "stale" instance stays.
  auto hidden = request();
  ASSERT_TRUE(stamp_share_target(3, "host", hidden, lookups));
  EXPECT_EQ(hidden, request());

  auto window = request();
  ASSERT_TRUE(stamp_share_target(4, "host", window, lookups));
  EXPECT_EQ(window.controller_capabilities, controller_capabilities(RemoteControlTargetKind::window));
  // The fixed count keeps the comparison above from passing on two empty lists.
  EXPECT_EQ(window.controller_capabilities.size(), 7u);

  // The first id belongs to no window and is above the signed 32-bit range, so the error text also
  // shows that it is printed unsigned. The second id exists, but under another owner.
  for (auto [id, owner] : {std::pair{4000000000u, "host"}, std::pair{1u, "someone-else"}}) {
    auto missing = request();
    auto r = stamp_share_target(id, owner, missing, lookups);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "remote window " + std::to_string(id) + " is not open");
    // A refused request is handed back unchanged.
    EXPECT_EQ(missing, request());
  }
  EXPECT_TRUE(controller_capabilities(RemoteControlTargetKind::unknown).empty());
}

}  // namespace
}  // namespace tavix::remote_control::protocol
