/*
 * Measures input delay on both ends of a remote-control session from message timestamps and local
 * clocks. On the host, consecutive arrivals are compared; on the controller, a send is stored
 * until its result takes it out again. Session entries follow status messages and a periodic
 * sweep, and their presence decides whether the controller role ticks as active. The free
 * functions at the end bind the process-wide tables to the telemetry roles.
 */
#include "remote_control/sessions/latency_probes.hpp"

#include <algorithm>
#include <vector>

#include "remote_control/protocol/input_bundle.hpp"

namespace tavix::rc_latency_telemetry {

namespace {

using remote_control::protocol::RemoteControlType;

// Button-less moves come at the pointer's rate and say nothing about a
// stall the user would feel; everything else the user waits for does: the
// same inputs that travel on the input stream.
bool qualifies(const RemoteControlMessage& m) { return remote_control::protocol::is_stream_eligible(m); }

}  // namespace

void HostArrivalTable::record(const RemoteControlMessage& m, MonoTime arrival, RoleTelemetry& host) {
  if (!m.sent_at_ms || !qualifies(m)) return;
  const std::uint64_t sent = *m.sent_at_ms;
  std::optional<double> excess;
  bool stall = false;
  {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = entries_.try_emplace({m.controller_id, m.window_id}, Entry{m.seq, sent, arrival});
    // The first input of a pair is only a baseline, as there is no earlier one to measure a gap
    // against.
    if (inserted) return;
    Entry& e = it->second;
    // Either a higher sequence or a later send time counts as newer. A controller that restarts at
    // sequence 1 after 900 is still accepted if its send time moved on.
    if (!(m.seq > e.last_seq || sent > e.last_sent_at_ms)) return;
    const Entry old = e;
    e = Entry{m.seq, sent, arrival};
    // If the send time went backwards, the entry becomes the new baseline but yields no sample;
    // the unsigned subtraction below would wrap.
    if (sent >= old.last_sent_at_ms) {
      const double arrival_gap = std::chrono::duration<double, std::milli>(arrival - old.last_arrival).count();
      const double send_gap = static_cast<double>(sent - old.last_sent_at_ms);
      // Only differences are used, so the two machines' clocks need not agree. Sent 40 ms apart
      // and arrived 120 ms apart gives 80 ms excess, which is also a stall. An arrival closer than
      // the sending counts as 0.
      excess = std::max(arrival_gap - send_gap, 0.0);
      stall = send_gap<kStallSendGapMs&& * excess> kStallExcessMs;
    }
  }
  if (excess) host.record_sample(kInputExcessDelayMs, *excess);
  if (stall) host.add_counter(1);
}

void HostArrivalTable::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

std::size_t HostArrivalTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void ControllerSendTable::record_send(const RemoteControlMessage& m, MonoTime now) {
  if (!m.input_id || !m.sent_at_ms) return;
  std::lock_guard lock(mutex_);
  // Expired entries go first, so a live entry is evicted only when the table is still full without
  // them.
  std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.recorded_at >= kSendEntryLife; });
  if (entries_.size() >= kSendTableCap) {
    // A linear search for the oldest entry, reached only at the cap. Removing one leaves room for
    // the insert, so the size never passes the cap.
    auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.recorded_at < b.second.recorded_at;
    });
    entries_.erase(oldest);
  }
  // A repeated send with the same key replaces the earlier time, so the result is measured from
  // the latest send.
  entries_.insert_or_assign({m.target_user_id, *m.input_id, m.window_id}, Entry{*m.sent_at_ms, now});
}

void ControllerSendTable::record_result(const RemoteControlMessage& r, std::uint64_t now_ms, MonoTime now,
                                        RoleTelemetry& controller) {
  if (r.kind != RemoteControlType::result || !r.input_id) return;
  std::lock_guard lock(mutex_);
  // The result's controllerId has to equal the targetUserId the send was stored under; otherwise
  // nothing is found or measured.
  const auto it = entries_.find({r.controller_id, *r.input_id, r.window_id});
  if (it == entries_.end()) return;
  const std::uint64_t sent = it->second.sent_at_ms;
  const bool expired = now - it->second.recorded_at >= kSendEntryLife;
  // Removed before the remaining checks, so a duplicate result finds nothing, even if this one
  // proves unusable.
  entries_.erase(it);
  if (expired) return;
  // Guards the unsigned subtraction when the wall clock was set back after the send.
  if (!r.host_hold_ms || now_ms < sent) return;
  const std::uint64_t round_trip = now_ms - sent;
  if (round_trip < *r.host_hold_ms) return;
  // Sent at 1000, answered at 1080 with a hold of 30 gives 50 ms.
  controller.record_sample(kInputRttMs, static_cast<double>(round_trip - *r.host_hold_ms));
}

