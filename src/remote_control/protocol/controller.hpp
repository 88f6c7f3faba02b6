#pragma once
// The controller's side of an input: the page's draft, once it is a message,
// takes the remote window's grant (token, target, host capabilities), is
// refused when the host cannot carry it, and a discrete operation gets its
// identity and fingerprint and is remembered until the host's result comes or
// 15 s pass. Also the target of an outgoing control request, filled from the
// share as the compositor knows it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/expected.hpp"
#include "remote_control/protocol/core.hpp"

namespace tavix::remote_control::protocol {

// The error of a draft the active grant cannot carry.
inline constexpr std::string_view kDraftUnsupportedError =
    "operation is unsupported by the active Windows control grant";

inline constexpr std::chrono::nanoseconds kControllerOperationLifetime = std::chrono::seconds(15);
inline constexpr std::size_t kControllerOperationCapacity = 1024;

// What a control request announces it can send, by the share's target kind.
std::vector<RemoteControlCapability> controller_capabilities(RemoteControlTargetKind kind);

struct PendingControllerOperation {
  std::string host_identity;
  std::string share_instance_id;
  std::string control_session_id;
  std::string operation_fingerprint;
  MonoTime deadline{};
  std::uint64_t input_seq = 0;
  RemoteControlTargetKind target_kind = RemoteControlTargetKind::window;
  bool operator==(const PendingControllerOperation&) const = default;
};

// The controller's enveloped inputs awaiting their results, keyed by (window
// id, input id), behind one lock. Expired entries go at every record and
// match; a full registry gives up the entry with the earliest deadline.
class ControllerOperations {
 public:
  using Key = std::pair<std::uint32_t, std::string>;

  static ControllerOperations& instance();

  // Purges what expired by `now`, makes room, then inserts or replaces.
  void record(Key key, PendingControllerOperation operation, MonoTime now);
  std::optional<PendingControllerOperation> insert(Key key, PendingControllerOperation operation);
  std::optional<PendingControllerOperation> remove(const Key& key);
  // Every operation of the window; with an owner, only that host's.
  void remove_window(std::uint32_t window_id, const std::optional<std::string>& owner);
  void remove_peer(std::string_view identity);
  void clear();
  std::size_t size() const;
  std::optional<PendingControllerOperation> get(const Key& key) const;

  // The host's result for an operation still pending: the sender, the
  // result's identity fields and the window's current grant must all agree.
  // A match is removed and returned.
  std::optional<PendingControllerOperation> match_result(const RemoteControlMessage& result, std::string_view sender,
                                                         const std::optional<RemoteWindowGrant>& current_grant,
                                                         MonoTime now);

 private:
  void purge_expired(MonoTime now);
  mutable std::mutex mutex_;
  std::map<Key, PendingControllerOperation, std::less<>> operations_;
};

// Gives the message the window's grant and, for a discrete operation, its
// identity and fingerprint, recording it as pending. False (logged at WARN)
// when the grant's host capabilities cannot carry the input; nothing is to be
// published then. Without a grant the message goes as the draft made it. The
// grant's input sequence is taken whatever the outcome.
bool prepare_draft(RemoteControlCore& core, ControllerOperations& operations, RemoteControlMessage& message,
                   MonoTime now);

// A remote window's share as the compositor knows it.
struct RequestShareTarget {
  std::optional<std::string> share_instance_id;
  RemoteControlTargetKind kind = RemoteControlTargetKind::window;
};

// Fills a control request's target from the share: with a share instance id
// the kind, the id and the kind's capability list; otherwise none of them.
void apply_request_target(RemoteControlMessage& request, const RequestShareTarget& share);

// The compositor's answers a stamping step needs: the share target of a
// shown remote window, and whether the registry lists the window at all
// (a hidden one included).
struct RemoteWindowLookups {
  std::function<std::optional<RequestShareTarget>(std::uint32_t window_id, std::string_view owner)> share_target;
  std::function<bool(std::uint32_t window_id, std::string_view owner)> listed;
};

// Checks that the remote window is still open and stamps the request with its
// live share target; a listed but hidden window passes unchanged. Fails with
// "remote window {id} is not open".
Result<void> stamp_share_target(std::uint32_t window_id, std::string_view owner, RemoteControlMessage& request,
                                const RemoteWindowLookups& lookups);

}  // namespace tavix::remote_control::protocol
