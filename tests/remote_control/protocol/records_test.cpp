// The records read beside the message: input bundles, clipboard copy
// requests, the controller's drafts, and the policy and capability readers.

#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"
#include "remote_control/protocol/clipboard_request.hpp"
#include "remote_control/protocol/draft.hpp"
#include "remote_control/protocol/enums.hpp"
#include "remote_control/protocol/input_bundle.hpp"

namespace tavix::remote_control::protocol {
namespace {

std::string input(int seq) {
  return R"({"v":1,"kind":"pointer","action":"move","targetUserId":"h","controllerId":"c","windowId":7,"seq":)" +
         std::to_string(seq) + R"(,"x":0.5,"y":0.5})";
}

std::string bundle_with(const std::string& inputs, const std::string& extra = "") {
  return R"({"v":1,"kind":"inputBundle","windowId":7,"stream":"00112233aabbccdd","first":4,"inputs":[)" + inputs + "]" +
         extra + "}";
}

TEST(InputBundle, ReadsInputsInOrderAndSkipsUnknownKeys) {
  auto b = InputBundle::deserialize(bundle_with(input(4) + "," + input(5), R"(,"extra":{"a":[{}]})") + "\n");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->kind, "inputBundle");
  EXPECT_EQ(b->stream, "00112233aabbccdd");
  EXPECT_EQ(b->first, 4u);
  ASSERT_EQ(b->inputs.size(), 2u);
  EXPECT_EQ(b->inputs[0].seq, 4u);
  EXPECT_EQ(b->inputs[1].seq, 5u);
  // What the writer makes reads back equal.
  auto again = InputBundle::deserialize(b->serialize());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *b);
  EXPECT_TRUE(InputBundle::looks_like_bundle(b->serialize()));
  EXPECT_FALSE(InputBundle::looks_like_bundle("inputBundl"));
  EXPECT_FALSE(InputBundle::looks_like_bundle(input(1)));
}

TEST(InputBundle, RefusesWhatIsNotABundleAsAWhole) {
  const std::string no_target = R"({"v":1,"kind":"key","controllerId":"c","windowId":7,"seq":6})";
  struct Case {
    const char* name;
    std::string text;
    bool readable;
  } cases[] = {
      {"third_input_without_target", bundle_with(input(4) + "," + input(5) + "," + no_target), false},
      {"empty_inputs", bundle_with(""), true},
      {"input_in_array_form", bundle_with(R"([1,"key",null,"h","c",7,3])"), true},
      {"window_id_case", R"({"v":1,"kind":"inputBundle","windowid":7,"stream":"s","first":1,"inputs":[]})", false},
      {"v_twice", R"({"v":1,"v":1,"kind":"inputBundle","windowId":7,"stream":"s","first":1,"inputs":[]})", false},
      {"window_id_2_32", R"({"v":1,"kind":"inputBundle","windowId":4294967296,"stream":"s","first":1,"inputs":[]})",
       false},
      {"window_id_negative", R"({"v":1,"kind":"inputBundle","windowId":-1,"stream":"s","first":1,"inputs":[]})", false},
      {"window_id_fraction", R"({"v":1,"kind":"inputBundle","windowId":7.0,"stream":"s","first":1,"inputs":[]})",
       false},
      {"stream_null", R"({"v":1,"kind":"inputBundle","windowId":7,"stream":null,"first":1,"inputs":[]})", false},
      {"inputs_object", R"({"v":1,"kind":"inputBundle","windowId":7,"stream":"s","first":1,"inputs":{}})", false},
      {"array_form", R"([1,"inputBundle",7,"s",1,[]])", true},
      {"array_form_short", R"([1,"inputBundle",7,"s",1])", false},
      {"second_value", bundle_with(input(4)) + " {}", false},
  };
  for (const auto& c : cases) {
    auto b = InputBundle::deserialize(c.text);
    EXPECT_EQ(b.has_value(), c.readable) << c.name << (b ? "" : ": " + b.error());
  }
}

TEST(InputBundle, InputsAreReadWithinTheBundlesNestingBudget) {
  // The bundle is level 1, `inputs` level 2, the message level 3: a value
  // under an unknown key of a message may open 124 more levels, not 125.
  auto with_depth = [](int levels) {
    std::string deep = std::string(static_cast<std::size_t>(levels), '[') +
                       std::string(static_cast<std::size_t>(levels), ']');
    return bundle_with(R"({"v":1,"kind":"key","targetUserId":"h","controllerId":"c","windowId":7,"seq":1,"p":)" + deep +
                       "}");
  };
  EXPECT_TRUE(InputBundle::deserialize(with_depth(124)));
  EXPECT_FALSE(InputBundle::deserialize(with_depth(125)));
}

