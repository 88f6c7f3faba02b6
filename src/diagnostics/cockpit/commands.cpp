/*
 * Implements the cockpit's commands: switching the open flag, returning the event journal and
 * network snapshot as JSON, opening the window, and passing on reports sent by pages. Commands
 * check what they depend on, decode their arguments, call the plain function that does the work,
 * and answer with JSON null when there is nothing to return. Failures travel back as error
 * results.
 */
#include "diagnostics/cockpit/commands.hpp"

#include "diagnostics/cockpit/analysis.hpp"
#include "diagnostics/cockpit/camera_reports.hpp"
#include "diagnostics/cockpit/stall.hpp"
#include "diagnostics/cockpit/state.hpp"
#include "diagnostics/records/snapshot_json.hpp"
#include "diagnostics/records/types.hpp"
#include "logging/log.hpp"

namespace tavix::diagnostics {

using json::OrderedJson;

namespace {
constexpr std::string_view kCockpitLabel = "network-cockpit";
constexpr double kCockpitWidth = 720, kCockpitHeight = 680;
}  // namespace

Result<void> set_cockpit_open(const DiagnosticsApp& app, bool open) {
  if (!app.state) return fail(std::string(kStateNotManaged));
  // The previous value is not used, so a repeated call with the same flag still writes a log line.
  app.state->cockpit_open.exchange(open);
  TAVIX_INFO(records::kLogTarget, "{}", std::string("diagnostics: cockpit ") + (open ? "opened" : "closed"));
  return {};
}

Result<OrderedJson> set_cockpit_open_command(const DiagnosticsApp& app, const json::CommandArgs& args) {
  // Tested before the arguments are read, so a missing state is the error reported even when
  // "open" is missing too.
  if (!app.state) return fail(std::string(kStateNotManaged));
  auto open = args.required<bool>("open");
  if (!open) return fail(open.error());
  if (auto done = set_cockpit_open(app, *open); !done) return fail(done.error());
  return OrderedJson(nullptr);
}

Result<OrderedJson> get_event_journal_command(const DiagnosticsApp& app) {
  if (!app.state) return fail(std::string(kStateNotManaged));
  return records::journal_json(event_journal(*app.state));
}

Result<OrderedJson> get_network_snapshot_command(const DiagnosticsApp& app) {
  if (!app.state) return fail(std::string(kStateNotManaged));
  // Covers both the analysis and the conversion, so a standard exception from either becomes an
  // error result instead of leaving the command.
  try {
    return to_json(analyze_network(*app.state));
  } catch (const std::exception& e) {
    return fail(std::string("serialize network snapshot: ") + e.what());
  }
}

Result<void> open_network_cockpit_window(const DiagnosticsApp& app) {
  if (!app.windows) return fail("the window shell is not available");
  auto& w = *app.windows;
  // The label identifies the window. If it already exists it is brought back and the function
  // ends, so a second cockpit is not built.
  if (w.exists(kCockpitLabel)) {
    w.show_restore_focus(kCockpitLabel);
    return {};
  }
  CockpitWindows::Spec spec;
  spec.label = std::string(kCockpitLabel);
  spec.page = "network-cockpit.html";
  // The escaped bytes are a UTF-8 em dash. The space after them also ends the last hex escape.
  spec.title = "Tavix \xE2\x80\x94 Network";
  spec.width = kCockpitWidth;
  spec.height = kCockpitHeight;
  spec.min_width = 560;
  spec.min_height = 420;
  spec.browser_arguments =
      "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --ignore-gpu-blocklist --enable-gpu "
      "--enable-gpu-compositing --enable-zero-copy --enable-accelerated-video-decode";
  if (auto built = w.build(spec); !built) return fail(built.error());
  // Addresses the window by its label, so it has to come after a successful build.
  w.apply_native_corner_radius(kCockpitLabel);
  // Positioning is optional: without a frame from the main window the call still succeeds and sets
  // no position.
  if (auto pos = w.main_window_frame(kCockpitWidth, kCockpitHeight)) w.set_position(kCockpitLabel, *pos);
  return {};
}

Result<OrderedJson> open_network_cockpit_window_command(const DiagnosticsApp& app) {
  if (auto done = open_network_cockpit_window(app); !done) return fail(done.error());
  return OrderedJson(nullptr);
}

Result<OrderedJson> record_video_stream_state_command(const DiagnosticsApp& app, const json::CommandArgs& args) {
  // All four arguments must decode before anything is recorded; the first that fails ends the
  // command with its error.
  auto identity = args.required<std::string>("participantIdentity");
  if (!identity) return fail(identity.error());
  auto track = args.required<std::string>("trackName");
  if (!track) return fail(track.error());
  auto state = args.required<std::string>("state");
  if (!state) return fail(state.error());
  auto source = args.required<std::string>("source");
  if (!source) return fail(source.error());
  record_video_stream_state(app, std::move(*identity), std::move(*track), std::move(*state), std::move(*source));
  return OrderedJson(nullptr);
}

namespace {

// Shared path of the two report commands: fetch the raw JSON under `key`, decode it into `Record`,
// then move it into `sink`. A decoding error is passed through `error_text` together with the key,
// and `sink` runs only after decoding succeeds.
template <class Record, class Sink>
Result<OrderedJson> record_command(const json::CommandArgs& args, std::string_view key, Sink sink) {
  auto raw = args.required<json::Json>(key);
  if (!raw) return fail(raw.error());
  auto record = Record::from_json(*raw);
  if (!record) return fail(args.error_text(key, record.error()));
  sink(std::move(*record));
  return OrderedJson(nullptr);
}

}  // namespace

// Needs no app object, because the report goes to the log and leaves the diagnostics state
// untouched.
Result<OrderedJson> record_camera_receiver_interval_command(const json::CommandArgs& args) {
  return record_command<CameraReceiverInterval>(
      args, "interval", [](CameraReceiverInterval r) { record_camera_receiver_interval(std::move(r)); });
}

Result<OrderedJson> record_camera_receiver_lifecycle_command(const json::CommandArgs& args) {
  return record_command<CameraReceiverLifecycle>(
      args, "lifecycle", [](CameraReceiverLifecycle r) { record_camera_receiver_lifecycle(std::move(r)); });
}

}  // namespace tavix::diagnostics
