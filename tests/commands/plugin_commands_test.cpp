// The plug-in commands as the pages call them: argument decoding, the room
// and store they need, and the registry a default build does not have.
#include <gtest/gtest.h>

#include "commands/plugin_commands.hpp"
#include "commands/windows.hpp"
#include "fake_shell.hpp"
#include "plugins/bus.hpp"
#include "plugins/store.hpp"
#include "session/state/session_state.hpp"
#include "tavix_test/fake_room.hpp"
#include "tavix_test/state_steps.hpp"
#include "tavix_test/temp_dir.hpp"

namespace tavix::test {
namespace {

// The plug-in bus and store are process-wide, not members, so they are put back before each test.
// Without that, the store test would not see its "not initialized" answer after another test had
// loaded a store.
class PluginCommands : public TempDirTest {
 protected:
  void SetUp() override {
    plugins::bus::reset_for_testing();
    plugins::store::unload_for_testing();
    commands::register_commands(dispatcher_, services_);
    shell_.state().manage(session_);
  }
  // Drops the store that was loaded from this test's directory, so that a later fixture does not
  // find it.
  void TearDown() override { plugins::store::unload_for_testing(); }
  CallOutcome call(const std::string& name, const std::string& args = "{}") { return caller_.call(name, args); }
  // Puts the session into a room whose view is the fake one, so what a command publishes can be
  // read from room_. Tests call it midway to compare the answers before and after joining.
  void join() {
    session::JoinedRoom joined;
    joined.record.name = "Design Review";
    joined.view = room_;
    // The joined room is applied as a step on the session's state, the way the helper runs it, and
    // has to be done before the next command reads the room.
    test::state_step(*session_, session_->set_joined(std::move(joined)));
  }

  FakeShell shell_;
  std::shared_ptr<session::SessionState> session_ = std::make_shared<session::SessionState>(
      shell_.runtime().executor());
  std::shared_ptr<FakeRoom> room_ = std::make_shared<FakeRoom>(shell_.runtime().executor());
  services::Services services_;
  commands::Dispatcher dispatcher_;
  Caller caller_{shell_, dispatcher_};
};

TEST_F(PluginCommands, BusCommandsNeedARoomAndValidArguments) {
  // The arguments are complete, so this refusal comes from the command's body, which finds no
  // room.
  EXPECT_EQ(call("plugin_publish_data", R"({"pluginId":"a.b","payloadBase64":"aGk=","reliable":true})").value,
            "\"join a room before publishing plugin data\"");
  // There is no room here either, yet the missing key is what gets reported: decoding comes before
  // the room check.
  EXPECT_EQ(call("plugin_publish_data", R"({"pluginId":"a.b","payloadBase64":"aGk="})").value,
            "\"invalid args `reliable` for command `plugin_publish_data`: command plugin_publish_data missing required "
            "key reliable\"");
  EXPECT_EQ(call("plugin_set_state", R"({"pluginId":"a.b","entry":{"v":"1.0.0","src":"dev"}})").value,
            "\"join a room before publishing plugin state\"");
  join();
  // The null sub adds nothing to the topic, which stays "plugin/a.b"; reliable false becomes a
  // Lossy packet, and the destinations are passed on unchanged.
  auto sent = call(
      "plugin_publish_data",
      R"({"pluginId":"a.b","sub":null,"payloadBase64":"aGk=","reliable":false,"destinationIdentities":["bob"]})");
  // An assertion and not an expectation, since the lines below index into what was published.
  ASSERT_TRUE(sent.ok) << sent.value;
  ASSERT_EQ(room_->published.size(), 1u);
  EXPECT_EQ(room_->published[0].topic, "plugin/a.b");
  EXPECT_EQ(room_->published[0].kind, room::DataPacketKind::Lossy);
  EXPECT_EQ(room_->published[0].destination_identities, std::vector<std::string>{"bob"});
  // Still empty: the earlier state call was refused, and publishing data does not count as state.
  EXPECT_EQ(call("plugin_state_snapshot").value, "[]");
  auto logged = call("plugin_host_log", R"({"level":"warn","line":"hello"})");
  EXPECT_TRUE(logged.ok);
  EXPECT_EQ(logged.value, "null");
}

TEST_F(PluginCommands, StoreCommandsOnceTheSetUpLoadedTheStore) {
  // Must come before load_store, as it checks the answer without a store.
  EXPECT_EQ(call("plugin_list_installed").value, "\"plugin store is not initialized\"");
  plugin_commands::make_plugins_service()->load_store(dir());
  EXPECT_EQ(call("plugin_list_installed").value, R"({"plugins":{}})");
  // Enabling or reading a plug-in that is not installed is an error, but uninstalling one below
  // answers null, so an uninstall can be repeated.
  EXPECT_EQ(call("plugin_set_installed_enabled", R"({"pluginId":"a.b","enabled":true})").value,
            "\"plugin a.b is not installed\"");
  EXPECT_EQ(call("plugin_read_bundle", R"({"pluginId":"a.b"})").value, "\"plugin a.b is not installed\"");
  EXPECT_EQ(call("plugin_uninstall", R"({"pluginId":"a.b"})").value, "null");
  // The store's file exists under "plugins" in the given directory although no plug-in was ever
  // installed.
  EXPECT_TRUE(std::filesystem::exists(dir() / "plugins" / "plugins.json"));
}

TEST_F(PluginCommands, ADefaultBuildHasNoRegistry) {
  EXPECT_EQ(call("plugin_registry_status").value, R"({"configured":false,"url":null})");
  EXPECT_EQ(call("plugin_registry_index").value, "\"no plugin registry is configured in this build\"");
  // The answer speaks of the registry and not of the id or version, so the missing registry is
  // reported ahead of them.
  EXPECT_EQ(call("plugin_install_from_registry", R"({"pluginId":"Bad","version":"x"})").value,
            "\"no plugin registry is configured in this build\"");
}

}  // namespace
}  // namespace tavix::test
