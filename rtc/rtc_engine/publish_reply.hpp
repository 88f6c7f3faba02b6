#pragma once
// The answer slot of one publish, and a packet still owed to the server
// with the slot of the publisher that waits for it.

#include <memory>

#include "base/channel.hpp"
#include "rtc/protocol/livekit.hpp"
#include "rtc/rtc_engine/events.hpp"

namespace tavix::rtc_engine {

// The answer of a publish whose packet never reached the channel because
// the session closed: "closed".
EngineError session_closed();

// The answer slot of one publish: answered at most once. Dropped without an
// answer it answers "closed": the packet never reached the channel, so the
// publisher may send it again elsewhere. A publisher that stops waiting
// closes the slot, and a packet still queued for it is then dropped unsent.
class PublishReply {
 public:
  PublishReply() = default;
  explicit PublishReply(std::shared_ptr<BoundedChannel<EngineResult<>>> slot) : slot_(std::move(slot)) {}
  PublishReply(PublishReply&& other) noexcept : slot_(std::move(other.slot_)) {}
  PublishReply& operator=(PublishReply&& other) noexcept;
  PublishReply(const PublishReply&) = delete;
  PublishReply& operator=(const PublishReply&) = delete;
  ~PublishReply();
  void answer(EngineResult<> result);
  bool present() const { return slot_ != nullptr; }
  // The publisher no longer waits for this answer.
  bool abandoned() const { return slot_ && !slot_->is_open(); }

 private:
  std::shared_ptr<BoundedChannel<EngineResult<>>> slot_;
};

// A reliable packet that a closed session handed to its association and
// never saw acknowledged: a restart sends it again on the next session,
// with the publisher that still waits for it, if any.
struct UnsentPacket {
  livekit::DataPacket packet;
  PublishReply reply;
};

}  // namespace tavix::rtc_engine
