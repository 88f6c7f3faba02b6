#pragma once
// The meeting microphone while the assistant's voice plays on this machine:
// muted while ducked, and otherwise left in the participant's own choice.
// The choice is read under the session state's lock, the same hold in which
// the meeting's mute command sets it, so a mute toggled meanwhile is never
// overwritten and releasing the ducking never opens a microphone that was
// just muted.

#include "session/state/session_state.hpp"

namespace tavix::ai_chat {

// Not in a room, or no microphone: nothing happens.
void duck_microphone(tavix::session::SessionState& session, bool ducked);

}  // namespace tavix::ai_chat