TEST(RemoteClipboardCopyRequest, ReadsBothFormsAndTheOptionalTail) {
  const std::string base =
      R"("v":1,"targetUserId":"h","controllerId":"c","windowId":7,"seq":5,"grantToken":"g","kind":"copy","operationId":"op")";
  struct Case {
    const char* name;
    std::string text;
    bool readable;
    std::optional<RemoteControlTargetKind> target_kind;
  } cases[] = {
      {"neither_optional", "{" + base + "}", true, std::nullopt},
      {"target_kind_null", "{" + base + R"(,"targetKind":null,"shareInstanceId":null})", true, std::nullopt},
      {"target_kind_outside_table", "{" + base + R"(,"targetKind":"tab","shareInstanceId":"s"})", true,
       RemoteControlTargetKind::unknown},
      {"target_kind_display", "{" + base + R"(,"targetKind":"display"})", true, RemoteControlTargetKind::display},
      {"without_operation_id",
       R"({"v":1,"targetUserId":"h","controllerId":"c","windowId":7,"seq":5,"grantToken":"g","kind":"copy"})", false,
       std::nullopt},
      {"grant_token_null", "{" + base + R"(,"grantToken":null})", false, std::nullopt},
      {"window_id_2_32",
       R"({"v":1,"targetUserId":"h","controllerId":"c","windowId":4294967296,"seq":5,"grantToken":"g","kind":"copy","operationId":"o"})",
       false, std::nullopt},
      {"eight_elements", R"([1,"h","c",7,5,"g","copy","op"])", true, std::nullopt},
      {"ten_elements", R"([1,"h","c",7,5,"g","copy","op","window","s"])", true, RemoteControlTargetKind::window},
      {"eleven_elements", R"([1,"h","c",7,5,"g","copy","op","window","s",1])", false, std::nullopt},
      {"line_feed_after", "{" + base + "}\n", true, std::nullopt},
      {"second_value_after", "{" + base + "}{}", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = RemoteClipboardCopyRequest::parse(c.text);
    ASSERT_EQ(r.has_value(), c.readable) << c.name << (r ? "" : ": " + r.error());
    if (r) {
      EXPECT_EQ(r->target_kind, c.target_kind) << c.name;
    }
  }
  auto seven = RemoteClipboardCopyRequest::parse(R"([1,"h","c",7,5,"g","copy"])");
  ASSERT_FALSE(seven);
  EXPECT_NE(seven.error().find("position 7 "), std::string::npos) << seven.error();

  auto full = RemoteClipboardCopyRequest::parse("{" + base + R"(,"targetKind":"window","shareInstanceId":"s"})");
  ASSERT_TRUE(full);
  auto again = RemoteClipboardCopyRequest::parse(full->serialize());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *full);
}

json::Json args_of(const std::string& text) { return *json::parse_strict(text); }

TEST(RemoteControlDraft, ReadsObjectAndArrayForms) {
  auto d = RemoteControlDraft::parse(
      "remote_control_send",
      args_of(R"({"draft":{"kind":"pointer","action":"down","windowId":7,"targetOwnerId":"h","seq":3,"x":1,)"
              R"("y":0.5,"button":0,"buttons":1,"controllerCapabilities":["uiaInvoke",{"globalKeyboard":null}],)"
              R"("modifiers":{"shift":true},"grantToken":"g","ignored":[1,2]}})"));
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->kind, RemoteControlType::pointer);
  EXPECT_EQ(d->action, RemoteControlAction::down);
  EXPECT_EQ(d->x, 1.0);
  EXPECT_EQ(d->controller_capabilities,
            (std::vector{RemoteControlCapability::uiaInvoke, RemoteControlCapability::globalKeyboard}));
  EXPECT_TRUE(d->modifiers.shift);
  EXPECT_EQ(d->grant_token, "g");

  auto array = RemoteControlDraft::parse("remote_control_send", args_of(R"({"draft":["key",null,7,null,3]})"));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->kind, RemoteControlType::key);
  EXPECT_EQ(array->window_id, 7u);
  EXPECT_EQ(array->seq, 3u);
  EXPECT_FALSE(array->action);
  EXPECT_FALSE(array->target_owner_id);

  auto kind_object = RemoteControlDraft::parse("remote_control_send",
                                               args_of(R"({"draft":{"kind":{"text":null},"windowId":1,"seq":1}})"));
  ASSERT_TRUE(kind_object);
  EXPECT_EQ(kind_object->kind, RemoteControlType::text);
}

