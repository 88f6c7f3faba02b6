/*
 * Answers questions about the build and about permissions from compile-time settings and a few
 * local checks, so no handler here prompts the user. register_commands binds the answers to
 * command names, and replies are built when a call arrives. The camera answer is the one
 * permission read from the system, by probing device nodes, and the menu-bar summary is the one
 * reply that reads the session.
 */
#include "commands/app_info.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "session/state/session_state.hpp"

#ifndef TAVIX_BUILD_COMMIT
#define TAVIX_BUILD_COMMIT "0000000"
#endif
#ifndef TAVIX_BUILD_DATE
#define TAVIX_BUILD_DATE "1970-01-01"
#endif
#ifndef TAVIX_BUNDLE_IDENTIFIER
#define TAVIX_BUNDLE_IDENTIFIER "com.tavix.app"
#endif
#ifndef TAVIX_RELEASE_BUILD
// build_info compares this with 0, so a build that sets it must give an integer, while the text
// settings must be string literals.
#define TAVIX_RELEASE_BUILD 0
#endif
#ifndef TAVIX_COCKPIT_PRIVILEGED
#define TAVIX_COCKPIT_PRIVILEGED 0
#endif
#ifndef TAVIX_FEEDBACK_KEY
#define TAVIX_FEEDBACK_KEY ""
#endif
#ifndef TAVIX_FEEDBACK_ORIGIN
#define TAVIX_FEEDBACK_ORIGIN ""
#endif
#ifndef TAVIX_FEEDBACK_PRIVACY_URL
#define TAVIX_FEEDBACK_PRIVACY_URL ""
#endif

namespace tavix::app_info {

using commands::Call;
using commands::CommandReply;

json::OrderedJson build_info() {
  json::OrderedJson out;
  out["version"] = std::string(kVersion);
  out["commit"] = TAVIX_BUILD_COMMIT;
  out["buildDate"] = TAVIX_BUILD_DATE;
  out["isReleaseBuild"] = TAVIX_RELEASE_BUILD != 0;
  out["cockpitPrivileged"] = TAVIX_COCKPIT_PRIVILEGED != 0;
  out["bundleIdentifier"] = TAVIX_BUNDLE_IDENTIFIER;
  // The feedback service is a build setting; a build without a key offers no feedback.
  json::OrderedJson feedback;
  feedback["publishableKey"] = TAVIX_FEEDBACK_KEY;
  feedback["origin"] = TAVIX_FEEDBACK_ORIGIN;
  feedback["privacyUrl"] = TAVIX_FEEDBACK_PRIVACY_URL;
  out["feedback"] = std::move(feedback);
  return out;
}

std::string camera_permission_status() {
  // Linux asks no one: access is the device node's permission. Only a node
  // that exists and refuses us is a denial; no camera at all is not.
  std::error_code ec;
  // `refused` starts true and one usable node clears it. With video0 refusing and video1 opening,
  // `any` is true and `refused` false, so the answer is "authorized"; with video0 alone refusing
  // it is "denied". If /dev cannot be opened, `ec` takes the error, the loop body never runs and
  // the answer is "authorized".
  bool any = false;
  bool refused = true;
  for (const auto& entry : std::filesystem::directory_iterator("/dev", ec)) {
    auto name = entry.path().filename().string();
    // Matches at position 0 only, so "video0" passes and a name with "video" further in does not.
    if (name.rfind("video", 0) != 0) continue;
    any = true;
    // errno is read only after access() has failed, when it is meaningful. A failure other than
    // EACCES is not a permission refusal, so it clears the flag too.
    if (::access(entry.path().c_str(), R_OK | W_OK) == 0 || errno != EACCES) refused = false;
  }
  return any && refused ? "denied" : "authorized";
}

namespace {

// Granted before and after, with no relaunch needed: the page can go on at once, as after a real
// grant.
CommandReply permission_result() {
  json::OrderedJson out;
  out["granted"] = true;
  out["wasGranted"] = true;
  out["autoRelaunchRecommended"] = false;
  return out;
}

const std::string& launch_location() {
  static std::once_flag once;
  static std::string cls;
  std::call_once(once, [] { cls = "other"; });
  return cls;
}

}  // namespace

void register_commands(commands::Dispatcher& d) {
  d.set_sync("get_build_info", [](const Call&) -> CommandReply { return build_info(); });
  d.set_sync("launch_location_class", [](const Call&) -> CommandReply { return json::OrderedJson(launch_location()); });

  auto screen_access = [](const Call&) -> CommandReply { return json::OrderedJson(true); };
  d.set_sync("has_screen_recording_access", screen_access);
  d.set_sync("check_accessibility", screen_access);
  d.set_sync("check_screen_recording", screen_access);

  d.set_sync("request_accessibility", [](const Call&) { return permission_result(); });
  d.set_sync("request_screen_recording", [](const Call&) { return permission_result(); });

  // Check and request share one handler because there is no prompt to show; asking again just
  // probes the nodes again.
  auto camera = [](const Call&) -> CommandReply { return json::OrderedJson(camera_permission_status()); };
  // The microphone goes through the sound server, not a device node we open.
  auto microphone = [](const Call&) -> CommandReply { return json::OrderedJson("authorized"); };
  d.set_sync("check_camera", camera);
  d.set_sync("request_camera", camera);
  d.set_sync("check_microphone", microphone);
  d.set_sync("request_microphone", microphone);

  d.set_sync("open_privacy_settings", [](const Call& call) -> CommandReply {
    // The argument is required and parsed although the reply is false whatever it names.
    TAVIX_ARG(which, call.arguments().required<std::string>("which"));
    (void)which;
    return json::OrderedJson(false);
  });
  auto not_applicable = [](const Call&) -> CommandReply {
    return commands::reply_error("not applicable on this platform");
  };
  d.set_sync("open_applications_folder", not_applicable);
  d.set_sync("reveal_running_bundle", not_applicable);

  d.set_sync("get_menubar_state", [](const Call& call) -> CommandReply {
    auto session = call.shell->state().get<session::SessionState>();
    json::OrderedJson out;
    // Without a session the microphone reads as muted, so the summary never shows an open
    // microphone that does not exist.
    out["micMuted"] = session ? session->is_mic_muted() : true;
    out["cameraPublishing"] = false;
    out["inMeeting"] = false;
    out["participantCount"] = 0;
    out["minimal"] = false;
    return out;
  });
}

}  // namespace tavix::app_info
