#pragma once
// The closed sets of the remote-control protocol and their texts.
//
// Each set is a one-byte code in the order of its table; the binary pointer
// frame numbers `kind` and `action` from that order, so the order is part of
// the wire format. The protocol sets are tolerant: a text outside the table
// (a newer peer's name, another letter case, "unknown" itself) reads as
// `unknown` and the record is still read. The sharer's policy is strict.
//
// Every reader also takes the object form of a name: an object with exactly
// one member whose key is the name and whose value is null. No writer makes it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "platform/input/target_kind.hpp"
#include "remote_control/protocol/json_reader.hpp"
#include "session/state/remote_control_policy.hpp"
#include "share/publisher/share_control_mode.hpp"
#include "telemetry/analytics/remote_control_action.hpp"

namespace tavix::remote_control::protocol {

enum class RemoteControlType : std::uint8_t { request, release, status, pointer, wheel, key, text, result, unknown };
enum class RemoteControlTargetKind : std::uint8_t { window, display, unknown };
enum class RemoteControlCapability : std::uint8_t {
  legacyControl,
  discretePointerV1,
  discreteScrollV1,
  windowLocalPointer,
  globalKeyboard,
  uiaInvoke,
  uiaScroll,
  unicodeText,
  unknown
};
enum class RemoteControlReason : std::uint8_t {
  controllerUpgradeRequired,
  requestEscalation,
  consentDenied,
  consentTimedOut,
  unknown
};
enum class RemoteControlDeliveryRoute : std::uint8_t { admission, resolve, replay, unknown };
enum class RemoteControlFailureCode : std::uint8_t {
  unauthorized,
  accessibilityDenied,
  grantExpired,
  targetOffScreen,
  targetUnavailable,
  notForeground,
  occluded,
  integrityBlocked,
  secureField,
  notInjectible,
  unsupportedRoute,
  staleShareInstance,
  resolveFailed,
  replayFailed,
  injectionTimeout,
  superseded,
  malformed,
  admissionOverloaded,
  unknown
};

// What one input does; usage analytics counts input from the same values.
using analytics::RemoteControlAction;

// A shared window's control mode, carried in the participant metadata; the
// publisher declares it, as the metadata is its own.
using publisher::ShareControlMode;

// What a consent prompt asks the sharer. Only ever written.
enum class ControlConsentKind : std::uint8_t { control, fullControlEscalation };

// The sharer's policy for control requests, held by the session. No
// `unknown`: other texts fail.
using session::RemoteControlPolicy;

// The texts of each set, in code order; for the tolerant sets the last is
// "unknown".
template <class E>
struct EnumNames;

#define TAVIX_RC_ENUM_NAMES(E, ...)                   \
  template <>                                         \
  struct EnumNames<E> {                               \
    static constexpr std::array names{__VA_ARGS__};   \
    static constexpr std::string_view type_name = #E; \
  }

using namespace std::string_view_literals;
TAVIX_RC_ENUM_NAMES(RemoteControlType, "request"sv, "release"sv, "status"sv, "pointer"sv, "wheel"sv, "key"sv, "text"sv,
                    "result"sv, "unknown"sv);
TAVIX_RC_ENUM_NAMES(RemoteControlAction, analytics::kRemoteControlActionNames[0],
                    analytics::kRemoteControlActionNames[1], analytics::kRemoteControlActionNames[2],
                    analytics::kRemoteControlActionNames[3], analytics::kRemoteControlActionNames[4]);
TAVIX_RC_ENUM_NAMES(RemoteControlTargetKind, "window"sv, "display"sv, "unknown"sv);
TAVIX_RC_ENUM_NAMES(RemoteControlCapability, "legacyControl"sv, "discretePointerV1"sv, "discreteScrollV1"sv,
                    "windowLocalPointer"sv, "globalKeyboard"sv, "uiaInvoke"sv, "uiaScroll"sv, "unicodeText"sv,
                    "unknown"sv);
TAVIX_RC_ENUM_NAMES(RemoteControlReason, "controllerUpgradeRequired"sv, "requestEscalation"sv, "consentDenied"sv,
                    "consentTimedOut"sv, "unknown"sv);
TAVIX_RC_ENUM_NAMES(RemoteControlDeliveryRoute, "admission"sv, "resolve"sv, "replay"sv, "unknown"sv);
TAVIX_RC_ENUM_NAMES(RemoteControlFailureCode, "unauthorized"sv, "accessibilityDenied"sv, "grantExpired"sv,
                    "targetOffScreen"sv, "targetUnavailable"sv, "notForeground"sv, "occluded"sv, "integrityBlocked"sv,
                    "secureField"sv, "notInjectible"sv, "unsupportedRoute"sv, "staleShareInstance"sv, "resolveFailed"sv,
                    "replayFailed"sv, "injectionTimeout"sv, "superseded"sv, "malformed"sv, "admissionOverloaded"sv,
                    "unknown"sv);
TAVIX_RC_ENUM_NAMES(ShareControlMode, publisher::kShareControlModeNames[0], publisher::kShareControlModeNames[1],
                    publisher::kShareControlModeNames[2]);
TAVIX_RC_ENUM_NAMES(ControlConsentKind, "control"sv, "fullControlEscalation"sv);
TAVIX_RC_ENUM_NAMES(RemoteControlPolicy, session::kRemoteControlPolicyNames[0], session::kRemoteControlPolicyNames[1],
                    session::kRemoteControlPolicyNames[2]);
#undef TAVIX_RC_ENUM_NAMES

// A wire target kind as the target it names: none for `unknown`, which names
// neither a window nor a display.
constexpr std::optional<platform::input::TargetKind> target_kind_of(RemoteControlTargetKind kind) {
  switch (kind) {
    case RemoteControlTargetKind::window: return platform::input::TargetKind::window;
    case RemoteControlTargetKind::display: return platform::input::TargetKind::display;
    case RemoteControlTargetKind::unknown: break;
  }
  return std::nullopt;
}

template <class E>
constexpr std::string_view as_str(E value) {
  return EnumNames<E>::names[static_cast<std::size_t>(value)];
}

// A tolerant set's member for `text`; `unknown` when it names none, "unknown"
// included.
template <class E>
constexpr E from_name(std::string_view text) {
  constexpr auto& names = EnumNames<E>::names;
  for (std::size_t i = 0; i + 1 < names.size(); ++i)
    if (names[i] == text) return static_cast<E>(i);
  return E::unknown;
}

// Reads a tolerant set's value from a packet: a string, or the one-member
// object form.
template <class E>
Result<E> read_enum(JsonReader& reader);

// The same over an already parsed value (command arguments).
template <class E>
Result<E> decode_enum(const json::Json& value);

// `RemoteControlCapability::decode_list`: the elements of a parsed array, in
// order; the first element that is neither a string nor the object form fails
// the whole list.
Result<std::vector<RemoteControlCapability>> decode_capability_list(const json::Json& array);

// `RemoteControlPolicy::from_name`: exact, case-sensitive.
std::optional<RemoteControlPolicy> policy_from_name(std::string_view text);
// A policy from a parsed value: a string or the object form. The error names
// an unknown text and lists "off", "ask" and "auto".
Result<RemoteControlPolicy> policy_from_json(const json::Json& value);
// The required `policy` argument of a command, with the command layer's
// argument error on failure.
Result<RemoteControlPolicy> policy_from_command_arg(std::string_view command, const json::Json& args,
                                                    std::string_view key = "policy");
// An optional policy argument: absent or null gives no policy.
Result<std::optional<RemoteControlPolicy>> optional_policy_from_command_arg(std::string_view command,
                                                                            const json::Json& args,
                                                                            std::string_view key);
// `RemoteControlPolicy::serialize`: the text as a JSON string.
std::string serialize_policy(RemoteControlPolicy policy);

}  // namespace tavix::remote_control::protocol
