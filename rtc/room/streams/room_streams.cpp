/*
 * Wires a room's incoming streams, outgoing queue and RPC object together and sorts what arrives
 * between them. handle_engine_event passes stream parts to the incoming manager, whose opened
 * streams reach incoming_stream_task through a channel; that task gives RPC streams to the Rpc
 * object and the others to the callbacks. RPC packets go straight to the Rpc object. close() stops
 * the announcing through a flag shared with the task.
 */
#include "rtc/room/streams/room_streams.hpp"

#include "logging/log.hpp"

namespace tavix::room {

PacketPublisher engine_publisher(rtc_engine::RtcEngine engine) {
  // A lambda coroutine reads engine through the closure, so the publisher has to outlive every
  // task it returns.
  return [engine](livekit::DataPacket packet) mutable -> Task<PublishResult> {
    auto r = co_await engine.publish_data(std::move(packet), rtc_engine::DataPacketKind::Reliable);
    if (!r) co_return fail(r.error().display());
    co_return PublishResult{};
  };
}

// The order matters: Rpc needs the outgoing queue, and the task needs the incoming manager's
// channel and the Rpc. The task is given those shared parts and not the RoomStreams, so it does
// not keep the object from being destroyed.
std::shared_ptr<RoomStreams> RoomStreams::start(Executor ex, PacketPublisher publish, RoomStreamsCallbacks callbacks,
                                                std::optional<std::chrono::milliseconds> reply_timeout) {
  std::shared_ptr<RoomStreams> s(new RoomStreams());
  s->incoming_ = std::make_unique<IncomingStreamManager>(ex);
  s->outgoing_ = OutgoingStreamQueue::start(ex, publish, reply_timeout);
  s->rpc_ = Rpc::create(ex, std::move(publish), s->outgoing_);
  asio::co_spawn(ex, incoming_stream_task(s->incoming_->opened(), s->closed_, s->rpc_, std::move(callbacks)),
                 [](std::exception_ptr e) {
                   if (e) report_task_failure("incoming_stream_task", e);
                 });
  return s;
}

RoomStreams::~RoomStreams() { close(); }

// Runs again from the destructor after an explicit close, so each step must bear repeating. The
// flag is set first, so a stream the task still takes from the channel is dropped, not announced.
void RoomStreams::close() {
  closed_->store(true);
  outgoing_->close();
  incoming_->opened()->close();
}

Task<void> RoomStreams::incoming_stream_task(std::shared_ptr<UnboundedChannel<StreamOpened>> opened,
                                             std::shared_ptr<std::atomic<bool>> closed, std::shared_ptr<Rpc> rpc,
                                             RoomStreamsCallbacks callbacks) {
  while (auto next = co_await opened->receive()) {
    if (closed->load()) continue;  // the room has closed: drop what is left
    auto& who = next->participant_identity;
    if (auto* bytes = std::get_if<ByteStreamReader>(&next->reader)) {
      if (is_rpc_stream_topic(bytes->info().topic)) continue;  // byte streams never carry calls
      // Copied out before the reader is moved, as info() belongs to the reader.
      std::string topic = bytes->info().topic;
      if (callbacks.byte_stream_opened) callbacks.byte_stream_opened(std::move(*bytes), std::move(topic), who);
      continue;
    }
    auto& text = std::get<TextStreamReader>(next->reader);
    if (text.info().topic == kRpcRequestTopic) {
      rpc->handle_request_stream(std::move(text), who);
    } else if (text.info().topic == kRpcResponseTopic) {
      rpc->handle_response_stream(std::move(text));
    } else if (callbacks.text_stream_opened) {
      std::string topic = text.info().topic;
      callbacks.text_stream_opened(std::move(text), std::move(topic), who);
    }
  }
}

bool RoomStreams::handle_engine_event(const rtc_engine::EngineEvent& event) {
  namespace ev = rtc_engine::ev;
  if (auto* h = std::get_if<ev::DataStreamHeader>(&event)) {
    incoming_->handle_header(h->header, h->participant_identity, h->encryption_type);
  } else if (auto* c = std::get_if<ev::DataStreamChunk>(&event)) {
    incoming_->handle_chunk(c->chunk, c->participant_identity, c->encryption_type);
  } else if (auto* t = std::get_if<ev::DataStreamTrailer>(&event)) {
    incoming_->handle_trailer(t->trailer, t->participant_identity);
  } else if (auto* r = std::get_if<ev::RpcRequest>(&event)) {
    // Without a caller there is nobody to answer; the event still counts as taken and true is
    // returned.
    if (!r->caller_identity || r->caller_identity->empty()) {
      TAVIX_WARN("livekit::room", "Received RPC request with null caller identity");
    } else {
      rpc_->handle_request(*r->caller_identity, r->request);
    }
  } else if (auto* a = std::get_if<ev::RpcAck>(&event)) {
    rpc_->handle_ack(a->request_id);
  } else if (auto* p = std::get_if<ev::RpcResponse>(&event)) {
    rpc_->handle_response(p->response);
  } else {
    return false;
  }
  return true;
}

}  // namespace tavix::room
