#pragma once
// What feeds the latency telemetry from the message flow, in three small
// tables with a lock each:
// - host side, the arrival table: a controller's input spacing on arrival
//   against its spacing on sending gives the excess delay and the stalls;
// - controller side, the send table: when each input left, so that its
//   result gives the round trip less the host's hold time;
// - controller side, the session table: the remote windows this viewer
//   controls, which keeps the controller role active; a window gone from the
//   compositor for 10 s ends its session.
// Identities are the authenticated ones the receive path put into the
// message: on the host the `controllerId` is the controller, on the
// controller it is the host.
//
// A table lock may be held while a recorder is called (recorders only
// try-lock their role); the role's tick runs after the table lock is let go.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "base/clock.hpp"
#include "remote_control/protocol/message.hpp"
#include "remote_control/sessions/latency_telemetry.hpp"
#include "remote_control/sessions/status.hpp"

namespace tavix::rc_latency_telemetry {

using remote_control::protocol::RemoteControlMessage;
using remote_control::sessions::StatusClass;

inline constexpr std::chrono::seconds kSendEntryLife{15};
inline constexpr std::size_t kSendTableCap = 1024;
inline constexpr std::chrono::seconds kStaleSessionLife{10};
inline constexpr double kStallSendGapMs = 100.0;
inline constexpr double kStallExcessMs = 50.0;

class HostArrivalTable {
 public:
  // An admitted input with its receive instant: a keyboard, wheel, text or
  // button-holding pointer input newer than the last one of its (controller,
  // window) records its excess delay, and a stall when it was sent within
  // 100 ms of the previous one yet arrived more than 50 ms late.
  void record(const RemoteControlMessage& input, MonoTime arrival, RoleTelemetry& host);
  void clear();
  std::size_t size() const;

 private:
  struct Entry {
    std::uint64_t last_seq = 0;
    std::uint64_t last_sent_at_ms = 0;
    MonoTime last_arrival;
  };
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::uint32_t>, Entry> entries_;
};

class ControllerSendTable {
 public:
  // Every prepared message with an `inputId` and `sentAtMs`, just before it
  // goes out.
  void record_send(const RemoteControlMessage& message, MonoTime now);
  // An accepted result: the round trip less the host's hold time. An entry
  // past its 15 s life is gone here too, not only at the next send, so a
  // result that comes that late measures nothing.
  void record_result(const RemoteControlMessage& result, std::uint64_t now_unix_ms, MonoTime now,
                     RoleTelemetry& controller);
  void clear();
  std::size_t size() const;

 private:
  struct Entry {
    std::uint64_t sent_at_ms = 0;
    MonoTime recorded_at;
  };
  mutable std::mutex mutex_;
  std::map<std::tuple<std::string, std::string, std::uint32_t>, Entry> entries_;
};

class ControllerSessionTable {
 public:
  // Whether the compositor still shows the host's remote window.
  using IsShown = std::function<bool(std::uint32_t window_id, std::string_view host)>;

  // An accepted status from a host. After an "active" the controller role
  // ticks at once: the answer is whether it is active.
  std::optional<bool> update(const RemoteControlMessage& status, StatusClass cls);
  // The 250 ms sweep: stale marks and the 10 s expiry; the send table is
  // emptied once no session remains. The answer is whether the controller
  // role is active, for its tick.
  bool sweep(const IsShown& is_shown, MonoTime now, ControllerSendTable& sends);
  std::size_t size() const;
  void clear();

 private:
  using Key = std::tuple<std::string, std::uint32_t, std::optional<std::string>>;
  mutable std::mutex mutex_;
  std::map<Key, std::optional<MonoTime>> sessions_;
};

// The process's tables.
HostArrivalTable& host_arrivals();
ControllerSendTable& controller_sends();
ControllerSessionTable& controller_sessions();

// Over the process's tables and roles; a produced summary is emitted.
void record_host_arrival(const RemoteControlMessage& input, MonoTime arrival);
void clear_host_arrivals();
void record_controller_send(const RemoteControlMessage& message, MonoTime now);
void record_controller_result(const RemoteControlMessage& result, std::uint64_t now_unix_ms, MonoTime now);
void update_controller_session(const RemoteControlMessage& status, StatusClass cls, MonoTime now);
void sweep_controller_sessions(const ControllerSessionTable::IsShown& is_shown, MonoTime now);

}  // namespace tavix::rc_latency_telemetry
