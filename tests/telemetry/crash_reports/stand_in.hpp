#pragma once
// Starts one of the telemetry stand-ins of tests/servers/telemetry (a Node
// process on 127.0.0.1 and an ephemeral port) and talks to its control API.
// The process is ended in the destructor; it also ends by itself when this
// process dies (its standard input closes) or after its lifetime limit.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "tests/support/e2e/node_stand_in.hpp"

namespace tavix::test {

class StandIn {
 public:
  // `service` is "sentry" or "analytics"; `args` go to the script.
  explicit StandIn(const std::string& service, const std::vector<std::string>& args = {});
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  bool ok() const { return port_ != 0; }
  const std::string& error() const { return error_; }
  std::uint16_t port() const { return port_; }
  std::string origin() const;  // "http://127.0.0.1:<port>"

  // Queues scripted answers, e.g. [{"status":503},{"stall":true}].
  void script(const json::Json& steps);
  void reset();
  json::Json received();  // every request, in arrival order
  json::Json stored();    // what the service took

  // Polls `stored()` until it holds at least `n` entries or `timeout_ms`
  // passed; returns what it last read.
  json::Json wait_stored(std::size_t n, int timeout_ms = 5000);
  json::Json wait_received(std::size_t n, int timeout_ms = 5000);

 private:
  json::Json control(const std::string& method, const std::string& path, const std::string& body = "");

  NodeStandIn server_;
  std::uint16_t port_ = 0;
  std::string error_;
};

}  // namespace tavix::test
