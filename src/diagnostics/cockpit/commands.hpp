#pragma once
// The bodies of the page commands of diagnostics. The command layer decodes
// nothing itself: it hands each call's arguments over and sends the reply
// (a JSON value, or an error text) back to the page.

#include "base/expected.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "diagnostics/cockpit/host.hpp"

namespace tavix::diagnostics {

// The error of a command that needs the managed state when it is missing.
inline constexpr std::string_view kStateNotManaged = "state not managed: DiagnosticsState";

// `set_cockpit_open` {open}: null.
Result<json::OrderedJson> set_cockpit_open_command(const DiagnosticsApp& app, const json::CommandArgs& args);
// `get_event_journal`: the journal, oldest first.
Result<json::OrderedJson> get_event_journal_command(const DiagnosticsApp& app);
// `get_network_snapshot`: the snapshot with its findings.
Result<json::OrderedJson> get_network_snapshot_command(const DiagnosticsApp& app);
// `open_network_cockpit_window`: null, or the window builder's error.
Result<json::OrderedJson> open_network_cockpit_window_command(const DiagnosticsApp& app);
// `record_video_stream_state` {participantIdentity, trackName, state, source}: null.
Result<json::OrderedJson> record_video_stream_state_command(const DiagnosticsApp& app, const json::CommandArgs& args);
// `record_camera_receiver_interval` {interval}: null.
Result<json::OrderedJson> record_camera_receiver_interval_command(const json::CommandArgs& args);
// `record_camera_receiver_lifecycle` {lifecycle}: null.
Result<json::OrderedJson> record_camera_receiver_lifecycle_command(const json::CommandArgs& args);

// The same without argument decoding.
Result<void> set_cockpit_open(const DiagnosticsApp& app, bool open);
Result<void> open_network_cockpit_window(const DiagnosticsApp& app);

}  // namespace tavix::diagnostics
