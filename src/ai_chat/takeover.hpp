#pragma once
// The participants' standing towards the assistant's window control, per
// window-control session (one per session start). The window tools are
// always refused and nothing is ever injected, so there is never anything
// to approve: an approval always answers false; a rejection marks the
// session "refused" until it is resumed.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/json.hpp"

namespace tavix::ai_chat {

enum class ControlStanding { ask, refused };
std::string_view standing_text(ControlStanding s);

struct AiControlStanding {
  std::uint64_t session_id = 0;
  ControlStanding standing = ControlStanding::ask;
};
json::OrderedJson to_json(const AiControlStanding& s);

class ControlTakeover {
 public:
  // The next control session, standing "ask"; the first has id 1.
  std::uint64_t begin_control_session();
  void reset_control();
  std::optional<AiControlStanding> control_standing(std::uint64_t session_id);
  // Each answers whether `session_id` is the current control session.
  bool resume_control(std::uint64_t session_id);
  bool mark_refused(std::uint64_t session_id);

 private:
  std::mutex mutex_;
  std::uint64_t current_ = 0;
  ControlStanding standing_ = ControlStanding::ask;
};

ControlTakeover& control_takeover();

// The command bodies: the live session's standing, or null.
json::OrderedJson control_status_reply();
bool approve_control(std::string_view request_id);

}  // namespace tavix::ai_chat
