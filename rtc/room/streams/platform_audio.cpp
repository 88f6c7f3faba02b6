/*
 * Hands out the one live handle on the platform audio device, lists its microphones and speakers,
 * and switches the engine between them. create() finds or makes the handle under a process-wide
 * lock; the objects and device lists made from it hold the handle, and through it the runtime
 * whose factory the device calls need. Both directions share their code, with a flag picking the
 * recording or the playout call.
 */
#include "rtc/room/streams/platform_audio.hpp"

#include <mutex>

#include "logging/log.hpp"
#include "logging/redact.hpp"
#include "rtc/bindings/audio_device.hpp"
#include "rtc/rtc_engine/lk_runtime.hpp"

namespace tavix::room {

namespace {
constexpr const char* kTarget = "livekit::platform_audio";
namespace ad = rtc::audio_device;

struct SharedSlot {
  std::mutex mutex;
  // Weak, so the slot itself never keeps the device acquired; once the last holder is gone, lock()
  // yields null and create() acquires anew.
  std::weak_ptr<PlatformAdmHandle> handle;  // guarded by mutex
};
SharedSlot& shared_platform_handle() {
  static SharedSlot slot;
  return slot;
}

// Counts the devices again at each call, so an index taken from an older list reads as none when
// fewer are left. With two devices, indexes 0 and 1 pass and 2 does not; a negative count leaves
// none.
std::optional<AudioDeviceInfo> device_at(rtc_engine::LkRuntime& rt, AudioDirection direction, uint16_t index) {
  auto& f = rt.factory();
  const bool rec = direction == AudioDirection::Recording;
  const int count = rec ? ad::recording_devices(f) : ad::playout_devices(f);
  if (count < 0 || index >= count) return std::nullopt;
  return AudioDeviceInfo{rec ? ad::recording_device_guid(f, index) : ad::playout_device_guid(f, index),
                         rec ? ad::recording_device_name(f, index) : ad::playout_device_name(f, index), index};
}
}  // namespace

std::string PlatformAudioError::display() const {
  switch (kind) {
    case Kind::InitializationFailed: return "Failed to initialize platform audio";
    case Kind::InvalidDeviceIndex: return "Invalid device index";
    case Kind::DeviceNotFound: return "Device not found";
    case Kind::OperationFailed: return "Audio operation failed: " + text;
  }
  return "Audio operation failed: " + text;
}

// The body runs before the members are destroyed, so runtime_ and its factory still exist for the
// release and for the count logged after it.
PlatformAdmHandle::~PlatformAdmHandle() {
  TAVIX_DEBUG(kTarget, "PlatformAdmHandle dropped - releasing Platform ADM");
  ad::release_platform_adm(runtime_->factory());
  TAVIX_INFO(kTarget, "PlatformAdmHandle: released Platform ADM (ref_count now: {})",
             ad::platform_adm_ref_count(runtime_->factory()));
}

// A negative count becomes 0 before the unsigned cast; -1 cast directly would read as 65535
// devices.
AudioDeviceIter::AudioDeviceIter(std::shared_ptr<PlatformAdmHandle> handle, AudioDirection direction, int count)
    : handle_(std::move(handle)), direction_(direction), count_(count < 0 ? 0 : static_cast<uint16_t>(count)) {}

// Two bounds apply: the count fixed at construction, then the present one inside device_at. A
// device that has gone since can therefore read as none although the index is below size().
std::optional<AudioDeviceInfo> AudioDeviceIter::at(uint16_t index) const {
  if (index >= count_) return std::nullopt;
  return device_at(handle_->runtime(), direction_, index);
}

PlatformAudioResult<PlatformAudio> PlatformAudio::create() {
  auto& slot = shared_platform_handle();
  // Held to the end of the function, so two threads cannot both find the slot empty and each make
  // a handle.
  std::lock_guard lock(slot.mutex);
  if (auto live = slot.handle.lock()) {
    TAVIX_DEBUG(kTarget, "PlatformAudio: reusing existing handle (ref_count: {})",
                ad::platform_adm_ref_count(live->runtime().factory()));
    return PlatformAudio(std::move(live));
  }
  TAVIX_DEBUG(kTarget, "PlatformAudio: creating new handle");
  auto runtime = rtc_engine::LkRuntime::get();
  if (!runtime) return tavix::unexpected(PlatformAudioError{PlatformAudioError::Kind::InitializationFailed, {}});
  auto& f = runtime->factory();
  if (!ad::acquire_platform_adm(f)) {
    TAVIX_ERROR(kTarget, "PlatformAudio: failed to acquire Platform ADM");
    return tavix::unexpected(PlatformAudioError{PlatformAudioError::Kind::InitializationFailed, {}});
  }
  TAVIX_INFO(kTarget, "PlatformAudio: acquired Platform ADM (ref_count: {})", ad::platform_adm_ref_count(f));
  ad::set_recording_enabled(f, true);
  TAVIX_INFO(kTarget, "PlatformAudio: enabled ADM recording for microphone capture");
  ad::set_playout_enabled(f, true);
  TAVIX_INFO(kTarget, "PlatformAudio: enabled ADM playout for platform speakers");
  TAVIX_INFO(kTarget, "PlatformAudio: {} recording devices, {} playout devices", ad::recording_devices(f),
             ad::playout_devices(f));
  auto handle = std::make_shared<PlatformAdmHandle>(std::move(runtime));
  slot.handle = handle;
  PlatformAudio audio(std::move(handle));
  // All three effects are asked for without prefer_hw, which turns the built-in versions off; an
  // error here would only be logged, and the object is returned regardless.
  if (auto r = audio.configure_audio_processing({.aec = true, .ns = true, .agc = true, .prefer_hw = false}); !r)
    TAVIX_WARN(kTarget, "PlatformAudio: failed to configure audio processing: {}", r.error().display());
  return audio;
}

AudioDeviceIter PlatformAudio::recording_devices() const {
  return AudioDeviceIter(handle_, AudioDirection::Recording, ad::recording_devices(handle_->runtime().factory()));
}

AudioDeviceIter PlatformAudio::playout_devices() const {
  return AudioDeviceIter(handle_, AudioDirection::Playout, ad::playout_devices(handle_->runtime().factory()));
}

std::optional<AudioDeviceInfo> PlatformAudio::recording_device_name(uint16_t index) const {
  return device_at(handle_->runtime(), AudioDirection::Recording, index);
}

std::optional<AudioDeviceInfo> PlatformAudio::playout_device_name(uint16_t index) const {
  return device_at(handle_->runtime(), AudioDirection::Playout, index);
}

PlatformAudioResult<> PlatformAudio::set_recording_device(const std::string& id) const {
  return set_device(AudioDirection::Recording, id);
}

PlatformAudioResult<> PlatformAudio::set_playout_device(const std::string& id) const {
  return set_device(AudioDirection::Playout, id);
}

// Changes the device of one direction. An idle direction only gets the new selection; an
// initialized one goes through stop, select, init and start in that order, and the first step that
// fails ends the run.
PlatformAudioResult<> PlatformAudio::set_device(AudioDirection direction, const std::string& id) const {
  auto& f = handle_->runtime().factory();
  const bool rec = direction == AudioDirection::Recording;
  auto failed = [](const char* step) {
    return tavix::unexpected(PlatformAudioError{PlatformAudioError::Kind::OperationFailed, step});
  };
  // The controller falls back to the first device for an id it does not
  // know and calls that success; an unknown id is looked up here first so
  // it is reported, and never switches to another device.
  auto select = [&]() -> bool {
    const int count = rec ? ad::recording_devices(f) : ad::playout_devices(f);
    for (int i = 0; i < count; ++i) {
      const auto guid = rec ? ad::recording_device_guid(f, static_cast<uint16_t>(i))
                            : ad::playout_device_guid(f, static_cast<uint16_t>(i));
      if (guid == id) return rec ? ad::set_recording_device(f, id) : ad::set_playout_device(f, id);
    }
    return false;
  };
  // Read before anything is stopped, since it decides whether the direction has to be brought up
  // again afterwards.
  const bool running = rec ? ad::recording_is_initialized(f) : ad::playout_is_initialized(f);
  if (!running) {
    if (!select()) return tavix::unexpected(PlatformAudioError{PlatformAudioError::Kind::DeviceNotFound, {}});
    return {};
  }
  if (!(rec ? ad::stop_recording(f) : ad::stop_playout(f)))
    return failed(rec ? "stop_recording failed" : "stop_playout failed");
  if (!select()) return tavix::unexpected(PlatformAudioError{PlatformAudioError::Kind::DeviceNotFound, {}});
  if (!(rec ? ad::init_recording(f) : ad::init_playout(f)))
    return failed(rec ? "init_recording failed" : "init_playout failed");
  if (!(rec ? ad::start_recording(f) : ad::start_playout(f)))
    return failed(rec ? "start_recording failed" : "start_playout failed");
  return {};
}

PlatformAudioResult<> PlatformAudio::configure_audio_processing(const AudioProcessingOptions& o) const {
  auto& f = handle_->runtime().factory();
  // A built-in effect is on only when it is wanted and prefer_hw is set: aec = true with prefer_hw
  // = false gives false here, and the enable call below then switches the effect off.
  const bool aec = o.prefer_hw && o.aec, agc = o.prefer_hw && o.agc, ns = o.prefer_hw && o.ns;
  // Effects the device lacks are skipped without a message; a refused change is logged and the
  // next effect is still tried, so the method returns success either way.
  if (ad::builtin_aec_is_available(f) && !ad::enable_builtin_aec(f, aec))
    TAVIX_WARN(kTarget, "enable_builtin_aec({}) failed", aec);
  if (ad::builtin_agc_is_available(f) && !ad::enable_builtin_agc(f, agc))
    TAVIX_WARN(kTarget, "enable_builtin_agc({}) failed", agc);
  if (ad::builtin_ns_is_available(f) && !ad::enable_builtin_ns(f, ns))
    TAVIX_WARN(kTarget, "enable_builtin_ns({}) failed", ns);
  TAVIX_INFO(kTarget, "Audio processing configured: AEC={}, AGC={}, NS={}, prefer_hw={}", o.aec, o.agc, o.ns,
             o.prefer_hw);
  return {};
}

}  // namespace tavix::room
