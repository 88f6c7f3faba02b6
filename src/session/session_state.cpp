#include "session/session_state.hpp"

#include <algorithm>

namespace tavix::session {

SessionState::SessionState() : SessionState(process_runtime().executor()) {}

SessionState::SessionState(Executor executor)
    : join_lock(executor),
      mic_lock(executor),
      camera_lock(executor),
      share_lock(executor),
      share_audio_lock(executor),
      audio_device_lock(executor) {}

bool SessionState::is_mic_muted() {
  std::lock_guard lock(mutex);
  if (joined && joined->microphone) return joined->microphone->muted.load();
  return mic_muted.load();
}

std::vector<std::uint32_t> SessionState::shared_window_ids() {
  std::lock_guard lock(mutex);
  std::vector<std::uint32_t> out;
  if (!joined) return out;
  for (const auto& share : joined->shares) out.push_back(share.window_id);
  return out;
}

bool SessionState::is_window_shared(std::uint32_t window_id) {
  auto ids = shared_window_ids();
  return std::find(ids.begin(), ids.end(), window_id) != ids.end();
}

}  // namespace tavix::session
