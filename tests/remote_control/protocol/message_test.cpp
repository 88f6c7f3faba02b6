// The remote-control message: the writer's key order and skip rules, the
// strict reader's object and array forms, and write-then-read round trips.

#include "remote_control/protocol/message.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "remote_control/protocol/input_bundle.hpp"

namespace tavix::remote_control::protocol {
namespace {

const std::string kMinimal =
    R"({"v":1,"kind":"pointer","targetUserId":"host","controllerId":"ctl","windowId":7,"seq":1)";

RemoteControlMessage read_ok(const std::string& text) {
  auto m = RemoteControlMessage::from_packet(text);
  EXPECT_TRUE(m.has_value()) << text << " -> " << (m ? "" : m.error());
  return m ? *m : RemoteControlMessage{};
}

TEST(RemoteControlMessageWriter, SmallestMessageCarriesTheSixRequiredKeysAndModifiers) {
  RemoteControlMessage m;
  m.kind = RemoteControlType::release;
  m.target_user_id = "host";
  m.controller_id = "ctl";
  m.window_id = 42;
  m.seq = 9;
  // repeat false, empty capability lists and false flags are not written.
  EXPECT_EQ(m.serialize(),
            R"({"v":1,"kind":"release","targetUserId":"host","controllerId":"ctl","windowId":42,"seq":9,)"
            R"("modifiers":{"alt":false,"ctrl":false,"meta":false,"shift":false}})");
  EXPECT_EQ(read_ok(m.serialize()), m);
}

TEST(RemoteControlMessageWriter, WritesEveryFieldInDeclarationOrderAndReadsItBack) {
  RemoteControlMessage m;
  m.kind = RemoteControlType::result;
  m.action = RemoteControlAction::click;
  m.target_user_id = "h\"ost\n";
  m.controller_id = "c\xC3\xA9";
  m.window_id = 4294967295u;
  m.seq = 18446744073709551615ull;
  m.target_kind = RemoteControlTargetKind::display;
  m.share_instance_id = "share-1";
  m.controller_capabilities = {RemoteControlCapability::uiaInvoke, RemoteControlCapability::unknown};
  m.host_capabilities = {RemoteControlCapability::legacyControl};
  m.reason = RemoteControlReason::consentTimedOut;
  m.control_session_id = "sess";
  m.input_id = "0123456789abcdef0123456789abcdef";
  m.input_seq = 3;
  m.operation_fingerprint_version = 1;
  m.operation_fingerprint = std::string(64, 'a');
  m.outcome = "applied";
  m.delivery_route = RemoteControlDeliveryRoute::replay;
  m.failure_code = RemoteControlFailureCode::admissionOverloaded;
  m.result_capability = RemoteControlResultCapability{1, true, 2000, 30000};
  m.x = 0.25;
  m.y = 1.0;
  m.button = -1;
  m.buttons = 65535;
  m.click_count = 2;
  m.delta_x = -120.5;
  m.delta_y = 3.0;
  m.delta_mode = 2;
  m.key = "a";
  m.code = "KeyA";
  m.repeat = true;
  m.location = 1;
  m.text = "\x01tab\t";
  m.status = "active";
  m.message = "ok";
  m.grant_token = std::string(32, 'f');
  m.supports_binary_hot_path = true;
  m.supports_redundant_input = true;
  m.sent_at_ms = 1700000000000ull;
  m.host_hold_ms = 12;
  m.modifiers = {true, false, true, false};
  std::string text = m.serialize();
  std::size_t last = 0;
  for (int field = 0; field < RemoteControlMessage::kFieldCount; ++field) {
    std::string key = "\"" + std::string(RemoteControlMessage::key_of(field)) + "\":";
    auto at = text.find(key, last);
    ASSERT_NE(at, std::string::npos) << key << " missing or out of order in " << text;
    last = at;
  }
  EXPECT_NE(text.find(R"("y":1.0,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("text":"\u0001tab\t")"), std::string::npos) << text;
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(read_ok(text), m);

  // JSON has no infinities or NaN: such a position is written as null and
  // reads back as absent instead of making the packet unreadable.
  m.x = std::nan("");
  m.delta_y = -HUGE_VAL;
  auto back = read_ok(m.serialize());
  EXPECT_FALSE(back.x);
  EXPECT_FALSE(back.delta_y);
  EXPECT_EQ(back.y, 1.0);
}

TEST(RemoteControlMessageReader, OnlyTheRequiredKeysGivesEveryDefault) {
  for (const std::string suffix : {"}", "}\n", " \t}\r\n "}) {
    auto m = read_ok(" " + kMinimal + suffix);
    EXPECT_EQ(m.kind, RemoteControlType::pointer);
    EXPECT_EQ(m.window_id, 7u);
    RemoteControlMessage expected;
    expected.kind = RemoteControlType::pointer;
    expected.target_user_id = "host";
    expected.controller_id = "ctl";
    expected.window_id = 7;
    expected.seq = 1;
    EXPECT_EQ(m, expected);
  }
}

struct Case {
  const char* name;
  std::string text;
  bool readable;
};

class ReaderTable : public ::testing::TestWithParam<Case> {};

TEST_P(ReaderTable, ReadsOrRefuses) {
  const auto& c = GetParam();
  auto m = RemoteControlMessage::from_packet(c.text);
  EXPECT_EQ(m.has_value(), c.readable) << c.text << (m ? std::string() : " -> " + m.error());
}

std::string with(const std::string& extra) { return kMinimal + "," + extra + "}"; }

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, ReaderTable,
    ::testing::Values(
        Case{"missing_seq", R"({"v":1,"kind":"pointer","targetUserId":"h","controllerId":"c","windowId":7})", false},
        Case{"missing_v", R"({"kind":"pointer","targetUserId":"h","controllerId":"c","windowId":7,"seq":1})", false},
        Case{"missing_kind", R"({"v":1,"targetUserId":"h","controllerId":"c","windowId":7,"seq":1})", false},
        Case{"missing_target", R"({"v":1,"kind":"key","controllerId":"c","windowId":7,"seq":1})", false},
        Case{"missing_window", R"({"v":1,"kind":"key","targetUserId":"h","controllerId":"c","seq":1})", false},
        Case{"window_id_case", R"({"v":1,"kind":"key","targetUserId":"h","controllerId":"c","windowid":7,"seq":1})",
             false},
        Case{"second_object", kMinimal + "}" + kMinimal + "}", false}, Case{"trailing_x", kMinimal + "}x", false},
        Case{"trailing_nul", kMinimal + std::string("}\0", 2), false}, Case{"empty", "", false},
        Case{"white_space_only", " \n\t", false}, Case{"bare_string", R"("pointer")", false},
        Case{"kind_null", R"({"v":1,"kind":null,"targetUserId":"h","controllerId":"c","windowId":7,"seq":1})", false},
        Case{"kind_number", R"({"v":1,"kind":3,"targetUserId":"h","controllerId":"c","windowId":7,"seq":1})", false},
        Case{"kind_list", R"({"v":1,"kind":["pointer"],"targetUserId":"h","controllerId":"c","windowId":7,"seq":1})",
             false},
        Case{"second_kind", with(R"("kind":"pointer")"), false}, Case{"second_seq_equal", with(R"("seq":1)"), false},
        Case{"second_optional_after_null", with(R"("action":null,"action":"move")"), false},
        Case{"unknown_key_twice", with(R"("pressure":1,"pressure":{"a":[1,{"b":null}]})"), true},
        Case{"window_id_negative", R"({"v":1,"kind":"k","targetUserId":"h","controllerId":"c","windowId":-1,"seq":1})",
             false},
        Case{"window_id_2_32",
             R"({"v":1,"kind":"k","targetUserId":"h","controllerId":"c","windowId":4294967296,"seq":1})", false},
        Case{"window_id_fraction", R"({"v":1,"kind":"k","targetUserId":"h","controllerId":"c","windowId":7.0,"seq":1})",
             false},
        Case{"window_id_exponent", R"({"v":1,"kind":"k","targetUserId":"h","controllerId":"c","windowId":7e0,"seq":1})",
             false},
        Case{"v_256", R"({"v":256,"kind":"k","targetUserId":"h","controllerId":"c","windowId":7,"seq":1})", false},
        Case{"v_2", R"({"v":2,"kind":"k","targetUserId":"h","controllerId":"c","windowId":7,"seq":1})", true},
        Case{"seq_u64_max",
             R"({"v":1,"kind":"k","targetUserId":"h","controllerId":"c","windowId":7,"seq":18446744073709551615})",
             true},
        Case{"seq_past_u64",
             R"({"v":1,"kind":"k","targetUserId":"h","controllerId":"c","windowId":7,"seq":18446744073709551616})",
             false},
        Case{"button_minus_1", with(R"("button":-1)"), true}, Case{"button_40000", with(R"("button":40000)"), false},
        Case{"click_count_fraction", with(R"("clickCount":1.5)"), false},
        Case{"x_out_of_unit_range", with(R"("x":2.5)"), true}, Case{"repeat_null", with(R"("repeat":null)"), false},
        Case{"repeat_number", with(R"("repeat":1)"), false},
        Case{"host_capabilities_null", with(R"("hostCapabilities":null)"), false},
        Case{"host_capabilities_empty", with(R"("hostCapabilities":[])"), true},
        Case{"host_capabilities_number", with(R"("hostCapabilities":[1])"), false},
        Case{"modifiers_null", with(R"("modifiers":null)"), false},
        Case{"modifiers_ctrl_number", with(R"("modifiers":{"ctrl":1})"), false},
        Case{"modifiers_ctrl_null", with(R"("modifiers":{"ctrl":null})"), false},
        Case{"modifiers_five_elements", with(R"("modifiers":[true,false,false,false,false])"), false},
        Case{"result_capability_null", with(R"("resultCapability":null)"), true},
        Case{"result_capability_short",
             with(R"("resultCapability":{"version":1,"retryEnabled":true,"retryDeadlineMs":5})"), false},
        Case{"result_capability_array", with(R"("resultCapability":[1,false,5,6])"), true},
        Case{"enum_object_value_1", with(R"("deliveryRoute":{"replay":1})"), false},
        Case{"enum_object_two_members", with(R"("deliveryRoute":{"replay":null,"resolve":null})"), false},
        Case{"enum_object_empty", with(R"("deliveryRoute":{})"), false},
        Case{"failure_code_number", with(R"("failureCode":3)"), false},
        Case{"string_bad_utf8", with("\"key\":\"\xC3\""), false},
        Case{"string_lone_surrogate", with(R"("key":"\ud800")"), false},
        Case{"string_control_character", with("\"key\":\"a\tb\""), false},
        Case{"leading_zero", with(R"("location":01)"), false}, Case{"trailing_comma", kMinimal + ",}", false},
        Case{"unknown_key_bad_json", with(R"("pressure":[1,)"), false}),
    [](const ::testing::TestParamInfo<Case>& param_info) { return std::string(param_info.param.name); });

TEST(RemoteControlMessageReader, NamesOutsideTheirListsReadAsUnknown) {
  auto m = read_ok(R"({"v":1,"kind":"hover","targetUserId":"h","controllerId":"c","windowId":7,"seq":1,)"
                   R"("failureCode":"timeout","targetKind":"tab","action":"drag","reason":"unknown",)"
                   R"("controllerCapabilities":["uiaInvoke","teleport",{"unicodeText":null}],"x":1})");
  EXPECT_EQ(m.kind, RemoteControlType::unknown);
  EXPECT_EQ(m.failure_code, RemoteControlFailureCode::unknown);
  EXPECT_EQ(m.target_kind, RemoteControlTargetKind::unknown);
  EXPECT_EQ(m.action, RemoteControlAction::unknown);
  EXPECT_EQ(m.reason, RemoteControlReason::unknown);
  EXPECT_EQ(m.controller_capabilities,
            (std::vector{RemoteControlCapability::uiaInvoke, RemoteControlCapability::unknown,
                         RemoteControlCapability::unicodeText}));
  EXPECT_EQ(m.x, 1.0);
  EXPECT_EQ(m.seq, 1u);

  for (const char* kind : {R"("Pointer")", R"("")", R"("copy")"})
    EXPECT_EQ(read_ok(R"({"v":1,"kind":)" + std::string(kind) +
                      R"(,"targetUserId":"h","controllerId":"c","windowId":7,"seq":1})")
                  .kind,
              RemoteControlType::unknown);
  EXPECT_EQ(
      read_ok(R"({"v":1,"kind":{"pointer":null},"targetUserId":"h","controllerId":"c","windowId":7,"seq":1})").kind,
      RemoteControlType::pointer);
  // "unknown" is written back as "unknown".
  EXPECT_NE(m.serialize().find(R"("targetKind":"unknown")"), std::string::npos);
}

TEST(RemoteControlMessageReader, NullMeansAbsentForOptionalFields) {
  auto m = read_ok(with(R"("action":null,"x":null,"grantToken":null,"resultCapability":null,"modifiers":{})"));
  EXPECT_FALSE(m.action);
  EXPECT_FALSE(m.x);
  EXPECT_FALSE(m.grant_token);
  EXPECT_FALSE(m.result_capability);
  EXPECT_EQ(m.modifiers, RemoteControlModifiers{});
}

TEST(RemoteControlMessageReader, UnknownKeysAreSkippedWhateverTheyHold) {
  auto plain = read_ok(with(R"("x":0.5)"));
  auto extra = read_ok(with(R"("pressure":{"deep":[1,2,{"x":"y"}],"n":null},"x":0.5,"tilt":-3e-2)"));
  EXPECT_EQ(plain, extra);
}

TEST(RemoteControlMessageReader, ErrorsNameTheMissingOrRepeatedKey) {
  auto missing = RemoteControlMessage::from_packet(R"({"v":1,"kind":"key","targetUserId":"h","windowId":7})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("missing field `controllerId`"), std::string::npos) << missing.error();
  auto repeated = RemoteControlMessage::from_packet(with(R"("seq":1)"));
  ASSERT_FALSE(repeated);
  EXPECT_NE(repeated.error().find("duplicate field `seq`"), std::string::npos) << repeated.error();
  EXPECT_NE(repeated.error().find("line 1 column"), std::string::npos) << repeated.error();
}

TEST(RemoteControlMessageReader, ArrayFormByPosition) {
  auto seven = read_ok(R"([1,"key",null,"h","c",7,3])");
  EXPECT_EQ(seven.kind, RemoteControlType::key);
  EXPECT_EQ(seven.seq, 3u);
  EXPECT_FALSE(seven.action);
  EXPECT_EQ(seven.modifiers, RemoteControlModifiers{});

  struct Short {
    std::string text;
    int position;
  };
  for (const auto& c : {Short{R"([1,"key","move","h","c",7])", 6}, Short{R"([1,"key"])", 3}, Short{"[]", 0}}) {
    auto m = RemoteControlMessage::from_packet(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_NE(m.error().find("position " + std::to_string(c.position) + " "), std::string::npos) << m.error();
  }

  // Every field by position, the nested records in array form too.
  RemoteControlMessage full;
  full.kind = RemoteControlType::pointer;
  full.target_user_id = "h";
  full.controller_id = "c";
  full.window_id = 7;
  full.seq = 3;
  full.result_capability = RemoteControlResultCapability{1, false, 5, 6};
  full.x = 0.5;
  full.modifiers = {false, true, false, true};
  std::string array = R"([1,"pointer",null,"h","c",7,3,null,null,[],[],null,null,null,null,null,null,null,null,null,)"
                      R"([1,false,5,6],0.5,null,null,null,null,null,null,null,null,null,false,null,null,null,null,)"
                      R"(null,false,false,null,null,[false,true,false,true]])";
  EXPECT_EQ(read_ok(array), full);
  auto too_long = RemoteControlMessage::from_packet(array.substr(0, array.size() - 1) + ",1]");
  EXPECT_FALSE(too_long);
}

TEST(RemoteControlMessageReader, NestingBudgetAllows127LevelsAndNoMore) {
  auto nested = [](int depth) {
    // The message object itself is the first level.
    return kMinimal + ",\"pressure\":" + std::string(static_cast<std::size_t>(depth - 1), '[') +
           std::string(static_cast<std::size_t>(depth - 1), ']') + "}";
  };
  EXPECT_TRUE(RemoteControlMessage::from_packet(nested(127)));
  auto deep = RemoteControlMessage::from_packet(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().find("recursion limit"), std::string::npos) << deep.error();
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_FALSE(RemoteControlMessage::from_packet(nested(200000)));
}

}  // namespace
}  // namespace tavix::remote_control::protocol

namespace tavix::remote_control::protocol {
namespace {

// Random records, each written and read back: any asymmetry between the
// writer and the reader (a skip rule, an escape, a float's text) shows here.
class RandomMessages {
 public:
  explicit RandomMessages(std::uint64_t seed) : rng_(seed) {}

