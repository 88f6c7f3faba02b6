// A focused password field through the service and the host's real
// injection: a Qt line edit in password mode, in a program of its own on a
// private session bus with its own accessibility bus, shared and granted to
// "ctl". The controller's keys and text are refused by the field's focus
// check, nothing of them reaches the field, and the controller hears
// `secureField`.

#include "share/capture/capture_target.hpp"
#include "tavix_test/accessibility_bus.hpp"
#include "tavix_test/child_process.hpp"
// Last: it includes Xlib.
#include "host_fixture.hpp"

namespace tavix::remote_control::sessions::host_test {
namespace {

constexpr std::string_view kRefused = "secure text field refuses remote input";

class PasswordFieldThroughTheService : public test::AccessibilityBusTest {
 protected:
  void SetUp() override {
    test::AccessibilityBusTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    test::ChildOptions options;
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    ASSERT_TRUE(field_.start({TAVIX_TEST_PASSWORD_FIELD}, std::move(options))) << field_.error();
    const auto line = field_.read_line("ready ", 20s);
    ASSERT_TRUE(line) << "the password field did not start";
    const auto token = capture::capture_targets().register_window(std::stoul(line->substr(6)),
                                                                  static_cast<std::uint32_t>(field_.pid()));
    ASSERT_TRUE(token);
    token_ = *token;
  }
  void TearDown() override {
    if (token_ != 0) capture::capture_targets().release(token_);
    field_.stop();
    test::AccessibilityBusTest::TearDown();
  }
  std::string field_text() {
    (void)!write(field_.in(), "text\n", 5);
    return field_.read_line("text ", 5s).value_or("text ?").substr(5);
  }
  bool told_secure_field(Host& h) {
    for (const auto& p : h.room->published_copy()) {
      const auto m = RemoteControlMessage::from_packet(p.payload);
      if (m && m->kind == RemoteControlType::status && m->target_user_id == "ctl" && m->status == "secureField")
        return true;
    }
    return false;
  }

  test::ChildProcess field_;
  std::uint32_t token_ = 0;
};

TEST_F(PasswordFieldThroughTheService, AGrantedControllersKeysAndTextReachNothing) {
  Host h(token_, [] { return false; }, {200, 600, 300, 40});
  const auto t = h.grant();
  ASSERT_FALSE(t.empty());
  // The field's accessibility bridge registers a moment after its window
  // shows; until then a key may get through.
  std::uint64_t seq = 0;
  bool refused = false;
  for (int i = 0; i < 50 && !refused; ++i) {
    auto up = key_down();
    up.action = RemoteControlAction::up;
    h.send(h.input(key_down(), t, ++seq));
    h.send(h.input(up, t, ++seq));
    h.settle();
    refused = h.logs.contains(kRefused);
    if (!refused) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(refused) << "the password field took the key";
  const std::string before = field_text();
  const auto refusals = h.logs.count(kRefused);

  auto text = h.input(message(RemoteControlType::text), t, ++seq);
  text.text = "secret";
  h.send(text);
  h.send(h.input(key_down("KeyB"), t, ++seq));
  h.settle();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(field_text(), before);
  EXPECT_GE(h.logs.count(kRefused), refusals + 2) << "the text and the key were each refused";
  bool told = false;
  for (int i = 0; i < 5000 && !(told = told_secure_field(h)); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(told);
}

}  // namespace
}  // namespace tavix::remote_control::sessions::host_test
