// Operation identity: the envelope's target rule, the fingerprint's canonical
// encoding against its golden bytes, the grant key and the retention rules.

#include <gtest/gtest.h>

#include <string>

#include "base/hash.hpp"
#include "remote_control/protocol/operation.hpp"

namespace tavix::remote_control::protocol {
namespace {

using namespace std::chrono_literals;

// The key down for window 7 from "viewer" to "host", session-1 / input-1 / 1,
// window target on share-1.
RemoteControlMessage golden_key_down() {
  RemoteControlMessage m;
  m.v = 1;
  m.kind = RemoteControlType::key;
  m.action = RemoteControlAction::down;
  m.target_user_id = "host";
  m.controller_id = "viewer";
  m.window_id = 7;
  m.key = "a";
  m.code = "KeyA";
  m.location = 0;
  m.control_session_id = "session-1";
  m.input_id = "input-1";
  m.input_seq = 1;
  m.operation_fingerprint_version = 1;
  m.operation_fingerprint = "";
  m.target_kind = RemoteControlTargetKind::window;
  m.share_instance_id = "share-1";
  return m;
}

std::string unhex(std::string_view hex) {
  std::string out;
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits.push_back(c);
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

std::string fingerprint_of(const RemoteControlMessage& m) {
  auto e = operation_envelope(m);
  EXPECT_TRUE(e);
  return e ? operation_fingerprint(m, *e) : std::string();
}

TEST(OperationFingerprint, GoldenKeyDownEncodesToItsNinetyNineBytesAndDigest) {
  const auto m = golden_key_down();
  const auto e = operation_envelope(m);
  ASSERT_TRUE(e);
  const std::string expected = unhex(
      "01 01 06 02"
      "04 00 00 00 68 6f 73 74"
      "06 00 00 00 76 69 65 77 65 72"
      "07 00 00 00"
      "09 00 00 00 73 65 73 73 69 6f 6e 2d 31"
      "07 00 00 00 69 6e 70 75 74 2d 31"
      "01 00 00 00 00 00 00 00"
      "00 00 00 00"
      "01 01 00 00 00 61"
      "01 04 00 00 00 4b 65 79 41"
      "00"
      "01 00"
      "00"
      "00 00 00 00"
      "02 01 01 07 00 00 00 73 68 61 72 65 2d 31");
  ASSERT_EQ(expected.size(), 99u);
  const std::string bytes = operation_fingerprint_encoding(m, *e);
  EXPECT_EQ(hex_encode(bytes), hex_encode(expected));
  const std::string fp = operation_fingerprint(m, *e);
  EXPECT_EQ(fp, "502f561b2d80293114d09f093fef4c71b7709dd9ba956ac8d19f73fcee490974");
  EXPECT_TRUE(is_well_formed_fingerprint(fp));
  // The envelope's own fingerprint never enters the encoding.
  auto stamped = *e;
  stamped.operation_fingerprint = fp;
  EXPECT_EQ(operation_fingerprint(m, stamped), fp);
}

TEST(OperationFingerprint, EncodesEachFieldByItsRule) {
  const auto base = golden_key_down();
  const std::string base_bytes = operation_fingerprint_encoding(base, *operation_envelope(base));
  struct Case {
    const char* name;
    void (*change)(RemoteControlMessage&);
    std::string contains;  // bytes the encoding must hold after the change
  } cases[] = {
      {"empty_text_is_present_and_zero_long", [](RemoteControlMessage& m) { m.text = ""; },
       unhex("01 00 01 00 00 00 00 00 00 00 00 02")},
      {"non_ascii_key_counts_utf8_bytes", [](RemoteControlMessage& m) { m.key = "\xc3\xa9"; },
       unhex("01 02 00 00 00 c3 a9")},
      {"button_minus_one", [](RemoteControlMessage& m) { m.button = -1; }, unhex("00 00 01 ff ff 00")},
      {"modifiers_in_alt_ctrl_meta_shift_order",
       [](RemoteControlMessage& m) { m.modifiers = {.alt = false, .ctrl = true, .meta = false, .shift = true}; },
       unhex("00 01 00 01 02 01")},
      {"display_target", [](RemoteControlMessage& m) { m.target_kind = RemoteControlTargetKind::display; },
       unhex("02 02 01 07 00 00 00")},
      {"x_as_little_endian_double", [](RemoteControlMessage& m) { m.x = 1.0; },
       unhex("01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 f0 3f 00")},
  };
  for (const auto& c : cases) {
    auto m = base;
    c.change(m);
    const auto e = operation_envelope(m);
    ASSERT_TRUE(e) << c.name;
    const std::string bytes = operation_fingerprint_encoding(m, *e);
    EXPECT_NE(bytes.find(c.contains), std::string::npos) << c.name << ": " << hex_encode(bytes);
    EXPECT_NE(operation_fingerprint(m, *e), operation_fingerprint(base, *operation_envelope(base))) << c.name;
  }
  // An absent text is the single byte 0 where the empty text had five.
  EXPECT_EQ(base_bytes.size() + 4, [&] {
    auto m = base;
    m.text = "";
    return operation_fingerprint_encoding(m, *operation_envelope(m)).size();
  }());
}

TEST(OperationFingerprint, WheelSectionOnlyForWheels) {
  auto key = golden_key_down();
  key.delta_x = 120;
  key.delta_y = 0;
  const auto key_bytes = operation_fingerprint_encoding(key, *operation_envelope(key));
  // A key's deltas enter nothing: the encoding ends with the target section.
  EXPECT_EQ(key_bytes, operation_fingerprint_encoding(golden_key_down(), *operation_envelope(golden_key_down())));

  auto wheel = golden_key_down();
  wheel.kind = RemoteControlType::wheel;
  wheel.action.reset();
  wheel.key.reset();
  wheel.code.reset();
  wheel.location.reset();
  wheel.delta_y = -120;
  wheel.delta_mode = 0;
  const auto bytes = operation_fingerprint_encoding(wheel, *operation_envelope(wheel));
  EXPECT_EQ(bytes.substr(0, 4), unhex("01 01 05 00"));
  const std::string section = unhex("03 00 01 00 00 00 00 00 00 5e c0 01 00 02");
  EXPECT_NE(bytes.find(section), std::string::npos) << hex_encode(bytes);
}

TEST(OperationFingerprint, OnlyTheOperationsContentCounts) {
  const std::string fp = fingerprint_of(golden_key_down());
  struct Case {
    const char* name;
    void (*change)(RemoteControlMessage&);
    bool changes;
  } cases[] = {
      {"seq", [](RemoteControlMessage& m) { m.seq = 99; }, false},
      {"sent_at_ms", [](RemoteControlMessage& m) { m.sent_at_ms = 123; }, false},
      {"grant_token", [](RemoteControlMessage& m) { m.grant_token = "t"; }, false},
      {"click_count", [](RemoteControlMessage& m) { m.click_count = 2; }, false},
      {"host_hold_ms", [](RemoteControlMessage& m) { m.host_hold_ms = 5; }, false},
      {"capabilities",
       [](RemoteControlMessage& m) { m.controller_capabilities = {RemoteControlCapability::globalKeyboard}; }, false},
      {"input_seq", [](RemoteControlMessage& m) { m.input_seq = 2; }, true},
      {"input_id", [](RemoteControlMessage& m) { m.input_id = "input-2"; }, true},
      {"control_session_id", [](RemoteControlMessage& m) { m.control_session_id = "session-2"; }, true},
      {"repeat", [](RemoteControlMessage& m) { m.repeat = true; }, true},
      {"share_instance", [](RemoteControlMessage& m) { m.share_instance_id = "share-2"; }, true},
      {"target_user", [](RemoteControlMessage& m) { m.target_user_id = "other"; }, true},
  };
  for (const auto& c : cases) {
    auto m = golden_key_down();
    c.change(m);
    EXPECT_EQ(fingerprint_of(m) != fp, c.changes) << c.name;
  }
}

TEST(OperationEnvelope, ExistsOnlyForCompleteDiscreteOperationsWithAConsistentTarget) {
  struct Case {
    const char* name;
    void (*change)(RemoteControlMessage&);
    bool envelope;
    bool grant_key;
  } cases[] = {
      {"complete_key_down", [](RemoteControlMessage&) {}, true, true},
      {"key_up", [](RemoteControlMessage& m) { m.action = RemoteControlAction::up; }, true, true},
      {"key_click", [](RemoteControlMessage& m) { m.action = RemoteControlAction::click; }, false, true},
      {"key_without_action", [](RemoteControlMessage& m) { m.action.reset(); }, false, true},
      {"text_without_action",
       [](RemoteControlMessage& m) {
         m.kind = RemoteControlType::text;
         m.action.reset();
         m.text = "hi";
       },
       true, true},
      {"wheel_any_action",
       [](RemoteControlMessage& m) {
         m.kind = RemoteControlType::wheel;
         m.action = RemoteControlAction::move;
       },
       true, true},
      {"pointer_click",
       [](RemoteControlMessage& m) {
         m.kind = RemoteControlType::pointer;
         m.action = RemoteControlAction::click;
       },
       true, true},
      {"pointer_down",
       [](RemoteControlMessage& m) {
         m.kind = RemoteControlType::pointer;
         m.action = RemoteControlAction::down;
       },
       false, true},
      {"request_kind", [](RemoteControlMessage& m) { m.kind = RemoteControlType::request; }, false, true},
      {"version_2", [](RemoteControlMessage& m) { m.operation_fingerprint_version = 2; }, false, true},
      {"version_absent", [](RemoteControlMessage& m) { m.operation_fingerprint_version.reset(); }, false, true},
      {"display_with_empty_share",
       [](RemoteControlMessage& m) {
         m.target_kind = RemoteControlTargetKind::display;
         m.share_instance_id = "";
       },
       false, false},
      {"share_without_kind", [](RemoteControlMessage& m) { m.target_kind.reset(); }, false, false},
      {"kind_without_share", [](RemoteControlMessage& m) { m.share_instance_id.reset(); }, false, false},
      {"unknown_kind", [](RemoteControlMessage& m) { m.target_kind = RemoteControlTargetKind::unknown; }, false, false},
      {"untargeted",
       [](RemoteControlMessage& m) {
         m.target_kind.reset();
         m.share_instance_id.reset();
       },
       true, true},
      {"untargeted_with_capability",
       [](RemoteControlMessage& m) {
         m.target_kind.reset();
         m.share_instance_id.reset();
         m.controller_capabilities = {RemoteControlCapability::discretePointerV1};
       },
       false, true},
      {"untargeted_with_host_capability",
       [](RemoteControlMessage& m) {
         m.target_kind.reset();
         m.share_instance_id.reset();
         m.host_capabilities = {RemoteControlCapability::legacyControl};
       },
       false, true},
      {"targeted_with_capability",
       [](RemoteControlMessage& m) { m.controller_capabilities = {RemoteControlCapability::discretePointerV1}; }, true,
       true},
      {"empty_session_and_input_ids",
       [](RemoteControlMessage& m) {
         m.control_session_id = "";
         m.input_id = "";
       },
       true, true},
      {"no_session", [](RemoteControlMessage& m) { m.control_session_id.reset(); }, false, true},
      {"no_input_id", [](RemoteControlMessage& m) { m.input_id.reset(); }, false, true},
      {"no_input_seq", [](RemoteControlMessage& m) { m.input_seq.reset(); }, false, true},
      {"no_fingerprint", [](RemoteControlMessage& m) { m.operation_fingerprint.reset(); }, false, true},
  };
  for (const auto& c : cases) {
    auto m = golden_key_down();
    c.change(m);
    const auto e = operation_envelope(m);
    EXPECT_EQ(e.has_value(), c.envelope) << c.name;
    const auto g = grant_key(m);
    EXPECT_EQ(g.has_value(), c.grant_key) << c.name;
    if (e) {
      EXPECT_EQ(e->controller_id, "viewer") << c.name;
      EXPECT_EQ(e->window_id, 7u) << c.name;
      EXPECT_EQ(grant_key_of(*e), g) << c.name;
      const auto k = operation_key(*e);
      EXPECT_EQ(k.input_id, e->input_id) << c.name;
      EXPECT_EQ(k.target_kind, e->target_kind) << c.name;
    }
    if (g && !m.target_kind) {
      EXPECT_FALSE(g->share_instance_id) << c.name;
    }
  }
}

TEST(OperationFingerprint, WellFormedTextIsExactlySixtyFourLowerHexDigits) {
  const std::string good(64, 'a');
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {{good, true},
               {std::string(64, '0'), true},
               {std::string(63, 'a'), false},
               {std::string(65, 'a'), false},
               {std::string(63, 'a') + "A", false},
               {std::string(63, 'a') + "g", false},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(is_well_formed_fingerprint(c.text), c.ok) << c.text;
}

TEST(OperationRetention, RecordsAndDeadlinesExpireAtTheirBounds) {
  const MonoTime t0{std::chrono::seconds(100)};
  struct Case {
    const char* name;
    std::chrono::nanoseconds age;
    bool completed;
    bool expired;
  } cases[] = {
      {"in_flight_exactly_5s", 5s, false, false},      {"in_flight_5s_1ns", 5s + 1ns, false, true},
      {"completed_exactly_750ms", 750ms, true, false}, {"completed_750ms_1ns", 750ms + 1ns, true, true},
      {"clock_behind_the_record", -3s, true, false},
  };
  for (const auto& c : cases) {
    OperationLedger ledger;
    const OperationKey key{.controller_id = "viewer", .input_id = c.name};
    ledger.records[key] = {std::string(64, 'a'), t0,
                           c.completed ? std::optional<std::string>("applied") : std::nullopt};
    ledger.deadlines[key] = t0 + c.age;
    ledger.prune(t0 + c.age);
    EXPECT_EQ(ledger.records.contains(key), !c.expired) << c.name;
    // A deadline entry goes once the instant reaches its deadline.
    EXPECT_FALSE(ledger.deadlines.contains(key)) << c.name;
  }
  OperationLedger ledger;
  ledger.deadlines[OperationKey{}] = t0;
  ledger.prune(t0 - 1ns);
  EXPECT_TRUE(ledger.deadlines.contains(OperationKey{}));
}

}  // namespace
}  // namespace tavix::remote_control::protocol
