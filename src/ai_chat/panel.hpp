#pragma once
// The assistant panel: a small web-view window beside the shared window
// while the assistant works on it. It is made once, hidden and off every
// screen, and shown without taking the focus (a click on it still does, so
// the sharer can type a turn), next to the shared window's right edge,
// bottom-aligned, inside the work area of the monitor that holds the
// window's centre.
//
// Placement is worked out in one unit: the owner rectangle and the work
// area come in physical pixels and are divided by that monitor's scale
// first, so the panel's 340 × 440 logical size and the logical position the
// shell applies agree on displays scaled above 100 %.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "shell/shell.hpp"

namespace tavix::ai_chat::panel {

inline constexpr std::string_view kLabel = "ai-chat-panel";
inline constexpr int kWidth = 340;
inline constexpr int kHeight = 440;
inline constexpr int kParked = -10000;

// The shared window's outer rectangle in physical screen pixels; valid only
// with a width and height above 0.
struct OwnerRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// What is known of the shared window behind a target token.
struct OwnerFacts {
  std::optional<OwnerRect> frame;
  std::optional<std::string> app_name;  // the executable's file name
};
using OwnerLookup = std::function<OwnerFacts(std::uint32_t window_id)>;

// The X server's view of the token's window and the /proc view of its
// owner process.
OwnerLookup x11_owner_lookup();

// A logical position for the panel, and the scale it was worked out at.
struct Placement {
  double x = 0;
  double y = 0;
  double scale = 1.0;
};

// Where the panel goes: beside `owner` within the work area of the first
// monitor holding its centre, else of `primary`, else a 1440 × 900 area at
// the origin; centred in that area without a valid owner.
Placement place(std::optional<OwnerRect> owner, const std::vector<shell::Monitor>& monitors,
                std::optional<shell::Monitor> primary);

// The trace line's text after its prefix: window id, frame and position.
std::string trace_text(std::uint32_t window_id, std::optional<OwnerRect> owner, const Placement& p);

// Makes the hidden, parked panel unless it exists. False when it could not
// be made.
bool create_window(shell::Shell& shell);
// Places and shows the panel beside the window; the owner's application
// name, or the error "AI chat panel not created".
Result<std::optional<std::string>> present(shell::Shell& shell, std::uint32_t window_id, const OwnerLookup& lookup);
// Hides the panel if it exists.
void dismiss(shell::Shell& shell);

// {"ownerAppName": name or null}
json::OrderedJson serialize(const std::optional<std::string>& owner_app_name);

}  // namespace tavix::ai_chat::panel