TEST(RemoteControlDraft, RefusalsCarryTheCommandsArgumentError) {
  struct Case {
    const char* name;
    std::string args;
    std::string expected;
  } cases[] = {
      {"only_kind", R"({"draft":["key"]})", "position 2 "},
      {"bare_string", R"({"draft":"key"})", "invalid type: string"},
      {"missing", R"({})", "missing required key draft"},
      {"kind_empty_object", R"({"draft":{"kind":{},"windowId":1,"seq":1}})", "one member"},
      {"kind_number", R"({"draft":{"kind":3,"windowId":1,"seq":1}})", "invalid type"},
      {"missing_seq", R"({"draft":{"kind":"key","windowId":1}})", "missing field `seq`"},
      {"capability_number", R"({"draft":{"kind":"key","windowId":1,"seq":1,"controllerCapabilities":[1]}})",
       "invalid type"},
      {"window_fraction", R"({"draft":{"kind":"key","windowId":1.0,"seq":1}})", "invalid type"},
      {"too_long",
       R"({"draft":["key",null,7,null,3,null,null,[],null,null,null,null,null,null,null,null,null,null,)"
       R"(false,null,null,null,null,{},1]})",
       "invalid length 25"},
  };
  for (const auto& c : cases) {
    auto d = RemoteControlDraft::parse("remote_control_send", args_of(c.args));
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(d.error().rfind("invalid args `draft` for command `remote_control_send`: ", 0), 0u) << d.error();
    EXPECT_NE(d.error().find(c.expected), std::string::npos) << c.name << ": " << d.error();
  }
}

TEST(RemoteControlPolicy, StrictTextsWithTheObjectForm) {
  struct Case {
    std::string value;
    std::optional<RemoteControlPolicy> policy;
  } cases[] = {
      {R"("off")", RemoteControlPolicy::off},
      {R"("ask")", RemoteControlPolicy::ask},
      {R"("auto")", RemoteControlPolicy::automatic},
      {R"({"auto":null})", RemoteControlPolicy::automatic},
      {R"("Off")", std::nullopt},
      {R"(" off")", std::nullopt},
      {R"("off ")", std::nullopt},
      {R"("")", std::nullopt},
      {R"({"auto":1})", std::nullopt},
      {R"(1)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = policy_from_command_arg("set_remote_control_policy", args_of(R"({"policy":)" + c.value + "}"));
    ASSERT_EQ(p.has_value(), c.policy.has_value()) << c.value;
    if (p) {
      EXPECT_EQ(*p, *c.policy);
    }
  }
  auto bad = policy_from_command_arg("set_remote_control_policy", args_of(R"({"policy":"Off"})"));
  EXPECT_EQ(bad.error(),
            "invalid args `policy` for command `set_remote_control_policy`: unknown variant `Off`, expected one of "
            "`off`, `ask`, `auto`");
  auto missing = policy_from_command_arg("set_remote_control_policy", args_of("{}"));
  EXPECT_NE(missing.error().find("missing required key policy"), std::string::npos);

  auto none = optional_policy_from_command_arg("join_room_command", args_of(R"({"remoteControlPolicy":null})"),
                                               "remoteControlPolicy");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto given = optional_policy_from_command_arg("join_room_command", args_of(R"({"remoteControlPolicy":"auto"})"),
                                                "remoteControlPolicy");
  ASSERT_TRUE(given);
  EXPECT_EQ(*given, RemoteControlPolicy::automatic);
  EXPECT_EQ(serialize_policy(RemoteControlPolicy::automatic), R"("auto")");
}

TEST(RemoteControlEnums, TextsAndCodeOrder) {
  // The binary frame numbers kinds and actions by their position.
  EXPECT_EQ(static_cast<int>(RemoteControlType::pointer), 3);
  EXPECT_EQ(static_cast<int>(RemoteControlType::wheel), 4);
  EXPECT_EQ(static_cast<int>(RemoteControlAction::move), 0);
  EXPECT_EQ(as_str(ShareControlMode::cursorPreserving), "cursorPreserving");
  EXPECT_EQ(as_str(ShareControlMode::unknown), "unknown");
  EXPECT_EQ(from_name<ShareControlMode>("fullcontrol"), ShareControlMode::unknown);
  EXPECT_EQ(as_str(ControlConsentKind::fullControlEscalation), "fullControlEscalation");
  EXPECT_EQ(from_name<RemoteControlTargetKind>("unknown"), RemoteControlTargetKind::unknown);
  EXPECT_EQ(as_str(RemoteControlFailureCode::admissionOverloaded), "admissionOverloaded");

  auto list = decode_capability_list(args_of(R"(["uiaInvoke","laser"])"));
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector{RemoteControlCapability::uiaInvoke, RemoteControlCapability::unknown}));
  EXPECT_FALSE(decode_capability_list(args_of("[1]")));
  EXPECT_FALSE(decode_capability_list(args_of("[null]")));
  EXPECT_TRUE(decode_capability_list(args_of("[]")));
}

TEST(RemoteControlEnums, AWireTargetKindNamesATargetOnlyWhenItIsKnown) {
  using platform::input::TargetKind;
  const struct {
    std::string_view text;
    std::optional<TargetKind> target;
  } cases[] = {
      {"window", TargetKind::window}, {"display", TargetKind::display}, {"unknown", std::nullopt},
      {"Display", std::nullopt},      {"region", std::nullopt},         {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(target_kind_of(from_name<RemoteControlTargetKind>(c.text)), c.target) << c.text;
}

}  // namespace
}  // namespace tavix::remote_control::protocol
