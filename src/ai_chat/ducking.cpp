#include "ai_chat/ducking.hpp"

#include "media/audio/audio_session.hpp"

namespace tavix::ai_chat {

void duck_microphone(tavix::session::SessionState& session, bool ducked) {
  // The record's muted flag guards itself: read the room, change the record.
  session.read_joined([&](const session::JoinedRoom* joined) {
    if (!joined || !joined->microphone) return;
    const bool muted = ducked || session.mic_muted.load();
    auto& record = *joined->microphone;
    if (auto* live = dynamic_cast<audio::LiveMicrophone*>(&record)) audio::set_mic_muted(*live, muted);
    else record.muted.store(muted);
  });
}

}  // namespace tavix::ai_chat
