/*
 * Polls the audio devices for one joined room until the generation moves on, the stop signal is
 * raised or closed, or a hook reports the session gone. A poll first goes back to saved devices,
 * then lets the live records follow device changes, then compares the active endpoint ids with the
 * previous poll, and last judges whether the microphone is silent. The whole poll runs while the
 * guard from lock_audio_devices is held. What must last from one poll to the next sits in one
 * WatcherState owned by the task, so it needs no lock of its own. Results leave through the hooks
 * and the log.
 */
#include "media/audio/device_watcher.hpp"

#include <algorithm>
#include <set>

#include "logging/log.hpp"
#include "media/audio/internal.hpp"
#include "rtc/bindings/rtp_transceiver.hpp"

namespace tavix::audio {

namespace {
constexpr const char* kSessionTarget = "desktop_lib::session";

// A nullopt using_default leaves the usingDefault key out altogether rather than writing null.
// Restores pass false, while report_change passes nullopt.
json::OrderedJson changed_event(const char* kind, const std::string& name, std::optional<bool> using_default) {
  json::OrderedJson out;
  out["kind"] = kind;
  out["deviceName"] = name;
  if (using_default) out["usingDefault"] = *using_default;
  return out;
}
json::OrderedJson failed_event(const char* kind, const std::string& message) {
  json::OrderedJson out;
  out["kind"] = kind;
  out["message"] = message;
  return out;
}

// An empty outcome, as when there was no live record to ask, reads "none" and so stays distinct
// from "Unchanged".
std::string outcome_text(const std::optional<DeviceChangeOutcome>& outcome) {
  if (!outcome) return "none";
  if (std::holds_alternative<DeviceUnchanged>(*outcome)) return "Unchanged";
  if (auto* s = std::get_if<DeviceSwitched>(&*outcome)) return "Switched(" + quoted_text(s->name) + ")";
  return "Failed(" + quoted_text(std::get<DeviceFailed>(*outcome).message) + ")";
}

std::string id_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + quoted_text(ids[i]);
  return out + "]";
}

// The state one watcher keeps for its room.
struct WatcherState {
  // Sorted ids from the last poll that could read both directions. An empty optional means not
  // read yet, which differs from an empty list of devices.
  std::optional<std::vector<std::string>> capture_ids;
  std::optional<std::vector<std::string>> render_ids;
  // Set while a run of failed switches has already been reported, so that a fault lasting many
  // polls raises one event.
  bool mic_failure_reported = false;
  bool speaker_failure_reported = false;
  MicSignalState signal;
  std::string tracked_device;
  // Silent polls counted for tracked_device. Polls without a verdict leave it alone.
  uint32_t silent_streak = 0;
  // Devices an offer was already made for. Nothing removes an entry, so one silent device prompts
  // at most once in the watcher's lifetime.
  std::set<std::string> offered;
};

// Reports an outcome through the hooks, with `reported` as a latch: a failure sets it, a switch or
// an unchanged device clears it, and an empty outcome leaves it as it was. Failed, Failed,
// Unchanged, Failed therefore emits two failure events, for the first and the fourth.
void report_change(const std::optional<DeviceChangeOutcome>& outcome, bool& reported, const DeviceWatcherHooks& hooks,
                   bool mic) {
  if (!outcome) return;
  if (auto* s = std::get_if<DeviceSwitched>(&*outcome)) {
    reported = false;
    if (mic) hooks.mic_device_changed(true);
    hooks.emit("resilience-event",
               changed_event(mic ? "micDeviceChanged" : "speakerDeviceChanged", s->name, std::nullopt));
  } else if (auto* f = std::get_if<DeviceFailed>(&*outcome)) {
    if (reported) return;
    reported = true;
    if (mic) hooks.mic_device_changed(false);
    hooks.emit("resilience-event", failed_event(mic ? "micDeviceFailed" : "speakerDeviceFailed", f->message));
  } else {
    reported = false;
  }
}

// False when the session state is gone.
Task<bool> poll_once(const DeviceWatcherHooks& hooks, WatcherState& w) {
  // Both saved ids are read ahead of with_live_records, so the preferences are not consulted while
  // the state mutex is held.
  const auto saved_mic = hooks.preferences->recording_device_id();
  const auto saved_speaker = hooks.preferences->playout_device_id();

  // Switch-back and following run under the state mutex, so nothing takes
  // the live records away meanwhile.
  std::optional<Result<std::string>> mic_restore, speaker_restore;
  // The lambda just stores results; logs and events follow once the mutex is released. An outer
  // optional left empty means there is no restore to report, and a filled one holds the device's
  // name or an error.
  if (!hooks.with_live_records([&](LiveMicrophone* mic, LivePlayout* speaker) {
        if (mic) mic_restore = restore_saved_recording_device(*mic, saved_mic);
        if (speaker) speaker_restore = restore_saved_playout_device(*speaker, saved_speaker);
      }))
    co_return false;
  if (mic_restore) {
    if (*mic_restore) {
      TAVIX_INFO(kSessionTarget, "windows session: saved microphone '{}' is connected again -- switched to it",
                 **mic_restore);
      hooks.mic_device_changed(true);
      hooks.emit("resilience-event", changed_event("micDeviceChanged", **mic_restore, false));
    } else {
      TAVIX_WARN(kSessionTarget, "windows session: saved microphone is connected again but switching to it failed: {}",
                 mic_restore->error());
      hooks.emit("resilience-event", failed_event("micDeviceFailed", "Could not switch back to the saved microphone: " +
                                                                         mic_restore->error()));
    }
  }
  if (speaker_restore) {
    if (*speaker_restore) {
      TAVIX_INFO(kSessionTarget, "windows session: saved speaker '{}' is connected again -- switched to it",
                 **speaker_restore);
      hooks.emit("resilience-event", changed_event("speakerDeviceChanged", **speaker_restore, false));
    } else {
      TAVIX_WARN(kSessionTarget, "windows session: saved speaker is connected again but switching to it failed: {}",
                 speaker_restore->error());
      hooks.emit("resilience-event",
                 failed_event("speakerDeviceFailed",
                              "Could not switch back to the saved speaker: " + speaker_restore->error()));
    }
  }

  // The records are borrowed a second time, after the restore, so following starts from the device
  // the restore left in use. If the session has gone in between, both outcomes stay empty and
  // report_change does nothing.
  std::optional<DeviceChangeOutcome> mic_change, speaker_change;
  hooks.with_live_records([&](LiveMicrophone* mic, LivePlayout* speaker) {
    if (mic) mic_change = on_recording_devices_changed(*mic);
    if (speaker) speaker_change = on_playout_devices_changed(*speaker);
  });
  TAVIX_DEBUG(kSessionTarget, "windows session: audio-device poll recording={} playout={}", outcome_text(mic_change),
              outcome_text(speaker_change));
  report_change(mic_change, w.mic_failure_reported, hooks, true);
  report_change(speaker_change, w.speaker_failure_reported, hooks, false);

  auto capture = active_endpoint_ids(AudioDirection::Recording);
  auto render = active_endpoint_ids(AudioDirection::Playout);
  // When either list cannot be read the old ones stay in place, so a failed enumeration is not
  // mistaken for devices vanishing.
  if (capture && render) {
    // Sorting makes the comparison blind to order: b, a after a, b is no change.
    std::sort(capture->begin(), capture->end());
    std::sort(render->begin(), render->end());
    // The first complete reading becomes the baseline and raises no event.
    if (!w.capture_ids || !w.render_ids) {
      w.capture_ids = *capture;
      w.render_ids = *render;
    } else if (*w.capture_ids != *capture || *w.render_ids != *render) {
      w.capture_ids = *capture;
      w.render_ids = *render;
      TAVIX_INFO(kSessionTarget, "windows session: active audio endpoints changed -- recording={} playout={}",
                 id_list(*capture), id_list(*render));
      hooks.emit("audio-devices-changed", nullptr);
    }
  }

  // The shared pointer keeps the microphone alive across the co_await below, where the state mutex
  // is not held.
  auto mic = hooks.microphone();
  if (!mic) co_return true;
  const auto sample = co_await hooks.mic_sample(*mic);
  const std::string device = active_recording_device_id(*mic).value_or("");
  const bool muted = mic->muted.load();
  // Runs even when the sample is empty. The returned report feeds the log alone; the decisions
  // below go by w.signal.last_class.
  const auto report = update_mic_silence(w.signal, device, muted, sample);
  std::optional<std::string> name;
  if (!device.empty()) name = recording_device_name(*mic, device);
  if (report) TAVIX_INFO(kLogTarget, "{}", format_device_poll(*report, name ? "'" + *name + "'" : device));

  // A new device starts counting from zero, so two silent polls on one microphone and one on the
  // next do not add up to three.
  if (device != w.tracked_device) {
    w.tracked_device = device;
    w.silent_streak = 0;
  }
  // No verdict neither adds to the streak nor ends it: Silent, None, Silent, Silent still reaches
  // 3.
  if (w.signal.last_class == MicSignalClass::None) co_return true;
  if (w.signal.last_class != MicSignalClass::Silent || device.empty()) {
    w.silent_streak = 0;
    co_return true;
  }
  // An endpoint that is muted is expected to be silent, so the streak starts over. If the mute
  // state cannot be read, the poll falls through and counts as silent.
  if (auto endpoint_muted_now = endpoint_muted(device); !endpoint_muted_now) {
    TAVIX_DEBUG(kSessionTarget, "windows session: {}", endpoint_muted_now.error());
  } else if (*endpoint_muted_now) {
    w.silent_streak = 0;
    co_return true;
  }
  w.silent_streak += 1;
  // Testing for exactly 3 runs the search for another microphone once per streak; polls 4, 5 and
  // so on return here. With the default 2 s period the third silent poll comes about 4 s after the
  // first.
  if (w.silent_streak != 3 || w.offered.contains(device)) co_return true;
  const std::string silent_name = name.value_or(device);
  auto alternative = pick_alternative_recording_device(*mic, device);
  if (!alternative) {
    TAVIX_WARN(kSessionTarget, "windows session: no sound from microphone '{}', and no other microphone to offer",
               silent_name);
    co_return true;
  }
  TAVIX_WARN(kSessionTarget, "windows session: no sound from microphone '{}' -- asking whether to switch to '{}'",
             silent_name, alternative->second);
  // Recorded only when an offer is really made. A streak that found no alternative leaves the
  // device open to an offer in a later streak.
  w.offered.insert(device);
  json::OrderedJson offer;
  offer["kind"] = "micSilentOffer";
  offer["silentDevice"] = silent_name;
  offer["silentDeviceId"] = device;
  offer["deviceName"] = alternative->second;
  offer["deviceId"] = alternative->first;
  hooks.emit("resilience-event", offer);
  co_return true;
}

}  // namespace

