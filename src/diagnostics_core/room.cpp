/*
 * Maps connection qualities and disconnect reasons to fixed text. Both functions return string
 * literals, so the pointers stay valid for the whole run and must not be freed.
 */
#include "diagnostics_core/room.hpp"

namespace tavix::diagnostics {

const char* connection_quality_name(ConnectionQuality q) {
  // With no default case, compilers that check enum switches can warn when a new enumerator lacks
  // a name.
  switch (q) {
    case ConnectionQuality::Excellent: return "excellent";
    case ConnectionQuality::Good: return "good";
    case ConnectionQuality::Poor: return "poor";
    case ConnectionQuality::Lost: return "lost";
  }
  // Reached only by a value outside the enumerators, such as a cast integer; "good" matches the
  // default quality of `RoomEvent`.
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
  // A value outside the enumerators gets the same text as `UnknownReason`, so the two cannot be
  // told apart from the result.
  return "UnknownReason";
}

}  // namespace tavix::diagnostics
