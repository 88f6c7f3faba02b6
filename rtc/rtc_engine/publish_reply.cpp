/*
 * Settles a publisher's wait through its slot: an explicit result, an overwrite or destruction,
 * whichever comes first, sends the one answer.
 */
#include "rtc/rtc_engine/publish_reply.hpp"

namespace tavix::rtc_engine {

EngineError session_closed() { return EngineError::connection("closed"); }

PublishReply& PublishReply::operator=(PublishReply&& other) noexcept {
  if (this != &other) {
    if (slot_) slot_->try_send(unexpected(session_closed()));
    // The move nulls the other's slot, so its destructor sends no "closed".
    slot_ = std::move(other.slot_);
  }
  return *this;
}

PublishReply::~PublishReply() {
  if (slot_) slot_->try_send(unexpected(session_closed()));
}

void PublishReply::answer(EngineResult<> result) {
  if (!slot_) return;
  slot_->try_send(std::move(result));  // a publisher that stopped waiting drops it
  // Without this the destructor would try to send "closed" after the real result.
  slot_.reset();
}

}  // namespace tavix::rtc_engine