Task<std::optional<MicSample>> microphone_sender_sample(LiveMicrophone& mic) {
  auto transceiver = mic.track.transceiver();
  if (!transceiver) co_return std::nullopt;
  // Two layers can be empty: the outer one when the second runs out, the inner one when the
  // statistics fail. Both end as no sample.
  auto stats = co_await with_timeout(transceiver->sender().get_stats(), std::chrono::seconds(1));
  if (!stats || !*stats) co_return std::nullopt;
  for (const auto& record : **stats)
    if (auto* source = std::get_if<rtc::MediaSourceStats>(&record); source && source->media_source.kind == "audio")
      co_return MicSample{source->audio_source.total_audio_energy, source->audio_source.total_samples_duration};
  co_return std::nullopt;
}

Task<void> run_audio_device_watcher(DeviceWatcherHooks hooks, std::shared_ptr<std::atomic<uint64_t>> generation_counter,
                                    uint64_t generation, std::shared_ptr<session::StopSignal> stop,
                                    DeviceWatcherOptions options) {
  if (!hooks.preferences) {
    TAVIX_ERROR(kSessionTarget, "windows session: audio-device watcher has no device preferences; stopping");
    co_return;
  }
  WatcherState state;
  // Starting at the present moment makes the first poll run at once.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    if (stop->stopped.load() || !stop->channel.is_open()) co_return;
    const auto now = std::chrono::steady_clock::now();
    if (now < next) {
      // The stop is seen within 50 ms. (Waiting on the signal's channel
      // with a deadline would close it for good on the first time-out.)
      co_await sleep_for(std::min<std::chrono::steady_clock::duration>(next - now, std::chrono::milliseconds(50)));
      continue;
    }
    // Adding to `next` rather than to `now` keeps the rhythm from drifting. With a 2 s period, a
    // poll due at 0 s that lasts until 5 s is followed by one at 5 s, after which `next` is 4 s,
    // so another runs straight away.
    next += options.period;
    if (generation_counter->load() != generation) co_return;
    auto guard = co_await hooks.lock_audio_devices();
    if (!guard) co_return;
    // Checked again because the generation can move on while the task waits for its turn.
    if (generation_counter->load() != generation) co_return;
    // The guard belongs to this pass of the loop: it is held across the awaits inside the poll and
    // let go before the next sleep.
    if (!co_await poll_once(hooks, state)) co_return;
  }
}

void start_audio_device_watcher(DeviceWatcherHooks hooks, std::shared_ptr<std::atomic<uint64_t>> generation_counter,
                                uint64_t generation, std::shared_ptr<session::StopSignal> stop,
                                DeviceWatcherOptions options, Runtime& runtime) {
  TAVIX_INFO(kSessionTarget, "windows session: audio-device watcher started");
  // Everything is passed into the coroutine's by-value parameters, so the task itself owns the
  // hooks and shared pointers for as long as it runs.
  runtime.spawn("audio-device-watcher", run_audio_device_watcher(std::move(hooks), std::move(generation_counter),
                                                                 generation, std::move(stop), options));
}

}  // namespace tavix::audio
