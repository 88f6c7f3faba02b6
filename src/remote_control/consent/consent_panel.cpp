/*
 * Creates, places, shows and hides the consent panel. present() computes the placement on the
 * calling thread and queues the window work for the GUI thread; dismiss() queues the hiding the
 * same way. Each takes a new number from the shared counter, and a queued task whose number is no
 * longer the latest does nothing. Placement is worked out in physical pixels and divided by the
 * monitor's scale when applied.
 */
#include "remote_control/consent/consent_panel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "logging/log.hpp"

namespace tavix::remote_control::consent {
namespace {

constexpr const char* kTarget = "desktop_lib::control_consent";

// Clamps before the cast, because converting a double outside int's range is undefined.
int rounded_i32(double v) {
  const double r = std::round(v);
  return static_cast<int>(std::clamp(r, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                     static_cast<double>(std::numeric_limits<std::int32_t>::max())));
}

}  // namespace

Placement place(std::optional<std::pair<int, int>> cursor, const std::vector<shell::Monitor>& monitors, double height) {
  const auto [cx, cy] = cursor.value_or(std::pair<int, int>{0, 0});
  shell::Monitor m{0, 0, 1920, 1080, 1.0};
  for (const auto& candidate : monitors) {
    // The right and bottom edges are exclusive: with two 1920-wide monitors side by side, x = 1920
    // belongs to the second, so no point on the seam matches both.
    if (cx >= candidate.x && cx < candidate.x + candidate.width && cy >= candidate.y &&
        cy < candidate.y + candidate.height) {
      m = candidate;
      break;
    }
  }
  const double scale = std::max(m.scale, 1.0);
  const int width = rounded_i32(kPanelWidth * scale);
  const int margin = rounded_i32(kTopMargin * scale);
  Placement p;
  p.scale = scale;
  // NaN passes through std::clamp unchanged, so it is caught first and becomes the minimum height.
  p.height = std::isnan(height) ? kMinHeight : std::clamp(height, kMinHeight, kMaxHeight);
  // At scale 1.5 the panel is 630 physical pixels wide, so a 2560-wide monitor gives (2560 - 630)
  // / 2 = 965. On a 400-wide monitor at scale 1 the result is -10, and the next line keeps the
  // panel at the left edge instead.
  const std::int64_t half = (static_cast<std::int64_t>(m.width) - width) / 2;  // toward zero
  p.x = half >= 1 ? static_cast<int>(m.x + half) : m.x;
  // Added in 64 bits so that a monitor at an extreme offset cannot overflow before the clamp.
  p.y = static_cast<int>(std::clamp<std::int64_t>(static_cast<std::int64_t>(m.y) + margin,
                                                  std::numeric_limits<std::int32_t>::min(),
                                                  std::numeric_limits<std::int32_t>::max()));
  return p;
}

void ConsentPanel::create_panel(shell::Shell& shell) {
  if (shell.has_window(kLabel)) return;
  shell::WindowSpec spec;
  spec.label = kLabel;
  spec.page = "control-consent.html";
  spec.title = "Tavix";
  spec.width = kPanelWidth;
  spec.height = static_cast<int>(kMinHeight);
  spec.decorations = false;
  spec.resizable = false;
  spec.always_on_top = true;
  spec.visible = false;
  spec.transparent = true;
  spec.skip_taskbar = true;
  // Never takes the focus: the sharer keeps typing where they were.
  spec.show_without_activating = true;
  if (auto r = shell.create_window(spec); !r) {
    TAVIX_ERROR(kTarget, "control_consent: failed to create Windows panel: {}", r.error());
    return;
  }
  // kParked is physical while the shell takes logical pixels, hence the division: at scale 1.5,
  // -10000 becomes -6667.
  const double scale = shell.monitor_of(kLabel).value_or(shell::Monitor{}).scale;
  (void)shell.set_position(kLabel, rounded_i32(kParked / std::max(scale, 1.0)),
                           rounded_i32(kParked / std::max(scale, 1.0)));
  (void)shell.set_ignore_cursor_events(kLabel, false);
  TAVIX_INFO(kTarget, "control_consent: Windows panel created (hidden, off-screen)");
}

// Success means only that the work was queued; a later failure to resize, move or show is just
// logged. `shell` is captured by reference and must outlive the task.
Result<void> ConsentPanel::present(shell::Shell& shell, double height) {
  if (!shell.has_window(kLabel)) return fail("control consent panel not created");
  const Placement p = place(shell.cursor_position(), shell.monitors(), height);
  const std::uint64_t seq = counter_.fetch_add(1, std::memory_order_acq_rel) + 1;
  shell.post_to_gui([this, &shell, seq, p] {
    // If present() took 1 and dismiss() then took 2, the first task finds 2 here and leaves the
    // panel alone.
    if (counter_.load(std::memory_order_acquire) != seq) return;
    auto apply = [&]() -> Result<void> {
      if (auto r = shell.set_size(kLabel, kPanelWidth, rounded_i32(p.height)); !r)
        return fail("resize consent panel failed: " + r.error());
      // The shell places windows in logical pixels.
      if (auto r = shell.set_position(kLabel, rounded_i32(p.x / p.scale), rounded_i32(p.y / p.scale)); !r)
        return fail("position consent panel failed: " + r.error());
      (void)shell.set_ignore_cursor_events(kLabel, false);
      if (auto r = shell.show(kLabel); !r) return fail("show consent panel without activation failed: " + r.error());
      return {};
    };
    if (auto r = apply(); !r) TAVIX_WARN(kTarget, "control_consent: presentation failed: {}", r.error());
  });
  return {};
}

void ConsentPanel::dismiss(shell::Shell& shell, std::function<void()> done) {
  // The number is taken before the window check, so queued presentations are cancelled even when
  // there is no panel to hide.
  const std::uint64_t seq = counter_.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (!shell.has_window(kLabel)) return;
  shell.post_to_gui([this, &shell, seq, done = std::move(done)] {
    if (counter_.load(std::memory_order_acquire) != seq) return;
    (void)shell.set_ignore_cursor_events(kLabel, true);
    (void)shell.hide(kLabel);
    if (done) done();
  });
}

ConsentPanel& panel() {
  // Allocated and never deleted, because queued tasks hold `this` and could otherwise run after
  // static destruction.
  static ConsentPanel* p = new ConsentPanel();  // outlives every GUI task
  return *p;
}

}  // namespace tavix::remote_control::consent