void ControllerSendTable::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

std::size_t ControllerSendTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// A returned value asks the caller to tick the role; no value means no tick. Only an active status
// returns one.
std::optional<bool> ControllerSessionTable::update(const RemoteControlMessage& m, StatusClass cls) {
  if (cls == StatusClass::other) return std::nullopt;
  std::lock_guard lock(mutex_);
  const auto same_window = [&](const auto& kv) {
    return std::get<0>(kv.first) == m.controller_id && std::get<1>(kv.first) == m.window_id;
  };
  if (cls == StatusClass::active) {
    // A new share instance of the window replaces the earlier session.
    std::erase_if(sessions_, same_window);
    sessions_.insert_or_assign(Key{m.controller_id, m.window_id, m.share_instance_id}, std::nullopt);
    return !sessions_.empty();
  }
  // A status that names a share instance ends that session alone, so a late end for an old
  // instance leaves the new one. Without an instance, every session of the window ends.
  std::erase_if(sessions_, [&](const auto& kv) {
    return same_window(kv) && (!m.share_instance_id || std::get<2>(kv.first) == m.share_instance_id);
  });
  return std::nullopt;
}

bool ControllerSessionTable::sweep(const IsShown& is_shown, MonoTime now, ControllerSendTable& sends) {
  std::vector<Key> keys;
  {
    std::lock_guard lock(mutex_);
    for (const auto& kv : sessions_) keys.push_back(kv.first);
  }
  // The compositor is asked without the lock held.
  std::vector<bool> shown;
  shown.reserve(keys.size());
  // Without a callback, every window counts as not shown and its session starts to age.
  for (const auto& k : keys) shown.push_back(is_shown && is_shown(std::get<1>(k), std::get<0>(k)));
  bool empty = false;
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const auto it = sessions_.find(keys[i]);
      // The session may have ended while the lock was free.
      if (it == sessions_.end()) continue;
      if (shown[i]) {
        it->second.reset();
        continue;
      }
      // The first miss starts the clock and a sighting resets it. Missing at 0 s, seen at 8 s and
      // missing again at 9 s, a session expires at 19 s at the earliest.
      if (!it->second) it->second = now;
      if (now - *it->second >= kStaleSessionLife) sessions_.erase(it);
    }
    empty = sessions_.empty();
  }
  // Runs after this table's lock is released, so the two table locks are never nested here.
  if (empty) sends.clear();
  return !empty;
}

std::size_t ControllerSessionTable::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

void ControllerSessionTable::clear() {
  std::lock_guard lock(mutex_);
  sessions_.clear();
}

HostArrivalTable& host_arrivals() {
  static HostArrivalTable t;
  return t;
}

ControllerSendTable& controller_sends() {
  static ControllerSendTable t;
  return t;
}

ControllerSessionTable& controller_sessions() {
  static ControllerSessionTable t;
  return t;
}

void record_host_arrival(const RemoteControlMessage& input, MonoTime arrival) {
  host_arrivals().record(input, arrival, role_state(TelemetryRole::host));
}

void clear_host_arrivals() { host_arrivals().clear(); }

void record_controller_send(const RemoteControlMessage& message, MonoTime now) {
  controller_sends().record_send(message, now);
}

void record_controller_result(const RemoteControlMessage& result, std::uint64_t now_unix_ms, MonoTime now) {
  controller_sends().record_result(result, now_unix_ms, now, role_state(TelemetryRole::controller));
}

void update_controller_session(const RemoteControlMessage& status, StatusClass cls, MonoTime now) {
  if (auto active = controller_sessions().update(status, cls)) tick(TelemetryRole::controller, *active, now);
}

void sweep_controller_sessions(const ControllerSessionTable::IsShown& is_shown, MonoTime now) {
  // Unlike a status update, the sweep ticks every time, which is how the role learns that it has
  // become inactive.
  const bool active = controller_sessions().sweep(is_shown, now, controller_sends());
  tick(TelemetryRole::controller, active, now);
}

}  // namespace tavix::rc_latency_telemetry
