#pragma once
// The assistant's one WebSocket to the model service: wss only, the
// server's certificate checked against the system's trust store (OpenSSL's
// default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply) and its host
// name. What arrives is read by a pump of its own into a queue, so the
// live loop can wait for it with a deadline without cancelling a read.
//
// The URL carries the credential: it reaches no log line and no error
// text; failures are reported by a short label alone.

#include <boost/system/error_code.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "base/runtime.hpp"

namespace tavix::ai_chat {

// "connection-closed", "io", "tls", "http", "url", ...
std::string_view socket_error_label(const boost::system::error_code& ec);

struct Incoming {
  enum class Kind { text, binary, close, error, end };
  Kind kind = Kind::text;
  std::string data;  // the message, the close reason, or the error's label
};

class ModelSocket {
 public:
  ~ModelSocket();

  // Opens the socket; the attempt can be cut short with `abort` from any
  // thread, which makes it fail. The failure is the label of its error.
  class Connector {
   public:
    explicit Connector(Executor ex);
    Task<expected<std::shared_ptr<ModelSocket>, std::string>> connect(std::string url);
    void abort();

   private:
    struct State;
    std::shared_ptr<State> state_;
  };

  // The next thing that arrived, waiting at most `wait`; none when nothing
  // came. After a close, an error or the end, nothing more comes.
  Task<std::optional<Incoming>> next(std::chrono::milliseconds wait);
  // One text message, sent whole; fails with the error's label.
  Task<expected<void, std::string>> send_text(std::string text);
  // Sends a close message once and stops writing.
  Task<void> close();

  struct Impl;
  explicit ModelSocket(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavix::ai_chat
