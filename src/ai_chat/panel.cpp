/*
 * Creates, places, shows and hides the one assistant window. create_window has to succeed before
 * present can work. present asks the lookup for the shared window's frame and application name,
 * lets place turn the frame and the monitors into a logical position, then moves the window before
 * showing it. No state is kept here: the shell, asked by kLabel, knows whether the window exists.
 */
#include "ai_chat/panel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "logging/log.hpp"
#include "platform/window_info/window_info.hpp"
#include "share/capture/capture_target.hpp"

namespace tavix::ai_chat::panel {
namespace {

constexpr const char* kTarget = "desktop_lib::ai_chat::panel";
constexpr const char* kBrowserArgs =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --ignore-gpu-blocklist --enable-gpu "
    "--enable-gpu-compositing --enable-zero-copy --enable-accelerated-video-decode";

struct Area {
  double x = 0, y = 0, width = 0, height = 0;
};

// Falls back to the monitor's full bounds when its work area has no size.
Area work_area(const shell::Monitor& m) {
  if (m.work_width > 0 && m.work_height > 0)
    return {double(m.work_x), double(m.work_y), double(m.work_width), double(m.work_height)};
  return {double(m.x), double(m.y), double(m.width), double(m.height)};
}

// The right and bottom edges are excluded, so a point on the border of two adjoining areas belongs
// to one only: an area from 0 of width 1920 holds 1919 but not 1920.
bool contains(const Area& a, std::int64_t px, std::int64_t py) {
  return a.x <= double(px) && double(px) < a.x + a.width && a.y <= double(py) && double(py) < a.y + a.height;
}

// Clamped before the cast, because converting a double outside int's range is undefined.
int rounded(double v) { return static_cast<int>(std::clamp(std::round(v), -2147483648.0, 2147483647.0)); }

}  // namespace

Placement place(std::optional<OwnerRect> owner, const std::vector<shell::Monitor>& monitors,
                std::optional<shell::Monitor> primary) {
  if (owner && (owner->width <= 0 || owner->height <= 0)) owner.reset();
  std::optional<shell::Monitor> chosen;
  if (owner) {
    // Summed in 64 bits, as a large x plus half the width could overflow 32. The centre is still
    // in physical pixels, like the work areas it is tested against; one that lies in no work area
    // falls to the primary monitor.
    const std::int64_t cx = std::int64_t{owner->x} + owner->width / 2;
    const std::int64_t cy = std::int64_t{owner->y} + owner->height / 2;
    for (const auto& m : monitors) {
      if (contains(work_area(m), cx, cy)) {
        chosen = m;
        break;
      }
    }
  }
  if (!chosen) chosen = primary;
  Area area{0, 0, 1440, 900};
  double scale = 1.0;
  if (chosen) {
    area = work_area(*chosen);
    // The scale divides everything below, so zero, negative, infinite or NaN values leave it at 1.
    if (chosen->scale > 0 && std::isfinite(chosen->scale)) scale = chosen->scale;
  }
  // Everything in logical pixels from here on.
  const double l = area.x / scale, t = area.y / scale, wd = area.width / scale, h = area.height / scale;
  Placement p;
  p.scale = scale;
  // On the default 1440 × 900 area this gives x = (1440 - 340) / 2 = 550 and y = (900 - 440) / 2 =
  // 230.
  if (!owner) {
    p.x = l + (wd - kWidth) / 2;
    p.y = t + (h - kHeight) / 2;
    return p;
  }
  // A 1920 × 1080 area at scale 1.25 is 1536 × 864 logical. An owner at (100, 100) sized 1200 ×
  // 800 has its right edge at 1040 and its bottom at 720; 1040 + 340 fits, so the panel goes to
  // (1040, 280). Without room on the right it is set against the area's right edge and may cover
  // the owner.
  const double right = (double(owner->x) + owner->width) / scale;
  const double bottom = (double(owner->y) + owner->height) / scale;
  const double wanted_x = l + wd < right + kWidth ? l + wd - kWidth : right;
  const double wanted_y = bottom - kHeight;
  // The inner max keeps the upper bound from dropping below the lower one, which std::clamp does
  // not allow. In an area smaller than the panel, its left or top edge wins.
  p.x = std::clamp(wanted_x, l, std::max(l, l + wd - kWidth));
  p.y = std::clamp(wanted_y, t, std::max(t, t + h - kHeight));
  return p;
}

// Without a valid owner the line reads like "ai_chat_panel_present window_id=7 frame=None
// pos=(550.00, 230.00)".
std::string trace_text(std::uint32_t window_id, std::optional<OwnerRect> owner, const Placement& p) {
  std::string frame = "None";
  if (owner && owner->width > 0 && owner->height > 0)
    frame = "Some(WindowFrame { x: " + std::to_string(owner->x) + ", y: " + std::to_string(owner->y) +
            ", width: " + std::to_string(owner->width) + ", height: " + std::to_string(owner->height) + " })";
  char pos[96];
  std::snprintf(pos, sizeof pos, "(%.2f, %.2f)", p.x, p.y);
  return "ai_chat_panel_present window_id=" + std::to_string(window_id) + " frame=" + frame + " pos=" + pos;
}

// The frame and the name are looked up independently, so either can be missing. A token that does
// not resolve to a window gives empty facts, and present then centres the panel. The X connection
// is opened anew for each lookup.
OwnerLookup x11_owner_lookup() {
  return [](std::uint32_t window_id) {
    OwnerFacts facts;
    auto target = capture::capture_targets().resolve(window_id);
    if (!target || target->kind != platform::input::TargetKind::window) return facts;
    if (target->key.handle != 0) {
      if (auto x = platform::window_info::X11Connection::open()) {
        if (auto f = platform::window_info::window_frame(
                *x, static_cast<platform::window_info::WindowHandle>(target->key.handle)))
          facts.frame = OwnerRect{f->x, f->y, f->width, f->height};
      }
    }
    if (target->key.owner_pid != 0) {
      if (auto path = platform::window_info::process_image_path(target->key.owner_pid)) {
        const std::filesystem::path p(*path);
        // "/usr/bin/app" gives "app"; a path without a last component is used whole.
        facts.app_name = p.has_filename() ? p.filename().string() : *path;
      }
    }
    return facts;
  };
}

bool create_window(shell::Shell& shell) {
  // Calling again is harmless: an existing panel counts as success and is not moved.
  if (shell.has_window(kLabel)) return true;
  shell::WindowSpec spec;
  spec.label = std::string(kLabel);
  spec.page = "ai-chat-panel.html";
  spec.title = "AI Chat";
  spec.width = kWidth;
  spec.height = kHeight;
  spec.visible = false;
  spec.decorations = false;
  spec.resizable = false;
  spec.always_on_top = true;
  spec.skip_taskbar = true;
  spec.transparent = true;
  spec.shadow = false;
  // Showing it leaves the focus where the sharer works; a click on it gives
  // it the focus, so a turn can be typed.
  spec.show_without_activating = true;
  spec.focus_on_click = true;
  spec.browser_args = kBrowserArgs;
  if (auto r = shell.create_window(spec); !r) {
    TAVIX_ERROR(kTarget, "ai_chat_panel: failed to create panel: {}", r.error());
    return false;
  }
  (void)shell.set_position(kLabel, kParked, kParked);
  TAVIX_INFO(kTarget, "{}", "ai_chat_panel: Windows panel created (hidden, off-screen)");
  return true;
}

Result<std::optional<std::string>> present(shell::Shell& shell, std::uint32_t window_id, const OwnerLookup& lookup) {
  // An empty lookup is allowed and acts like an unknown window.
  const OwnerFacts facts = lookup ? lookup(window_id) : OwnerFacts{};
  std::optional<OwnerRect> owner = facts.frame;
  if (owner && (owner->width <= 0 || owner->height <= 0)) owner.reset();
  const Placement p = place(owner, shell.monitors(), shell.monitor_of(""));
  // The variable only has to exist, whatever its value. The trace comes before the existence
  // check, so it is written even when the panel is missing.
  if (std::getenv("TAVIX_TRACE_PANEL_GEOMETRY") != nullptr)
    TAVIX_INFO(kTarget, "{}", "TAVIX_TRACE_PANEL_GEOMETRY: " + trace_text(window_id, owner, p));
  if (!shell.has_window(kLabel)) {
    TAVIX_WARN(kTarget, "{}", "ai_chat_panel: present called but the panel does not exist");
    return fail("AI chat panel not created");
  }
  (void)shell.set_position(kLabel, rounded(p.x), rounded(p.y));
  (void)shell.show(kLabel);
  // An empty name is still success: the panel is up, but its owner's application is unknown.
  return facts.app_name;
}

void dismiss(shell::Shell& shell) {
  // Only hidden, so the next present can reuse the same window.
  if (shell.has_window(kLabel)) (void)shell.hide(kLabel);
}

// The key is written in both cases, so a reader sees null rather than a missing field.
json::OrderedJson serialize(const std::optional<std::string>& owner_app_name) {
  json::OrderedJson out = json::OrderedJson::object();
  if (owner_app_name) out["ownerAppName"] = *owner_app_name;
  else out["ownerAppName"] = nullptr;
  return out;
}

}  // namespace tavix::ai_chat::panel
