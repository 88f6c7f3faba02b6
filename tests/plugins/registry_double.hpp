#pragma once
// Starts the registry stand-in of tests/servers/registry (a Node process on
// 127.0.0.1 and an ephemeral port) and drives its control API: what to serve
// at a path, and minisign signatures made with the configure-time test keys.

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/json.hpp"
#include "tests/support/e2e/node_stand_in.hpp"

namespace tavix::test {

class RegistryDouble {
 public:
  RegistryDouble();
  // Listening on `host` and `port` instead of loopback and a free port.
  RegistryDouble(std::string host, std::uint16_t port);
  ~RegistryDouble();
  RegistryDouble(const RegistryDouble&) = delete;
  RegistryDouble& operator=(const RegistryDouble&) = delete;

  // Empty when the stand-in runs; otherwise why it does not.
  const std::string& error() const { return error_; }
  std::string origin() const;  // "http://<host>:<port>"
  std::uint16_t port() const { return port_; }

  // `responses`: [{status?, body?, base64?, headers?, chunked?, delayMs?}];
  // each request takes the next, the last repeats.
  void serve(const std::string& path, const json::Json& responses);
  void serve_text(const std::string& path, const std::string& body) {
    serve(path, json::Json::array({{{"body", body}}}));
  }
  std::string sign(const std::string& text, const std::string& key = "main", const std::string& trusted_comment = "",
                   bool legacy = false);
  json::Json received();
  void reset();

  static std::string key_dir();
  static std::string public_key(const std::string& key = "main");  // the .pub file's text

 private:
  json::Json control(const std::string& path, const std::string& body);
  std::string host_ = "127.0.0.1";
  NodeStandIn server_;
  std::uint16_t port_ = 0;
  std::string error_;
};

}  // namespace tavix::test
