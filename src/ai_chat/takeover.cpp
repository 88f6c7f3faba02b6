/*
 * Keeps a session counter and one standing behind a mutex. Beginning a session raises the counter,
 * and later calls must present that id to read or change the standing, so an id from an earlier
 * session changes nothing. The status reply takes the id from the live session in the slot and
 * looks up its standing here.
 */
#include "ai_chat/takeover.hpp"

#include "ai_chat/session.hpp"
#include "logging/log.hpp"
#include "logging/redact.hpp"

namespace tavix::ai_chat {

namespace {
constexpr const char* kTarget = "desktop_lib::ai_chat::session";
}

std::string_view standing_text(ControlStanding s) { return s == ControlStanding::ask ? "ask" : "refused"; }

json::OrderedJson to_json(const AiControlStanding& s) {
  json::OrderedJson j = json::OrderedJson::object();
  j["sessionId"] = s.session_id;
  j["standing"] = standing_text(s.standing);
  return j;
}

std::uint64_t ControlTakeover::begin_control_session() {
  std::lock_guard lock(mutex_);
  standing_ = ControlStanding::ask;
  return ++current_;
}

// Leaves the id alone, so the current session is still recognised and only a refusal is forgotten.
void ControlTakeover::reset_control() {
  std::lock_guard lock(mutex_);
  standing_ = ControlStanding::ask;
}

std::optional<AiControlStanding> ControlTakeover::control_standing(std::uint64_t session_id) {
  std::lock_guard lock(mutex_);
  if (session_id != current_) return std::nullopt;
  return AiControlStanding{current_, standing_};
}

bool ControlTakeover::resume_control(std::uint64_t session_id) {
  std::lock_guard lock(mutex_);
  if (session_id != current_) return false;
  standing_ = ControlStanding::ask;
  return true;
}

bool ControlTakeover::mark_refused(std::uint64_t session_id) {
  std::lock_guard lock(mutex_);
  if (session_id != current_) return false;
  standing_ = ControlStanding::refused;
  return true;
}

ControlTakeover& control_takeover() {
  static ControlTakeover takeover;
  return takeover;
}

json::OrderedJson control_status_reply() {
  // The slot's lock, then this one, never both at once.
  auto live = process_slot().control_status();
  if (!live) return nullptr;
  auto standing = control_takeover().control_standing(live->control_session_id);
  // The session may be replaced between the two locks; its id then no longer matches and the reply
  // is null.
  if (!standing) return nullptr;
  return to_json(*standing);
}

bool approve_control(std::string_view request_id) {
  TAVIX_INFO(kTarget, "ai_chat: ignoring a stale control approval for request {}", logging::neutralize(request_id));
  return false;
}

}  // namespace tavix::ai_chat
