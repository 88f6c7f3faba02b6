#include "ai_chat/outgoing_queue.hpp"

namespace tavix::ai_chat {

OutgoingQueue::OutgoingQueue(Executor ex, std::size_t capacity) : channel_(ex, capacity), capacity_(capacity) {}

bool OutgoingQueue::offer(std::string message) {
  // Counted before the send, so that a receiver taking it at once never
  // sees the count go below zero.
  if (queued_.fetch_add(1) >= capacity_ || !channel_.try_send(std::move(message))) {
    queued_.fetch_sub(1);
    return false;
  }
  return true;
}

Task<bool> OutgoingQueue::send(std::string message) {
  queued_.fetch_add(1);
  const bool sent = co_await channel_.send(std::move(message));
  if (!sent) queued_.fetch_sub(1);
  co_return sent;
}

bool OutgoingQueue::has_room() const { return channel_.is_open() && queued_.load() < capacity_; }

Task<std::optional<std::string>> OutgoingQueue::receive() {
  auto message = co_await channel_.receive();
  if (message) queued_.fetch_sub(1);
  co_return message;
}

std::optional<std::string> OutgoingQueue::try_receive() {
  auto message = channel_.try_receive();
  if (message) queued_.fetch_sub(1);
  return message;
}

void OutgoingQueue::close() { channel_.close(); }

OutgoingSender::OutgoingSender(std::shared_ptr<OutgoingQueue> queue) : holder_(std::make_shared<Holder>()) {
  // Set in place: a moved Holder would be a copy whose end closes the queue.
  holder_->queue = std::move(queue);
}

OutgoingSender::Holder::~Holder() {
  if (queue) queue->close();
}

bool OutgoingSender::offer(std::string message) const {
  return holder_ && holder_->queue && holder_->queue->offer(std::move(message));
}

Task<bool> OutgoingSender::send(std::string message) const {
  if (!holder_ || !holder_->queue) co_return false;
  co_return co_await holder_->queue->send(std::move(message));
}

bool OutgoingSender::has_room() const { return holder_ && holder_->queue && holder_->queue->has_room(); }

}  // namespace tavix::ai_chat
