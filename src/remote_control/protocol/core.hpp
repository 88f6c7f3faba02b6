#pragma once
// `RemoteControlCore`: the one process-wide record of the remote-control state
// that more than one task or thread must see, for both roles at once (a
// participant may share windows and control another's window together).
//
// Sixteen tables, each behind a lock of its own except the three admission
// tables, which share one. Every operation takes one lock, does hash-map work
// and releases it before returning; values are copied out, nothing refers into
// a table afterwards. The one exception is held-input reconciliation, which
// reads a replay epoch while it holds the held-input lock: the held-input lock
// always comes first, the replay-epoch lock second, never the other way.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "remote_control/protocol/held_input.hpp"
#include "remote_control/protocol/operation.hpp"
#include "remote_control/protocol/packet.hpp"
#include "remote_control/protocol/redundant.hpp"
#include "remote_control/protocol/replay_job.hpp"

namespace tavix::remote_control::protocol {

// A remote window as the controller names it.
struct WindowKey {
  std::uint32_t window_id = 0;
  std::string owner_identity;
  bool operator==(const WindowKey&) const = default;
};

enum class UnreliableLane : std::uint8_t { PointerMove, Wheel };
std::string_view as_str(UnreliableLane lane);

struct SequenceVerdict {
  enum class Verdict : std::uint8_t { accept, restart, stale };
  Verdict verdict = Verdict::accept;
  // Meaningful with `restart` and `stale` only.
  UnreliableLane lane = UnreliableLane::PointerMove;
  std::uint64_t previous_watermark = 0;
};

// The terminal result of an operation as the replay stage reports it; stored
// and handed back unchanged.
struct OperationResult {
  std::optional<std::string> outcome;
  std::optional<RemoteControlFailureCode> failure_code;
  std::optional<RemoteControlDeliveryRoute> delivery_route;
  std::optional<std::string> message;
  bool operator==(const OperationResult&) const = default;
};

struct AdmittedOperation {
  std::string fingerprint;
  MonoTime admitted_at{};
  std::optional<OperationResult> result;
};

struct ResendDecision {
  enum class Kind : std::uint8_t { completed, admitted, in_flight, malformed, overloaded };
  Kind kind = Kind::malformed;
  // With `completed`: the stored result.
  std::optional<OperationResult> result;
};

// Per session, at most this many operations are retained; a refused attempt
// keeps the session in back-off this long.
inline constexpr std::size_t kAdmissionSessionLimit = 256;
inline constexpr std::chrono::nanoseconds kAdmissionBackOff = std::chrono::milliseconds(750);

// Controller side: the grant a remote window gave this participant.
struct RemoteWindowGrant {
  std::string share_instance_id;
  std::string control_session_id;
  std::string grant_token;
  std::vector<RemoteControlCapability> host_capabilities;
  std::uint64_t next_input_seq = 1;
  RemoteControlTargetKind target_kind = RemoteControlTargetKind::window;
  bool operator==(const RemoteWindowGrant&) const = default;
};

// A pending consent request is the request message itself, with the
// authenticated sender as `controllerId`; its `seq` identifies it.
using PendingConsentRequest = RemoteControlMessage;

// How many entries the host-side tables hold, for diagnostics and for the
// tests that show what a flood leaves behind.
struct CoreTableSizes {
  std::size_t grants = 0;
  std::size_t pending_consents = 0;
  std::size_t last_statuses = 0;
  std::size_t pointer_positions = 0;
  std::size_t sequence_watermarks = 0;
  std::size_t replay_epochs = 0;
  std::size_t held_inputs = 0;
  std::size_t admitted_operations = 0;
  std::size_t stream_receivers = 0;
  // Every entry above.
  std::size_t total() const {
    return grants + pending_consents + last_statuses + pointer_positions + sequence_watermarks + replay_epochs +
           held_inputs + admitted_operations + stream_receivers;
  }
};

namespace detail {
struct PairHash {
  std::size_t operator()(const std::pair<std::uint32_t, std::string>& p) const noexcept;
};
struct WindowKeyHash {
  std::size_t operator()(const WindowKey& k) const noexcept;
};
struct LaneKey {
  std::uint32_t window_id = 0;
  std::string controller;
  UnreliableLane lane = UnreliableLane::PointerMove;
  bool operator==(const LaneKey&) const = default;
};
struct LaneKeyHash {
  std::size_t operator()(const LaneKey& k) const noexcept;
};
}  // namespace detail

class RemoteControlCore {
 public:
  // The process-wide record, created on the first call (once, under
  // concurrent first calls) over the system clocks.
  static RemoteControlCore& instance();

