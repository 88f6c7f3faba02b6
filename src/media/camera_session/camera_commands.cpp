/*
 * Carries out the camera commands on a session: start, stop, change of format or device, along
 * with the publish state and the logging of the preview. Each command that changes something first
 * awaits the session's camera turn and keeps the guard until it returns, so its steps stay within
 * one turn across their awaits. camera_wanted holds the intent, apart from whether a camera is
 * published; after a failed start it can stay set while self-heal runs. Both preference setters
 * store first and then go through apply_change.
 */
#include "media/camera_session/camera_commands.hpp"

#include "logging/log.hpp"
#include "telemetry/analytics/analytics.hpp"

namespace tavix::camera_session {

json::OrderedJson CameraPrefsResult::to_json() const {
  json::OrderedJson out;
  out["applied"] = applied;
  out["inRoom"] = in_room;
  out["usedDefaultFallback"] = used_default_fallback;
  // The key is present even without an error, with null as its value.
  out["error"] = error ? json::OrderedJson(*error) : json::OrderedJson(nullptr);
  return out;
}

namespace {

bool in_room(session::SessionState& session) { return session.is_joined(); }

// The table's rows after a stored change: restart only a running camera
// whose setting changed.
Task<CameraPrefsResult> apply_change(CameraContext context, bool changed) {
  auto& session = *context.session;
  CameraPrefsResult result;
  result.in_room = in_room(session);
  if (!result.in_room) co_return result;
  if (!camera_published(session)) co_return result;
  // An unchanged setting counts as applied, and the running picture is not interrupted.
  if (!changed) {
    result.applied = true;
    co_return result;
  }
  auto stopping = stop_camera_publish(context);
  co_await std::move(stopping);
  // The preferences are read again here, which is how the value just stored reaches the new
  // capture.
  auto restarting = start_camera_publish(context, preferred_device_id(context), preferred_format(context));
  auto restarted = co_await std::move(restarting);
  if (restarted) {
    result.applied = true;
    result.used_default_fallback = *restarted;
    co_return result;
  }
  // A failed restart is not handed to self-heal, unlike a failed start: the intent is withdrawn
  // and the error goes back to the caller.
  session.camera_wanted.store(false);
  emit_camera_intent(context, false);
  emit_publish_state(context, false, restarted.error());
  result.error = restarted.error();
  co_return result;
}

}  // namespace

// Gives true when the camera is publishing, false when the first attempt failed and self-heal has
// taken over, and an error only outside a room.
Task<Result<bool>> start_camera_command(CameraContext context) {
  auto& session = *context.session;
  auto guard = co_await session.turn(session::Operation::camera);
  session.camera_wanted.store(true);
  emit_camera_intent(context, true);
  auto starting = start_camera_publish(context, preferred_device_id(context), preferred_format(context));
  auto started = co_await std::move(starting);
  if (started) co_return true;
  // Without a room there is nothing to retry, so the intent announced above is taken back.
  if (started.error() == kNotInRoom) {
    session.camera_wanted.store(false);
    emit_camera_intent(context, false);
    co_return fail(std::string(kNotInRoom));
  }
  TAVIX_WARN(kCameraSessionTarget,
             "session: start_camera_publish_command immediate attempt failed, starting self-heal: {}", started.error());
  context.rt().spawn("camera-self-heal", run_self_heal(context));
  co_return false;
}

Task<void> stop_camera_command(CameraContext context) {
  auto& session = *context.session;
  auto guard = co_await session.turn(session::Operation::camera);
  // Cleared before the stop is awaited, so code reading the intent meanwhile no longer sees a
  // wanted camera.
  session.camera_wanted.store(false);
  auto stopping = stop_camera_publish(context);
  co_await std::move(stopping);
  emit_publish_state(context, false, std::nullopt);
}

Task<CameraPrefsResult> set_camera_prefs(CameraContext context, std::optional<std::uint32_t> width,
                                         std::optional<std::uint32_t> height, std::optional<std::uint32_t> frame_rate) {
  auto guard = co_await context.session->turn(session::Operation::camera);
  std::optional<camera::CameraFormatPreference> wanted;
  // The three values count only together: 1280 and 720 without a rate, or with rate 0, clear the
  // stored preference.
  if (width && height && frame_rate && *width != 0 && *height != 0 && *frame_rate != 0) {
    wanted = camera::CameraFormatPreference{*width, *height, *frame_rate};
  }
  // Must be read before the new value is stored, or the comparison below would find no change.
  const auto old = preferred_format(context);
  set_preferred_format(context, wanted);
  auto applying = apply_change(context, old != wanted);
  co_return co_await std::move(applying);
}

Task<Result<CameraPrefsResult>> set_camera_device(CameraContext context, std::string device_id) {
  auto& session = *context.session;
  auto guard = co_await session.turn(session::Operation::camera);
  auto cameras = context.list_devices();
  if (!cameras) co_return fail(cameras.error().text());
  // An empty id names no particular camera, so there is nothing to look up.
  if (!device_id.empty()) {
    bool listed = false;
    for (const auto& c : *cameras) listed = listed || c.id == device_id;
    // A missing camera is reported inside a normal result, not as a failed command, and the stored
    // preference stays as it was.
    if (!listed) {
      CameraPrefsResult result;
      result.in_room = in_room(session);
      if (result.in_room)
        analytics::capture_device_changed(analytics::DeviceKind::camera, analytics::DeviceChange::failed);
      result.error = "Selected camera is no longer available";
      co_return result;
    }
  }
  const auto old = preferred_device_id(context);
  set_preferred_device_id(context, device_id);
  // Read back instead of using device_id, so both sides of the comparison come from the same
  // getter.
  const auto now = preferred_device_id(context);
  // Decided before apply_change runs, because a failed restart can leave no camera published and
  // the event would then be lost.
  const bool restarts = in_room(session) && camera_published(session) && old != now;
  auto applying = apply_change(context, old != now);
  auto result = co_await std::move(applying);
  if (restarts) {
    analytics::capture_device_changed(analytics::DeviceKind::camera, result.error ? analytics::DeviceChange::failed
                                                                                  : analytics::DeviceChange::switched);
  }
  co_return result;
}

json::OrderedJson camera_publish_state(const CameraContext& context) {
  json::OrderedJson out;
  out["publishing"] = camera_published(*context.session);
  out["intended"] = context.session->camera_wanted.load();
  return out;
}

// Only the three known words pass; other text is logged as "unknown".
std::string_view preview_state(std::string_view state) {
  if (state == "acquired" || state == "released" || state == "failed") return state;
  return "unknown";
}

// Other characters are left out, not replaced: "Not Allowed!" becomes "NotAllowed". The limit of
// 48 counts the characters kept, not those read.
std::string sanitize_preview_reason(std::string_view reason) {
  std::string out;
  for (char c : reason) {
    if (out.size() == 48) break;
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_';
    if (keep) out.push_back(c);
  }
  return out;
}

void log_camera_preview_state(std::string_view state, std::optional<std::string_view> reason) {
  if (!logging::level_enabled(logging::Level::info)) return;
  const auto s = preview_state(state);
  const auto r = sanitize_preview_reason(reason.value_or(""));
  // A reason can be empty because none was given or because no character of it was kept; both are
  // logged without one.
  if (!r.empty()) {
    TAVIX_INFO(kCameraSessionTarget, "settings: camera preview {} reason={}", s, r);
  } else {
    TAVIX_INFO(kCameraSessionTarget, "settings: camera preview {}", s);
  }
}

}  // namespace tavix::camera_session
