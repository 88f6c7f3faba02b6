#pragma once
// One room's remote-control receiver: every packet of "tavix.remote-control"
// is classified in a fixed order (redundant input bundle, binary pointer
// frame, clipboard copy request, JSON message) and every message runs the
// same checks (version, addressee, the server-stamped sender, kind) before
// it reaches the host's request, release and input branches or the
// controller's status and result branches. Departures release held input at
// once, withdraw the participant's pending requests at once, and revoke its
// grants after a 10 s grace, unless the participant is back as the same
// session (the media server's participant sid). The same identity in the
// room as another session ends what the earlier one asked for and held.
//
// Before anything is read, a payload over our own largest packet or over its
// sender's rate is dropped. Tables that grow per sender (stream receivers,
// the mismatch warnings) grow only for a sender granted on that window.
//
// A sender that holds nothing on a window (no grant, nothing held down)
// costs a few lookups whatever it sends: what it is refused is logged a
// count at a time (`RefusalLog`), it is answered at most as the notice
// throttle allows, and nothing is remembered for the windows it names.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "remote_control/protocol/clipboard_request.hpp"
#include "remote_control/protocol/clipboard_stream.hpp"
#include "remote_control/protocol/core.hpp"
#include "remote_control/protocol/input_bundle.hpp"
#include "remote_control/sessions/consent.hpp"
#include "remote_control/sessions/receiver_limits.hpp"
#include "remote_control/sessions/refusal_log.hpp"
#include "remote_control/sessions/revocation.hpp"
#include "remote_control/sessions/status.hpp"

namespace tavix::remote_control::sessions {

using remote_control::protocol::InputBundle;
using remote_control::protocol::RemoteClipboardCopyRequest;

inline constexpr std::chrono::seconds kDepartureGrace{10};
using remote_control::protocol::kClipboardTopic;

// "kind={} action={} window={} seq={} controller='{}' target='{}' status='{}'".
std::string packet_summary(const RemoteControlMessage& message);
bool is_latency_sampled(const RemoteControlMessage& message);

enum class DropReason : std::uint8_t { permission, auth, stale_seq, off_screen, target_unavailable, injection_timeout };
std::string_view as_str(DropReason reason);
// "remote-control: dropping input reason={} detail={} {}", quiet for pointer
// moves whose seq is not a multiple of 120.
void drop_input_log(const RemoteControlMessage& message, DropReason reason, std::string_view detail);

// What the receiver needs beyond consent and revocation: the live shares on
// the host side, the remote windows on the controller side, and the stages
// that take over after the checks.
class DispatchHost {
 public:
  virtual ~DispatchHost() = default;

  // Host side.
  virtual bool window_is_shared(std::uint32_t window_id) = 0;
  // An error text when the request does not fit the live share.
  virtual std::optional<std::string> check_request(const RemoteControlMessage& request) = 0;
  // A checked input from the sender (admission onwards).
  virtual void handle_input(const RemoteControlMessage& input, MonoTime arrival) = 0;
  // A bundle from a sender granted on its window.
  virtual void handle_input_bundle(const std::string& sender, const InputBundle& bundle) = 0;
  virtual void handle_copy_request(const std::string& sender, const RemoteClipboardCopyRequest& request) = 0;
  virtual bool is_remote_participant(std::string_view identity) = 0;
  // The session (participant sid) of that identity in the room now; none
  // when it is not there, or when the room does not tell.
  virtual std::optional<std::string> participant_session(std::string_view) { return std::nullopt; }

  // Controller side.
  virtual bool is_remote_window_shown(std::uint32_t window_id, std::string_view owner) = 0;
  // Applies a status to our grant of the window; false when it does not
  // match the live share.
  virtual bool record_active_status(const RemoteControlMessage& status) = 0;
  virtual void set_control_overlay(std::uint32_t window_id, std::string_view owner, bool active) = 0;
  virtual bool match_result(const RemoteControlMessage& result) = 0;
  virtual void forget_clipboard_grant(std::uint32_t window_id, std::string_view owner) = 0;
  // Shows a status here only (after the gate).
  virtual void emit_local_status(const RemoteControlStatusEvent& event) = 0;
  // Sends a status to its controller (after the gate).
  virtual void send_status(const RemoteControlStatusEvent& event) = 0;
  // A status repeating what the sender was just told (it asked again within
  // moments), after the gate: its lines are logged as a count.
  virtual void send_repeated_status(const RemoteControlStatusEvent& event) { send_status(event); }
  // Whether to answer what a sender that holds nothing on the window sent:
  // the notice throttle's verdict for the pair.
  virtual bool answer_refusal(std::uint32_t window_id, std::string_view sender) = 0;
  // Sends such an answer. The status gate does not remember it: it keeps
  // the statuses of pairs that hold something, not of every window a
  // sender names.
  virtual void send_refusal_status(const RemoteControlStatusEvent& event) = 0;
};

class Dispatcher {
 public:
  Dispatcher(RemoteControlCore& core, Clocks& clocks, DispatchHost& host, ConsentDesk& desk, Revocations& revocations,
             RefusalLog& refusals, std::string local_identity);

  // A data packet of the room; other topics are ignored. `session` is the
  // sender's participant sid, empty when the packet names none.
  void handle_data(std::string_view topic, const std::optional<std::string>& sender, std::string_view payload,
                   std::string_view session = {});
  // One decoded message (also each input a bundle delivers).
  void handle_packet(const std::optional<std::string>& sender, RemoteControlMessage message,
                     std::string_view session = {});
  // A participant joined the room (or came back) as `session`.
  void handle_arrival(const std::string& identity, std::string_view session);
  void handle_departure(const std::string& identity, std::string_view session = {});
  // Confirms departures whose grace has passed.
  void run_due();

  const std::string& local_identity() const { return local_identity_; }
  const ReceiverLimits& limits() const { return limits_; }
  // Room events the receive loop has handed over so far (packets of any
  // topic, dropped ones included, streams and departures); the loop counts
  // each once it is done with it.
  std::uint64_t events_handled() const { return events_handled_.load(); }
  void event_handled() { events_handled_.fetch_add(1); }
  std::size_t pending_departures() const {
    std::lock_guard lock(departures_mutex_);
    return departures_.size();
  }

 private:
  void handle_request(const RemoteControlMessage& request, std::string_view session);
  // Whether what the desk holds for `identity` belongs to `session` (or to
  // no session in particular).
  bool owns(const std::string& identity, std::string_view session) const;
  // Everything an earlier session of `identity` asked for and held ends.
  void note_session(const std::string& identity, std::string_view session);
  void handle_release(const RemoteControlMessage& release);
  void handle_status(const RemoteControlMessage& status);
  void handle_result(const RemoteControlMessage& result);
  void send(const std::string& controller, std::uint32_t window_id, RemoteControlStatus status,
            std::string_view message, bool loud = true);
  bool granted(std::uint32_t window_id, const std::string& sender) const;

  struct Departure {
    MonoTime due;
    std::string identity;
    std::string session;
  };

  RemoteControlCore& core_;
  Clocks& clocks_;
  DispatchHost& host_;
  ConsentDesk& desk_;
  Revocations& revocations_;
  RefusalLog& refusals_;
  std::string local_identity_;
  ReceiverLimits limits_;
  std::atomic<std::uint64_t> events_handled_{0};
  // The receive task adds, the housekeeping tick confirms.
  mutable std::mutex departures_mutex_;
  std::vector<Departure> departures_;
};

}  // namespace tavix::remote_control::sessions
