#include "ai_chat/ducking.hpp"

#include "media/audio/audio_session.hpp"

namespace tavix::ai_chat {

void duck_microphone(tavix::session::SessionState& session, bool ducked) {
  std::lock_guard lock(session.mutex);
  if (!session.joined || !session.joined->microphone) return;
  const bool muted = ducked || session.mic_muted.load();
  auto& record = *session.joined->microphone;
  if (auto* live = dynamic_cast<audio::LiveMicrophone*>(&record)) audio::set_mic_muted(*live, muted);
  else record.muted.store(muted);
}

}  // namespace tavix::ai_chat