  // A record of its own over `clocks`: tests move time by hand.
  explicit RemoteControlCore(Clocks& clocks);
  RemoteControlCore(const RemoteControlCore&) = delete;
  RemoteControlCore& operator=(const RemoteControlCore&) = delete;

  // Grants in force (host side).
  void record_grant(const GrantKey& key, std::string token);
  std::optional<std::string> lookup_grant_token(const GrantKey& key) const;
  std::optional<std::string> grants_get(const GrantKey& key) const { return lookup_grant_token(key); }
  // A grant is on file for the envelope's key and its token is the
  // envelope's control session id.
  bool input_grant_matches(const AdmissionEnvelope& envelope) const;
  std::vector<GrantKey> grant_keys_of_window_controller(std::uint32_t window_id, std::string_view controller) const;
  // Who holds a grant on the window, each once.
  std::vector<std::string> grant_controllers_of_window(std::uint32_t window_id) const;
  // Whether any grant of the pair is on file, whatever its target kind and
  // share instance. Walks the grants (as many as there are granted pairs),
  // allocating nothing.
  bool has_grant(std::uint32_t window_id, std::string_view controller) const;
  std::optional<std::string> remove_grant(const GrantKey& key);
  std::vector<GrantKey> remove_grants_of_window(std::uint32_t window_id);
  std::vector<GrantKey> remove_grants_of_controller(std::string_view controller);
  void clear_grants();
  std::size_t grant_count() const;
  // Empties the table, giving the keys it held.
  std::vector<GrantKey> take_all_grants();

  // Replay epochs: only grow; created at 0 when read first, at 1 when bumped
  // first. Each change is logged at DEBUG with `reason`.
  std::uint64_t replay_epoch(std::uint32_t window_id, std::string_view controller);
  void bump_replay_epoch(std::uint32_t window_id, std::string_view controller, std::string_view reason);
  void bump_window_replay_epochs(std::uint32_t window_id, std::string_view reason);
  void bump_all_replay_epochs(std::string_view reason);

  // Pending consent requests, filed under their grant key; a replaced one is
  // dropped.
  void insert_pending_consent(const GrantKey& key, PendingConsentRequest request);
  // The `seq` of the pair's first pending request.
  std::optional<std::uint64_t> pending_consent(std::uint32_t window_id, std::string_view controller) const;
  std::optional<PendingConsentRequest> take_pending_consent(std::uint32_t window_id, std::string_view controller);
  std::vector<PendingConsentRequest> take_pending_consents_of_window(std::uint32_t window_id);
  std::vector<PendingConsentRequest> take_pending_consents_of_controller(std::string_view controller);
  std::vector<PendingConsentRequest> take_all_pending_consents();

  // The stale-sequence gate of pointer moves without buttons and of wheels
  // without a complete version-2 identity; every other input is accepted
  // without touching the table.
  SequenceVerdict check_input_seq(const RemoteControlMessage& message);
  void reset_sequence_watermarks(std::uint32_t window_id, std::string_view controller);
  void purge_controller_entries(std::string_view controller);
  void purge_window_watermarks(std::uint32_t window_id);
  void clear_sequence_watermarks();

  // Version-2 admission and deduplication.
  ResendDecision resolve_resend(const RemoteControlMessage& message, const AdmissionEnvelope& envelope, MonoTime now);
  bool operation_in_flight(const AdmissionEnvelope& envelope, MonoTime now);
  std::optional<MonoTime> operation_admitted_at(const AdmissionEnvelope& envelope) const;
  // Keeps the first result: true only when this call stored it.
  bool record_operation_result(const AdmissionEnvelope& envelope, OperationResult result);
  std::optional<std::uint64_t> overload_count(const AdmissionSessionKey& session) const;
  void purge_session(std::uint32_t window_id, std::string_view controller);
  void purge_window_sessions(std::uint32_t window_id);
  void purge_controller_sessions(std::string_view controller);
  // Replaces the three admission tables with empty ones.
  void reset_admissions();

  // Last lifecycle status and pointer position per pair; the previous value.
  std::optional<std::string> remember_status(std::uint32_t window_id, std::string_view controller, std::string status);
  std::optional<std::pair<double, double>> remember_pointer_position(std::uint32_t window_id,
                                                                     std::string_view controller, double x, double y);
  std::optional<std::pair<double, double>> last_pointer_position(std::uint32_t window_id,
                                                                 std::string_view controller) const;
  void forget_pair(std::uint32_t window_id, std::string_view controller);
  void forget_window(std::uint32_t window_id);
  void forget_controller(std::string_view controller);
  void clear_statuses_and_positions();

