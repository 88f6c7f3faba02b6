// The focus check of remote keys and text over the accessibility bus: a Qt
// line edit in password mode, focused in a program of its own on a private
// session bus with its own accessibility bus, refuses them and receives
// nothing; the same field in normal mode takes them.

#include "platform/input/injector.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavix_test/accessibility_bus.hpp"
#include "tavix_test/child_process.hpp"

namespace tavix::platform::input {
namespace {

using namespace std::chrono_literals;

class FocusCheckTest : public test::AccessibilityBusTest {
 protected:
  void TearDown() override {
    field_.stop();
    test::AccessibilityBusTest::TearDown();
  }

  // Starts the field; its X window id.
  unsigned long start_field(bool plain) {
    std::vector<std::string> args = {TAVIX_TEST_PASSWORD_FIELD};
    if (plain) args.push_back("plain");
    test::ChildOptions options;
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    if (!field_.start(args, std::move(options))) return 0;
    auto line = field_.read_line("ready ", 20s);
    if (!line) return 0;
    return std::stoul(line->substr(6));
  }
  std::string field_text() {
    (void)!write(field_.in(), "text\n", 5);
    return field_.read_line("text ", 5s).value_or("text ?").substr(5);
  }

  Result<void> type(unsigned long window, const char* code, const char* text = nullptr) {
    Hooks hooks;
    hooks.resolve = [&](std::uint32_t) -> std::optional<ResolvedTarget> {
      return ResolvedTarget{static_cast<std::uint32_t>(window), static_cast<std::uint32_t>(field_.pid()), false};
    };
    hooks.control_mode = [](std::uint32_t) { return ControlMode::full_control; };
    hooks.session_locked = [] { return false; };
    auto injector = Injector::open(std::move(hooks));
    if (!injector) return fail("no injector");
    Input in;
    in.window_id = 1;
    in.controller_id = "c";
    OutcomeNote note;
    if (text != nullptr) {
      in.kind = "text";
      in.text = text;
      return injector->inject_validated(in, std::nullopt, false, 0, note);
    }
    in.kind = "key";
    in.code = code;
    in.action = "down";
    auto r = injector->inject_validated(in, std::nullopt, false, 0, note);
    in.action = "up";
    (void)injector->inject_validated(in, std::nullopt, false, 0, note);
    return r;
  }

  test::ChildProcess field_;
};

TEST_F(FocusCheckTest, AFocusedPasswordFieldRefusesKeysAndTextAndGetsNothing) {
  const unsigned long window = start_field(false);
  ASSERT_NE(window, 0u);
  // The accessibility bridge registers a moment after the window shows.
  std::optional<std::string> refused;
  for (int i = 0; i < 50 && !refused; ++i) {
    auto r = type(window, "KeyA");
    if (!r) refused = r.error();
    else std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(refused) << "the password field took the key";
  EXPECT_EQ(*refused, "secure text field refuses remote input");
  // Keys taken before the bridge was up may have reached it; from here on
  // nothing does.
  const std::string before = field_text();
  EXPECT_EQ(type(window, nullptr, "secret").error(), "secure text field refuses remote input");
  EXPECT_EQ(type(window, "KeyB").error(), "secure text field refuses remote input");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(field_text(), before);
}

TEST_F(FocusCheckTest, AFocusedPlainFieldTakesThem) {
  const unsigned long window = start_field(true);
  ASSERT_NE(window, 0u);
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(type(window, nullptr, "hello"));
  for (int i = 0; i < 50 && field_text() != "hello"; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(field_text(), "hello");
}

}  // namespace
}  // namespace tavix::platform::input