  RemoteControlMessage next() {
    RemoteControlMessage m;
    m.v = static_cast<std::uint8_t>(rng_());
    m.kind = pick<RemoteControlType>();
    if (coin()) m.action = pick<RemoteControlAction>();
    m.target_user_id = text();
    m.controller_id = text();
    m.window_id = static_cast<std::uint32_t>(rng_());
    m.seq = rng_();
    if (coin()) m.target_kind = pick<RemoteControlTargetKind>();
    if (coin()) m.share_instance_id = text();
    for (auto n = rng_() % 3; n > 0; --n) m.controller_capabilities.push_back(pick<RemoteControlCapability>());
    for (auto n = rng_() % 3; n > 0; --n) m.host_capabilities.push_back(pick<RemoteControlCapability>());
    if (coin()) m.reason = pick<RemoteControlReason>();
    if (coin()) m.control_session_id = text();
    if (coin()) m.input_id = text();
    if (coin()) m.input_seq = rng_();
    if (coin()) m.operation_fingerprint_version = static_cast<std::uint8_t>(rng_());
    if (coin()) m.operation_fingerprint = text();
    if (coin()) m.outcome = text();
    if (coin()) m.delivery_route = pick<RemoteControlDeliveryRoute>();
    if (coin()) m.failure_code = pick<RemoteControlFailureCode>();
    if (coin())
      m.result_capability = RemoteControlResultCapability{static_cast<std::uint8_t>(rng_()), coin(), rng_(), rng_()};
    if (coin()) m.x = number();
    if (coin()) m.y = number();
    if (coin()) m.button = static_cast<std::int16_t>(rng_());
    if (coin()) m.buttons = static_cast<std::uint16_t>(rng_());
    if (coin()) m.click_count = static_cast<std::uint32_t>(rng_());
    if (coin()) m.delta_x = number();
    if (coin()) m.delta_y = number();
    if (coin()) m.delta_mode = static_cast<std::uint8_t>(rng_());
    if (coin()) m.key = text();
    if (coin()) m.code = text();
    m.repeat = coin();
    if (coin()) m.location = static_cast<std::uint8_t>(rng_());
    if (coin()) m.text = text();
    if (coin()) m.status = text();
    if (coin()) m.message = text();
    if (coin()) m.grant_token = text();
    m.supports_binary_hot_path = coin();
    m.supports_redundant_input = coin();
    if (coin()) m.sent_at_ms = rng_();
    if (coin()) m.host_hold_ms = rng_();
    m.modifiers = {coin(), coin(), coin(), coin()};
    return m;
  }

