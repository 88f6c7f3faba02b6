// The command table, ordered by name length so that matching can branch on
// the length and then compare only the few names of that length.
#include <array>
#include <cstring>

#include "commands/dispatcher.hpp"

namespace tavix::commands {

namespace {

// A row pairs a command name with its kind and its argument list, where a trailing "?" marks an
// argument the handler reads with args.optional: "windowId,ownerIdentity?" is decoded as a
// required windowId and an optional ownerIdentity. The kind has to agree with the registration:
// the compositor, consent, debug and diagnostics handlers use set_sync for sync and sync_inline
// rows, and set_async for async and sync_task rows. A new row goes among the names of its own
// length and needs kCommandCount raised with it; a count left too high ends the array in
// value-initialised rows, whose zero-length names fail the check below.
constexpr std::array<CommandSpec, kCommandCount> kTable{{
    {"quit_app", CommandKind::async, ""},
    {"draw_send", CommandKind::async, "draft"},
    {"list_rooms", CommandKind::sync, ""},
    {"create_room", CommandKind::sync, "name,open,displayName?"},
    {"export_logs", CommandKind::async, "days?"},
    {"forget_room", CommandKind::sync, "idOrCode"},
    {"rename_room", CommandKind::sync, "idOrCode,displayName?"},
    {"restart_app", CommandKind::sync, "reason?"},
    {"ai_chat_stop", CommandKind::sync, ""},
    {"chat_publish", CommandKind::async, "payloadBase64,destinationIdentities?"},
    {"check_camera", CommandKind::sync, ""},
    {"current_room", CommandKind::sync, ""},
    {"share_window", CommandKind::async, "windowId,color?,controlMode?"},
    {"ai_chat_start", CommandKind::async, "windowId"},
    {"room_presence", CommandKind::sync, ""},
    {"set_mic_muted", CommandKind::async, "muted"},
    {"set_share_fps", CommandKind::sync, "windowId,fps"},
    {"frontend_ready", CommandKind::sync, "windowLabel"},
    {"get_build_info", CommandKind::sync, ""},
    {"hover_tab_drag", CommandKind::sync, "phase,windowId,frame,perimeterPosition,dragToken?"},
    {"request_camera", CommandKind::sync, ""},
    {"set_debug_mode", CommandKind::sync, "enabled"},
    {"ai_chat_ptt_end", CommandKind::sync, ""},
    {"open_main_route", CommandKind::async, "route"},
    {"plugin_host_log", CommandKind::sync_inline, "level,line"},
    {"server_settings", CommandKind::sync, ""},
    {"ai_chat_settings", CommandKind::sync, ""},
    {"check_microphone", CommandKind::sync, ""},
    {"plugin_set_state", CommandKind::async, "pluginId,entry?"},
    {"plugin_uninstall", CommandKind::sync, "pluginId"},
    {"set_camera_prefs", CommandKind::async, "width?,height?,frameRate?"},
    {"set_cockpit_open", CommandKind::sync, "open"},
    {"set_display_name", CommandKind::async, "name"},
    {"show_main_window", CommandKind::async, ""},
    {"ai_chat_is_active", CommandKind::sync, "windowId"},
    {"ai_chat_ptt_start", CommandKind::sync, ""},
    {"ai_chat_send_text", CommandKind::sync, "text"},
    {"get_event_journal", CommandKind::sync, ""},
    {"get_menubar_state", CommandKind::sync, ""},
    {"join_room_command", CommandKind::async,
     "roomName,identity,displayName,remoteControlAllowed,remoteControlPolicy?,identityPaletteIndex?"},
    {"list_camera_modes", CommandKind::sync, "preferredDeviceId?"},
    {"log_updater_event", CommandKind::sync, "level,message"},
    {"reset_local_rooms", CommandKind::sync, ""},
    {"set_audio_devices", CommandKind::async, "recordingId?,playoutId?"},
    {"set_camera_device", CommandKind::async, "deviceId"},
    {"share_audio_state", CommandKind::sync, "windowId"},
    {"shared_window_ids", CommandKind::sync, ""},
    {"get_share_priority", CommandKind::sync, ""},
    {"leave_room_command", CommandKind::async, "roomName?"},
    {"list_audio_devices", CommandKind::sync, ""},
    {"open_region_window", CommandKind::async, "userName?,followCursor?"},
    {"plugin_read_bundle", CommandKind::sync, "pluginId"},
    {"region_share_state", CommandKind::async, "windowLabel"},
    {"request_microphone", CommandKind::sync, ""},
    {"set_main_pill_mode", CommandKind::sync, "active"},
    {"set_sentry_enabled", CommandKind::sync, "enabled"},
    {"set_share_priority", CommandKind::async, "priority,windowId?"},
    {"toggle_menubar_mic", CommandKind::async, ""},
    {"ai_chat_set_api_key", CommandKind::sync, "key?"},
    {"ai_chat_set_enabled", CommandKind::sync, "enabled"},
    {"check_accessibility", CommandKind::sync, ""},
    {"close_region_window", CommandKind::async, "windowLabel"},
    {"debug_mode_settings", CommandKind::sync, ""},
    {"list_camera_devices", CommandKind::sync, ""},
    {"list_room_occupancy", CommandKind::async, ""},
    {"plugin_publish_data", CommandKind::async, "pluginId,sub?,payloadBase64,reliable,destinationIdentities?"},
    {"region_ai_chat_stop", CommandKind::sync, "windowLabel"},
    {"remote_control_send", CommandKind::async, "draft"},
    {"set_server_settings", CommandKind::sync, "backendUrl?,inviteOrigin?"},
    {"toggle_region_share", CommandKind::async, "windowLabel,color?"},
    {"toggle_window_share", CommandKind::async, "windowId,frame,color?"},
    {"ai_chat_request_stop", CommandKind::sync, "windowId,ownerIdentity"},
    {"camera_publish_state", CommandKind::sync, ""},
    {"get_network_snapshot", CommandKind::sync, ""},
    {"next_self_view_frame", CommandKind::sync, ""},
    {"open_settings_window", CommandKind::async, ""},
    {"region_ai_chat_start", CommandKind::async, "windowLabel"},
    {"set_region_share_fps", CommandKind::sync, "windowLabel,fps"},
    {"ai_chat_panel_dismiss", CommandKind::sync, ""},
    {"ai_chat_panel_present", CommandKind::sync, "windowId"},
    {"ai_chat_request_start", CommandKind::sync, "windowId,ownerIdentity"},
    {"compositor_start_drag", CommandKind::sync, "windowId,ownerIdentity?"},
    {"gallery_bridge_config", CommandKind::async, "roomName,identity"},
    {"launch_location_class", CommandKind::sync, ""},
    {"open_privacy_settings", CommandKind::sync, "which"},
    {"plugin_list_installed", CommandKind::sync, ""},
    {"plugin_registry_index", CommandKind::sync_task, ""},
    {"plugin_state_snapshot", CommandKind::sync, ""},
    {"remote_clipboard_copy", CommandKind::async, "windowId,ownerIdentity?,grantToken?"},
    {"remote_control_policy", CommandKind::sync, ""},
    {"remote_control_revoke", CommandKind::sync, "windowId,controllerId"},
    {"request_accessibility", CommandKind::sync, ""},
    {"reveal_running_bundle", CommandKind::sync, ""},
    {"share_capture_options", CommandKind::sync, "windowId"},
    {"ai_chat_control_reject", CommandKind::sync, "sessionId"},
    {"ai_chat_control_resume", CommandKind::sync, "sessionId"},
    {"ai_chat_control_status", CommandKind::sync, ""},
    {"ai_chat_remote_session", CommandKind::sync, "windowId,ownerIdentity"},
    {"check_screen_recording", CommandKind::sync, ""},
    {"compositor_hide_window", CommandKind::sync, "windowId,ownerIdentity?"},
    {"hover_tab_page_mounted", CommandKind::sync, ""},
    {"list_shareable_windows", CommandKind::sync_task, ""},
    {"plugin_registry_status", CommandKind::sync, ""},
    {"remote_clipboard_paste", CommandKind::async, "windowId,ownerIdentity?,grantToken?"},
    {"remote_control_allowed", CommandKind::sync, ""},
    {"set_region_draw_active", CommandKind::sync, "windowLabel,active"},
    {"set_region_share_audio", CommandKind::async, "windowLabel,enabled"},
    {"set_share_control_mode", CommandKind::async, "windowId,controlMode?"},
    {"switch_from_silent_mic", CommandKind::async, "silentDeviceId,deviceId"},
    {"ai_chat_control_approve", CommandKind::sync, "sessionId,requestId,sessionScope"},
    {"ai_chat_request_ptt_end", CommandKind::sync, "windowId,ownerIdentity"},
    {"compositor_begin_resize", CommandKind::sync, "windowId,ownerIdentity?"},
    {"compositor_list_windows", CommandKind::sync_task, ""},
    {"control_consent_dismiss", CommandKind::async, ""},
    {"control_consent_pending", CommandKind::sync, ""},
    {"control_consent_present", CommandKind::sync, "height"},
    {"region_placement_active", CommandKind::sync, "windowLabel"},
    {"run_launch_update_check", CommandKind::async, ""},
    {"set_hover_tab_menu_open", CommandKind::sync, "open"},
    {"set_share_audio_enabled", CommandKind::async, "windowId,enabled"},
    {"set_usage_stats_enabled", CommandKind::sync, "enabled"},
    {"capture_window_thumbnail", CommandKind::async, "windowId,force?"},
    {"compositor_fit_to_source", CommandKind::sync, "windowId,ownerIdentity?"},
    {"compositor_resize_window", CommandKind::sync,
     "windowId,ownerIdentity?,direction,startX,startY,startWidth,startHeight,deltaX,deltaY,finalize?"},
    {"log_camera_preview_state", CommandKind::sync, "state,reason?"},
    {"open_applications_folder", CommandKind::sync, ""},
    {"request_screen_recording", CommandKind::sync, ""},
    {"sync_region_window_frame", CommandKind::async, "windowLabel"},
    {"ai_chat_request_ptt_start", CommandKind::sync, "windowId,ownerIdentity"},
    {"ai_chat_request_send_text", CommandKind::sync, "windowId,ownerIdentity,text"},
    {"open_window_picker_window", CommandKind::async, "color?"},
    {"record_video_stream_state", CommandKind::sync, "participantIdentity,trackName,state,source"},
    {"region_view_options_state", CommandKind::async, "windowLabel"},
    {"remote_control_set_active", CommandKind::async, "windowId,ownerIdentity?,active"},
    {"set_region_share_priority", CommandKind::async, "windowLabel,priority"},
    {"set_remote_control_policy", CommandKind::sync, "policy"},
    {"set_share_cursor_in_video", CommandKind::sync, "windowId,enabled"},
    {"share_overlay_draw_active", CommandKind::sync, "windowId"},
    {"compositor_activate_window", CommandKind::sync, "windowId,ownerIdentity?"},
    {"compositor_set_draw_active", CommandKind::sync, "windowId,ownerIdentity?,active"},
    {"set_remote_control_allowed", CommandKind::sync, "allowed"},
    {"has_screen_recording_access", CommandKind::sync, ""},
    {"open_network_cockpit_window", CommandKind::async, ""},
    {"stop_camera_publish_command", CommandKind::async, ""},
    {"toggle_window_picker_window", CommandKind::async, ""},
    {"plugin_install_from_registry", CommandKind::async, "pluginId,version"},
    {"plugin_set_installed_enabled", CommandKind::sync, "pluginId,enabled"},
    {"region_share_capture_options", CommandKind::sync, "windowLabel"},
    {"share_remote_control_allowed", CommandKind::sync, "windowId"},
    {"start_camera_publish_command", CommandKind::async, ""},
    {"compositor_toggle_debug_panel", CommandKind::sync_inline, "windowId,ownerIdentity?"},
    {"compositor_window_debug_stats", CommandKind::async, "windowId,ownerIdentity?"},
    {"remote_control_answer_consent", CommandKind::sync, "windowId,controllerId,approve"},
    {"share_overlay_set_draw_active", CommandKind::sync, "windowId,active"},
    {"record_camera_receiver_interval", CommandKind::sync_inline, "interval"},
    {"record_camera_receiver_lifecycle", CommandKind::sync, "lifecycle"},
    {"remote_control_answer_escalation", CommandKind::async, "windowId,controllerId,approve"},
    {"remote_control_request_timed_out", CommandKind::sync, "windowId,ownerIdentity?"},
    {"set_region_share_cursor_in_video", CommandKind::sync, "windowLabel,enabled"},
    {"set_share_remote_control_allowed", CommandKind::async, "windowId,allowed"},
    {"check_compatible_update_available", CommandKind::async, ""},
    {"remote_control_request_escalation", CommandKind::async, "windowId,ownerIdentity?"},
    {"compositor_raise_participant_windows", CommandKind::sync_inline, "ownerIdentity"},
    {"download_and_install_compatible_update", CommandKind::async, ""},
}};

// One run of neighbouring rows in kTable whose names share a length. Names of 11 bytes fill rows 3
// to 7, from create_room to restart_app, so their range is first 3, count 5. A run can stand for a
// whole length only because the table is sorted by length.
struct LengthRange {
  // Index into kTable of the run's first row. It means something only when count is above zero: a
  // length without names keeps 0 here, which is also the index of quit_app.
  std::uint16_t first = 0;
  // Number of rows in the run. Zero marks a length that no command has, such as 37, and makes the
  // lookup loop end before its first comparison.
  std::uint16_t count = 0;
};

// Builds the index from name length to rows in one pass over kTable. The array is indexed by the
// length itself, so it needs kMaxNameLength + 1 slots for the longest name to have one; the slots
// below the shortest length stay unused.
constexpr std::array<LengthRange, kMaxNameLength + 1> make_ranges() {
  // The braces zero every slot. The loop depends on that, since a count of 0 is how it recognises
  // the first row of a length.
  std::array<LengthRange, kMaxNameLength + 1> ranges{};
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    auto len = kTable[i].name.size();
    // Only the first row met for a length sets the start; later rows just raise the count. For 12
    // bytes, ai_chat_stop at row 8 sets first to 8, and the next four rows take count to 5. A
    // 12-byte name placed further down would still be counted, but the run from row 8 would then
    // end in a row of another length and miss the stray name.
    if (ranges[len].count == 0) ranges[len].first = static_cast<std::uint16_t>(i);
    ++ranges[len].count;
  }
  return ranges;
}

// Checks at compile time what the lookup takes for granted: lengths within the limits, rows in
// rising order of length, and no name twice. The order of names within one length is not checked
// and does not matter to the result of a lookup.
constexpr bool table_is_well_formed() {
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    auto len = kTable[i].name.size();
    // A name outside these limits could never be found, because match_command turns such lengths
    // away before it looks at the table. A name above the maximum would also index past the end of
    // the array in make_ranges.
    if (len < kMinNameLength || len > kMaxNameLength) return false;
    // Equal lengths may follow each other, but a shorter name may not come after a longer one.
    // Comparing neighbours is enough to prove that the whole table is sorted, and so that the
    // names of one length lie together.
    if (i > 0 && kTable[i - 1].name.size() > len) return false;
    // Compares the row with all rows before it, so each pair is looked at once. The lookup returns
    // the first match, so a second row with the same name would never be reached and its kind and
    // arguments would be ignored. The quadratic cost falls on the build and not on the running
    // program.
    for (std::size_t j = 0; j < i; ++j)
      if (kTable[j].name == kTable[i].name) return false;
  }
  return true;
}