  // Once-only warnings about inputs without a grant token, and the packet
  // tables (hosts reading binary frames, sender mismatch warnings).
  WindowIdentitySet& tokenless_warnings() { return tokenless_warnings_; }
  PacketTables& packet_tables() { return packet_tables_; }
  void window_identity_set_remove(std::uint32_t window_id, const std::string& owner) {
    packet_tables_.binary_hot_path_peers.remove(window_id, owner);
  }

  // Controller side: the grant each remote window gave this participant.
  void record_remote_window_grant(const WindowKey& key, RemoteWindowGrant grant);
  std::optional<RemoteWindowGrant> remote_window_grant(const WindowKey& key) const;
  // A copy carrying the current `next_input_seq`, which is then advanced
  // (past the largest value it continues at 1).
  std::optional<RemoteWindowGrant> grant_for_draft(const WindowKey& key);
  std::optional<RemoteWindowGrant> remove_window_entry(const WindowKey& key);
  void clear_remote_window_grants();
  void purge_remote_window_grants_of_peer(std::string_view identity);
  void purge_remote_window_grants_of_window(std::uint32_t window_id);

  // The redundant input streams of both roles.
  RedundantStreamTables& streams() { return streams_; }

  // Each table's lock in turn, one at a time.
  CoreTableSizes table_sizes();

  // Held inputs (host side). Reconciliation records downs with their
  // prepared releases and returns releases to replay before `input`; it
  // never refuses an input.
  std::vector<ReplayJob> reconcile_held_inputs(const RemoteControlMessage& input, TargetFrame target_frame,
                                               std::optional<std::uint32_t> target_pid);
  // An up of something the pair holds: replayed even without a grant.
  bool releases_held_input(const RemoteControlMessage& input) const;
  // The pair holds a key or button down.
  bool holds_input(std::uint32_t window_id, std::string_view controller) const;
  // The releases of every entry that holds something and was last active at
  // least 1.2 s before `now`; those entries go.
  std::vector<ReplayJob> expire_held_inputs(MonoTime now);
  std::vector<ReplayJob> take_held_inputs(std::uint32_t window_id, std::string_view controller);
  std::vector<ReplayJob> take_held_inputs_of_window(std::uint32_t window_id);
  std::vector<ReplayJob> take_held_inputs_of_controller(std::string_view controller);
  // What a gap in the redundant stream may have left pressed, given the
  // stream's next input.
  std::vector<ReplayJob> take_held_inputs_for_gap(std::uint32_t window_id, std::string_view controller,
                                                  const std::optional<RemoteControlMessage>& next);
  std::vector<ReplayJob> drain_held_inputs();
  std::optional<HeldInputEntry> held_inputs_remove(std::uint32_t window_id, std::string_view controller);

 private:
  using Pair = std::pair<std::uint32_t, std::string>;
  template <class V>
  using PairMap = std::unordered_map<Pair, V, detail::PairHash>;

  void purge_expired_admissions(MonoTime now);
  std::vector<PendingConsentRequest> take_pending_consents_where(auto&& matches);

  Clocks& clocks_;

  mutable std::mutex grants_mutex_;
  std::unordered_map<GrantKey, std::string, GrantKeyHash> grants_;

  WindowIdentitySet tokenless_warnings_;
  // binary_hot_path_peers and sender_mismatch_warnings.
  PacketTables packet_tables_;

  mutable std::mutex admission_mutex_;
  std::unordered_map<OperationKey, AdmittedOperation, OperationKeyHash> admitted_operations_;
  std::unordered_map<AdmissionSessionKey, std::uint64_t, AdmissionSessionKeyHash> overload_counts_;
  std::unordered_map<AdmissionSessionKey, MonoTime, AdmissionSessionKeyHash> overload_until_;

  mutable std::mutex positions_mutex_;
  PairMap<std::pair<double, double>> last_pointer_positions_;
  mutable std::mutex statuses_mutex_;
  PairMap<std::string> last_statuses_;

  std::mutex watermarks_mutex_;
  std::unordered_map<detail::LaneKey, std::uint64_t, detail::LaneKeyHash> sequence_watermarks_;

  mutable std::mutex held_mutex_;
  PairMap<HeldInputEntry> held_inputs_;

  std::mutex epochs_mutex_;
  PairMap<std::uint64_t> replay_epochs_;

  mutable std::mutex consents_mutex_;
  std::unordered_map<GrantKey, PendingConsentRequest, GrantKeyHash> pending_consents_;

  mutable std::mutex remote_grants_mutex_;
  std::unordered_map<WindowKey, RemoteWindowGrant, detail::WindowKeyHash> remote_window_grants_;

  // controller_streams and stream_receivers.
  RedundantStreamTables streams_;
};

}  // namespace tavix::remote_control::protocol
