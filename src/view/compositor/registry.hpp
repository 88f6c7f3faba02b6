#pragma once
// The process-wide face of the compositor: the registry of remote windows
// (written whole by the compositor thread, read by anyone) and the side
// tables that several threads share, each behind a lock of its own and
// each held only for one lookup or update.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancellation.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "view/compositor/types.hpp"

namespace tavix::shell {
class Shell;
}

namespace tavix::compositor {

// ---- the registry ----

// Swapped in whole by the compositor thread.
void replace_registry(std::vector<RemoteWindowEntry> entries);

// An explicit owner is taken as it is; without one, the owner of the first
// entry with this window id.
std::optional<WindowKey> resolve_window_key(std::uint32_t window_id, const std::optional<std::string>& owner);
bool has_window(const WindowKey& key);
bool is_window_shown(std::uint32_t window_id, const std::optional<std::string>& owner);

struct ShareTarget {
  std::string owner_identity;
  std::optional<std::string> share_instance_id;  // absent when empty
  bool is_display = false;                       // display or display region
};
std::optional<ShareTarget> window_share_target(std::uint32_t window_id, const std::optional<std::string>& owner);
std::optional<ContentCrop> window_content_crop(std::string_view owner_identity, std::uint32_t window_id);
std::vector<std::string> pointer_overlay_labels(std::string_view owner_identity, std::uint32_t window_id);
std::vector<RemoteWindowEntry> list_windows();

// The reply item of compositor_list_windows.
json::OrderedJson entry_json(const RemoteWindowEntry& entry);

// ---- side tables ----

std::optional<std::pair<std::uint32_t, std::uint32_t>> canonical_source_size(const WindowKey& key);
void record_canonical_source_size(const WindowKey& key, std::uint32_t width, std::uint32_t height);
void forget_canonical_source_size(const WindowKey& key);

// True for a key the table does not hold (a window counts as on screen
// until the compositor says otherwise).
bool is_window_visible(const WindowKey& key);
std::size_t paused_window_count();
void replace_visibility(std::vector<std::pair<WindowKey, bool>> table);

// Stamps with the given clock (the real one by default).
void record_frame_arrival(const WindowKey& key, Clocks& clocks = system_clocks());
std::vector<WindowKey> last_frame_snapshot();
std::optional<MonoTime> last_frame_instant(const WindowKey& key);
void forget_last_frame(const WindowKey& key);
void forget_owner_last_frames(std::string_view owner_identity);
void clear_last_frames();

// A fresh token for the key's stream task; a token the key held before is
// cancelled (after the table's lock is released).
CancellationToken register_stream_task(const WindowKey& key);
void cancel_stream_task(const WindowKey& key);
void cancel_owner_stream_tasks(std::string_view owner_identity);
void cancel_all_stream_tasks();

// Set (on the GUI thread) once the overlay's page has loaded. An overlay is
// shown only from then on: mapped earlier, it would show whatever the page
// paints before it is styled, over the video.
using OverlayPageLoaded = std::shared_ptr<const std::atomic<bool>>;
// Set (on the GUI thread) while the overlay's page has painted its document
// at the overlay's size, and cleared when a new document replaces it (its
// renderer died). Where no compositing manager runs, the overlay's pixels
// are blended into the video only while it is set: before, the window holds
// what the page paints before it is styled (its opaque background), or what
// it held at another size. Where one runs, the shell keeps the window at
// opacity 0 for as long, which leaves it out of what that one composes.
using OverlayPagePainted = std::shared_ptr<const std::atomic<bool>>;
// A handle stored without a flag has no page to wait for.
void set_overlay_handle(Overlay which, const WindowKey& key, NativeWindow handle, OverlayPageLoaded loaded = nullptr,
                        OverlayPagePainted painted = nullptr);
std::optional<NativeWindow> overlay_handle(Overlay which, const WindowKey& key);
// False for a key without a handle.
bool overlay_page_loaded(Overlay which, const WindowKey& key);
bool overlay_page_painted(Overlay which, const WindowKey& key);
void forget_overlay_handle(Overlay which, const WindowKey& key);

// A surface that moved or resized since the last tick, with the client size
// its last resize reported (none when only moves came).
struct PendingGeometry {
  WindowKey key;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> client_size;
  friend bool operator==(const PendingGeometry&, const PendingGeometry&) = default;
};
// A size replaces the one noted for the key; none keeps it.
void add_pending_geometry(const WindowKey& key,
                          std::optional<std::pair<std::uint32_t, std::uint32_t>> client_size = std::nullopt);
std::vector<PendingGeometry> take_pending_geometry();

// The shell, once the feed has stored it; none until then (no web view can
// be reached yet).
// Clear it (null) before the shell goes: from then on nothing reaches it.
void set_application_handle(shell::Shell* shell);
shell::Shell* application_handle();
// Runs `f` with the shell under the slot's lock, so that the shell cannot
// be taken away meanwhile; `f` must not wait (posting to the GUI thread
// never does). Nothing when the slot is empty.
void with_application_handle(const std::function<void(shell::Shell&)>& f);

// Empties every table (tests).
void reset_tables_for_test();

}  // namespace tavix::compositor
