#pragma once
// The assistant's voice in the room: a local audio track named
// `tavix-ai-window-<windowId>` on a 24 kHz mono push source with a 200 ms
// queue, published as screen-share audio without DTX or RED and fed chunk
// by chunk at the speed of playback. An interruption turns every queued
// chunk stale at once; a stop unpublishes the track. A publication that
// completes only after its voice was stopped is removed by its own task, so
// no voice track stays behind in the room.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.hpp"
#include "rtc/room/room.hpp"

namespace tavix::ai_chat::voice {

inline constexpr std::size_t kChunkQueue = 512;
inline constexpr std::uint32_t kVoiceRate = 24000;
inline constexpr std::uint32_t kSourceQueueMs = 200;

std::string track_name(std::uint32_t window_id);
// Little-endian pairs; a final odd byte is ignored.
std::vector<std::int16_t> pcm16_samples(std::string_view pcm);

using RoomLookup = std::function<std::optional<room::Room>()>;

class VoiceOutput {
 public:
  VoiceOutput(Runtime* runtime, RoomLookup room);
  ~VoiceOutput();
  void start(std::uint32_t window_id);
  void enqueue(std::string_view pcm24k);
  void interrupt();
  void stop();
  // The window whose voice is out, if any.
  std::optional<std::uint32_t> window();

  struct Voice;

 private:
  Runtime* runtime_;
  RoomLookup room_;
  std::mutex mutex_;
  std::shared_ptr<Voice> voice_;
};

}  // namespace tavix::ai_chat::voice
