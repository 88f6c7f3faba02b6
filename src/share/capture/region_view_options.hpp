#pragma once
// What a region window's toolbar shows, and the events that keep it current:
// whether the region is shared, the share priority, drawing, the voice
// assistant, who controls the region and its shared audio. The state lives
// with its owners (the meeting session, the share preferences, the sharer
// overlay, the assistant, the remote-control grants); this module only
// gathers it through `RegionViewSources` and sends it, keyed by the region
// window's label, to every page.
//
//   region_view_sources().update([](RegionViewSources& s) { s.draw_active = ...; });  // at start-up
//   emit_share_state(shell, token, true);  // when a share of `token` starts

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "shell/ui_events.hpp"

namespace tavix::capture {

inline constexpr std::string_view kRegionShareStateChanged = "region-share-state-changed";
inline constexpr std::string_view kRegionViewOptionsChanged = "region-view-options-changed";
inline constexpr std::string_view kRegionControlStateChanged = "region-control-state-changed";
inline constexpr std::string_view kMultipleControllers = "Multiple participants";
inline constexpr std::string_view kDrawNeedsShare = "Tavix View must be actively shared before Draw can change";

struct ShareAudioState {
  bool enabled = false;
  bool available = false;
  std::optional<std::string> error;
};

struct RegionViewOptions {
  bool share_active = false;
  std::string priority = "automatic";
  bool draw_active = false;
  bool ai_chat_enabled = false;
  bool ai_chat_active = false;
  std::optional<std::string> controller_name;
  bool audio_enabled = false;
  bool audio_available = false;
  std::optional<std::string> audio_error;
};

// A remote-control status as its owner reports it.
struct ControlStatusEvent {
  std::string status;  // only "active", "stopped" and "disabled" are shown
  std::uint32_t window_id = 0;
  std::optional<std::string> controller_id;
};

// How the view options reach the state of their owners. Each owner sets its
// readers once it exists; an unset reader gives the neutral value (not
// shared, "automatic", off, nobody, no audio). The session's reader,
// `is_shared`, also stands for "the session state exists".
struct RegionViewSources {
  std::function<bool(std::uint32_t token)> is_shared;
  // The saved default share priority; none while the store is not set up.
  std::function<std::optional<std::string>()> default_priority;
  std::function<bool(std::uint32_t token)> draw_active;
  // Applies drawing to the token's sharer overlay.
  std::function<Result<void>(std::uint32_t token, bool active)> apply_draw_active;
  // The assistant's "enabled" setting; none while its settings are not set up.
  std::function<std::optional<bool>()> ai_chat_enabled;
  // The token the assistant's current session is on, if any.
  std::function<std::optional<std::uint32_t>()> ai_chat_active_window;
  std::function<void()> ai_chat_stop;
  // The controller identities of the active grants on the token, read under
  // the grant table's own lock.
  std::function<std::vector<std::string>(std::uint32_t token)> controllers;
  // A participant's display name in the joined room; none when absent.
  std::function<std::optional<std::string>(std::string_view identity)> participant_display_name;
  std::function<ShareAudioState(std::uint32_t token)> share_audio_state;
};

// The process-wide readers. Reads hand out a copy, so a reader is never
// called under this lock.
class RegionViewSourcesSlot {
 public:
  RegionViewSources snapshot() const;
  void update(const std::function<void(RegionViewSources&)>& change);

 private:
  mutable std::mutex mutex_;
  RegionViewSources sources_;
};
RegionViewSourcesSlot& region_view_sources();

// The region window's label of a token ("region-window-<n>"), from the
// title of its catalog record; none for a token of no region window.
std::optional<std::string> region_label_of(std::uint32_t token);

RegionViewOptions view_options(const RegionViewSources& sources, std::uint32_t token);
json::OrderedJson view_options_to_json(const RegionViewOptions& options);
std::string view_options_json(const RegionViewOptions& options);

// The remote controller's name to show for the token: the one controller's
// display name, "Multiple participants" for two or more, none for nobody.
std::optional<std::string> controller_name(const RegionViewSources& sources, std::uint32_t token);

// The control state an event gives, or none when it shows nothing (another
// status). {"active", "controllerName", "controllerIdentity"} in the
// payload's order.
struct RegionControlState {
  bool active = false;
  std::optional<std::string> controller_name;
  // The one controller's identity, by which the page tells the name apart
  // from another of the same look; none for nobody or several.
  std::optional<std::string> controller_identity;
};
std::optional<RegionControlState> control_state_for(const RegionViewSources& sources, const ControlStatusEvent& event);
// The control state as the grants on the token stand now, whatever event
// came last: what a region window's new document is given.
RegionControlState current_control_state(const RegionViewSources& sources, std::uint32_t token);
// The script that gives `state` to the region window's page
// (`window.__tavixRegionControlState`, {"active", "controllerName",
// "controllerIdentity"}).
std::string control_state_script(const RegionControlState& state);

// The events. Each does nothing for a token of no region window.
void emit_view_options(shell::UiEvents& events, const RegionViewSources& sources, std::uint32_t token);
void emit_share_state(shell::UiEvents& events, const RegionViewSources& sources, std::uint32_t token, bool shared);
void emit_control_state(shell::UiEvents& events, const RegionViewSources& sources, const ControlStatusEvent& event);

// With the process-wide readers.
void emit_view_options(shell::UiEvents& events, std::uint32_t token);
void emit_share_state(shell::UiEvents& events, std::uint32_t token, bool shared);
void emit_control_state(shell::UiEvents& events, const ControlStatusEvent& event);

// Stops the assistant's session when it is on the shared token, then
// re-sends the view options; the assistant is off afterwards either way.
bool ai_chat_stop(shell::UiEvents& events, const RegionViewSources& sources, std::uint32_t token);
// Drawing on a shared token: applied, the options re-sent, `active` back.
Result<bool> set_draw_active(shell::UiEvents& events, const RegionViewSources& sources, std::uint32_t token,
                             bool active);

}  // namespace tavix::capture
