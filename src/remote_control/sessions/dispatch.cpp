#include "remote_control/sessions/dispatch.hpp"

#include <fmt/format.h>
#include <algorithm>

#include "logging/log.hpp"
#include "logging/redact.hpp"
#include "remote_control/protocol/packet.hpp"

namespace tavix::remote_control::sessions {

namespace {

constexpr std::string_view kTarget = "desktop_lib::remote_control";
using remote_control::protocol::RemoteControlAction;
using remote_control::protocol::RemoteControlType;

std::string capitalised(std::string_view name) {
  std::string out(name);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// Pointer moves are the bulk of the traffic: one in 120 is logged.
bool quiet(const RemoteControlMessage& m) {
  return m.kind == RemoteControlType::pointer && m.action == RemoteControlAction::move && m.seq % 120 != 0;
}

bool is_input(RemoteControlType kind) {
  return kind == RemoteControlType::pointer || kind == RemoteControlType::wheel || kind == RemoteControlType::key ||
         kind == RemoteControlType::text;
}

}  // namespace

std::string packet_summary(const RemoteControlMessage& m) {
  const std::string action = m.action ? "Some(" + capitalised(remote_control::protocol::as_str(*m.action)) + ")"
                                      : std::string("None");
  return fmt::format("kind={} action={} window={} seq={} controller='{}' target='{}' status='{}'",
                     capitalised(remote_control::protocol::as_str(m.kind)), action, m.window_id, m.seq,
                     logging::neutralize(m.controller_id), logging::neutralize(m.target_user_id),
                     m.status ? logging::neutralize(*m.status) : std::string("-"));
}

bool is_latency_sampled(const RemoteControlMessage& m) {
  switch (m.kind) {
    case RemoteControlType::key:
    case RemoteControlType::text: return true;
    case RemoteControlType::pointer:
      if (!m.action || *m.action != RemoteControlAction::move) return true;
      return m.seq % 120 == 0;
    case RemoteControlType::wheel: return m.seq % 120 == 0;
    default: return false;
  }
}

std::string_view as_str(DropReason reason) {
  switch (reason) {
    case DropReason::permission: return "permission";
    case DropReason::auth: return "auth";
    case DropReason::stale_seq: return "stale-seq";
    case DropReason::off_screen: return "off-screen";
    case DropReason::target_unavailable: return "target-unavailable";
    case DropReason::injection_timeout: return "injection-timeout";
  }
  return "permission";
}

void drop_input_log(const RemoteControlMessage& message, DropReason reason, std::string_view detail) {
  if (quiet(message)) return;
  const bool loud = reason == DropReason::permission || reason == DropReason::injection_timeout;
  TAVIX_LOG(loud ? logging::Level::warn : logging::Level::info, kTarget,
            "remote-control: dropping input reason={} detail={} {}", as_str(reason), detail, packet_summary(message));
}

Dispatcher::Dispatcher(RemoteControlCore& core, Clocks& clocks, DispatchHost& host, ConsentDesk& desk,
                       Revocations& revocations, RefusalLog& refusals, std::string local_identity)
    : core_(core),
      clocks_(clocks),
      host_(host),
      desk_(desk),
      revocations_(revocations),
      refusals_(refusals),
      local_identity_(std::move(local_identity)),
      limits_(clocks.mono_now()) {}

bool Dispatcher::granted(std::uint32_t window_id, const std::string& sender) const {
  return core_.has_grant(window_id, sender);
}

void Dispatcher::send(const std::string& controller, std::uint32_t window_id, RemoteControlStatus status,
                      std::string_view message, bool loud) {
  if (loud) host_.send_status(status_event(controller, status, message, window_id));
  else host_.send_repeated_status(status_event(controller, status, message, window_id));
}

void Dispatcher::handle_data(std::string_view topic, const std::optional<std::string>& sender, std::string_view payload,
                             std::string_view session) {
  if (topic != remote_control::protocol::kRemoteControlTopic) return;
  // Anonymous packets' lines are counted under our own identity.
  const std::string& from = sender ? *sender : local_identity_;
  // Anonymous packets share one bucket: they are refused after parsing, but
  // parsing them must not be free either.
  if (const auto verdict = limits_.admit_packet(sender.value_or(std::string()), payload.size(), clocks_.mono_now());
      verdict != ReceiverLimits::Verdict::accept) {
    const bool large = verdict == ReceiverLimits::Verdict::too_large;
    if (refusals_.admit(from, large ? "packets over the size limit" : "packets over the rate limit",
                        logging::Level::warn))
      TAVIX_WARN(kTarget, "remote-control: dropped packet from '{}' ({}, {} bytes, {} dropped)",
                 logging::neutralize(sender.value_or("")), as_str(verdict), payload.size(), limits_.dropped());
    return;
  }
  // A packet of a new session of an identity that asked or holds something
  // under an earlier one: that ends first, so nothing of it reaches the new.
  if (sender && !session.empty()) note_session(*sender, session);

  if (InputBundle::looks_like_bundle(payload)) {
    if (auto bundle = InputBundle::detect(payload)) {
      if (!sender) {
        TAVIX_DEBUG(kTarget, "remote-control: dropping anonymous input bundle");
        return;
      }
      // A stream receiver is made for the first bundle of each (sender,
      // window) pair, so only a sender granted on the window may start one.
      // A controller whose grant was revoked still sends bundles, though:
      // its newest input alone goes on to admission, which refuses it and
      // answers an enveloped one, so the controller learns that its input
      // was not taken. One input per packet, as for a single message.
      if (!granted(bundle->window_id, *sender)) {
        TAVIX_DEBUG(kTarget, "remote-control: dropping input bundle for window {} from ungranted '{}'",
                    bundle->window_id, logging::neutralize(*sender));
        handle_packet(sender, std::move(bundle->inputs.back()));
        return;
      }
      host_.handle_input_bundle(*sender, *bundle);
      return;
    }
  }

  const auto malformed = [&] {
    if (refusals_.admit(from, "malformed packets"))
      TAVIX_INFO(kTarget, "remote-control: dropping malformed packet on topic {} ({} bytes)",
                 remote_control::protocol::kRemoteControlTopic, payload.size());
  };
  if (!payload.empty() && static_cast<std::uint8_t>(payload[0]) == remote_control::protocol::kBinaryFrameMagic) {
    if (!sender) return malformed();
    auto message = remote_control::protocol::binary_frame_to_message(
        payload, local_identity_, *sender, [this](std::uint32_t window_id, std::string_view who) {
          std::optional<std::string> token;
          for (const auto& key : core_.grant_keys_of_window_controller(window_id, who))
            if ((token = core_.lookup_grant_token(key))) break;
          return token;
        });
    if (!message) return malformed();
    handle_packet(sender, std::move(*message), session);
    return;
  }
  if (auto copy = RemoteClipboardCopyRequest::parse(payload); copy && copy->v == 1 && copy->kind == "copy" && sender) {
    host_.handle_copy_request(*sender, *copy);
    return;
  }
  auto message = RemoteControlMessage::from_packet(payload);
  if (!message) return malformed();
  handle_packet(sender, std::move(*message), session);
}

void Dispatcher::handle_packet(const std::optional<std::string>& sender, RemoteControlMessage m,
                               std::string_view session) {
  const std::string& from = sender ? *sender : local_identity_;
  if (m.v != 1) {
    if (!quiet(m) && refusals_.admit(from, "packets of an unsupported version", logging::Level::warn))
      TAVIX_WARN(kTarget, "remote-control: dropping unsupported version {} for window {}", m.v, m.window_id);
    return;
  }
  if (m.target_user_id != local_identity_) {
    if (!quiet(m) && refusals_.admit(from, "packets for another target"))
      TAVIX_INFO(kTarget, "remote-control: ignoring packet for another target: {} local='{}'", packet_summary(m),
                 logging::neutralize(local_identity_));
    return;
  }
  if (!sender) {
    TAVIX_DEBUG(kTarget, "remote-control: dropping anonymous data packet");
    return;
  }
  if (m.controller_id != *sender) {
    // The warning set grows per (window, sender): only for granted senders,
    // and revocation takes their entries away again.
    if (granted(m.window_id, *sender)) {
      if (core_.packet_tables().sender_mismatch_warnings.insert(m.window_id, *sender))
        TAVIX_WARN(kTarget, "remote-control: controllerId '{}' did not match packet sender '{}'; using trusted sender",
                   logging::neutralize(m.controller_id), logging::neutralize(*sender));
    } else {
      TAVIX_DEBUG(kTarget, "remote-control: controllerId '{}' did not match packet sender '{}'; using trusted sender",
                  logging::neutralize(m.controller_id), logging::neutralize(*sender));
    }
    m.controller_id = *sender;
  }
  if (m.kind == RemoteControlType::unknown || m.action == RemoteControlAction::unknown) {
    if (refusals_.admit(from, "packets of an unknown kind"))
      TAVIX_INFO(kTarget, "remote-control: ignoring unknown kind/action packet for window {}", m.window_id);
    return;
  }
  const MonoTime arrival = clocks_.mono_now();
  // An arrival is the log's only from a sender with business on the window
  // (an input or a release of a granted sender, a status or result of the
  // window's owner): anyone else's is refused below, which logs it a count
  // at a time. A request's lines are the request branch's.
  if (m.kind != RemoteControlType::request) {
    const bool loud = !quiet(m) && [&] {
      if (is_input(m.kind)) return granted(m.window_id, *sender);
      if (m.kind == RemoteControlType::release) return revocations_.holds_anything(m.window_id, *sender);
      return host_.is_remote_window_shown(m.window_id, *sender);  // a status or result from the owner
    }();
    TAVIX_LOG(loud ? logging::Level::info : logging::Level::debug, kTarget,
              "remote-control: received {} from trusted sender '{}'", packet_summary(m), logging::neutralize(*sender));
    if (is_latency_sampled(m))
      TAVIX_LOG(loud ? logging::Level::info : logging::Level::debug, kTarget,
                "remote-control-latency: host receive_ts_ms={} {}", wall_millis(clocks_.wall_now()), packet_summary(m));
  }

  switch (m.kind) {
    case RemoteControlType::request: return handle_request(m, session);
    case RemoteControlType::release: return handle_release(m);
    case RemoteControlType::status: return handle_status(m);
    case RemoteControlType::result: return handle_result(m);
    default:
      if (is_input(m.kind)) host_.handle_input(m, arrival);
      return;
  }
}

void Dispatcher::handle_request(const RemoteControlMessage& request, std::string_view session) {
  const auto who = logging::neutralize(request.controller_id);
  // One prompt per flood: requests have a bucket of their own.
  if (limits_.admit_request(request.controller_id, clocks_.mono_now()) != ReceiverLimits::Verdict::accept) {
    if (refusals_.admit(request.controller_id, "control requests over the rate limit"))
      TAVIX_INFO(kTarget, "remote-control: dropping control request from '{}' over its rate", who);
    return;
  }
  // A sender asking again and again is logged a count at a time; a new
  // consent prompt is always logged in full.
  const bool loud = refusals_.admit(request.controller_id, "control requests");
  if (loud) {
    TAVIX_INFO(kTarget, "remote-control: received {} from trusted sender '{}'", packet_summary(request), who);
    TAVIX_INFO(kTarget, "remote-control: request received from '{}' for shared window {}", who, request.window_id);
  }
  if (!host_.window_is_shared(request.window_id)) {
    if (loud)
      TAVIX_INFO(kTarget, "remote-control: ignoring request from '{}' for inactive window {}", who, request.window_id);
    send(request.controller_id, request.window_id, RemoteControlStatus::requestUnavailable, text::kWindowNotShared,
         loud);
    return;
  }
  if (auto error = host_.check_request(request)) {
    if (loud)
      TAVIX_WARN(kTarget, "remote-control: Windows request rejected for window {}: {}", request.window_id, *error);
    send(request.controller_id, request.window_id, RemoteControlStatus::requestUnavailable, text::kUnavailableForShare,
         loud);
    return;
  }
  if (request.reason == RemoteControlReason::requestEscalation) return desk_.handle_escalation_request(request, loud);
  desk_.handle_request(request, loud, session);
}

void Dispatcher::handle_release(const RemoteControlMessage& m) {
  const std::string& controller = m.controller_id;
  if (revocations_.holds_anything(m.window_id, controller)) {
    revocations_.revoke_window_controller(m.window_id, controller);
    TAVIX_INFO(kTarget, "remote-control: '{}' released control of local shared window {}",
               logging::neutralize(controller), m.window_id);
    send(controller, m.window_id, RemoteControlStatus::stopped, text::kStopped);
    return;
  }
  // Nothing to release: nothing to revoke either, and the answer is the
  // throttle's.
  if (refusals_.admit(controller, "releases of control not held"))
    TAVIX_INFO(kTarget, "remote-control: '{}' released control of local shared window {} (held none)",
               logging::neutralize(controller), m.window_id);
  if (host_.answer_refusal(m.window_id, controller))
    host_.send_refusal_status(status_event(controller, RemoteControlStatus::stopped, text::kStopped, m.window_id));
}

void Dispatcher::handle_status(const RemoteControlMessage& m) {
  const std::string& host = m.controller_id;  // the authenticated sender
  const auto parsed = m.status ? parse_status(*m.status) : std::nullopt;
  if (!parsed) {
    if (refusals_.admit(host, "statuses of an unknown name", logging::Level::warn))
      TAVIX_WARN(kTarget, "remote-control: ignoring unknown status packet for window {} from '{}': {}", m.window_id,
                 logging::neutralize(host),
                 m.status ? "Some(\"" + logging::neutralize(*m.status) + "\")" : std::string("None"));
    return;
  }
  const std::string_view status = as_str(*parsed);
  const auto cls = status_class(status);
  if (cls == StatusClass::ended) host_.forget_clipboard_grant(m.window_id, host);
  if (!host_.is_remote_window_shown(m.window_id, host)) {
    if (refusals_.admit(host, "statuses from a participant who is not the window's owner", logging::Level::warn))
      TAVIX_WARN(kTarget,
                 "remote-control: dropping status '{}' for window {} from '{}' because it is not the window owner",
                 status, m.window_id, logging::neutralize(host));
    return;
  }
  if (!host_.record_active_status(m)) {
    if (refusals_.admit(host, "statuses that do not match the live share", logging::Level::warn))
      TAVIX_WARN(kTarget,
                 "remote-control: dropping status '{}' for window {} from '{}' because its negotiated grant does not "
                 "match the live share",
                 status, m.window_id, logging::neutralize(host));
    return;
  }
  if (cls != StatusClass::other) host_.set_control_overlay(m.window_id, host, cls == StatusClass::active);
  auto& peers = core_.packet_tables().binary_hot_path_peers;
  if (*parsed == RemoteControlStatus::active && m.supports_binary_hot_path) peers.insert(m.window_id, host);
  else if (cls != StatusClass::other) peers.remove(m.window_id, host);
  if (*parsed == RemoteControlStatus::active)
    core_.streams().open_controller_stream(m.window_id, host,
                                           m.supports_redundant_input ? m.grant_token : std::nullopt);
  else if (cls == StatusClass::ended) core_.streams().open_controller_stream(m.window_id, host, std::nullopt);
  // Written once the status is in force (overlay, hot path, stream), so that
  // the line means the packet was handled.
  TAVIX_INFO(kTarget, "remote-control: host '{}' reported status '{}' for window {}: {}", logging::neutralize(host),
             status, m.window_id, logging::neutralize(m.message.value_or("Remote control status changed")));

  RemoteControlStatusEvent event;
  event.controller_id = host;
  event.owner_identity = host;
  event.message = m.message.value_or("");
  event.grant_token = m.grant_token;
  event.status = std::string(status);
  event.window_id = m.window_id;
  host_.emit_local_status(event);
}

void Dispatcher::handle_result(const RemoteControlMessage& m) {
  const std::string& host = m.controller_id;
  if (!host_.is_remote_window_shown(m.window_id, host)) {
    if (refusals_.admit(host, "results from a participant who is not the window's owner", logging::Level::warn))
      TAVIX_WARN(kTarget, "remote-control: dropping result for window {} from '{}' because it is not the window owner",
                 m.window_id, logging::neutralize(host));
    return;
  }
  if (!host_.match_result(m)) {
    if (refusals_.admit(host, "uncorrelated results", logging::Level::warn))
      TAVIX_WARN(kTarget, "remote-control: dropping uncorrelated result for window {} from '{}'", m.window_id,
                 logging::neutralize(host));
    return;
  }
  const auto shown = user_message_for_status(m.failure_code);
  if (!shown) return;
  auto event = status_event(host, shown->first, shown->second, m.window_id);
  event.owner_identity = host;
  host_.emit_local_status(event);
}

bool Dispatcher::owns(const std::string& identity, std::string_view session) const {
  if (session.empty()) return true;
  const auto bound = desk_.bound_session(identity);
  return !bound || *bound == session;
}

void Dispatcher::note_session(const std::string& identity, std::string_view session) {
  const auto bound = desk_.bound_session(identity);
  if (!bound || *bound == session) return;
  TAVIX_WARN(kTarget,
             "remote-control: '{}' is in the room as a new session -- ending the requests and grants of its earlier "
             "one",
             logging::neutralize(identity));
  revocations_.revoke_controller(identity, reason::kControllerDisconnected);
}

void Dispatcher::handle_arrival(const std::string& identity, std::string_view session) {
  if (!session.empty()) note_session(identity, session);
}

void Dispatcher::handle_departure(const std::string& identity, std::string_view session) {
  revocations_.release_departed(identity);
  if (host_.is_remote_participant(identity)) {
    const auto now = host_.participant_session(identity);
    if (session.empty() || !now || *now == session) {
      TAVIX_WARN(kTarget,
                 "remote-control: ignoring stale ParticipantDisconnected for '{}' ({}) -- still in the room roster "
                 "(reconnect aftershock); grants kept",
                 logging::neutralize(identity), logging::neutralize(identity));
      return;
    }
    // Already back as another session: the one that left is over.
    if (owns(identity, session)) note_session(identity, *now);
    return;
  }
  // A prompt outlives no requester: the sharer could otherwise allow it for
  // whoever comes back under the same identity.
  if (owns(identity, session)) revocations_.withdraw_requests(identity);
  TAVIX_WARN(kTarget,
             "remote-control: '{}' ({}) disconnected -- confirming departure against the roster for {}s before "
             "revoking",
             logging::neutralize(identity), logging::neutralize(identity), kDepartureGrace.count());
  std::lock_guard lock(departures_mutex_);
  departures_.push_back(Departure{clocks_.mono_now() + kDepartureGrace, identity, std::string(session)});
}

void Dispatcher::run_due() {
  const auto now = clocks_.mono_now();
  std::vector<Departure> due;
  // The receive task adds departures while the housekeeping thread is here.
  std::unique_lock lock(departures_mutex_);
  auto split = std::stable_partition(departures_.begin(), departures_.end(),
                                     [&](const Departure& d) { return d.due > now; });
  due.assign(std::make_move_iterator(split), std::make_move_iterator(departures_.end()));
  departures_.erase(split, departures_.end());
  lock.unlock();
  for (const auto& d : due) {
    const auto who = logging::neutralize(d.identity);
    // What a later session asked for is not this departure's to end.
    if (!owns(d.identity, d.session)) continue;
    if (host_.is_remote_participant(d.identity)) {
      const auto back_as = host_.participant_session(d.identity);
      if (d.session.empty() || !back_as || *back_as == d.session) {
        TAVIX_WARN(kTarget,
                   "remote-control: '{}' is back in the roster after the grace window -- stale disconnect during a "
                   "reconnect; grants kept",
                   who);
        continue;
      }
      TAVIX_WARN(kTarget,
                 "remote-control: '{}' is back in the roster as a new session after the grace window -- revoking the "
                 "grants the earlier one held",
                 who);
    } else {
      TAVIX_WARN(kTarget,
                 "remote-control: '{}' confirmed absent after the grace window -- revoking any active remote-control "
                 "grants they held",
                 who);
    }
    revocations_.revoke_controller(d.identity, reason::kControllerDisconnected);
  }
}

}  // namespace tavix::remote_control::sessions
