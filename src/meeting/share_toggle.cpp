#include "meeting/share_toggle.hpp"

#include "meeting/session_events.hpp"
#include "meeting/share_control_mode.hpp"
#include "meeting/share_start.hpp"
#include "meeting/share_stop.hpp"

namespace tavix::meeting {

bool is_border_color(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return false;
  for (char c : text.substr(1))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::optional<std::string> share_border_color(session::SessionState& session, const std::optional<std::string>& given) {
  return session.border_color.keep(given && is_border_color(*given) ? given : std::nullopt);
}

Task<expected<bool, ShareError>> toggle_share(std::shared_ptr<const MeetingApp> app,
                                              std::shared_ptr<session::SessionState> session, std::uint32_t window_id,
                                              std::optional<std::string> color,
                                              std::optional<std::string> control_mode) {
  const auto border = share_border_color(*session, color);
  const bool full_control = control_mode_from_text(control_mode) == ShareControlMode::fullControl;
  auto guard = co_await session->turn(session::Operation::share);
  const auto shared = session->shared_window_ids();
  if (std::find(shared.begin(), shared.end(), window_id) != shared.end()) {
    auto stopped = co_await stop_share_token(*app, *session, window_id);
    if (!stopped) co_return unexpected(stopped.error());
    emit_share_state(*app, window_id, false);
    co_return false;
  }
  ShareStartRequest request{window_id, border, full_control};
  auto started = co_await start_share(app, session, std::move(request));
  if (!started) {
    emit_share_error(*app, window_id, true, started.error());
    co_return unexpected(started.error());
  }
  co_return true;
}

}  // namespace tavix::meeting
