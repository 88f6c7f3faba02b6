/*
 * Connects the page's camera commands to the camera session and to the capture layer. Most
 * handlers build a fresh CameraContext from the shell, check that it has a session, and hand the
 * work to camera_session; the mode list goes straight to the capture layer. Self-view frames take
 * a separate path, raw_command, because they are bytes and not JSON. No state is kept here:
 * session, preferences and newest frame live elsewhere.
 */
#include "commands/camera_commands.hpp"

#include "media/camera/self_view.hpp"
#include "media/camera/v4l2_capture.hpp"
#include "media/camera_session/camera_commands.hpp"

namespace tavix::camera_commands {

namespace {

using commands::Call;
using commands::CommandReply;

constexpr const char* kNoSession = "not in room";

// The frame rate stays a fraction, so 30000/1001 reaches the page exactly and not as a rounded
// 29.97.
json::OrderedJson modes_json(const std::vector<camera::CameraMode>& modes) {
  auto out = json::OrderedJson::array();
  for (const auto& m : modes) {
    json::OrderedJson mode;
    mode["width"] = m.width;
    mode["height"] = m.height;
    mode["frameRateNumerator"] = m.frame_rate_numerator;
    mode["frameRateDenominator"] = m.frame_rate_denominator;
    out.push_back(std::move(mode));
  }
  return out;
}

json::OrderedJson devices_json(const std::vector<camera::CameraDevice>& devices) {
  // Made an array from the start, so no devices gives [] and not null.
  auto out = json::OrderedJson::array();
  for (const auto& d : devices) {
    json::OrderedJson device;
    device["id"] = d.id;
    device["name"] = d.name;
    out.push_back(std::move(device));
  }
  return out;
}

}  // namespace

// Built anew for each command, so a session registered after register_commands ran is still found.
// Callers that need the session must test the pointer before using the context.
camera_session::CameraContext camera_context(shell::Shell& shell) {
  camera_session::CameraContext context;
  // Managed state lives as long as the shell.
  context.session = shell.state().get<session::SessionState>().get();
  context.preferences = shell.state().get<session::CameraDevicePreferences>().get();
  shell::Shell* sh = &shell;
  // Captures the shell's address, so copies of the context may outlive this function but not the
  // shell.
  context.emit = [sh](std::string_view event, const json::OrderedJson& payload) { sh->emit_all(event, payload); };
  context.runtime = &shell.runtime();
  return context;
}

std::optional<Result<std::string>> raw_command(std::string_view command) {
  // Nullopt means the name is not a raw command, which differs from an empty string: that is a
  // valid reply saying there is no new frame.
  if (command != "next_self_view_frame") return std::nullopt;
  // Taking the frame consumes it, so two readers would share the frames between them and neither
  // would see them all.
  auto bytes = camera_self_view::take_frame();
  return Result<std::string>(std::string(bytes.begin(), bytes.end()));
}

void register_commands(commands::Dispatcher& d) {
  // Its reply is bytes: the page fetches it on the shell's raw-call path,
  // and a call over the channel learns where to go instead.
  d.set_sync("next_self_view_frame", [](const Call&) -> CommandReply {
    return commands::reply_error("next_self_view_frame answers raw bytes: fetch it on the raw-call path");
  });

  d.set_async("start_camera_publish_command", [](Call call) -> Task<CommandReply> {
    // A local of the coroutine, so it stays in place while the awaited start is suspended. The
    // same holds in the other async handlers.
    auto context = camera_context(*call.shell);
    if (!context.session) co_return commands::reply_error(kNoSession);
    auto starting = camera_session::start_camera_command(context);
    auto started = co_await std::move(starting);
    // An error is the reply's error; otherwise the outcome is given under "published", so a caller
    // must read that field and not take a reply as proof of publishing.
    if (!started) co_return commands::reply_error(started.error());
    json::OrderedJson out;
    out["published"] = *started;
    co_return out;
  });

  d.set_async("stop_camera_publish_command", [](Call call) -> Task<CommandReply> {
    auto context = camera_context(*call.shell);
    // With no session there is nothing to stop, and the reply is the same null, so the page may
    // call stop at any time.
    if (context.session) co_await camera_session::stop_camera_command(context);
    co_return commands::reply_null();
  });

  d.set_async("set_camera_prefs", [](Call call) -> Task<CommandReply> {
    auto args = call.arguments();
    // All three are optional and are passed on as they came, so an omitted value reaches the
    // camera session as absent and not as 0.
    TAVIX_CO_ARG(width, args.optional<std::uint32_t>("width"));
    TAVIX_CO_ARG(height, args.optional<std::uint32_t>("height"));
    TAVIX_CO_ARG(frame_rate, args.optional<std::uint32_t>("frameRate"));
    auto context = camera_context(*call.shell);
    // No session is not an error here, unlike for start: the caller gets a default result in the
    // usual shape.
    if (!context.session) co_return camera_session::CameraPrefsResult{}.to_json();
    auto applying = camera_session::set_camera_prefs(context, width, height, frame_rate);
    auto result = co_await std::move(applying);
    co_return result.to_json();
  });

  d.set_async("set_camera_device", [](Call call) -> Task<CommandReply> {
    auto args = call.arguments();
    TAVIX_CO_ARG(device_id, args.required<std::string>("deviceId"));
    auto context = camera_context(*call.shell);
    if (!context.session) co_return camera_session::CameraPrefsResult{}.to_json();
    auto applying = camera_session::set_camera_device(context, device_id);
    auto result = co_await std::move(applying);
    // Changing the device can fail outright, so this result is unwrapped first; set_camera_prefs
    // gives a plain result with no error to test.
    if (!result) co_return commands::reply_error(result.error());
    co_return result->to_json();
  });

  d.set_sync("camera_publish_state", [](const Call& call) -> CommandReply {
    auto context = camera_context(*call.shell);
    // Both fields are filled in as false, so the page can read them without a special case for a
    // missing session.
    if (!context.session) {
      json::OrderedJson out;
      out["publishing"] = false;
      out["intended"] = false;
      return out;
    }
    return camera_session::camera_publish_state(context);
  });

  d.set_sync("log_camera_preview_state", [](const Call& call) -> CommandReply {
    auto args = call.arguments();
    TAVIX_ARG(state, args.required<std::string>("state"));
    TAVIX_ARG(reason, args.optional<std::string>("reason"));
    // The view points into `reason`, which lives until the handler returns; it stays empty when no
    // reason was sent.
    std::optional<std::string_view> r;
    if (reason) r = *reason;
    camera_session::log_camera_preview_state(state, r);
    return commands::reply_null();
  });

  d.set_sync("list_camera_modes", [](const Call& call) -> CommandReply {
    auto args = call.arguments();
    TAVIX_ARG(preferred, args.optional<std::string>("preferredDeviceId"));
    // Needs no session, so modes can be listed before a room is joined.
    auto modes = camera::list_native_modes(platform::v4l2::system_io(), preferred);
    if (!modes) return commands::reply_error(modes.error().text());
    return modes_json(*modes);
  });

  d.set_sync("list_camera_devices", [](const Call& call) -> CommandReply {
    // The context is used without a session test, because listing devices is also wanted outside a
    // room.
    auto devices = camera_context(*call.shell).list_devices();
    if (!devices) return commands::reply_error(devices.error().text());
    return devices_json(*devices);
  });
}

}  // namespace tavix::camera_commands