// A misplaced, repeated or wrongly sized name stops the build here, before the ranges are built
// from it. Nothing checks the order again at run time, so this line is what match_command relies
// on.
static_assert(table_is_well_formed(), "command names must be unique, 8..38 bytes, ordered by length");

// Being constexpr, the index is computed during compilation, so a lookup has no set-up step and
// needs no lock. It also follows kTable by itself: adding a row shifts the later ranges without
// any number to edit by hand.
constexpr auto kRanges = make_ranges();

}  // namespace

// A view of the static array, not a copy, so it stays valid for the life of the process. Rows come
// in order of name length, which callers should not mistake for alphabetical order.
std::span<const CommandSpec> command_table() { return kTable; }

// Finds the row for an exact, case-sensitive name, or returns null when there is none.
// "rename_room" has 11 bytes, so the range is first 3, count 5; rows 3, 4 and 5 differ and row 6
// is returned. An unknown 11-byte name costs five comparisons, and a 37-byte name costs none. The
// pointer refers to the static table, so the caller must not free it and may keep it.
const CommandSpec* match_command(std::string_view name) {
  const auto len = name.size();
  // This has to come before the array access: the name can be of any length, and kRanges has no
  // slot above kMaxNameLength. An empty name leaves here too.
  if (len < kMinNameLength || len > kMaxNameLength) return nullptr;
  const auto range = kRanges[len];
  for (std::uint16_t i = 0; i < range.count; ++i) {
    const auto& spec = kTable[range.first + i];
    // Comparing len bytes is enough for equality, because the rows in this range have names of
    // exactly len bytes. That also keeps memcmp within both strings, neither of which has to end
    // in a null byte. With an unsorted table this would read past a shorter name.
    if (std::memcmp(spec.name.data(), name.data(), len) == 0) return &spec;
  }
  return nullptr;
}

}  // namespace tavix::commands
