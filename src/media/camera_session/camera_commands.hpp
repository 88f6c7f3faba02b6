#pragma once
// The camera commands' logic: start and stop with the intent, the format and
// device preferences with their restart, the publish state, the preview
// state line, and the camera and mode lists. Starts, stops and restarts hold
// the camera's turn from their first read to their reply.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/camera/v4l2_capture.hpp"
#include "media/camera_session/camera_session.hpp"

namespace tavix::camera_session {

struct CameraPrefsResult {
  bool applied = false;
  bool in_room = false;
  bool used_default_fallback = false;
  std::optional<std::string> error;
  json::OrderedJson to_json() const;
};

// {"published": bool}, or the error "not in room". Another failure starts
// the self-heal and answers false.
Task<Result<bool>> start_camera_command(CameraContext context);
Task<void> stop_camera_command(CameraContext context);
// The preference is present only with all three values given and non-zero.
Task<CameraPrefsResult> set_camera_prefs(CameraContext context, std::optional<std::uint32_t> width,
                                         std::optional<std::uint32_t> height, std::optional<std::uint32_t> frame_rate);
// Errors: the camera list's error text.
Task<Result<CameraPrefsResult>> set_camera_device(CameraContext context, std::string device_id);
json::OrderedJson camera_publish_state(const CameraContext& context);

// "acquired", "released" and "failed" pass; anything else is "unknown".
std::string_view preview_state(std::string_view state);
// ASCII letters, digits, '-', '.' and '_' only, at most 48 of them.
std::string sanitize_preview_reason(std::string_view reason);
void log_camera_preview_state(std::string_view state, std::optional<std::string_view> reason);

}  // namespace tavix::camera_session
