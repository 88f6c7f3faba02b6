#pragma once
// Device lists, switching and following device changes for the live
// microphone and speaker records, the silent-microphone detector, and the
// device-choice command bodies. Everything blocks briefly on the engine's
// device calls and the sound server, on whichever thread calls it.
//
// The recording side never offers or chooses a monitor source (the sound
// of our own playout): monitors are missing from every recording list, and
// a monitor that the server made its default source is passed over for the
// first real source.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.hpp"

#include "base/expected.hpp"
#include "logging/redact.hpp"
#include "media/audio/audio_session.hpp"
#include "platform/pulse_audio/audio_direction.hpp"

namespace tavix::audio {

// A side of the audio, as the sound server and the engine name it.
using platform::pulse_audio::AudioDirection;

// A text in double quotes with backslashes, quotes and control characters
// escaped, for ids written into log lines.
using logging::quoted_text;

// ---- lists ---------------------------------------------------------------------------------------

struct AudioDeviceInfo {
  std::string id;  // empty: "System default"
  std::string name;
  bool operator==(const AudioDeviceInfo&) const = default;
};
struct AudioDeviceList {
  std::vector<AudioDeviceInfo> recording;
  std::vector<AudioDeviceInfo> playout;
};
json::OrderedJson to_json(const AudioDeviceList& list);  // {"recording":[{id,name}],"playout":[...]}

// The sound server's live devices of one direction (sources without
// monitors, or sinks), in server order.
Result<std::vector<std::string>> active_endpoint_ids(AudioDirection direction);
// The server's default device of one direction; for recording a monitor
// default is none ("" is never returned).
Result<std::string> default_endpoint_id(AudioDirection direction);
// Whether the server has muted this source (the endpoint mute).
Result<bool> endpoint_muted(const std::string& source_id);

// The engine's devices of one direction, monitors removed from recording.
std::vector<room::AudioDeviceInfo> engine_devices(const room::PlatformAudio& platform, AudioDirection direction);
// The server's default device, else the first device (with a Warn line).
std::optional<room::AudioDeviceInfo> default_recording_index(const std::vector<room::AudioDeviceInfo>& devices);
std::optional<room::AudioDeviceInfo> default_playout_index(const std::vector<room::AudioDeviceInfo>& devices);

// Body of list_audio_devices; "audio devices unavailable: {}" on failure.
Result<AudioDeviceList> device_lists();

// ---- switching -----------------------------------------------------------------------------------

// The new device's name, or an error text.
Result<std::string> switch_recording_device(LiveMicrophone& mic, const std::string& id);
Result<std::string> switch_playout_device(LivePlayout& speaker, const std::string& id);
Result<std::string> hot_swap_recording_to_default(LiveMicrophone& mic);
Result<std::string> hot_swap_playout_to_default(LivePlayout& speaker);
// None: nothing to do.
std::optional<Result<std::string>> restore_saved_recording_device(LiveMicrophone& mic,
                                                                  const std::optional<std::string>& saved);
std::optional<Result<std::string>> restore_saved_playout_device(LivePlayout& speaker,
                                                                const std::optional<std::string>& saved);

struct DeviceUnchanged {
  bool operator==(const DeviceUnchanged&) const = default;
};
struct DeviceSwitched {
  std::string name;
  bool operator==(const DeviceSwitched&) const = default;
};
struct DeviceFailed {
  std::string message;
  bool operator==(const DeviceFailed&) const = default;
};
using DeviceChangeOutcome = std::variant<DeviceUnchanged, DeviceSwitched, DeviceFailed>;
inline constexpr const char* kMicFailedMessage = "Microphone disconnected \u2014 check input device";
inline constexpr const char* kSpeakerFailedMessage = "Speaker disconnected \u2014 check output device";

// Follows the server's default, and falls back when a pinned device went.
// Switches the engine directly (never through switch_*), so `pinned` is
// only cleared here, never set.
DeviceChangeOutcome on_recording_devices_changed(LiveMicrophone& mic);
DeviceChangeOutcome on_playout_devices_changed(LivePlayout& speaker);

// The reply of set_audio_devices.
struct AudioDevicesApplyResult {
  bool mic_applied = false;
  bool speaker_applied = false;
  bool in_room = false;
  std::optional<std::string> mic_error;
  std::optional<std::string> speaker_error;
};
json::OrderedJson to_json(
    const AudioDevicesApplyResult& result);  // micApplied, speakerApplied, inRoom, micError, speakerError
// Steps 4-5 of set_audio_devices for the records the caller took under the
// state mutex (null when absent). `in_room` false touches nothing.
AudioDevicesApplyResult apply_audio_devices(bool in_room, LiveMicrophone* mic, LivePlayout* speaker,
                                            const std::optional<std::string>& recording_id,
                                            const std::optional<std::string>& playout_id);
void log_switch_failures(const AudioDevicesApplyResult& result, const std::optional<std::string>& recording_id,
                         const std::optional<std::string>& playout_id);

// ---- the silent microphone -------------------------------------------------------------------

enum class MicSignalClass : uint8_t { Unavailable = 0, Stalled = 1, Silent = 2, Live = 3, None = 255 };
std::string_view mic_signal_class_name(MicSignalClass c);  // "unavailable", ... ; "" for None

struct MicSample {
  double total_energy = 0;
  double total_seconds = 0;
};
struct MicSignalState {
  std::optional<MicSample> previous;
  std::optional<std::string> reported_device;
  bool reported_muted = false;
  MicSignalClass reported_class = MicSignalClass::None;
  uint32_t polls_since_report = 0;
  MicSignalClass last_class = MicSignalClass::None;
};
struct MicSignalReport {
  std::optional<double> level_dbfs;  // present only for Live
  double captured_seconds = 0;
  bool muted = false;
  MicSignalClass signal = MicSignalClass::None;
  MicSignalClass previous = MicSignalClass::None;
};
std::optional<MicSignalReport> update_mic_silence(MicSignalState& state, const std::string& device_id, bool muted,
                                                  std::optional<MicSample> sample);
std::string format_device_poll(const MicSignalReport& report, const std::string& device_label);

std::optional<std::string> active_recording_device_id(LiveMicrophone& mic);
std::optional<std::string> recording_device_name(LiveMicrophone& mic, const std::string& id);
// (id, name)
std::optional<std::pair<std::string, std::string>> pick_alternative_recording_device(LiveMicrophone& mic,
                                                                                     const std::string& silent_id);
// "the microphone already changed" unless the silent device is in use.
Result<std::string> switch_from_silent_device(LiveMicrophone& mic, const std::string& silent_id,
                                              const std::string& new_id);

}  // namespace tavix::audio
