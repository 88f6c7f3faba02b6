#pragma once
// How the engine connects a session.

#include <cstdint>
#include <memory>

#include "rtc/bindings/peer_connection.hpp"
#include "rtc/rtc_engine/signal_client.hpp"

namespace tavix::rtc_engine {

class DataPacketEncryption;

struct EngineOptions {
  rtc::RtcConfiguration rtc_config{.ice_servers = {},
                                   .continual_gathering_policy = rtc::ContinualGatheringPolicy::GatherContinually,
                                   .ice_transport_type = rtc::IceTransportsType::All};
  SignalOptions signal;
  uint32_t join_retries = 3;
  // Data packets are sealed and opened with this when it is set (the room's
  // encryption manager); none leaves every packet as it is.
  std::shared_ptr<DataPacketEncryption> e2ee;
};

}  // namespace tavix::rtc_engine
