#pragma once
// The state the hover tab's writers share, process-wide, each piece behind a
// lock of its own: the last published presentation with its tab geometry,
// the presentation generation that orders presentations and hides, the one
// drag in progress, and the share-border colour.
//
// Lock order: the generation (N), then the geometry (G), then the
// presentation (P), G released before P is taken; the drag registry (D)
// before N. A presentation computed for an older generation can never
// overwrite a later hide or drag begin: the check and the store happen under
// N together.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/expected.hpp"
#include "overlays/hover_tab/payloads.hpp"

namespace tavix::hover_tab {

struct HoverTabGeometry {
  double x = 0, y = 0;
  double width = 40, height = 40;
  double perimeter_position = 0;
  std::uint32_t window_id = 0;
  HoverTabSide side = HoverTabSide::top;
  HoverTabAttachment attachment = HoverTabAttachment::outside;
};

struct HoverTabDrag {
  std::uint32_t kind = 0;
  std::uint32_t window_id = 0;
  std::uint64_t drag_token = 0;
  std::uint32_t source_owner_pid = 0;
  double start_perimeter_position = 0;
  std::uint64_t generation = 0;
  friend bool operator==(const HoverTabDrag&, const HoverTabDrag&) = default;
};

inline constexpr std::string_view kDefaultShareColor = "#f06cc9";

std::optional<HoverTabUpdate> current_presentation();
std::optional<HoverTabGeometry> tab_geometry();
std::uint64_t generation();
std::uint64_t next_generation();
// Stores whatever the generation.
void set_presentation(std::optional<HoverTabUpdate> update);
// Stores only while `generation` is the current one; every emitter of
// "hover-tab-update" emits only when this answers true.
bool publish_if_current(const HoverTabUpdate& update, std::uint64_t generation);

// `saved_perimeter` is read only when a new drag starts without an
// orphan to supersede (the share preferences' saved position).
Result<HoverTabDrag> begin_drag(std::uint32_t window_id, std::uint64_t drag_token, std::uint32_t kind,
                                std::uint32_t source_owner_pid, double (*saved_perimeter)());
Result<std::optional<HoverTabDrag>> check_drag(std::uint32_t window_id, std::optional<std::uint64_t> drag_token);
bool drag_active();
std::optional<HoverTabDrag> active_drag();
std::optional<HoverTabDrag> find_drag(std::uint32_t window_id, std::uint64_t drag_token);
std::optional<HoverTabDrag> end_drag(std::uint32_t window_id, std::uint64_t drag_token);
// Removes whatever drag is registered (the reset on every hide).
std::optional<HoverTabDrag> take_drag();

std::optional<std::string> parse_hex_color(std::string_view text);
// With a valid colour: stores and answers it; an invalid one answers the
// default and stores nothing. Without: the stored colour, else
// TAVIX_AUTOTEST_SHARE_COLOR when valid, else the default.
std::string share_border_color(const std::optional<std::string>& color);

// The hover tab's placement lock: outermost of the hover tab's locks; the
// drag command, the reconciliation placement and the reset below run
// under it.
std::mutex& placement_lock();
// Set while a drag is registered; automatic placement waits meanwhile.
bool drag_in_progress();
void set_drag_in_progress(bool on);

// The session's hover reset (on every hide and room change): a new
// generation, the drag taken out with the perimeter position put back to
// where it began (`restore_perimeter`), and the drag flag cleared once no
// drag is left. The removed drag, if any.
std::optional<HoverTabDrag> reset_hover_tab(void (*restore_perimeter)(double));

void reset_for_testing();

}  // namespace tavix::hover_tab
