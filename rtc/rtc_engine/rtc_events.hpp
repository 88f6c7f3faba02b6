#pragma once
// What the connections' and channels' handlers hand the session's rtc task,
// and the stop that ends a session task's loop.

#include <cstdint>
#include <string>
#include <variant>

#include "rtc/bindings/data_channel.hpp"
#include "rtc/bindings/peer_connection.hpp"
#include "rtc/bindings/session_description.hpp"
#include "rtc/rtc_engine/events.hpp"

namespace tavix::rtc_engine {

// Ends the loop of the task whose channel it reaches: the rtc task's and the
// data-channel task's.
struct RtcStop {};
namespace rtc_ev {
struct IceCandidate {
  rtc::IceCandidate candidate;
  SignalTarget target;
};
struct ConnectionChange {
  rtc::PeerConnectionState state;
  SignalTarget target;
};
struct DataChannel {
  rtc::DataChannel channel;
  SignalTarget target;
};
struct Offer {
  rtc::SessionDescription offer;
  SignalTarget target;
  uint32_t id = 0;  // the transport's offer id, echoed by the answer
};
struct Track {
  rtc::TrackEvent track;
  SignalTarget target;
};
struct Data {
  std::string data;
  bool binary;
  DataPacketKind kind;
};
// One of the publisher's own channels closed.
struct PublisherChannelClosed {
  std::string label;
};
}  // namespace rtc_ev
using RtcEvent = std::variant<RtcStop, rtc_ev::IceCandidate, rtc_ev::ConnectionChange, rtc_ev::DataChannel,
                              rtc_ev::Offer, rtc_ev::Track, rtc_ev::Data, rtc_ev::PublisherChannelClosed>;

}  // namespace tavix::rtc_engine
