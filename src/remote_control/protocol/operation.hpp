#pragma once
// The identity of one discrete operation (a click, a wheel turn, a key down or
// up, a text input) and its fingerprint: a SHA-256 digest over a canonical
// binary encoding of what the operation does. The controller stamps it when it
// prepares the input; the sharer recomputes it, so a resent copy is recognised
// only when its content is unchanged. Also the key a control grant is filed
// under, which follows the same target rule.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.hpp"
#include "remote_control/protocol/message.hpp"

namespace tavix::remote_control::protocol {

struct OperationEnvelope {
  std::string controller_id;
  std::string control_session_id;
  std::string input_id;
  std::string operation_fingerprint;
  std::optional<std::string> share_instance_id;
  std::uint64_t input_seq = 0;
  std::uint32_t window_id = 0;
  std::optional<RemoteControlTargetKind> target_kind;
  bool operator==(const OperationEnvelope&) const = default;
};

// The admission stage names the same record by its role.
using AdmissionEnvelope = OperationEnvelope;

// The envelope without its fingerprint: one operation, whatever copy of it.
struct OperationKey {
  std::string controller_id;
  std::string control_session_id;
  std::string input_id;
  std::optional<std::string> share_instance_id;
  std::uint64_t input_seq = 0;
  std::uint32_t window_id = 0;
  std::optional<RemoteControlTargetKind> target_kind;
  bool operator==(const OperationKey&) const = default;
};

// One controller's control session on one share.
struct AdmissionSessionKey {
  std::string controller_id;
  std::string control_session_id;
  std::optional<std::string> share_instance_id;
  std::uint32_t window_id = 0;
  std::optional<RemoteControlTargetKind> target_kind;
  bool operator==(const AdmissionSessionKey&) const = default;
};

struct GrantKey {
  std::string controller_id;
  std::optional<std::string> share_instance_id;
  std::uint32_t window_id = 0;
  std::optional<RemoteControlTargetKind> target_kind;
  bool operator==(const GrantKey&) const = default;
};

inline constexpr std::uint8_t kOperationFingerprintVersion = 1;

// The envelope of a discrete operation carrying a complete version-1 identity
// and a consistent target; nothing for every other input.
std::optional<OperationEnvelope> operation_envelope(const RemoteControlMessage& input);

// The canonical bytes the version-1 fingerprint digests. The identity fields
// come from `envelope` (its own fingerprint is not read).
std::string operation_fingerprint_encoding(const RemoteControlMessage& input, const OperationEnvelope& envelope);
// 64 lower-case hex digits of the SHA-256 of that encoding. Cannot fail.
std::string operation_fingerprint(const RemoteControlMessage& input, const OperationEnvelope& envelope);
// Exactly 64 characters, each 0-9 or a-f; upper-case digits are refused.
bool is_well_formed_fingerprint(std::string_view text);

OperationKey operation_key(const OperationEnvelope& envelope);
AdmissionSessionKey admission_session_key(const OperationEnvelope& envelope);
bool belongs_to_session(const OperationKey& key, const AdmissionSessionKey& session);

// Both target fields absent, or a window/display kind with a non-empty share
// instance; every other combination has no key. The capability lists are not
// looked at.
std::optional<GrantKey> grant_key(const RemoteControlMessage& input);
// The same target rule over an envelope's fields.
std::optional<GrantKey> grant_key_of(const OperationEnvelope& envelope);

// Elapsed time from `since` to `now`, 0 when `now` is earlier.
inline std::chrono::nanoseconds elapsed_since(MonoTime since, MonoTime now) {
  return now > since ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - since) : std::chrono::nanoseconds{0};
}

// How long an operation's record is kept: in flight it is resent within 5 s,
// completed its answer is repeated for 750 ms.
inline constexpr std::chrono::nanoseconds kOperationInFlightRetention = std::chrono::seconds(5);
inline constexpr std::chrono::nanoseconds kOperationCompletedRetention = std::chrono::milliseconds(750);

// Whether an operation record recorded at `recorded_at` is dropped at `now`:
// strictly older than its retention (exactly the retention stays).
inline bool operation_record_expired(MonoTime recorded_at, bool completed, MonoTime now) {
  return elapsed_since(recorded_at, now) > (completed ? kOperationCompletedRetention : kOperationInFlightRetention);
}
// A deadline entry is dropped once `now` reaches its deadline.
inline bool deadline_passed(MonoTime deadline, MonoTime now) { return now >= deadline; }

// The process's random seed for the remote-control tables' key hashes, so
// keys a peer chooses cannot be aimed at one bucket.
std::size_t key_hash_seed();

struct OperationKeyHash {
  std::size_t operator()(const OperationKey& k) const noexcept;
};
struct AdmissionSessionKeyHash {
  std::size_t operator()(const AdmissionSessionKey& k) const noexcept;
};
struct GrantKeyHash {
  std::size_t operator()(const GrantKey& k) const noexcept;
};

// An input session's record of its operations: each recorded with its
// fingerprint and instant, its outcome absent until it completes; and the
// session's deadline entries. Its owner holds the session's lock around every
// call and prunes at the start of every look-up.
struct OperationLedger {
  struct Record {
    std::string fingerprint;
    MonoTime recorded_at{};
    std::optional<std::string> outcome;
  };
  std::unordered_map<OperationKey, Record, OperationKeyHash> records;
  std::unordered_map<OperationKey, MonoTime, OperationKeyHash> deadlines;

  // Drops records past their retention and deadlines that `now` reached.
  void prune(MonoTime now);
};

}  // namespace tavix::remote_control::protocol
