/*
 * Keeps the one-reply rule in a state that the copies of a channel share: the `send` that first
 * sets `used` delivers to the sink, and the state's destructor sends an error if none did.
 */
#include "shell/invoke.hpp"

#include <atomic>

#include "logging/log.hpp"
#include "logging/redact.hpp"

namespace tavix::shell {

struct ReplyChannel::State {
  std::string command;
  Sink sink;
  std::atomic<bool> used{false};

  ~State() {
    if (used.load()) return;
    TAVIX_WARN("desktop_lib", "{}", "tavix: command " + logging::neutralize(command) + " ended without a reply");
    if (sink) sink(false, json::dump(json::Json("command " + command + " ended without a reply")));
  }
};

ReplyChannel::ReplyChannel(std::string command, Sink sink) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->sink = std::move(sink);
}

bool ReplyChannel::send(bool ok, std::string value_json) {
  if (!state_) return false;
  // The exchange is atomic, so when two threads reply together just one of them sees false and
  // delivers.
  if (state_->used.exchange(true)) {
    TAVIX_WARN("desktop_lib", "{}",
               "tavix: second reply to command " + logging::neutralize(state_->command) + " dropped");
    return false;
  }
  if (state_->sink) state_->sink(ok, std::move(value_json));
  return true;
}

bool ReplyChannel::replied() const { return state_ && state_->used.load(); }

}  // namespace tavix::shell
