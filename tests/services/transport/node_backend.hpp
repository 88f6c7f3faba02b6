#pragma once
// Runs the backend stand-in (tests/servers/backend) as a child process on an
// ephemeral loopback port, with its control API on, for the life of the
// object.

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/e2e/node_stand_in.hpp"

namespace tavix::test {

struct NodeBackendMedia {
  std::string url = "ws://127.0.0.1:7880";
  std::string key = "APIbackendtest";
  std::string secret = "backend-test-secret-0123456789abcdef";
};

class NodeBackend {
 public:
  using Media = NodeBackendMedia;

  explicit NodeBackend(Media media = {}) : media_(std::move(media)) {
    ChildOptions options;
    // Its standard input is held open while we live: the server exits when
    // it closes.
    options.pipe_stdin = true;
    options.extra_env = {"TAVIX_LIVEKIT_URL=" + media_.url, "TAVIX_LIVEKIT_API_KEY=" + media_.key,
                         "TAVIX_LIVEKIT_API_SECRET=" + media_.secret};
    if (!server_.start(TAVIX_BACKEND_SERVER_DIR, {"src/main.ts", "--control", "--exit-with-stdin"}, options)) {
      error_ = server_.error();
      return;
    }
    if (auto url = server_.announced("LISTENING ", std::chrono::seconds(20))) url_ = *url;
    else error_ = "backend did not start: " + server_.error();
  }

  ~NodeBackend() { server_.stop(); }
  NodeBackend(const NodeBackend&) = delete;
  NodeBackend& operator=(const NodeBackend&) = delete;

  bool ok() const { return !url_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& url() const { return url_; }
  const Media& media() const { return media_; }

 private:
  Media media_;
  NodeStandIn server_;
  std::string url_;
  std::string error_;
};

}  // namespace tavix::test
