#pragma once
// The session's queue of messages to the model: 64 complete messages,
// written to the socket by the connection writer alone. Offers never wait;
// a full or closed queue drops the message. Only the setup message and the
// session-start text wait for room.
//
// The queue closes when the last sender goes, so the writer ends once every
// holder of the session has let go of it.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/channel.hpp"
#include "base/runtime.hpp"

namespace tavix::ai_chat {

inline constexpr std::size_t kOutgoingCapacity = 64;

class OutgoingQueue {
 public:
  explicit OutgoingQueue(Executor ex, std::size_t capacity = kOutgoingCapacity);

  // False, and the message dropped, when the queue is full or closed.
  bool offer(std::string message);
  // Waits for room; false when closed.
  Task<bool> send(std::string message);
  bool has_room() const;
  // The writer's side: nullopt once closed and drained.
  Task<std::optional<std::string>> receive();
  std::optional<std::string> try_receive();
  void close();
  bool is_open() const { return channel_.is_open(); }

 private:
  BoundedChannel<std::string> channel_;
  std::size_t capacity_;
  std::atomic<std::size_t> queued_{0};
};

// A sending end of the queue; copies share it. Empty: every offer fails.
class OutgoingSender {
 public:
  OutgoingSender() = default;
  explicit OutgoingSender(std::shared_ptr<OutgoingQueue> queue);

  bool offer(std::string message) const;
  Task<bool> send(std::string message) const;
  bool has_room() const;
  explicit operator bool() const { return holder_ != nullptr; }

 private:
  struct Holder {
    std::shared_ptr<OutgoingQueue> queue;
    ~Holder();
  };
  std::shared_ptr<Holder> holder_;
};

}  // namespace tavix::ai_chat
