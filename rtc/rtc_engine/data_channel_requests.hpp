#pragma once
// The requests of the session's data-channel task.

#include <cstdint>
#include <variant>
#include <vector>

#include "rtc/protocol/livekit.hpp"
#include "rtc/rtc_engine/events.hpp"
#include "rtc/rtc_engine/publish_reply.hpp"
#include "rtc/rtc_engine/rtc_events.hpp"

namespace tavix::rtc_engine {

// Requests of the data-channel task.
namespace dc_req {
struct Publish {
  livekit::DataPacket packet;
  DataPacketKind kind;
  PublishReply reply;
  // Answered once the peer acknowledged the packet, not when it was handed
  // to the channel.
  bool confirm = false;
};
// The resume's request: send again what the server did not get after
// `last_seq`.
struct RetryReliable {
  uint32_t last_seq;
};
// The channel of `kind` drained `sent` bytes of what it was handed.
struct BufferedAmount {
  DataPacketKind kind;
  uint64_t sent;
};
// The re-send timer ran out: try a refused re-send again.
struct RetryTick {};
// The liveness watch's tick.
struct WatchTick {};
// The association acknowledged more of what it was handed.
struct Delivered {};
// What the previous session never got acknowledged, sent ahead of
// everything published on this one.
struct CarryOver {
  std::vector<UnsentPacket> packets;
};
}  // namespace dc_req
using DataChannelEvent = std::variant<RtcStop, dc_req::Publish, dc_req::RetryReliable, dc_req::BufferedAmount,
                                      dc_req::RetryTick, dc_req::WatchTick, dc_req::Delivered, dc_req::CarryOver>;

}  // namespace tavix::rtc_engine
