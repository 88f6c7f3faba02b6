/*
 * Turns the events of one meeting into journal lines and keeps the state that depends on them.
 * event_journal_loop receives an event, checks the generation, lets journal_event flatten it into
 * a JournalEvent, and builds the text from the labels before journal_append stores and emits it.
 * Departures and quality changes also alter the shared tables. When the loop ends without having
 * gone stale, reset_after_disconnect clears the room's items and moves the generation on.
 * journal_append and the table helpers take the state's lock themselves, so the loop holds none
 * when it calls them.
 */
#include "diagnostics/cockpit/journal.hpp"

#include <algorithm>
#include <type_traits>

#include "base/unicode.hpp"
#include "diagnostics/cockpit/track_names.hpp"
#include "diagnostics/records/snapshot_json.hpp"
#include "diagnostics/records/types.hpp"
#include "logging/log.hpp"
#include "logging/redact.hpp"

namespace tavix::diagnostics {

void journal_append(DiagnosticsState& state, const DiagnosticsApp& app, std::string_view category,
                    std::string_view message) {
  // The entry is built once and copied into the journal, so the emit below reads its own copy and
  // needs no lock.
  records::JournalEntry entry{std::string(category), std::string(message), state.wall_ms()};
  {
    auto lock = state.lock();
    auto& journal = state.data().journal;
    while (journal.size() >= kJournalCapacity) journal.pop_front();
    // Room was made before the push, so appending here does not take the journal past
    // kJournalCapacity, not even for a moment.
    journal.push_back(entry);
  }
  app.emit("journal-appended", to_json(entry));
}

const char* connection_quality_name(room::ConnectionQuality q) {
  switch (q) {
    case room::ConnectionQuality::Excellent: return "excellent";
    case room::ConnectionQuality::Good: return "good";
    case room::ConnectionQuality::Poor: return "poor";
    case room::ConnectionQuality::Lost: return "lost";
  }
  // Reached only by a value outside the listed cases. The switch has no default, so compilers can
  // warn about an enumerator without a case.
  return "good";
}

const char* disconnect_reason_name(DisconnectReason r) {
  switch (r) {
    case DisconnectReason::UnknownReason: return "UnknownReason";
    case DisconnectReason::ClientInitiated: return "ClientInitiated";
    case DisconnectReason::DuplicateIdentity: return "DuplicateIdentity";
    case DisconnectReason::ServerShutdown: return "ServerShutdown";
    case DisconnectReason::ParticipantRemoved: return "ParticipantRemoved";
    case DisconnectReason::RoomDeleted: return "RoomDeleted";
    case DisconnectReason::StateMismatch: return "StateMismatch";
    case DisconnectReason::JoinFailure: return "JoinFailure";
    case DisconnectReason::Migration: return "Migration";
    case DisconnectReason::SignalClose: return "SignalClose";
    case DisconnectReason::RoomClosed: return "RoomClosed";
    case DisconnectReason::UserUnavailable: return "UserUnavailable";
    case DisconnectReason::UserRejected: return "UserRejected";
    case DisconnectReason::SipTrunkFailure: return "SipTrunkFailure";
    case DisconnectReason::ConnectionTimeout: return "ConnectionTimeout";
    case DisconnectReason::MediaFailure: return "MediaFailure";
    case DisconnectReason::AgentError: return "AgentError";
  }
  return "UnknownReason";
}

namespace {

ParticipantRef ref_of(const room::ParticipantBase& p) { return {p.identity(), p.name()}; }
// Participant is a variant; the lambda reaches the overload above for the alternative it holds,
// through the base class.
ParticipantRef ref_of(const room::Participant& p) {
  return std::visit([](const auto& q) { return ref_of(q); }, p);
}
std::string name_of(const room::TrackPublication& p) {
  return std::visit([](const auto& q) { return q.name(); }, p);
}

// The wire's reasons are numbered in the order of `DisconnectReason`.
DisconnectReason reason_of(room::DisconnectReason r) {
  auto value = static_cast<int>(r);
  // Both ends are checked because casting an unlisted number would produce a value without a name.
  // 1 becomes ClientInitiated; 17, one past AgentError, becomes UnknownReason. An enumerator added
  // after AgentError needs this bound moved too, and reordering the enum changes the mapping.
  if (value < 0 || value > static_cast<int>(DisconnectReason::AgentError)) return DisconnectReason::UnknownReason;
  return static_cast<DisconnectReason>(value);
}

}  // namespace

// The branch is chosen at compile time for each event type, so the code asks an event only for
// members it has. A type without a branch returns the default JournalEvent, whose kind is Other.
JournalEvent journal_event(const room::RoomEvent& event) {
  namespace re = room::room_event;
  using K = JournalEvent::Kind;
  return std::visit(
      [](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        JournalEvent out;
        auto about = [&](K kind, const auto& participant) {
          out.kind = kind;
          out.participant = ref_of(participant);
        };
        if constexpr (std::is_same_v<E, re::ParticipantConnected>) {
          about(K::ParticipantConnected, e.participant);
        } else if constexpr (std::is_same_v<E, re::ParticipantDisconnected>) {
          about(K::ParticipantDisconnected, e.participant);
        } else if constexpr (std::is_same_v<E, re::LocalTrackPublished>) {
          about(K::LocalTrackPublished, e.participant);
          out.track_name = e.publication.name();
        } else if constexpr (std::is_same_v<E, re::LocalTrackUnpublished>) {
          about(K::LocalTrackUnpublished, e.participant);
          out.track_name = e.publication.name();
        } else if constexpr (std::is_same_v<E, re::TrackSubscribed>) {
          about(K::TrackSubscribed, e.participant);
          out.track_name = e.publication.name();
        } else if constexpr (std::is_same_v<E, re::TrackUnsubscribed>) {
          about(K::TrackUnsubscribed, e.participant);
          out.track_name = e.publication.name();
        } else if constexpr (std::is_same_v<E, re::TrackMuted>) {
          about(K::TrackMuted, e.participant);
          // Mute events hold their publication as a variant, hence name_of instead of a direct
          // name().
          out.track_name = name_of(e.publication);
        } else if constexpr (std::is_same_v<E, re::TrackUnmuted>) {
          about(K::TrackUnmuted, e.participant);
          out.track_name = name_of(e.publication);
        } else if constexpr (std::is_same_v<E, re::ConnectionQualityChanged>) {
          about(K::ConnectionQualityChanged, e.participant);
          out.quality = e.quality;
        } else if constexpr (std::is_same_v<E, re::Reconnecting>) {
          out.kind = K::Reconnecting;
        } else if constexpr (std::is_same_v<E, re::Reconnected>) {
          out.kind = K::Reconnected;
        } else if constexpr (std::is_same_v<E, re::Disconnected>) {
          out.kind = K::Disconnected;
          out.reason = reason_of(e.reason);
        }
        return out;
      },
      event);
}

// White space is only tested for, not removed: a name with blanks around it is returned with them,
// while a name of blanks alone gives the identity.
std::string participant_label(std::string_view display_name, std::string_view identity) {
  if (!trim_white_space(display_name).empty()) return std::string(display_name);
  return std::string(identity);
}

// The special names are tried first, so only a name that fits none of them is quoted: music gives
// 'music', while any name starting with tavix-camera- gives webcam.
std::string track_label(std::string_view track_name) {
  if (auto id = window_id_from_track_name(track_name)) return "window " + std::to_string(*id) + " share";
  if (track_name.size() >= 13 && track_name.substr(0, 13) == "tavix-camera-") return "webcam";
  if (track_name.empty()) return "a track";
  return "'" + std::string(track_name) + "'";
}

void reset_after_disconnect(DiagnosticsState& state, std::uint64_t generation) {
  auto lock = state.lock();
  // A join that came in meanwhile owns the items now; leave them alone.
  if (state.diagnostics_generation.load() != generation) return;
  auto& d = state.data();
  d.connected = false;
  d.connection_qualities.clear();
  d.peer_rtt_ms.reset();
  d.tracks.clear();
  clear_room_tables(d);
  // The generation is atomic and is moved on only from the expected value: 7 becomes 8, but a
  // number that a newer join has set since the check above stays as it is.
  std::uint64_t expected = generation;
  state.diagnostics_generation.compare_exchange_strong(expected, generation + 1);
}

namespace {

void purge_participant(DiagnosticsState& state, const std::string& identity) {
  auto lock = state.lock();
  auto& d = state.data();
  std::erase_if(d.connection_qualities, [&](const records::ParticipantQuality& q) { return q.identity == identity; });
  auto& t = d.tables;
  t.clock_sync_peers.erase(identity);
  // A report names two people, the share's owner and whoever reported on it; it goes when either
  // of them leaves.
  auto involves = [&](const RemoteReportKey& k) { return k.owner == identity || k.reporter == identity; };
  std::erase_if(t.remote_stage_reports, [&](const auto& kv) { return involves(kv.first.report); });
  std::erase_if(t.remote_capture_reports, [&](const auto& kv) { return involves(kv.first); });
  std::erase_if(t.remote_freeze_reports, [&](const auto& kv) { return involves(kv.first); });
  std::erase_if(t.remote_lifecycle_reports, [&](const auto& kv) { return involves(kv.first); });
}

// Keeps one entry per identity: a known participant's is overwritten, a new one is appended.
void update_quality(DiagnosticsState& state, const std::string& identity, const char* quality) {
  auto lock = state.lock();
  auto& list = state.data().connection_qualities;
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const records::ParticipantQuality& q) { return q.identity == identity; });
  if (it != list.end()) it->quality = quality;
  else list.push_back({identity, quality});
}

}  // namespace

