// The sharer's remote-control commands: a consent answer is taken only from
// the consent panel's window, reports whether a request was pending, and the
// revoke shows stopped on this machine.
#include <gtest/gtest.h>

#include "commands/windows.hpp"
#include "control_consent/consent_panel.hpp"
#include "fake_shell.hpp"
#include "remote_control/service.hpp"
#include "tavix_test/recording_events.hpp"

namespace tavix::test {
namespace {

class RemoteControlCommands : public ::testing::Test {
 protected:
  void SetUp() override { commands::register_commands(dispatcher_, services_); }
  void TearDown() override { remote_control::Service::install(nullptr); }
  CallOutcome call(const std::string& name, const std::string& args, const std::string& label) {
    return caller_.call(name, args, label);
  }
  FakeShell shell_;
  services::Services services_;
  commands::Dispatcher dispatcher_;
  Caller caller_{shell_, dispatcher_};
};

TEST_F(RemoteControlCommands, OnlyTheConsentPanelAnswersAndTheAnswerSaysWhetherARequestWasPending) {
  const std::string answer = R"({"windowId": 7, "controllerId": "ctl", "approve": true})";
  auto refused = call("remote_control_answer_consent", answer, "main");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, R"("consent answers come from the consent panel only")");
  // No service yet: nothing was pending.
  auto none = call("remote_control_answer_consent", answer, control_consent::kLabel);
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.value, "false");

  Runtime rt{{.workers = 1, .blocking_threads = 1, .name = "rc-cmd-rt"}};
  ManualClocks clocks;
  remote_control_core::RemoteControlCore core(clocks);
  RecordingEvents events;
  auto session = std::make_shared<session::SessionState>(rt.executor());
  auto service = std::make_shared<remote_control::Service>(session, events, rt, core, clocks);
  remote_control::Service::install(service);
  remote_control_core::RemoteControlMessage request;
  request.kind = remote_control_core::RemoteControlType::request;
  request.controller_id = "ctl";
  request.window_id = 7;
  core.insert_pending_consent(*remote_control_core::grant_key(request), request);
  // Pending, but no room is joined: dropped, and reported as not applied.
  auto outside = call("remote_control_answer_consent", answer, control_consent::kLabel);
  EXPECT_EQ(outside.value, "false");
  EXPECT_FALSE(core.pending_consent(7, "ctl"));
  EXPECT_FALSE(call("remote_control_answer_consent", R"({"windowId": -1, "controllerId": "ctl", "approve": true})",
                    control_consent::kLabel)
                   .ok);

  core.record_grant({"ctl", std::nullopt, 7, std::nullopt}, "tok");
  auto revoked = call("remote_control_revoke", R"({"windowId": 7, "controllerId": "ctl"})", "main");
  EXPECT_TRUE(revoked.ok);
  EXPECT_EQ(revoked.value, "null");
  EXPECT_TRUE(core.grant_keys_of_window_controller(7, "ctl").empty());
  const auto shown = events.named("remote-control-status");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text(),
            R"({"windowId":7,"controllerId":"ctl","status":"stopped","message":"Remote control stopped"})");
  remote_control::Service::install(nullptr);
  service.reset();
}

}  // namespace
}  // namespace tavix::test
