/*
 * Keeps the engine's playout flowing with or without a sound card, and lets the core move each
 * direction onto the real device and back. The engine calls the proxy; it sends playout to either
 * the synthetic or the platform device, and sends recording to the platform device or nowhere. A
 * direction is on the platform only when that device exists, its reference count is above zero and
 * the direction's switch is on. Start calls leave a request behind, so a later change of count or
 * switch can replay it on the newly chosen device. The controller at the end forwards the core's
 * calls to that same proxy.
 */
#include "rtc/native/audio_device.hpp"

#include <api/make_ref_counted.h>
#include <api/task_queue/default_task_queue_factory.h>
#include <api/units/time_delta.h>
#include <rtc_base/logging.h>
#include <system_wrappers/include/clock.h>

#include <cstring>

#include "rtc/native/audio_device_module.hpp"

namespace livekit_ffi {

webrtc::TaskQueueFactory& audio_task_queue_factory() {
  // The function-local static makes the first call thread-safe, and release() gives up ownership
  // so that no destructor runs at process exit.
  static auto* factory = webrtc::CreateDefaultTaskQueueFactory().release();
  return *factory;
}

// ---- the device-less device ----

SyntheticAudioDevice::SyntheticAudioDevice(webrtc::TaskQueueFactory* task_queue_factory)
    : task_queue_factory_(task_queue_factory) {}

// The repeating pull holds a bare pointer to this object, so the queue has to be gone before the
// members are destroyed.
SyntheticAudioDevice::~SyntheticAudioDevice() { Terminate(); }

uint64_t SyntheticAudioDevice::pulls() const {
  std::lock_guard lock(mutex_);
  return pulls_;
}

int32_t SyntheticAudioDevice::ActiveAudioLayer(AudioLayer* audioLayer) const {
  if (audioLayer) *audioLayer = kDummyAudio;
  return 0;
}

// Takes the same lock that a pull holds while it calls the transport. Once a call with null
// returns, no pull is still inside the old transport and none will enter it again.
int32_t SyntheticAudioDevice::RegisterAudioCallback(webrtc::AudioTransport* audioCallback) {
  std::lock_guard lock(mutex_);
  transport_ = audioCallback;
  return 0;
}

int32_t SyntheticAudioDevice::Init() {
  std::lock_guard lock(mutex_);
  // A second Init keeps the running queue and task; starting another would double the pull rate.
  if (initialized_) return 0;
  pull_queue_ = task_queue_factory_->CreateTaskQueue("SyntheticAudioDevice",
                                                     webrtc::TaskQueueFactory::Priority::NORMAL);
  // The first run may begin at once on the queue's thread, but it waits for mutex_ and so sees the
  // finished state. The task repeats from here until Terminate, also while nothing plays;
  // pull_playout then returns early.
  pull_task_ = webrtc::RepeatingTaskHandle::Start(
      pull_queue_.get(),
      [this] {
        pull_playout();
        // Time until the next run: 10000 microseconds is 10 ms, the length of the block that one
        // pull asks for.
        return webrtc::TimeDelta::Micros(10000);
      },
      webrtc::TaskQueueBase::DelayPrecision::kLow, webrtc::Clock::GetRealTimeClock());
  initialized_ = true;
  return 0;
}

// Safe to repeat: only the call that finds initialized_ set takes the queue down. playing_ and
// transport_ are left as they are, so a later Init resumes pulling if playout was never stopped.
int32_t SyntheticAudioDevice::Terminate() {
  std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> queue;
  {
    std::lock_guard lock(mutex_);
    if (!initialized_) return 0;
    // Cleared before the lock is released, so a pull that was waiting for it returns without
    // calling the transport.
    initialized_ = false;
    pull_task_ = webrtc::RepeatingTaskHandle();
    // Moves the queue into the local, which outlives the locked block; the member is then null and
    // ready for another Init.
    queue = std::move(pull_queue_);
  }
  // Outside the lock: a pull waiting for it must be able to finish before
  // the queue's thread is joined.
  queue.reset();
  return 0;
}

bool SyntheticAudioDevice::Initialized() const {
  std::lock_guard lock(mutex_);
  return initialized_;
}

// Sets a flag only and succeeds even before Init; audio is pulled once the queue runs and a
// transport is registered.
int32_t SyntheticAudioDevice::StartPlayout() {
  std::lock_guard lock(mutex_);
  playing_ = true;
  return 0;
}

int32_t SyntheticAudioDevice::StopPlayout() {
  std::lock_guard lock(mutex_);
  playing_ = false;
  return 0;
}

bool SyntheticAudioDevice::Playing() const {
  std::lock_guard lock(mutex_);
  return playing_;
}

// Stereo is offered because pull_playout asks for two channels.
int32_t SyntheticAudioDevice::StereoPlayoutIsAvailable(bool* available) const {
  if (available) *available = true;
  return 0;
}

int32_t SyntheticAudioDevice::StereoRecording(bool* enabled) const {
  if (enabled) *enabled = true;
  return 0;
}

// Runs on the pull queue. The lock is held across the call into the transport, so that call must
// not come back into this device: the mutex is not recursive.
void SyntheticAudioDevice::pull_playout() {
  std::lock_guard lock(mutex_);
  if (!playing_ || !transport_ || !initialized_) return;
  size_t samples_out = 0;
  int64_t elapsed_ms = -1;
  int64_t ntp_ms = -1;
  // One 10 ms block: 48000 Hz gives 480 frames, and two channels of 16-bit samples make 4 bytes a
  // frame. That is 960 values, exactly the size of playout_block_. The samples and the times
  // written back are dropped; the call matters because it makes the engine decode and mix.
  transport_->NeedMorePlayData(480, 4, 2, 48000, playout_block_.data(), samples_out, &elapsed_ms, &ntp_ms);
  // Counts requests made, whatever the transport answered or delivered.
  ++pulls_;
}

// ---- the proxy ----

AdmProxy::AdmProxy(webrtc::TaskQueueFactory* task_queue_factory, const PlatformAudioDeviceFactory& platform_factory) {
  synthetic_ = rtc::make_ref_counted<SyntheticAudioDevice>(task_queue_factory);
  if (synthetic_->Init() != 0) RTC_LOG(LS_ERROR) << "AdmProxy: Failed to initialize synthetic ADM";
  // An empty factory function counts the same as one that returns null.
  platform_ = platform_factory ? platform_factory() : nullptr;
  if (!platform_) {
    RTC_LOG(LS_ERROR) << "AdmProxy: CreateAudioDeviceModule returned nullptr";
    return;
  }
  if (const int32_t code = platform_->Init(); code != 0) {
    RTC_LOG(LS_ERROR) << "AdmProxy: Platform ADM Init() failed with error=" << code;
    // Dropping a device that failed to initialise leaves a null platform_ as the one sign of "no
    // platform device", which every later check relies on.
    platform_ = nullptr;
  }
}

// Each device is terminated explicitly before its reference is dropped, since another holder of a
// reference could otherwise keep it running.
AdmProxy::~AdmProxy() {
  RTC_LOG(LS_VERBOSE) << "AdmProxy::~AdmProxy()";
  if (synthetic_) {
    synthetic_->Terminate();
    synthetic_ = nullptr;
  }
  if (platform_) {
    platform_->Terminate();
    platform_ = nullptr;
  }
}

// The caller holds mutex_. True implies that platform_ is not null, so callers use it without a
// further check.
bool AdmProxy::playout_on_platform_locked() const {
  return platform_ && platform_ref_count_ > 0 && playout_on_platform_;
}

bool AdmProxy::recording_on_platform_locked() const {
  return platform_ && platform_ref_count_ > 0 && recording_on_platform_;
}

// The count belongs to the proxy and is shared by all its users. True means a reference was taken,
// not that audio runs: a failed start on the platform is only logged.
bool AdmProxy::AcquirePlatformAdm() {
  std::lock_guard lock(mutex_);
  if (!platform_) {
    RTC_LOG(LS_ERROR) << "AdmProxy::AcquirePlatformAdm() - Platform ADM not available";
    return false;
  }
  // Only the step from 0 to 1 moves audio; from 1 to 2 nothing is touched. The count is already 1
  // when the switch functions run, which they need in order to choose the platform. With both
  // switches still off, their default, acquiring leaves playout on the synthetic device.
  if (platform_ref_count_++ == 0) {
    switch_playout_device();
    switch_recording_device();
  }
  return true;
}

void AdmProxy::ReleasePlatformAdm() {
  std::lock_guard lock(mutex_);
  // A release too many is ignored, so the count never drops below zero and the next acquire still
  // sees the step from 0 to 1.
  if (platform_ref_count_ <= 0) {
    RTC_LOG(LS_WARNING) << "AdmProxy::ReleasePlatformAdm() called with ref_count=" << platform_ref_count_;
    return;
  }
  // The count is already 0 when the switch functions run, so they choose against the platform:
  // playout falls back to the synthetic device and capture stops.
  if (--platform_ref_count_ == 0) {
    switch_playout_device();
    switch_recording_device();
  }
}

int32_t AdmProxy::platform_ref_count() const {
  std::lock_guard lock(mutex_);
  return platform_ref_count_;
}

void AdmProxy::set_playout_on_platform(bool enabled) {
  std::lock_guard lock(mutex_);
  // Setting the same value again must not restart a device that is already playing.
  if (playout_on_platform_ == enabled) return;
  // Remembered even while no reference is held, so the core may set the switch before or after
  // acquiring and end up in the same state.
  playout_on_platform_ = enabled;
  switch_playout_device();
}

void AdmProxy::set_recording_on_platform(bool enabled) {
  std::lock_guard lock(mutex_);
  if (recording_on_platform_ == enabled) return;
  recording_on_platform_ = enabled;
  switch_recording_device();
}

// Brings the devices in line with the current routing; the caller holds mutex_ and has already
// changed the count or the switch. Without a pending request nothing moves, because StartPlayout
// will pick the device itself.
void AdmProxy::switch_playout_device() {
  if (!playout_requested_) return;
  if (playout_on_platform_locked()) {
    // The synthetic device stops first, so that two devices never pull from the engine at once.
    if (synthetic_) synthetic_->StopPlayout();
    int32_t init = platform_->InitPlayout();
    int32_t start = platform_->StartPlayout();
    if (init == 0 && start == 0) return;
    RTC_LOG(LS_WARNING) << "AdmProxy: switch to platform playout failed (init=" << init << " start=" << start
                        << ") -- retrying once";
    // Both steps are repeated, whichever of them failed. After a second failure the synthetic
    // device stays stopped as well, so nothing pulls playout until the next start or switch.
    init = platform_->InitPlayout();
    start = platform_->StartPlayout();
    if (init != 0 || start != 0) {
      RTC_LOG(LS_ERROR) << "AdmProxy: platform playout could not be started (init=" << init << " start=" << start
                        << ") -- remote audio will be INAUDIBLE until playout restarts";
    }
    return;
  }
  if (platform_) platform_->StopPlayout();
  if (synthetic_) synthetic_->StartPlayout();
}

// The engine asks for recording once, when its first sender starts, and
// not again while it believes the device records. So the request is kept
// across switches: moving away stops the platform capture, moving back (a
// re-acquire, or recording allowed again) starts it anew. Forgetting it
// would leave the microphone silent for the rest of the call.
void AdmProxy::switch_recording_device() {
  if (!recording_requested_) return;
  // Stops capture in either case: when leaving the platform this is the whole job, and when
  // staying the device starts again from a stopped state. The synthetic device has no part here
  // because it never records.
  if (platform_) platform_->StopRecording();
  if (!recording_on_platform_locked()) return;
  const int32_t init = platform_->InitRecording();
  const int32_t start = platform_->StartRecording();
  if (init != 0 || start != 0) {
    RTC_LOG(LS_ERROR) << "AdmProxy: recording ADM switch failed (init=" << init << " start=" << start
                      << ") -- microphone will capture NOTHING";
  }
}

int32_t AdmProxy::ActiveAudioLayer(AudioLayer* audioLayer) const {
  std::lock_guard lock(mutex_);
  if (platform_) return platform_->ActiveAudioLayer(audioLayer);
  if (audioLayer) *audioLayer = kDummyAudio;
  return 0;
}

int32_t AdmProxy::RegisterAudioCallback(webrtc::AudioTransport* audioCallback) {
  std::lock_guard lock(mutex_);
  transport_ = audioCallback;
  if (synthetic_) synthetic_->RegisterAudioCallback(audioCallback);
  // The platform device reports to the feed: its recorded blocks go to the
  // microphone sources, its playout requests on to the engine.
  if (audioCallback) feed_->set_engine_transport(audioCallback);
  // When registering, the feed already knows the engine's transport before the platform device can
  // call it.
  if (platform_) platform_->RegisterAudioCallback(audioCallback ? feed_.get() : nullptr);
  // When clearing, the order is reversed: the platform device is detached first, and only then
  // does the feed lose its engine transport.
  if (!audioCallback) feed_->set_engine_transport(nullptr);
  return 0;
}

// Needs no lock, since feed_ is set at construction and never replaced.
rtc::scoped_refptr<DeviceMicrophoneSource> AdmProxy::create_microphone_source(const cricket::AudioOptions& options) {
  return rtc::make_ref_counted<DeviceMicrophoneSource>(feed_, options);
}

// The constructor has already initialised both devices, so the engine's own Init has nothing left
// to do.
int32_t AdmProxy::Init() { return 0; }

int32_t AdmProxy::Terminate() {
  std::lock_guard lock(mutex_);
  // Both devices are terminated whatever the first one returns, and the first non-zero code is
  // reported, the synthetic one before the platform's. The pointers stay set, so later calls still
  // reach the devices.
  const int32_t synthetic = synthetic_ ? synthetic_->Terminate() : 0;
  const int32_t platform = platform_ ? platform_->Terminate() : 0;
  return synthetic != 0 ? synthetic : platform;
}

bool AdmProxy::Initialized() const {
  std::lock_guard lock(mutex_);
  return (synthetic_ && synthetic_->Initialized()) || (platform_ && platform_->Initialized());
}

// Playout, routed to the device in use.
int32_t AdmProxy::InitPlayout() {
  std::lock_guard lock(mutex_);
  if (playout_on_platform_locked()) return platform_->InitPlayout();
  // Here and in the playout calls below, -1 or false is the answer when no device is left to ask.
  return synthetic_ ? synthetic_->InitPlayout() : -1;
}

bool AdmProxy::PlayoutIsInitialized() const {
  std::lock_guard lock(mutex_);
  if (playout_on_platform_locked()) return platform_->PlayoutIsInitialized();
  // The synthetic device reports false even while it plays, so this says something about the
  // platform device only.
  return synthetic_ ? synthetic_->PlayoutIsInitialized() : false;
}

bool AdmProxy::Playing() const {
  std::lock_guard lock(mutex_);
  if (playout_on_platform_locked()) return platform_->Playing();
  return synthetic_ ? synthetic_->Playing() : false;
}

int32_t AdmProxy::PlayoutDelay(uint16_t* delayMS) const {
  std::lock_guard lock(mutex_);
  if (playout_on_platform_locked()) return platform_->PlayoutDelay(delayMS);
  if (synthetic_) return synthetic_->PlayoutDelay(delayMS);
  if (delayMS) *delayMS = 0;
  return 0;
}

int32_t AdmProxy::StartPlayout() {
  std::lock_guard lock(mutex_);
  // Recorded before any device is tried, so the request survives a failed start and is replayed at
  // the next switch.
  playout_requested_ = true;
  if (playout_on_platform_locked()) {
    if (!platform_->PlayoutIsInitialized()) {
      // A failed init is only logged; the start is still tried, and its code is the one the caller
      // gets.
      if (const int32_t code = platform_->InitPlayout(); code != 0) {
        RTC_LOG(LS_ERROR) << "AdmProxy::StartPlayout() - platform InitPlayout failed error=" << code << "";
      }
    }
    const int32_t code = platform_->StartPlayout();
    if (code != 0) {
      RTC_LOG(LS_ERROR) << "AdmProxy::StartPlayout() - platform StartPlayout failed error=" << code
                        << " -- remote audio will be INAUDIBLE";
    }
    return code;
  }
  return synthetic_ ? synthetic_->StartPlayout() : -1;
}

// Stops both devices without asking which is in use. Clearing the request keeps a later acquire or
// switch from starting playout again.
int32_t AdmProxy::StopPlayout() {
  std::lock_guard lock(mutex_);
  playout_requested_ = false;
  if (synthetic_) synthetic_->StopPlayout();
  if (platform_) platform_->StopPlayout();
  return 0;
}

// Recording, only ever on the platform device.
int32_t AdmProxy::InitRecording() {
  std::lock_guard lock(mutex_);
  // Success without a platform route lets the caller go on to StartRecording, which is where the
  // request is kept.
  return recording_on_platform_locked() ? platform_->InitRecording() : 0;
}

bool AdmProxy::RecordingIsInitialized() const {
  std::lock_guard lock(mutex_);
  return recording_on_platform_locked() && platform_->RecordingIsInitialized();
}

// Tells whether capture really runs: it stays false after a successful StartRecording for as long
// as recording is not routed to the platform.
bool AdmProxy::Recording() const {
  std::lock_guard lock(mutex_);
  return recording_on_platform_locked() && platform_->Recording();
}

int32_t AdmProxy::StartRecording() {
  std::lock_guard lock(mutex_);
  recording_requested_ = true;
  // Reports success although nothing is captured yet; switch_recording_device starts the capture
  // once the platform may record.
  if (!recording_on_platform_locked()) return 0;
  if (!platform_->RecordingIsInitialized()) {
    if (const int32_t code = platform_->InitRecording(); code != 0) {
      RTC_LOG(LS_ERROR) << "AdmProxy::StartRecording() - InitRecording failed error=" << code;
    }
  }
  const int32_t code = platform_->StartRecording();
  if (code != 0) RTC_LOG(LS_ERROR) << "AdmProxy::StartRecording() - StartRecording failed error=" << code;
  return code;
}

int32_t AdmProxy::StopRecording() {
  std::lock_guard lock(mutex_);
  recording_requested_ = false;
  // Without the route there is nothing to stop, because switch_recording_device stopped the
  // platform when the route was lost.
  return recording_on_platform_locked() ? platform_->StopRecording() : 0;
}

// Platform-only operations: forwarded whenever the device exists.
#define TAVIX_PLATFORM_OR(call, fallback) \
  std::lock_guard lock(mutex_);           \
  if (platform_) return platform_->call;  \
  fallback

namespace {
// Writes the answer if the caller gave a place for it, and reports success either way.
inline int32_t set_flag(bool* out, bool value) {
  if (out) *out = value;
  return 0;
}
}  // namespace

// The macro locks, then returns the platform's answer or runs the fallback. It looks neither at
// the reference count nor at the switches, so devices can be listed and chosen before the core
// acquires the platform.
int16_t AdmProxy::PlayoutDevices() { TAVIX_PLATFORM_OR(PlayoutDevices(), return 0;) }
int16_t AdmProxy::RecordingDevices() { TAVIX_PLATFORM_OR(RecordingDevices(), return 0;) }
int32_t AdmProxy::PlayoutDeviceName(uint16_t index, char name[webrtc::kAdmMaxDeviceNameSize],
                                    char guid[webrtc::kAdmMaxGuidSize]) {
  // The fallback fails without touching the buffers, in keeping with a device count of 0.
  TAVIX_PLATFORM_OR(PlayoutDeviceName(index, name, guid), return -1;)
}
int32_t AdmProxy::RecordingDeviceName(uint16_t index, char name[webrtc::kAdmMaxDeviceNameSize],
                                      char guid[webrtc::kAdmMaxGuidSize]) {
  TAVIX_PLATFORM_OR(RecordingDeviceName(index, name, guid), return -1;)
}
// Choosing a device is accepted and has no effect when there is no platform device.
int32_t AdmProxy::SetPlayoutDevice(uint16_t index) { TAVIX_PLATFORM_OR(SetPlayoutDevice(index), return 0;) }
int32_t AdmProxy::SetPlayoutDevice(WindowsDeviceType device) { TAVIX_PLATFORM_OR(SetPlayoutDevice(device), return 0;) }
int32_t AdmProxy::SetRecordingDevice(uint16_t index) { TAVIX_PLATFORM_OR(SetRecordingDevice(index), return 0;) }
int32_t AdmProxy::SetRecordingDevice(WindowsDeviceType device) {
  TAVIX_PLATFORM_OR(SetRecordingDevice(device), return 0;)
}
int32_t AdmProxy::PlayoutIsAvailable(bool* available) {
  // Without a platform device playout still counts as available, since the synthetic device takes
  // it; recording, just below, does not.
  TAVIX_PLATFORM_OR(PlayoutIsAvailable(available), return set_flag(available, true);)
}
int32_t AdmProxy::RecordingIsAvailable(bool* available) {
  TAVIX_PLATFORM_OR(RecordingIsAvailable(available), return set_flag(available, false);)
}
int32_t AdmProxy::InitSpeaker() { TAVIX_PLATFORM_OR(InitSpeaker(), return 0;) }
// The same split as for availability: the speaker counts as ready without a platform device, the
// microphone does not.
bool AdmProxy::SpeakerIsInitialized() const { TAVIX_PLATFORM_OR(SpeakerIsInitialized(), return true;) }
int32_t AdmProxy::InitMicrophone() { TAVIX_PLATFORM_OR(InitMicrophone(), return 0;) }
bool AdmProxy::MicrophoneIsInitialized() const { TAVIX_PLATFORM_OR(MicrophoneIsInitialized(), return false;) }
int32_t AdmProxy::SpeakerVolumeIsAvailable(bool* available) {
  // Volume and mute controls are reported as missing without a platform device, and the calls that
  // read or set them return -1 and leave the output untouched.
  TAVIX_PLATFORM_OR(SpeakerVolumeIsAvailable(available), return set_flag(available, false);)
}
int32_t AdmProxy::SetSpeakerVolume(uint32_t volume) { TAVIX_PLATFORM_OR(SetSpeakerVolume(volume), return -1;) }
int32_t AdmProxy::SpeakerVolume(uint32_t* volume) const { TAVIX_PLATFORM_OR(SpeakerVolume(volume), return -1;) }
int32_t AdmProxy::MaxSpeakerVolume(uint32_t* maxVolume) const {
  TAVIX_PLATFORM_OR(MaxSpeakerVolume(maxVolume), return -1;)
}
int32_t AdmProxy::MinSpeakerVolume(uint32_t* minVolume) const {
  TAVIX_PLATFORM_OR(MinSpeakerVolume(minVolume), return -1;)
}
int32_t AdmProxy::MicrophoneVolumeIsAvailable(bool* available) {
  TAVIX_PLATFORM_OR(MicrophoneVolumeIsAvailable(available), return set_flag(available, false);)
}
int32_t AdmProxy::SetMicrophoneVolume(uint32_t volume) { TAVIX_PLATFORM_OR(SetMicrophoneVolume(volume), return -1;) }
int32_t AdmProxy::MicrophoneVolume(uint32_t* volume) const { TAVIX_PLATFORM_OR(MicrophoneVolume(volume), return -1;) }
int32_t AdmProxy::MaxMicrophoneVolume(uint32_t* maxVolume) const {
  TAVIX_PLATFORM_OR(MaxMicrophoneVolume(maxVolume), return -1;)
}
int32_t AdmProxy::MinMicrophoneVolume(uint32_t* minVolume) const {
  TAVIX_PLATFORM_OR(MinMicrophoneVolume(minVolume), return -1;)
}
int32_t AdmProxy::SpeakerMuteIsAvailable(bool* available) {
  TAVIX_PLATFORM_OR(SpeakerMuteIsAvailable(available), return set_flag(available, false);)
}
int32_t AdmProxy::SetSpeakerMute(bool enable) { TAVIX_PLATFORM_OR(SetSpeakerMute(enable), return -1;) }
int32_t AdmProxy::SpeakerMute(bool* enabled) const { TAVIX_PLATFORM_OR(SpeakerMute(enabled), return -1;) }
int32_t AdmProxy::MicrophoneMuteIsAvailable(bool* available) {
  TAVIX_PLATFORM_OR(MicrophoneMuteIsAvailable(available), return set_flag(available, false);)
}
int32_t AdmProxy::SetMicrophoneMute(bool enable) { TAVIX_PLATFORM_OR(SetMicrophoneMute(enable), return -1;) }
int32_t AdmProxy::MicrophoneMute(bool* enabled) const { TAVIX_PLATFORM_OR(MicrophoneMute(enabled), return -1;) }
int32_t AdmProxy::StereoPlayoutIsAvailable(bool* available) const {
  // Matches the two-channel blocks that the synthetic device pulls.
  TAVIX_PLATFORM_OR(StereoPlayoutIsAvailable(available), return set_flag(available, true);)
}
int32_t AdmProxy::SetStereoPlayout(bool enable) { TAVIX_PLATFORM_OR(SetStereoPlayout(enable), return 0;) }
int32_t AdmProxy::StereoPlayout(bool* enabled) const {
  TAVIX_PLATFORM_OR(StereoPlayout(enabled), return set_flag(enabled, true);)
}
int32_t AdmProxy::StereoRecordingIsAvailable(bool* available) const {
  TAVIX_PLATFORM_OR(StereoRecordingIsAvailable(available), return set_flag(available, false);)
}
int32_t AdmProxy::SetStereoRecording(bool enable) { TAVIX_PLATFORM_OR(SetStereoRecording(enable), return 0;) }
int32_t AdmProxy::StereoRecording(bool* enabled) const {
  TAVIX_PLATFORM_OR(StereoRecording(enabled), return set_flag(enabled, false);)
}
// Without a platform device no built-in effect is offered, and the calls to enable one fail with
// -1.
bool AdmProxy::BuiltInAECIsAvailable() const { TAVIX_PLATFORM_OR(BuiltInAECIsAvailable(), return false;) }
bool AdmProxy::BuiltInAGCIsAvailable() const { TAVIX_PLATFORM_OR(BuiltInAGCIsAvailable(), return false;) }
bool AdmProxy::BuiltInNSIsAvailable() const { TAVIX_PLATFORM_OR(BuiltInNSIsAvailable(), return false;) }
int32_t AdmProxy::EnableBuiltInAEC(bool enable) { TAVIX_PLATFORM_OR(EnableBuiltInAEC(enable), return -1;) }
int32_t AdmProxy::EnableBuiltInAGC(bool enable) { TAVIX_PLATFORM_OR(EnableBuiltInAGC(enable), return -1;) }
int32_t AdmProxy::EnableBuiltInNS(bool enable) { TAVIX_PLATFORM_OR(EnableBuiltInNS(enable), return -1;) }

#undef TAVIX_PLATFORM_OR

// ---- the core's controller ----

AudioDeviceController::AudioDeviceController(rtc::scoped_refptr<AdmProxy> proxy) : proxy_(std::move(proxy)) {}
// Defined here because the header only declares AdmProxy, and dropping the reference needs the
// complete type. It does not release platform references taken through acquire_platform_adm.
AudioDeviceController::~AudioDeviceController() = default;

int16_t AudioDeviceController::playout_devices() { return proxy_->PlayoutDevices(); }
int16_t AudioDeviceController::recording_devices() { return proxy_->RecordingDevices(); }

namespace {
// Copies the names only on success; on failure the caller's strings keep their old contents and
// the code is passed on.
int32_t read_device_name(int32_t code, const char* name, const char* guid, std::string& name_out,
                         std::string& guid_out) {
  if (code != 0) return code;
  // The bound leaves out the buffer's last byte, so a name that fills the buffer without a
  // terminator is cut to 127 bytes instead of being read past its end.
  name_out.assign(name, strnlen(name, webrtc::kAdmMaxDeviceNameSize - 1));
  guid_out.assign(guid, strnlen(guid, webrtc::kAdmMaxGuidSize - 1));
  return 0;
}
}  // namespace

int32_t AudioDeviceController::playout_device_name(uint16_t index, std::string& name, std::string& guid) {
  // Zero-filled, so a device that reports success without writing a name yields an empty string.
  char name_buf[webrtc::kAdmMaxDeviceNameSize] = {};
  char guid_buf[webrtc::kAdmMaxGuidSize] = {};
  // The proxy fills the buffers while the arguments are evaluated, so they are complete when
  // read_device_name looks at them.
  return read_device_name(proxy_->PlayoutDeviceName(index, name_buf, guid_buf), name_buf, guid_buf, name, guid);
}

int32_t AudioDeviceController::recording_device_name(uint16_t index, std::string& name, std::string& guid) {
  char name_buf[webrtc::kAdmMaxDeviceNameSize] = {};
  char guid_buf[webrtc::kAdmMaxGuidSize] = {};
  return read_device_name(proxy_->RecordingDeviceName(index, name_buf, guid_buf), name_buf, guid_buf, name, guid);
}

int32_t AudioDeviceController::set_playout_device(uint16_t index) { return proxy_->SetPlayoutDevice(index); }
int32_t AudioDeviceController::set_recording_device(uint16_t index) { return proxy_->SetRecordingDevice(index); }
int32_t AudioDeviceController::init_playout() { return proxy_->InitPlayout(); }
// The core and the engine share one request flag per direction: a start or stop from here changes
// the same state as one from the engine, and the last call wins.
int32_t AudioDeviceController::start_playout() { return proxy_->StartPlayout(); }
int32_t AudioDeviceController::stop_playout() { return proxy_->StopPlayout(); }
int32_t AudioDeviceController::init_recording() { return proxy_->InitRecording(); }
int32_t AudioDeviceController::start_recording() { return proxy_->StartRecording(); }
int32_t AudioDeviceController::stop_recording() { return proxy_->StopRecording(); }
bool AudioDeviceController::playout_is_initialized() { return proxy_->PlayoutIsInitialized(); }
bool AudioDeviceController::recording_is_initialized() { return proxy_->RecordingIsInitialized(); }
bool AudioDeviceController::playing() { return proxy_->Playing(); }
bool AudioDeviceController::recording() { return proxy_->Recording(); }
bool AudioDeviceController::builtin_aec_is_available() { return proxy_->BuiltInAECIsAvailable(); }
bool AudioDeviceController::builtin_agc_is_available() { return proxy_->BuiltInAGCIsAvailable(); }
bool AudioDeviceController::builtin_ns_is_available() { return proxy_->BuiltInNSIsAvailable(); }
int32_t AudioDeviceController::enable_builtin_aec(bool enable) { return proxy_->EnableBuiltInAEC(enable); }
int32_t AudioDeviceController::enable_builtin_agc(bool enable) { return proxy_->EnableBuiltInAGC(enable); }
int32_t AudioDeviceController::enable_builtin_ns(bool enable) { return proxy_->EnableBuiltInNS(enable); }
// Pair each call that returns true with one release_platform_adm; a call that returns false took
// no reference.
bool AudioDeviceController::acquire_platform_adm() { return proxy_->AcquirePlatformAdm(); }
void AudioDeviceController::release_platform_adm() { proxy_->ReleasePlatformAdm(); }
int32_t AudioDeviceController::platform_adm_ref_count() { return proxy_->platform_ref_count(); }
// Takes effect at once if a reference is held and playout was requested; otherwise the setting
// waits in the proxy.
void AudioDeviceController::set_playout_enabled(bool enabled) { proxy_->set_playout_on_platform(enabled); }
// Turning this off stops the capture but keeps the engine's request, so turning it on again
// resumes the microphone without a new start.
void AudioDeviceController::set_recording_enabled(bool enabled) { proxy_->set_recording_on_platform(enabled); }

}  // namespace livekit_ffi
