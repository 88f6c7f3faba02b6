#pragma once
// The one body behind `toggle_window_share`, `share_window` and
// `toggle_region_share`: stops the share of a window that is shared and
// starts one otherwise, behind the share's turn, and tells the pages.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/expected.hpp"
#include "meeting/meeting.hpp"
#include "meeting/share_error.hpp"

namespace tavix::meeting {

// The border colour to use: a valid "#rrggbb" given now is kept in the
// session; otherwise the one kept before, if any.
std::optional<std::string> share_border_color(session::SessionState& session, const std::optional<std::string>& given);
bool is_border_color(std::string_view text);

// True when the call started a share, false when it stopped one.
Task<expected<bool, ShareError>> toggle_share(std::shared_ptr<const MeetingApp> app,
                                              std::shared_ptr<session::SessionState> session, std::uint32_t window_id,
                                              std::optional<std::string> color,
                                              std::optional<std::string> control_mode);

}  // namespace tavix::meeting
