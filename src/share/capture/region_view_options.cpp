#include "share/capture/region_view_options.hpp"

#include <algorithm>

#include "share/capture/target_catalog.hpp"

namespace tavix::capture {
namespace {

json::OrderedJson text_or_null(const std::optional<std::string>& text) {
  return text ? json::OrderedJson(*text) : json::OrderedJson(nullptr);
}

std::optional<std::string> display_name(const RegionViewSources& sources, std::string_view identity) {
  if (!sources.participant_display_name) return std::nullopt;
  return sources.participant_display_name(identity);
}

}  // namespace

RegionViewSources RegionViewSourcesSlot::snapshot() const {
  std::lock_guard lock(mutex_);
  return sources_;
}

void RegionViewSourcesSlot::update(const std::function<void(RegionViewSources&)>& change) {
  std::lock_guard lock(mutex_);
  change(sources_);
}

RegionViewSourcesSlot& region_view_sources() {
  static RegionViewSourcesSlot slot;
  return slot;
}

std::optional<std::string> region_label_of(std::uint32_t token) {
  auto record = target_catalog().get(token);
  if (!record) return std::nullopt;
  return label_for_selector(record->title);
}

RegionViewOptions view_options(const RegionViewSources& s, std::uint32_t token) {
  RegionViewOptions o;
  o.share_active = s.is_shared && s.is_shared(token);
  if (s.default_priority)
    if (auto p = s.default_priority()) o.priority = *p;
  o.draw_active = s.draw_active && s.draw_active(token);
  o.ai_chat_enabled = s.ai_chat_enabled && s.ai_chat_enabled().value_or(false);
  o.ai_chat_active = s.ai_chat_active_window && s.ai_chat_active_window() == token;
  o.controller_name = controller_name(s, token);
  if (s.share_audio_state) {
    auto audio = s.share_audio_state(token);
    o.audio_enabled = audio.enabled;
    o.audio_available = audio.available;
    o.audio_error = std::move(audio.error);
  }
  return o;
}

json::OrderedJson view_options_to_json(const RegionViewOptions& o) {
  json::OrderedJson j;
  j["shareActive"] = o.share_active;
  j["priority"] = o.priority;
  j["drawActive"] = o.draw_active;
  j["aiChatEnabled"] = o.ai_chat_enabled;
  j["aiChatActive"] = o.ai_chat_active;
  j["controllerName"] = text_or_null(o.controller_name);
  j["audioEnabled"] = o.audio_enabled;
  j["audioAvailable"] = o.audio_available;
  j["audioError"] = text_or_null(o.audio_error);
  return j;
}

std::string view_options_json(const RegionViewOptions& options) { return json::dump(view_options_to_json(options)); }

std::optional<std::string> controller_name(const RegionViewSources& s, std::uint32_t token) {
  if (!s.controllers) return std::nullopt;
  auto ids = s.controllers(token);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.empty()) return std::nullopt;
  if (ids.size() > 1) return std::string(kMultipleControllers);
  return display_name(s, ids.front());
}

std::optional<RegionControlState> control_state_for(const RegionViewSources& s, const ControlStatusEvent& event) {
  const bool active = event.status == "active";
  if (!active && event.status != "stopped" && event.status != "disabled") return std::nullopt;
  std::vector<std::string> ids;
  if (s.is_shared && s.controllers) {
    ids = s.controllers(event.window_id);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  }
  std::optional<std::string> name;
  if (s.is_shared) name = controller_name(s, event.window_id);
  std::optional<std::string> identity;
  if (ids.size() == 1) identity = ids.front();
  if (active) {
    if (!name && event.controller_id) {
      name = display_name(s, *event.controller_id);
      identity = event.controller_id;
    }
    if (!name) identity.reset();
    return RegionControlState{true, std::move(name), std::move(identity)};
  }
  // Another controller may still hold a grant on the window.
  if (name) return RegionControlState{true, std::move(name), std::move(identity)};
  return RegionControlState{false, std::nullopt, std::nullopt};
}

RegionControlState current_control_state(const RegionViewSources& s, std::uint32_t token) {
  // A stop names no controller of its own: what it gives is the grants'.
  return control_state_for(s, ControlStatusEvent{"stopped", token, std::nullopt})
      .value_or(RegionControlState{false, std::nullopt, std::nullopt});
}

std::string control_state_script(const RegionControlState& state) {
  json::OrderedJson j;
  j["active"] = state.active;
  j["controllerName"] = text_or_null(state.controller_name);
  j["controllerIdentity"] = text_or_null(state.controller_identity);
  return "window.__tavixRegionControlState?.(" + json::dump(j) + ");";
}

void emit_view_options(shell::UiEvents& events, const RegionViewSources& sources, std::uint32_t token) {
  auto label = region_label_of(token);
  if (!label) return;
  json::OrderedJson payload;
  payload["selectorLabel"] = *label;
  payload["state"] = view_options_to_json(view_options(sources, token));
  events.emit_all(kRegionViewOptionsChanged, payload);
}

void emit_share_state(shell::UiEvents& events, const RegionViewSources& sources, std::uint32_t token, bool shared) {
  auto label = region_label_of(token);
  if (!label) return;
  json::OrderedJson payload;
  payload["active"] = shared;
  payload["selectorLabel"] = *label;
  payload["windowId"] = token;
  events.emit_all(kRegionShareStateChanged, payload);
  if (sources.is_shared) emit_view_options(events, sources, token);
}

void emit_control_state(shell::UiEvents& events, const RegionViewSources& sources, const ControlStatusEvent& event) {
  auto state = control_state_for(sources, event);
  if (!state) return;
  auto label = region_label_of(event.window_id);
  if (!label) return;
  json::OrderedJson payload;
  payload["selectorLabel"] = *label;
  payload["active"] = state->active;
  payload["controllerName"] = text_or_null(state->controller_name);
  payload["controllerIdentity"] = text_or_null(state->controller_identity);
  events.emit_all(kRegionControlStateChanged, payload);
}

void emit_view_options(shell::UiEvents& events, std::uint32_t token) {
  emit_view_options(events, region_view_sources().snapshot(), token);
}
void emit_share_state(shell::UiEvents& events, std::uint32_t token, bool shared) {
  emit_share_state(events, region_view_sources().snapshot(), token, shared);
}
void emit_control_state(shell::UiEvents& events, const ControlStatusEvent& event) {
  emit_control_state(events, region_view_sources().snapshot(), event);
}

bool ai_chat_stop(shell::UiEvents& events, const RegionViewSources& s, std::uint32_t token) {
  const bool shared = s.is_shared && s.is_shared(token);
  if (shared && s.ai_chat_active_window && s.ai_chat_active_window() == token && s.ai_chat_stop) {
    s.ai_chat_stop();
    emit_view_options(events, s, token);
  }
  return false;
}

Result<bool> set_draw_active(shell::UiEvents& events, const RegionViewSources& s, std::uint32_t token, bool active) {
  if (!(s.is_shared && s.is_shared(token))) return fail(std::string(kDrawNeedsShare));
  if (!s.apply_draw_active) return fail("drawing on a shared Tavix View is not available yet");
  if (auto applied = s.apply_draw_active(token, active); !applied) return fail(applied.error());
  emit_view_options(events, s, token);
  return active;
}

}  // namespace tavix::capture
