#pragma once
// A room's data streams and remote procedure calls behind one narrow
// interface. The room builds it at connect with its engine and two
// announcement callbacks, routes the engine's stream and RPC events into
// it, and closes it with the room:
//
//   auto streams = RoomStreams::start(ex, engine_publisher(engine), {
//       .byte_stream_opened = [=](ByteStreamReader r, std::string topic, std::string who) { ... },
//       .text_stream_opened = [=](TextStreamReader r, std::string topic, std::string who) { ... }});
//   // in the engine-event dispatch, before the room's own handling:
//   if (streams->handle_engine_event(event)) return;
//   // leaving:
//   streams->close();
//
// Incoming streams on the RPC topics go to the RPC machinery and are never
// announced; a byte stream on an RPC topic is dropped. Every stream chunk
// and trailer is checked against the participant that opened its stream.
// A room that also raises raw chunk events asks `incoming().is_rpc_stream`
// before it hands the chunk in.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "rtc/room/streams/data_stream.hpp"
#include "rtc/room/streams/rpc.hpp"
#include "rtc/rtc_engine/events.hpp"
#include "rtc/rtc_engine/rtc_engine.hpp"

namespace tavix::room {

struct RoomStreamsCallbacks {
  // Called on the incoming-stream task; must not wait.
  std::function<void(ByteStreamReader reader, std::string topic, std::string participant_identity)> byte_stream_opened;
  std::function<void(TextStreamReader reader, std::string topic, std::string participant_identity)> text_stream_opened;
};

// Publishes on the engine's reliable data channel.
PacketPublisher engine_publisher(rtc_engine::RtcEngine engine);

class RoomStreams : public std::enable_shared_from_this<RoomStreams> {
 public:
  // `publish` carries both the stream packets (through the outgoing queue,
  // one at a time) and the RPC packets.
  static std::shared_ptr<RoomStreams> start(Executor ex, PacketPublisher publish, RoomStreamsCallbacks callbacks,
                                            std::optional<std::chrono::milliseconds> reply_timeout = {});
  ~RoomStreams();

  // Takes the stream header/chunk/trailer and RPC request/ack/response
  // events; false for every other event.
  bool handle_engine_event(const rtc_engine::EngineEvent& event);

  IncomingStreamManager& incoming() { return *incoming_; }
  const std::shared_ptr<OutgoingStreamQueue>& outgoing() const { return outgoing_; }
  Rpc& rpc() { return *rpc_; }

  Task<StreamResult<StreamWriter>> open_text_stream(TextStreamOptions options) {
    return room::open_text_stream(outgoing_, std::move(options));
  }
  Task<StreamResult<StreamWriter>> open_byte_stream(ByteStreamOptions options) {
    return room::open_byte_stream(outgoing_, std::move(options));
  }
  Task<StreamResult<TextStreamInfo>> send_text(std::string text, TextStreamOptions options) {
    return room::send_text(outgoing_, std::move(text), std::move(options));
  }
  Task<StreamResult<ByteStreamInfo>> send_bytes(std::string bytes, ByteStreamOptions options) {
    return room::send_bytes(outgoing_, std::move(bytes), std::move(options));
  }

  // Ends both stream tasks: queued outgoing packets are dropped (their
  // senders see the queue closed) and opened streams no longer announced.
  // Calls in progress run to their end.
  void close();

 private:
  RoomStreams() = default;
  static Task<void> incoming_stream_task(std::shared_ptr<UnboundedChannel<StreamOpened>> opened,
                                         std::shared_ptr<std::atomic<bool>> closed, std::shared_ptr<Rpc> rpc,
                                         RoomStreamsCallbacks callbacks);

  std::unique_ptr<IncomingStreamManager> incoming_;
  std::shared_ptr<OutgoingStreamQueue> outgoing_;
  std::shared_ptr<Rpc> rpc_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tavix::room