 private:
  bool coin() { return (rng_() & 1) != 0; }
  template <class E>
  E pick() {
    return static_cast<E>(rng_() % EnumNames<E>::names.size());
  }
  std::string text() {
    static const char* const kPieces[] = {"a",
                                          "Z",
                                          "\"",
                                          "\\",
                                          "/",
                                          "\n",
                                          "\t",
                                          "\x01",
                                          "\x1f",
                                          "\x7f",
                                          "\xC3\xA9",
                                          "\xE2\x82\xAC",
                                          "\xF0\x9F\x98\x80",
                                          " ",
                                          "{",
                                          "]",
                                          "inputBundle"};
    std::string out;
    for (auto n = rng_() % 6; n > 0; --n) out += kPieces[rng_() % std::size(kPieces)];
    return out;
  }
  double number() {
    switch (rng_() % 5) {
      case 0: return static_cast<double>(static_cast<std::int64_t>(rng_() % 2001) - 1000);
      case 1: return static_cast<double>(rng_() % 1000001) / 1000000.0;
      case 2: return std::ldexp(static_cast<double>(rng_() >> 11), static_cast<int>(rng_() % 2044) - 1074);
      case 3: return -0.1;
      default: return 5e-324;
    }
  }
  std::mt19937_64 rng_;
};

TEST(RemoteControlMessageRoundTrip, RandomRecordsReadBackEqual) {
  RandomMessages messages(20261219);
  InputBundle bundle;
  bundle.kind = "inputBundle";
  bundle.stream = "0011223344556677";
  bundle.first = 1;
  for (int i = 0; i < 3000; ++i) {
    auto m = messages.next();
    auto text = m.serialize();
    auto back = RemoteControlMessage::from_packet(text);
    ASSERT_TRUE(back) << text << " -> " << back.error();
    ASSERT_EQ(*back, m) << text;
    ASSERT_NE(text[0], 0x50);
    if (bundle.inputs.size() < 51) bundle.inputs.push_back(m);
  }
  auto read = InputBundle::deserialize(bundle.serialize());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, bundle);
}

}  // namespace
}  // namespace tavix::remote_control::protocol
