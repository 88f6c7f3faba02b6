#pragma once
// A remote speaker's voice to the assistant: while a participant of the
// room holds the push-to-talk floor, the owner's client reads that
// participant's subscribed audio track, turns it into the model's 16 kHz
// mono PCM and hands it to the session, frame by frame. One participant at
// a time; the pump sees its stop flag within 200 ms even on a silent track.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "rtc/room/room.hpp"

namespace tavix::ai_chat::remote_audio {

// The room's view of the participant, or none outside a room.
using RoomLookup = std::function<std::shared_ptr<room::RoomView>()>;
using ForwardChunk = std::function<void(std::string_view pcm16k)>;

class RemoteAudioForward {
 public:
  RemoteAudioForward(Runtime* runtime, RoomLookup room, ForwardChunk forward);
  // None on success, else "not-in-room", "participant-unknown" or
  // "no-subscribed-audio-track". Attaching the identity already forwarded
  // changes nothing; any other attach stops the forwarding first.
  std::optional<std::string> attach(const std::string& identity);
  void stop_forwarding();
  std::optional<std::string> forwarded_identity();

 private:
  Runtime* runtime_;
  RoomLookup room_;
  ForwardChunk forward_;
  std::mutex mutex_;
  std::optional<std::string> identity_;
  std::shared_ptr<std::atomic<bool>> stop_;
};

}  // namespace tavix::ai_chat::remote_audio