// The parameters are taken by value because a coroutine can outlive the call that starts it; its
// frame keeps the copies, and the shared pointer keeps the state alive across each wait.
Task<void> event_journal_loop(DiagnosticsApp app, std::shared_ptr<DiagnosticsState> state, std::uint64_t generation,
                              std::string room_name, room::RoomEventReceiver events) {
  // The room name stands between apostrophes in the log lines, so its own quotes are neutralised
  // first.
  const std::string quoted_room = logging::neutralize_quotes(room_name);
  const std::string gen_text = std::to_string(generation);
  bool disconnected = false;
  bool stale = false;
  while (true) {
    auto next = co_await events->receive();
    if (!next) break;
    // The event that reveals a newer join is dropped, not journaled, and stale keeps the reset
    // below from being called for a room that was replaced.
    if (state->diagnostics_generation.load() != generation) {
      stale = true;
      break;
    }
    const JournalEvent ev = journal_event(*next);
    const std::string who = participant_label(ev.participant.name, ev.participant.identity);
    using K = JournalEvent::Kind;
    switch (ev.kind) {
      case K::ParticipantConnected:
        TAVIX_INFO(records::kLogTarget, "{}",
                   "diagnostics: " + who + " joined '" + quoted_room + "' (generation " + gen_text + ")");
        journal_append(*state, app, "presence", who + " joined");
        break;
      case K::ParticipantDisconnected:
        TAVIX_WARN(records::kLogTarget, "{}",
                   "diagnostics: " + who + " disconnected from '" + quoted_room + "' (generation " + gen_text + ")");
        journal_append(*state, app, "presence", who + " left");
        // The purge goes by identity, not by the label, which may be a display name that others
        // share.
        purge_participant(*state, ev.participant.identity);
        break;
      case K::LocalTrackPublished:
        journal_append(*state, app, "shares", "Started publishing " + track_label(ev.track_name));
        break;
      case K::LocalTrackUnpublished:
        journal_append(*state, app, "shares", "Stopped publishing " + track_label(ev.track_name));
        break;
      case K::TrackSubscribed:
        journal_append(*state, app, "shares", "Receiving " + track_label(ev.track_name) + " from " + who);
        break;
      case K::TrackUnsubscribed:
        journal_append(*state, app, "shares", "Stopped receiving " + track_label(ev.track_name) + " from " + who);
        break;
      case K::TrackMuted: journal_append(*state, app, "media", who + " muted " + track_label(ev.track_name)); break;
      case K::TrackUnmuted: journal_append(*state, app, "media", who + " unmuted " + track_label(ev.track_name)); break;
      case K::ConnectionQualityChanged: {
        const char* q = connection_quality_name(ev.quality);
        update_quality(*state, ev.participant.identity, q);
        // Each quality event updates the table, but only poor and lost write a line, so a recovery
        // leaves no entry in the journal.
        if (ev.quality == room::ConnectionQuality::Poor || ev.quality == room::ConnectionQuality::Lost)
          journal_append(*state, app, "connection", "Connection quality for " + who + " dropped to " + q);
        break;
      }
      case K::Reconnecting: {
        {
          // The inner block releases the lock before journal_append, which takes it again.
          auto lock = state->lock();
          state->data().room_reconnects += 1;  // unsigned: wraps
        }
        journal_append(*state, app, "connection", "Reconnecting\xE2\x80\xA6");
        break;
      }
      case K::Reconnected:
        journal_append(*state, app, "connection", "Reconnected");
        if (app.analytics) app.analytics->capture_reconnect();
        break;
      case K::Disconnected: {
        // Leaving on one's own is not a failure, so only the other reasons, UnknownReason
        // included, send the failed outcome.
        if (ev.reason != DisconnectReason::ClientInitiated && app.analytics) {
          json::OrderedJson props = json::OrderedJson::object();
          props["outcome"] = "failed";
          app.analytics->capture("reconnect", std::move(props));
        }
        journal_append(*state, app, "connection", std::string("Left room (") + disconnect_reason_name(ev.reason) + ")");
        // A break inside the switch leaves only the switch, so the flag carries the decision to
        // the check after it.
        disconnected = true;
        break;
      }
      case K::Other: break;
    }
    if (disconnected) break;
  }
  // A room whose event channel ends without a disconnect event is gone all
  // the same: clear its items and move the generation on, so that its
  // statistics poller stops too instead of polling a dead room for ever.
  if (!stale) reset_after_disconnect(*state, generation);
  // Reached on each normal way out of the loop, a stale one included.
  TAVIX_INFO(records::kLogTarget, "{}", "diagnostics: event journal loop stopped (generation " + gen_text + ")");
}

}  // namespace tavix::diagnostics
