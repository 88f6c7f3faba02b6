#include "media/audio/audio_devices.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "base/json.hpp"
#include "logging/log.hpp"
#include "media/audio/internal.hpp"
#include "platform/pulse_audio/pulse_audio.hpp"

namespace tavix::audio {

namespace pa = platform::pulse_audio;

namespace {

// The ids of the server's monitor sources; empty when it cannot be asked.
std::set<std::string> monitor_ids() {
  std::set<std::string> out;
  if (auto listed = pa::shared::devices(pa::AudioDirection::Recording))
    for (const auto& d : *listed)
      if (d.monitor) out.insert(d.id);
  return out;
}

bool contains(const std::vector<room::AudioDeviceInfo>& devices, const std::string& id) {
  return std::any_of(devices.begin(), devices.end(), [&](const auto& d) { return d.id == id; });
}

const room::AudioDeviceInfo* find_device(const std::vector<room::AudioDeviceInfo>& devices, const std::string& id) {
  for (const auto& d : devices)
    if (d.id == id) return &d;
  return nullptr;
}

// The texts that tell the microphone and speaker twins apart.
struct Texts {
  const char* not_found;
  const char* rejected;
  const char* explicit_done;
  const char* no_device;
  const char* default_rejected;
  const char* default_done;
  const char* pinned_fell_back;
  const char* pinned_fallback_rejected;
  const char* pinned_no_device;  // null: no line
  const char* default_changed;
  const char* default_changed_rejected;
  const char* all_gone;  // null: no line
  const char* failed_message;
};

constexpr Texts kMic{
    "recording device not found: {}",
    "failed to switch recording device: {}",
    "audio: mic hot-swapped to '{}' (pinned)",
    "no recording devices available",
    "failed to switch to default recording device: {}",
    "audio: mic hot-swapped to system default '{}'",
    "audio: user-selected recording device disappeared -> fell back to '{}'",
    "audio: pinned recording device disappeared but fallback switch failed: {}",
    "audio: user-selected recording device disappeared and no fallback recording devices are available",
    "audio: default recording device changed -> switched to '{}'",
    "audio: default recording device changed but switch_recording_device failed: {}",
    "audio: no recording devices available after microphone was previously active",
    kMicFailedMessage};

constexpr Texts kSpeaker{"playout device not found: {}",
                         "failed to switch playout device: {}",
                         "audio: playout hot-swapped to '{}' (pinned)",
                         "no playout devices available",
                         "failed to switch to default playout device: {}",
                         "audio: playout hot-swapped to system default '{}'",
                         "audio: user-selected playout device disappeared -> fell back to '{}'",
                         "audio: pinned playout device disappeared but fallback switch failed: {}",
                         nullptr,
                         "audio: default playout device changed -> switched to '{}'",
                         "audio: default playout device changed but switch failed: {}",
                         nullptr,
                         kSpeakerFailedMessage};

// What the twins share: the record's fields and the engine calls of one side.
struct Side {
  const room::PlatformAudio& platform;
  std::mutex& active_mutex;
  std::optional<std::string>& active;
  std::mutex& excluded_mutex;
  std::set<std::string>& excluded;
  std::atomic<bool>& pinned;
  AudioDirection direction;
  const Texts& texts;

