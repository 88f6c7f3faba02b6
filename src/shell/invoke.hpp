#pragma once
// One page call as the shell hands it to the command layer, and the channel
// that carries its one reply back.
//
// The reply channel may be used from any thread, once. Copies share one
// state; when the last copy goes away without a reply (a handler that lost
// the call), the page still gets an error and the loss is logged, so no call
// is ever left pending.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace tavix::shell {

class ReplyChannel {
 public:
  // Receives the reply: ok or error, and the value as compact JSON text.
  using Sink = std::function<void(bool ok, std::string value_json)>;

  ReplyChannel() = default;
  ReplyChannel(std::string command, Sink sink);

  void ok(const json::OrderedJson& value) { send(true, json::dump(value)); }
  void ok(const json::Json& value) { send(true, json::dump(value)); }
  void error(const json::OrderedJson& value) { send(false, json::dump(value)); }
  void error(const json::Json& value) { send(false, json::dump(value)); }
  void error_text(const std::string& text) { error(json::Json(text)); }

  // Sends the reply; a second reply is refused (logged, dropped). Returns
  // whether this call delivered it.
  bool send(bool ok, std::string value_json);
  bool replied() const;
  bool valid() const { return state_ != nullptr; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct Invoke {
  std::string command;
  // The JSON arguments; empty when the call carried a raw byte payload.
  std::optional<json::Json> args;
  // The calling window's label, as the shell knows it (never from the page).
  std::string label;
  ReplyChannel reply;
};

}  // namespace tavix::shell
