#pragma once
// Two participants' stream and RPC parts joined back to back in one
// process: what one publishes arrives at the other as the engine event the
// server would raise, stamped with the sender's identity. Every packet is
// also kept, in order, for the tests to look at.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/runtime.hpp"
#include "rtc/room/streams/room_streams.hpp"
#include "tests/support/tavix_test/test_runtime.hpp"

namespace tavix::room::test {

using namespace std::chrono_literals;
namespace ev = rtc_engine::ev;

inline Runtime& runtime() {
  // Torn down when the run of the cases ends (see test_runtime.hpp).
  static Runtime& rt = tavix::test::test_runtime(
      Runtime::Options{.workers = 3, .blocking_threads = 1, .name = "streams-test"});
  return rt;
}

// What the server would raise for a packet from `sender`.
inline std::optional<rtc_engine::EngineEvent> as_event(const livekit::DataPacket& p, const std::string& sender,
                                                       EncryptionType encryption = EncryptionType::None) {
  using P = livekit::DataPacket;
  switch (p.value_case()) {
    case P::kStreamHeader: return ev::DataStreamHeader{p.stream_header(), sender, encryption};
    case P::kStreamChunk: return ev::DataStreamChunk{p.stream_chunk(), sender, encryption};
    case P::kStreamTrailer: return ev::DataStreamTrailer{p.stream_trailer(), sender};
    case P::kRpcRequest: return ev::RpcRequest{sender, p.rpc_request()};
    case P::kRpcAck: return ev::RpcAck{p.rpc_ack().request_id()};
    case P::kRpcResponse: return ev::RpcResponse{p.rpc_response()};
    default: return std::nullopt;
  }
}

template <class T>
class Inbox {
 public:
  void push(T v) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(v));
    cv_.notify_all();
  }
  std::optional<T> pop(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [&] { return !items_.empty(); })) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

struct Opened {
  std::string topic;
  std::string identity;
  std::optional<ByteStreamReader> bytes;
  std::optional<TextStreamReader> text;
};

// One side of the loop.
struct Side {
  std::string identity;
  std::shared_ptr<RoomStreams> streams;
  Inbox<Opened> opened;
  std::mutex mutex;
  std::vector<livekit::DataPacket> sent;  // guarded by mutex
  std::atomic<bool> deliver{true};
  std::atomic<bool> refuse{false};  // the engine fails every publish

  std::vector<livekit::DataPacket> sent_packets() {
    std::lock_guard lock(mutex);
    return sent;
  }
  std::vector<livekit::DataPacket> sent_of(livekit::DataPacket::ValueCase kind) {
    std::vector<livekit::DataPacket> out;
    for (auto& p : sent_packets())
      if (p.value_case() == kind) out.push_back(p);
    return out;
  }
};

// The sides live on the heap and the wiring holds them weakly: calls being
// served may outlive the loop, and then publish into nothing.
class Loop {
 public:
  Loop() {
    alice_->identity = "alice";
    bob_->identity = "bob";
    wire(alice_, bob_);
    wire(bob_, alice_);
  }
  ~Loop() {
    alice_->streams->close();
    bob_->streams->close();
  }
  Side& alice() { return *alice_; }
  Side& bob() { return *bob_; }

 private:
  static void wire(const std::shared_ptr<Side>& self, const std::shared_ptr<Side>& peer) {
    std::weak_ptr<Side> weak_self = self, weak_peer = peer;
    RoomStreamsCallbacks callbacks{
        .byte_stream_opened =
            [weak_self](ByteStreamReader r, std::string topic, std::string who) {
              if (auto s = weak_self.lock())
                s->opened.push(Opened{std::move(topic), std::move(who), std::move(r), std::nullopt});
            },
        .text_stream_opened =
            [weak_self](TextStreamReader r, std::string topic, std::string who) {
              if (auto s = weak_self.lock())
                s->opened.push(Opened{std::move(topic), std::move(who), std::nullopt, std::move(r)});
            }};
    auto publish = [weak_self, weak_peer](livekit::DataPacket p) -> Task<PublishResult> {
      auto s = weak_self.lock();
      if (!s) co_return fail("engine is closed");
      {
        std::lock_guard lock(s->mutex);
        s->sent.push_back(p);
      }
      if (s->refuse) co_return fail("engine is closed");
      auto peer_side = weak_peer.lock();
      if (s->deliver && peer_side && peer_side->streams)
        if (auto e = as_event(p, s->identity)) peer_side->streams->handle_engine_event(*e);
      co_return PublishResult{};
    };
    self->streams = RoomStreams::start(runtime().executor(), publish, std::move(callbacks));
  }

  std::shared_ptr<Side> alice_ = std::make_shared<Side>();
  std::shared_ptr<Side> bob_ = std::make_shared<Side>();
};

}  // namespace tavix::room::test
