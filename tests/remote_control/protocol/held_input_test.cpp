// Held inputs: what a down records, which releases an up, a move, a gap, the
// expiry and the take operations hand back, and the key matching they use.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "remote_control/protocol/core.hpp"
#include "tavix_test/log_capture.hpp"

namespace tavix::remote_control::protocol {
namespace {

using namespace std::chrono_literals;

constexpr TargetFrame kFrame{10, 20, 640, 480};

RemoteControlMessage pointer(RemoteControlAction action, std::optional<std::int16_t> button,
                             std::optional<std::uint16_t> buttons = std::nullopt) {
  RemoteControlMessage m;
  m.kind = RemoteControlType::pointer;
  m.action = action;
  m.controller_id = "ctl";
  m.target_user_id = "host";
  m.window_id = 7;
  m.x = 0.3;
  m.y = 0.6;
  m.button = button;
  m.buttons = buttons;
  return m;
}

RemoteControlMessage key(RemoteControlAction action, std::string code, std::string key_text, bool repeat = false) {
  RemoteControlMessage m;
  m.kind = RemoteControlType::key;
  m.action = action;
  m.controller_id = "ctl";
  m.target_user_id = "host";
  m.window_id = 7;
  m.code = std::move(code);
  m.key = std::move(key_text);
  m.location = 0;
  m.repeat = repeat;
  return m;
}

const auto down = RemoteControlAction::down;
const auto up = RemoteControlAction::up;
const auto move = RemoteControlAction::move;

std::vector<std::int16_t> buttons_of(const std::vector<ReplayJob>& jobs) {
  std::vector<std::int16_t> out;
  for (const auto& j : jobs)
    if (j.message.kind == RemoteControlType::pointer) out.push_back(j.message.button.value_or(-100));
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> keys_of(const std::vector<ReplayJob>& jobs) {
  std::vector<std::string> out;
  for (const auto& j : jobs)
    if (j.message.kind == RemoteControlType::key) out.push_back(j.message.code.value_or("") + "/" + *j.message.key);
  std::sort(out.begin(), out.end());
  return out;
}

class HeldInputs : public ::testing::Test {
 protected:
  std::vector<ReplayJob> feed(const RemoteControlMessage& m) { return core.reconcile_held_inputs(m, kFrame, 4242); }
  ManualClocks clocks;
  RemoteControlCore core{clocks};
};

TEST_F(HeldInputs, ReleaseJobsArePreparedFromTheDown) {
  core.bump_replay_epoch(7, "ctl", "test");
  auto d = pointer(down, 4, 1);
  d.input_id = "in-1";
  EXPECT_TRUE(feed(d).empty());
  auto k = key(down, "KeyA", "a");
  k.control_session_id = "s";
  k.input_id = "in-2";
  k.input_seq = 3;
  k.operation_fingerprint_version = 1;
  k.operation_fingerprint = std::string(64, 'b');
  feed(k);
  auto k2 = key(down, "KeyB", "b", /*repeat=*/true);  // repeats hold nothing
  feed(k2);

  auto jobs = core.take_held_inputs(7, "ctl");
  ASSERT_EQ(jobs.size(), 2u);
  const auto& b = jobs[0];  // buttons first
  EXPECT_EQ(b.message.kind, RemoteControlType::pointer);
  EXPECT_EQ(b.message.action, up);
  EXPECT_EQ(b.message.buttons, 0);
  EXPECT_EQ(b.message.button, 4);  // held under the left slot, released as itself
  EXPECT_EQ(b.message.x, 0.3);
  EXPECT_EQ(b.message.input_id, "in-1");
  EXPECT_FALSE(b.envelope);
  EXPECT_EQ(b.target_frame, kFrame);
  EXPECT_EQ(b.target_pid, 4242u);
  EXPECT_EQ(b.reserved, 0xFFFFFFFFu);
  EXPECT_EQ(b.replay_epoch, 1u);
  EXPECT_TRUE(b.release);
  EXPECT_TRUE(b.publish_result);
  EXPECT_FALSE(b.attachment);
  const auto& kj = jobs[1];
  EXPECT_EQ(kj.message.action, up);
  EXPECT_FALSE(kj.message.repeat);
  ASSERT_TRUE(kj.envelope);
  EXPECT_EQ(kj.envelope->input_id, "in-2");
  EXPECT_EQ(kj.envelope->operation_fingerprint, std::string(64, 'b'));
  EXPECT_TRUE(core.take_held_inputs(7, "ctl").empty());
}

TEST_F(HeldInputs, PointerUpsAndMovesReleaseWhatTheirMaskNoLongerHolds) {
  struct Case {
    const char* name;
    std::vector<RemoteControlMessage> held;  // downs fed first
    RemoteControlMessage input;
    std::vector<std::int16_t> released;
    bool entry_left;
  } cases[] = {
      {"own_up_releases_itself", {pointer(down, 0)}, pointer(up, 0), {}, false},
      {"right_up_with_mask_0_releases_left", {pointer(down, 0)}, pointer(up, 2, 0), {0}, false},
      {"up_not_held_without_mask_releases_all", {pointer(down, 0), pointer(down, 1)}, pointer(up, 2), {0, 1}, false},
      {"up_not_held_mask_keeps_set_bits", {pointer(down, 0), pointer(down, 1)}, pointer(up, 2, 4), {0}, true},
      {"move_mask_0_releases_both",
       {pointer(down, 0), pointer(down, 2)},
       pointer(move, std::nullopt, 0),
       {0, 2},
       false},
      {"move_without_mask_releases_nothing",
       {pointer(down, 0), pointer(down, 2)},
       pointer(move, std::nullopt),
       {},
       true},
      {"move_mask_keeps_right", {pointer(down, 0), pointer(down, 2)}, pointer(move, std::nullopt, 2), {0}, true},
      {"two_downs_one_release", {pointer(down, 0), pointer(down, 0)}, pointer(up, 2), {0}, false},
      {"click_changes_nothing", {pointer(down, 1)}, pointer(RemoteControlAction::click, 1), {}, true},
  };
  for (const auto& c : cases) {
    for (const auto& d : c.held) feed(d);
    EXPECT_EQ(buttons_of(feed(c.input)), c.released) << c.name;
    EXPECT_EQ(core.take_held_inputs(7, "ctl").empty(), !c.entry_left) << c.name;
  }
}

TEST_F(HeldInputs, KeyUpsMatchHeldKeysByCodeKeyTextOrModifier) {
  struct Case {
    const char* name;
    RemoteControlMessage held;
    RemoteControlMessage input;
    std::vector<std::string> released;
    bool releases_held;
  } cases[] = {
      {"exact_up_releases_itself", key(down, "KeyA", "a"), key(up, "KeyA", "a"), {}, true},
      {"same_code_other_text", key(down, "KeyA", "a"), key(up, "KeyA", "A"), {"KeyA/a"}, true},
      {"same_text_other_code", key(down, "Digit1", "1"), key(up, "Numpad1", "1"), {"Digit1/1"}, true},
      {"control_left_then_right",
       key(down, "ControlLeft", "Control"),
       key(up, "ControlRight", "Control"),
       {"ControlLeft/Control"},
       true},
      {"modifier_by_code_and_key_text", key(down, "MetaLeft", "x"), key(up, "", "Super"), {"MetaLeft/x"}, true},
      {"unrelated_key", key(down, "KeyA", "a"), key(up, "KeyB", "b"), {}, false},
      {"different_modifiers", key(down, "ShiftLeft", "Shift"), key(up, "AltLeft", "Alt"), {}, false},
  };
  for (const auto& c : cases) {
    feed(c.held);
    EXPECT_EQ(core.releases_held_input(c.input), c.releases_held) << c.name;
    EXPECT_EQ(keys_of(feed(c.input)), c.released) << c.name;
    // Whatever matched is gone; an unmatched hold stays.
    EXPECT_EQ(core.take_held_inputs(7, "ctl").size(), c.releases_held ? 0u : 1u) << c.name;
  }
  // Nothing held: no up releases.
  EXPECT_FALSE(core.releases_held_input(key(up, "KeyA", "a")));
  EXPECT_FALSE(core.releases_held_input(pointer(up, 0)));
  feed(pointer(down, 1));
  EXPECT_TRUE(core.releases_held_input(pointer(up, 1)));
  EXPECT_FALSE(core.releases_held_input(pointer(up, 0)));
  EXPECT_FALSE(core.releases_held_input(pointer(down, 1)));
}

TEST(HeldKeyMatching, ModifierNamesAreExactAndCaseSensitive) {
  struct Case {
    const char* text;
    std::optional<std::string_view> name;
  } cases[] = {{"OS", "Meta"},          {"Command", "Meta"},        {"MetaRight", "Meta"},      {"Option", "Alt"},
               {"AltRight", "Alt"},     {"Ctrl", "Control"},        {"ControlLeft", "Control"}, {"ShiftRight", "Shift"},
               {"shift", std::nullopt}, {"AltGraph", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(modifier_key_name(c.text), c.name) << c.text;
  // Without code and key text an input never matches by modifier.
  HeldKeys held;
  held.emplace(HeldKeyIdentity{"ShiftLeft", "Shift", 1}, ReplayJob{});
  EXPECT_FALSE(match_held_key(held, HeldKeyIdentity{std::nullopt, std::nullopt, 1}));
  EXPECT_EQ(match_held_key(held, HeldKeyIdentity{std::nullopt, "Shift", 2}),
            (HeldKeyIdentity{"ShiftLeft", "Shift", 1}));
}

TEST_F(HeldInputs, ExpireAfterTheirTtlWhileActivityKeepsThemAlive) {
  test::LogCapture logs;
  feed(key(down, "KeyA", "a"));
  // Repeats every 500 ms keep the key held however long.
  for (int i = 0; i < 6; ++i) {
    clocks.advance(500ms);
    feed(key(down, "KeyA", "a", /*repeat=*/true));
    EXPECT_TRUE(core.expire_held_inputs(clocks.mono_now()).empty()) << i;
  }
  const auto last = clocks.mono_now();
  EXPECT_TRUE(core.expire_held_inputs(last + 1199ms).empty());
  EXPECT_TRUE(core.expire_held_inputs(last - 5s).empty());   // a clock behind counts as no time
  const auto jobs = core.expire_held_inputs(last + 1200ms);  // exactly the TTL expires
  EXPECT_EQ(keys_of(jobs), std::vector<std::string>{"KeyA/a"});
  EXPECT_EQ(logs.messages(logging::Level::warn),
            std::vector<std::string>{"remote-control: held input expired for window 7 controller='ctl' after 1.2s"});
  EXPECT_TRUE(core.take_held_inputs(7, "ctl").empty());

  // An entry holding nothing is never expired (nor reported).
  feed(key(down, "KeyB", "b"));
  auto entry = core.held_inputs_remove(7, "ctl");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->keys.size(), 1u);
}

TEST_F(HeldInputs, AGapReleasesAllButTheButtonTheNextInputStillHolds) {
  struct Case {
    const char* name;
    std::optional<RemoteControlMessage> next;
    std::vector<std::int16_t> buttons;
  } cases[] = {
      {"next_left_up_mask_0_keeps_left", pointer(up, 0, 0), {1, 2}},
      {"next_right_down_mask_2_releases_right", pointer(down, 2, 2), {0, 1, 2}},
      {"next_move_mask_5_keeps_left_and_middle", pointer(move, std::nullopt, 5), {2}},
      {"next_key", key(down, "KeyQ", "q"), {0, 1, 2}},
      {"no_next_input", std::nullopt, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    feed(pointer(down, 0));
    feed(pointer(down, 1));
    feed(pointer(down, 2));
    feed(key(down, "KeyA", "a"));
    const auto jobs = core.take_held_inputs_for_gap(7, "ctl", c.next);
    EXPECT_EQ(buttons_of(jobs), c.buttons) << c.name;
    EXPECT_EQ(keys_of(jobs), std::vector<std::string>{"KeyA/a"}) << c.name;
    ASSERT_FALSE(jobs.empty());
    EXPECT_EQ(jobs.back().message.kind, RemoteControlType::key) << c.name << ": buttons come first";
    core.take_held_inputs(7, "ctl");
  }
  EXPECT_TRUE(core.take_held_inputs_for_gap(7, "ctl", std::nullopt).empty());
}

TEST_F(HeldInputs, TakeByWindowControllerAndDrain) {
  const auto hold = [&](std::uint32_t window, std::string controller) {
    auto m = key(down, "KeyA", "a");
    m.window_id = window;
    m.controller_id = std::move(controller);
    feed(m);
  };
  hold(7, "a");
  hold(7, "b");
  hold(8, "a");
  hold(9, "c");
  EXPECT_EQ(core.take_held_inputs_of_window(7).size(), 2u);
  EXPECT_EQ(core.take_held_inputs_of_controller("a").size(), 1u);
  EXPECT_EQ(core.drain_held_inputs().size(), 1u);
  EXPECT_TRUE(core.drain_held_inputs().empty());
  EXPECT_TRUE(core.take_held_inputs(1, "nobody").empty());
}

}  // namespace
}  // namespace tavix::remote_control::protocol
