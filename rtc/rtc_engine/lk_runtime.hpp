#pragma once
// The process-wide peer-connection factory.

#include <memory>
#include <utility>

#include "rtc/bindings/peer_connection_factory.hpp"

namespace tavix::rtc_engine {

// The process-wide peer-connection factory, shared by every session while
// anyone holds it.
class LkRuntime {
 public:
  static std::shared_ptr<LkRuntime> get();
  // Factory options for runtimes created from now on (loopback for tests and
  // the local default server).
  static void set_factory_options(rtc::PeerConnectionFactoryOptions options);
  rtc::PeerConnectionFactory& factory() { return factory_; }

 private:
  explicit LkRuntime(rtc::PeerConnectionFactory factory) : factory_(std::move(factory)) {}
  rtc::PeerConnectionFactory factory_;
};

}  // namespace tavix::rtc_engine