  std::vector<room::AudioDeviceInfo> devices() const { return engine_devices(platform, direction); }
  std::optional<room::AudioDeviceInfo> default_of(const std::vector<room::AudioDeviceInfo>& list) const {
    return direction == AudioDirection::Recording ? default_recording_index(list) : default_playout_index(list);
  }
  Result<void> engine_switch(const std::string& id) const {
    auto r = direction == AudioDirection::Recording ? platform.set_recording_device(id)
                                                    : platform.set_playout_device(id);
    if (!r) return fail(r.error().display());
    return {};
  }
  std::optional<std::string> active_copy() const {
    std::lock_guard lock(active_mutex);
    return active;
  }
  void set_active(std::optional<std::string> id) const {
    std::lock_guard lock(active_mutex);
    active = std::move(id);
  }
  void exclude(const std::string& id, bool add) const {
    std::lock_guard lock(excluded_mutex);
    if (add) excluded.insert(id);
    else excluded.erase(id);
  }
};

Side side_of(LiveMicrophone& m) {
  return {m.platform,         m.active_mutex, m.active_device_id,        m.excluded_mutex,
          m.excluded_devices, m.pinned,       AudioDirection::Recording, kMic};
}
Side side_of(LivePlayout& p) {
  return {p.platform,         p.active_mutex, p.active_device_id,      p.excluded_mutex,
          p.excluded_devices, p.pinned,       AudioDirection::Playout, kSpeaker};
}

Result<std::string> switch_device(const Side& s, const std::string& id) {
  const auto devices = s.devices();
  const auto* device = find_device(devices, id);
  if (!device) return fail(fmt::format(fmt::runtime(s.texts.not_found), id));
  if (auto switched = s.engine_switch(device->id); !switched) {
    s.exclude(id, true);
    return fail(fmt::format(fmt::runtime(s.texts.rejected), switched.error()));
  }
  s.exclude(id, false);
  s.pinned.store(true);
  s.set_active(device->id);
  TAVIX_INFO(kLogTarget, fmt::runtime(s.texts.explicit_done), device->name);
  return device->name;
}

Result<std::string> hot_swap_to_default(const Side& s) {
  const auto devices = s.devices();
  const auto chosen = s.default_of(devices);
  if (!chosen) return fail(s.texts.no_device);
  if (auto switched = s.engine_switch(chosen->id); !switched)
    return fail(fmt::format(fmt::runtime(s.texts.default_rejected), switched.error()));
  s.pinned.store(false);
  s.set_active(chosen->id);
  TAVIX_INFO(kLogTarget, fmt::runtime(s.texts.default_done), chosen->name);
  return chosen->name;
}

std::optional<Result<std::string>> restore_saved(const Side& s, const std::optional<std::string>& saved,
                                                 Result<std::string> (*do_switch)(const Side&, const std::string&)) {
  const auto devices = s.devices();
  const auto active = s.active_copy();
  bool due = false;
  {
    std::lock_guard lock(s.excluded_mutex);
    std::erase_if(s.excluded, [&](const std::string& id) { return !contains(devices, id); });
    due = saved && contains(devices, *saved) && (!active || *active != *saved) && !s.excluded.contains(*saved);
  }
  if (!due) return std::nullopt;
  return do_switch(s, *saved);
}

DeviceChangeOutcome follow_changes(const Side& s) {
  const auto devices = s.devices();
  if (s.pinned.load()) {
    // The active id stays locked across the switch, so nothing else moves
    // it meanwhile; the switch goes straight to the engine, never through
    // switch_device (which would set `pinned` again).
    std::lock_guard lock(s.active_mutex);
    if (s.active && contains(devices, *s.active)) return DeviceUnchanged{};
    const auto fallback = s.default_of(devices);
    if (!fallback) {
      if (s.texts.pinned_no_device) TAVIX_WARN(kLogTarget, "{}", s.texts.pinned_no_device);
      return DeviceFailed{s.texts.failed_message};
    }
    if (auto switched = s.engine_switch(fallback->id); !switched) {
      TAVIX_WARN(kLogTarget, fmt::runtime(s.texts.pinned_fallback_rejected), switched.error());
      return DeviceFailed{s.texts.failed_message};
    }
    s.pinned.store(false);
    s.active = fallback->id;
    TAVIX_WARN(kLogTarget, fmt::runtime(s.texts.pinned_fell_back), fallback->name);
    return DeviceSwitched{fallback->name};
  }
  const auto chosen = s.default_of(devices);
  if (!chosen) {
    if (!s.active_copy()) return DeviceUnchanged{};
    if (s.texts.all_gone) TAVIX_WARN(kLogTarget, "{}", s.texts.all_gone);
    return DeviceFailed{s.texts.failed_message};
  }
  std::lock_guard lock(s.active_mutex);
  if (s.active == chosen->id) return DeviceUnchanged{};
  auto old = std::exchange(s.active, chosen->id);
  if (!old) return DeviceUnchanged{};
  if (auto switched = s.engine_switch(chosen->id); !switched) {
    TAVIX_WARN(kLogTarget, fmt::runtime(s.texts.default_changed_rejected), switched.error());
    s.active = std::move(old);
    return DeviceFailed{s.texts.failed_message};
  }
  TAVIX_INFO(kLogTarget, fmt::runtime(s.texts.default_changed), chosen->name);
  return DeviceSwitched{chosen->name};
}

std::optional<room::AudioDeviceInfo> default_index(const std::vector<room::AudioDeviceInfo>& devices,
                                                   AudioDirection direction) {
  const bool rec = direction == AudioDirection::Recording;
  auto first = [&]() -> std::optional<room::AudioDeviceInfo> {
    if (devices.empty()) return std::nullopt;
    return devices.front();
  };
  auto id = default_endpoint_id(direction);
  if (!id) {
    TAVIX_WARN(kLogTarget, "audio: {}; falling back to first {} device", id.error(), rec ? "recording" : "playout");
    return first();
  }
  if (const auto* device = find_device(devices, *id)) return *device;
  if (rec && monitor_ids().contains(*id)) {
    // A monitor carries our own playout: it never becomes the microphone.
    TAVIX_INFO(kLogTarget,
               "audio: default recording device {} is a monitor of a playout device -- using the first "
               "real source",
               quoted_text(*id));
    return first();
  }
  TAVIX_WARN(kLogTarget, "audio: Windows default {} endpoint was not in ADM enumeration",
             rec ? "recording" : "playout");
  return first();
}

}  // namespace

// ---- lists ---------------------------------------------------------------------------------------

json::OrderedJson to_json(const AudioDeviceList& list) {
  auto side = [](const std::vector<AudioDeviceInfo>& devices) {
    json::OrderedJson out = json::OrderedJson::array();
    for (const auto& d : devices) out.push_back({{"id", d.id}, {"name", d.name}});
    return out;
  };
  return {{"recording", side(list.recording)}, {"playout", side(list.playout)}};
}

Result<std::vector<std::string>> active_endpoint_ids(AudioDirection direction) {
  auto listed = pa::shared::devices(direction);
  if (!listed) return fail(listed.error());
  std::vector<std::string> out;
  for (const auto& d : *listed)
    if (!d.monitor) out.push_back(d.id);
  return out;
}

Result<std::string> default_endpoint_id(AudioDirection direction) {
  auto id = pa::shared::default_device(direction);
  if (!id) return fail(id.error());
  if (id->empty())
    return fail(std::string("the sound server has no default ") +
                (direction == AudioDirection::Recording ? "source" : "sink"));
  return *id;
}

Result<bool> endpoint_muted(const std::string& source_id) { return pa::shared::source_muted(source_id); }

std::vector<room::AudioDeviceInfo> engine_devices(const room::PlatformAudio& platform, AudioDirection direction) {
  std::vector<room::AudioDeviceInfo> out;
  const auto iter = direction == AudioDirection::Recording ? platform.recording_devices() : platform.playout_devices();
  for (uint16_t i = 0; i < iter.size(); ++i)
    if (auto d = iter.at(i)) out.push_back(std::move(*d));
  if (direction == AudioDirection::Recording) {
    const auto monitors = monitor_ids();
    std::erase_if(out, [&](const auto& d) { return monitors.contains(d.id); });
  }
  return out;
}

std::optional<room::AudioDeviceInfo> default_recording_index(const std::vector<room::AudioDeviceInfo>& devices) {
  return default_index(devices, AudioDirection::Recording);
}

std::optional<room::AudioDeviceInfo> default_playout_index(const std::vector<room::AudioDeviceInfo>& devices) {
  return default_index(devices, AudioDirection::Playout);
}

Result<AudioDeviceList> device_lists() {
  auto platform = room::PlatformAudio::create();
  if (!platform) return fail("audio devices unavailable: " + platform.error().display());
  AudioDeviceList lists;
  auto build = [&](AudioDirection direction, std::vector<AudioDeviceInfo>& out) {
    for (const auto& d : engine_devices(*platform, direction)) out.push_back({d.id, d.name});
    std::vector<std::string> active;
    if (auto ids = active_endpoint_ids(direction)) active = std::move(*ids);
    else
      TAVIX_WARN(kLogTarget, "audio: could not list active {} endpoints ({}); showing every enumerated device",
                 direction == AudioDirection::Recording ? "recording" : "playout", ids.error());
    if (!active.empty())
      std::erase_if(out, [&](const auto& d) { return std::find(active.begin(), active.end(), d.id) == active.end(); });
    if (!out.empty()) out.insert(out.begin(), AudioDeviceInfo{"", "System default"});
  };
  build(AudioDirection::Recording, lists.recording);
  build(AudioDirection::Playout, lists.playout);
  return lists;
}

// ---- switching -----------------------------------------------------------------------------------

Result<std::string> switch_recording_device(LiveMicrophone& mic, const std::string& id) {
  return switch_device(side_of(mic), id);
}
Result<std::string> switch_playout_device(LivePlayout& speaker, const std::string& id) {
  return switch_device(side_of(speaker), id);
}
Result<std::string> hot_swap_recording_to_default(LiveMicrophone& mic) { return hot_swap_to_default(side_of(mic)); }
Result<std::string> hot_swap_playout_to_default(LivePlayout& speaker) { return hot_swap_to_default(side_of(speaker)); }
std::optional<Result<std::string>> restore_saved_recording_device(LiveMicrophone& mic,
                                                                  const std::optional<std::string>& saved) {
  return restore_saved(side_of(mic), saved, &switch_device);
}
std::optional<Result<std::string>> restore_saved_playout_device(LivePlayout& speaker,
                                                                const std::optional<std::string>& saved) {
  return restore_saved(side_of(speaker), saved, &switch_device);
}
DeviceChangeOutcome on_recording_devices_changed(LiveMicrophone& mic) { return follow_changes(side_of(mic)); }
DeviceChangeOutcome on_playout_devices_changed(LivePlayout& speaker) { return follow_changes(side_of(speaker)); }

json::OrderedJson to_json(const AudioDevicesApplyResult& r) {
  auto text = [](const std::optional<std::string>& t) {
    return t ? json::OrderedJson(*t) : json::OrderedJson(nullptr);
  };
  json::OrderedJson out;
  out["micApplied"] = r.mic_applied;
  out["speakerApplied"] = r.speaker_applied;
  out["inRoom"] = r.in_room;
  out["micError"] = text(r.mic_error);
  out["speakerError"] = text(r.speaker_error);
  return out;
}

AudioDevicesApplyResult apply_audio_devices(bool in_room, LiveMicrophone* mic, LivePlayout* speaker,
                                            const std::optional<std::string>& recording_id,
                                            const std::optional<std::string>& playout_id) {
  AudioDevicesApplyResult result;
  if (!in_room) return result;
  result.in_room = true;
  if (recording_id) {
    if (!mic) {
      result.mic_error = "no live microphone track";
    } else {
      auto r = recording_id->empty() ? hot_swap_recording_to_default(*mic)
                                     : switch_recording_device(*mic, *recording_id);
      if (r) result.mic_applied = true;
      else result.mic_error = r.error();
    }
  }
  if (playout_id) {
    if (!speaker) {
      result.speaker_error = "no live speaker playout";
    } else {
      auto r = playout_id->empty() ? hot_swap_playout_to_default(*speaker)
                                   : switch_playout_device(*speaker, *playout_id);
      if (r) result.speaker_applied = true;
      else result.speaker_error = r.error();
    }
  }
  return result;
}

void log_switch_failures(const AudioDevicesApplyResult& result, const std::optional<std::string>& recording_id,
                         const std::optional<std::string>& playout_id) {
  if (recording_id && result.mic_error)
    TAVIX_WARN(kLogTarget, "audio: {} switch to {} failed (in_room={}): {}", "microphone", quoted_text(*recording_id),
               result.in_room, *result.mic_error);
  if (playout_id && result.speaker_error)
    TAVIX_WARN(kLogTarget, "audio: {} switch to {} failed (in_room={}): {}", "speaker", quoted_text(*playout_id),
               result.in_room, *result.speaker_error);
}

// ---- the silent microphone -------------------------------------------------------------------

std::string_view mic_signal_class_name(MicSignalClass c) {
  switch (c) {
    case MicSignalClass::Unavailable: return "unavailable";
    case MicSignalClass::Stalled: return "stalled";
    case MicSignalClass::Silent: return "silent";
    case MicSignalClass::Live: return "live";
    case MicSignalClass::None: return "";
  }
  return "";
}

std::optional<MicSignalReport> update_mic_silence(MicSignalState& state, const std::string& device_id, bool muted,
                                                  std::optional<MicSample> sample) {
  MicSignalReport report;
  report.muted = muted;
  if (!sample) {
    report.signal = MicSignalClass::Unavailable;
  } else if (!state.previous || sample->total_seconds < state.previous->total_seconds ||
             sample->total_energy < state.previous->total_energy) {
    state.previous = sample;
    state.last_class = MicSignalClass::None;
    return std::nullopt;
  } else {
    const double d = sample->total_seconds - state.previous->total_seconds;
    if (d <= 0) {
      report.signal = MicSignalClass::Stalled;
    } else {
      const double m = (sample->total_energy - state.previous->total_energy) / d;
      report.captured_seconds = d;
      if (m <= 1e-10) {
        report.signal = MicSignalClass::Silent;
      } else {
        report.signal = MicSignalClass::Live;
        report.level_dbfs = 10.0 * std::log10(m);
      }
    }
  }
  state.previous = sample;
  state.last_class = report.signal;
  state.polls_since_report += 1;
  if (state.reported_device && *state.reported_device == device_id && muted == state.reported_muted &&
      report.signal == state.reported_class && state.polls_since_report < 15)
    return std::nullopt;
  report.previous = state.reported_device ? state.reported_class : MicSignalClass::None;
  state.reported_device = device_id;
  state.reported_muted = muted;
  state.reported_class = report.signal;
  state.polls_since_report = 0;
  return report;
}

std::string format_device_poll(const MicSignalReport& report, const std::string& device_label) {
  const auto name = mic_signal_class_name(report.signal);
  std::string signal;
  if (report.previous == MicSignalClass::None) signal = name;
  else if (report.previous == report.signal) signal = fmt::format("{} (unchanged)", name);
  else signal = fmt::format("{} -> {}", mic_signal_class_name(report.previous), name);
  const std::string level = report.level_dbfs ? fmt::format("{:.1f} dBFS", *report.level_dbfs) : "n/a";
  return fmt::format("audio: mic signal {} -- device={} muted={} level={} captured={:.1f}s", signal, device_label,
                     report.muted, level, report.captured_seconds);
}

std::optional<std::string> active_recording_device_id(LiveMicrophone& mic) {
  std::lock_guard lock(mic.active_mutex);
  return mic.active_device_id;
}

std::optional<std::string> recording_device_name(LiveMicrophone& mic, const std::string& id) {
  for (const auto& d : engine_devices(mic.platform, AudioDirection::Recording))
    if (d.id == id) return d.name;
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> pick_alternative_recording_device(LiveMicrophone& mic,
                                                                                     const std::string& silent_id) {
  const auto devices = engine_devices(mic.platform, AudioDirection::Recording);
  std::vector<std::string> candidates;
  if (auto active = active_endpoint_ids(AudioDirection::Recording)) {
    for (const auto& id : *active)
      if (contains(devices, id)) candidates.push_back(id);
  } else {
    for (const auto& d : devices) candidates.push_back(d.id);
  }
  const auto default_id = default_endpoint_id(AudioDirection::Recording);
  std::optional<std::string> chosen;
  {
    std::lock_guard lock(mic.excluded_mutex);
    auto eligible = [&](const std::string& id) { return id != silent_id && !mic.excluded_devices.contains(id); };
    if (default_id && std::find(candidates.begin(), candidates.end(), *default_id) != candidates.end() &&
        eligible(*default_id))
      chosen = *default_id;
    else
      for (const auto& id : candidates)
        if (eligible(id)) {
          chosen = id;
          break;
        }
  }
  if (!chosen) return std::nullopt;
  const auto* device = find_device(devices, *chosen);
  if (!device) return std::nullopt;
  return std::make_pair(device->id, device->name);
}

Result<std::string> switch_from_silent_device(LiveMicrophone& mic, const std::string& silent_id,
                                              const std::string& new_id) {
  if (active_recording_device_id(mic) != std::optional<std::string>(silent_id) || silent_id.empty())
    return fail("the microphone already changed");
  {
    std::lock_guard lock(mic.excluded_mutex);
    mic.excluded_devices.insert(silent_id);
  }
  return switch_recording_device(mic, new_id);
}

}  // namespace tavix::audio
