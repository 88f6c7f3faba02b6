#pragma once
// The consent panel: the small always-on-top page (`control-consent`) on
// which the sharer answers a control request. It is made once at set-up,
// hidden far off-screen, and only resized, moved to the top centre of the
// monitor under the cursor and shown (never activated: the sharer's window
// keeps the keyboard focus) when its page asks; a dismissal hides it again.
//
// Presentations and dismissals are ordered by one counter: work queued for
// the GUI thread applies only while the counter still holds the value it was
// queued with, so a later presentation or a dismissal cancels it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/expected.hpp"
#include "shell/shell.hpp"

namespace tavix::remote_control::consent {

inline constexpr const char* kLabel = "control-consent";
inline constexpr int kPanelWidth = 420;  // logical pixels
inline constexpr int kTopMargin = 96;    // logical pixels
inline constexpr double kMinHeight = 120;
inline constexpr double kMaxHeight = 360;
inline constexpr int kParked = -10000;  // physical pixels, both axes

// Where a presentation puts the panel.
struct Placement {
  double height = kMinHeight;  // logical
  int x = 0;                   // physical, the top-left corner
  int y = 0;
  double scale = 1.0;  // of the monitor it lands on
  bool operator==(const Placement&) const = default;
};

// The first monitor holding the cursor (else a 1920-pixel-wide one at the
// origin, scale 1), the panel centred along its top at the height clamped
// into [120, 360].
Placement place(std::optional<std::pair<int, int>> cursor, const std::vector<shell::Monitor>& monitors, double height);

class ConsentPanel {
 public:
  // Makes the hidden, parked panel unless it exists; failures are logged.
  void create_panel(shell::Shell& shell);
  // Queues the presentation on the GUI thread and returns; "control consent
  // panel not created" without the panel.
  Result<void> present(shell::Shell& shell, double height);
  // Cancels every queued presentation and hides the panel (ignoring the
  // mouse while hidden); `done` runs on the GUI thread once it is hidden, and
  // not at all when a later presentation came first or there is no panel.
  void dismiss(shell::Shell& shell, std::function<void()> done = {});

 private:
  std::atomic<std::uint64_t> counter_{0};
};

// The process's one panel.
ConsentPanel& panel();

}  // namespace tavix::remote_control::consent
