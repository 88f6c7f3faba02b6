// The controller's belief in a host's statuses and results: an `active`
// status records the grant only for a version-2 session on the share the
// compositor shows; `stopped` and `disabled` forget it; a result counts only
// for an input sent under the current grant, once, within 15 s.

#include <gtest/gtest.h>

#include "remote_control/sessions/controller_grants.hpp"

namespace tavix::remote_control::sessions {
namespace {

using namespace std::chrono_literals;
using remote_control::protocol::PendingControllerOperation;
using remote_control::protocol::RemoteControlCapability;
using remote_control::protocol::RemoteControlResultCapability;
using remote_control::protocol::RemoteControlType;
using remote_control::protocol::WindowKey;

RemoteControlMessage active(std::string share = "share-1") {
  RemoteControlMessage m;
  m.kind = RemoteControlType::status;
  m.controller_id = "host";
  m.target_user_id = "me";
  m.window_id = 7;
  m.status = "active";
  m.target_kind = RemoteControlTargetKind::window;
  m.share_instance_id = std::move(share);
  m.control_session_id = "session";
  m.grant_token = "token";
  m.result_capability = RemoteControlResultCapability{2, false, 0, 750};
  m.host_capabilities = {RemoteControlCapability::discretePointerV1};
  return m;
}

TEST(ControllerGrants, AnActiveStatusIsBelievedOnlyForTheShownShareAndAVersionTwoSession) {
  const std::optional<WindowShareTarget> shown{{RemoteControlTargetKind::window, "share-1"}};
  const struct {
    const char* name;
    RemoteControlMessage message;
    std::optional<WindowShareTarget> shown;
    bool accepted;
    bool recorded;
  } rows[] = {
      {"version-2 session on the shown share", active(), shown, true, true},
      {"no share shown here", active(), std::nullopt, false, false},
      {"another share instance", active("share-2"), shown, false, false},
      {"another target kind", active(), WindowShareTarget{RemoteControlTargetKind::display, "share-1"}, false, false},
      {"no result capability",
       [] {
         auto m = active();
         m.result_capability.reset();
         return m;
       }(),
       shown, false, false},
      {"retries enabled",
       [] {
         auto m = active();
         m.result_capability->retry_enabled = true;
         return m;
       }(),
       shown, false, false},
      {"no capabilities",
       [] {
         auto m = active();
         m.host_capabilities.clear();
         return m;
       }(),
       shown, false, false},
      {"no token",
       [] {
         auto m = active();
         m.grant_token.reset();
         return m;
       }(),
       shown, false, false},
      {"an older host's bare active",
       [] {
         RemoteControlMessage m;
         m.controller_id = "host";
         m.window_id = 7;
         return m;
       }(),
       shown, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ManualClocks clocks;
    RemoteControlCore core(clocks);
    ControllerOperations operations;
    EXPECT_EQ(apply_status(core, operations, row.message, "active", row.shown), row.accepted);
    const auto grant = core.remote_window_grant(WindowKey{7, "host"});
    EXPECT_EQ(grant.has_value(), row.recorded);
    if (grant) {
      EXPECT_EQ(grant->grant_token, "token");
      EXPECT_EQ(grant->control_session_id, "session");
      EXPECT_EQ(grant->host_capabilities.size(), 1u);
    }
  }
}

TEST(ControllerGrants, ResultsCountOnceForInputsOfTheCurrentGrantAndNotAfter15Seconds) {
  ManualClocks clocks;
  RemoteControlCore core(clocks);
  ControllerOperations operations;
  const std::optional<WindowShareTarget> shown{{RemoteControlTargetKind::window, "share-1"}};
  ASSERT_TRUE(apply_status(core, operations, active(), "active", shown));
  const auto pending = [&](std::string input_id, std::string share = "share-1") {
    operations.record({7, input_id},
                      PendingControllerOperation{"host", std::move(share), "session", "fp", clocks.mono_now() + 15s, 3,
                                                 RemoteControlTargetKind::window},
                      clocks.mono_now());
  };
  const auto result = [](std::string input_id, std::uint64_t seq = 3, std::string sender = "host") {
    RemoteControlMessage r = active();
    r.kind = RemoteControlType::result;
    r.status.reset();
    r.controller_id = std::move(sender);
    r.input_id = std::move(input_id);
    r.input_seq = seq;
    r.operation_fingerprint = "fp";
    return r;
  };
  pending("a");
  EXPECT_FALSE(accept_result(core, operations, result("a", 4), clocks.mono_now())) << "another inputSeq";
  EXPECT_FALSE(accept_result(core, operations, result("a", 3, "intruder"), clocks.mono_now()));
  EXPECT_TRUE(accept_result(core, operations, result("a"), clocks.mono_now()));
  EXPECT_FALSE(accept_result(core, operations, result("a"), clocks.mono_now())) << "consumed";

  pending("late");
  clocks.advance(15s);
  EXPECT_FALSE(accept_result(core, operations, result("late"), clocks.mono_now()));

  // A new share instance's active drops the inputs of the old one.
  pending("old");
  ASSERT_TRUE(apply_status(core, operations, active("share-2"), "active",
                           WindowShareTarget{RemoteControlTargetKind::window, "share-2"}));
  EXPECT_EQ(operations.size(), 0u);

  // Other statuses change nothing; stopped forgets grant and inputs.
  pending("x", "share-2");
  auto denied = active();
  EXPECT_TRUE(apply_status(core, operations, denied, "denied", std::nullopt));
  EXPECT_TRUE(apply_status(core, operations, denied, "awaitingConsent", std::nullopt));
  EXPECT_TRUE(core.remote_window_grant(WindowKey{7, "host"}));
  EXPECT_EQ(operations.size(), 1u);
  EXPECT_TRUE(apply_status(core, operations, denied, "stopped", std::nullopt));
  EXPECT_FALSE(core.remote_window_grant(WindowKey{7, "host"}));
  EXPECT_EQ(operations.size(), 0u);
}

TEST(ControllerGrants, AWindowThatGoesForgetsItsGrantAndInputsButNotAnotherHostsWindowOfTheSameId) {
  ManualClocks clocks;
  RemoteControlCore core(clocks);
  ControllerOperations operations;
  core.record_remote_window_grant({7, "ann"}, {});
  core.record_remote_window_grant({7, "bob"}, {});
  PendingControllerOperation pending;
  pending.host_identity = "ann";
  operations.insert({7, "input-1"}, pending);
  pending.host_identity = "bob";
  operations.insert({7, "input-2"}, pending);
  forget_window(core, operations, 7, "ann");
  EXPECT_FALSE(core.remote_window_grant({7, "ann"}));
  EXPECT_TRUE(core.remote_window_grant({7, "bob"}));
  EXPECT_FALSE(operations.get({7, "input-1"}));
  EXPECT_TRUE(operations.get({7, "input-2"}));
}

}  // namespace
}  // namespace tavix::remote_control::sessions
