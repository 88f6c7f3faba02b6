#pragma once
// Internal to rtc/native (and its tests): the engine's audio device module
// that the factory hands the engine, and the device-less module behind it.
// Includes the engine's headers.
//
// AdmProxy owns two modules and routes every call to one of them:
// - SyntheticAudioDevice, which touches no hardware: while playing it pulls
//   the engine's mixed playout every 10 ms and throws it away, so remote
//   audio keeps being decoded (and reaches the sinks of remote tracks)
//   without a speaker; it never records;
// - the platform device (ours over PulseAudio, see audio_pulse_device.hpp),
//   used for a direction only while the core holds a reference on it and has
//   allowed that direction.
//
// What the platform device records goes only to the microphone sources the
// proxy made (see device_microphone_source.hpp); its playout requests reach
// the engine's transport as before.
//
// Every overridden operation (Init aside) holds the proxy's lock for its
// whole length, so the devices are only ever called with it held and must
// not call back into the proxy. The engine calls from its worker and audio
// threads, the core from its own.

#include <api/task_queue/task_queue_base.h>
#include <api/task_queue/task_queue_factory.h>
#include <modules/audio_device/include/audio_device.h>
#include <rtc_base/task_utils/repeating_task.h>

#include <array>
#include <functional>
#include <memory>
#include <mutex>

#include "rtc/native/device_microphone_source.hpp"

namespace livekit_ffi {

using PlatformAudioDeviceFactory = std::function<rtc::scoped_refptr<webrtc::AudioDeviceModule>()>;

class SyntheticAudioDevice : public webrtc::AudioDeviceModule {
 public:
  // `task_queue_factory` must outlive the device.
  explicit SyntheticAudioDevice(webrtc::TaskQueueFactory* task_queue_factory);
  ~SyntheticAudioDevice() override;

  // Playout pulls done so far (every 10 ms while playing with a transport).
  uint64_t pulls() const;

  int32_t ActiveAudioLayer(AudioLayer* audioLayer) const override;
  int32_t RegisterAudioCallback(webrtc::AudioTransport* audioCallback) override;
  int32_t Init() override;
  int32_t Terminate() override;
  bool Initialized() const override;
  int16_t PlayoutDevices() override { return 0; }
  int16_t RecordingDevices() override { return 0; }
  int32_t PlayoutDeviceName(uint16_t, char[webrtc::kAdmMaxDeviceNameSize], char[webrtc::kAdmMaxGuidSize]) override {
    return 0;
  }
  int32_t RecordingDeviceName(uint16_t, char[webrtc::kAdmMaxDeviceNameSize], char[webrtc::kAdmMaxGuidSize]) override {
    return 0;
  }
  int32_t SetPlayoutDevice(uint16_t) override { return 0; }
  int32_t SetPlayoutDevice(WindowsDeviceType) override { return 0; }
  int32_t SetRecordingDevice(uint16_t) override { return 0; }
  int32_t SetRecordingDevice(WindowsDeviceType) override { return 0; }
  int32_t PlayoutIsAvailable(bool*) override { return 0; }
  int32_t InitPlayout() override { return 0; }
  bool PlayoutIsInitialized() const override { return false; }
  int32_t RecordingIsAvailable(bool*) override { return 0; }
  int32_t InitRecording() override { return 0; }
  bool RecordingIsInitialized() const override { return false; }
  int32_t StartPlayout() override;
  int32_t StopPlayout() override;
  bool Playing() const override;
  int32_t StartRecording() override { return 0; }
  int32_t StopRecording() override { return 0; }
  bool Recording() const override { return false; }
  int32_t InitSpeaker() override { return 0; }
  bool SpeakerIsInitialized() const override { return false; }
  int32_t InitMicrophone() override { return 0; }
  bool MicrophoneIsInitialized() const override { return false; }
  int32_t SpeakerVolumeIsAvailable(bool*) override { return 0; }
  int32_t SetSpeakerVolume(uint32_t) override { return 0; }
  int32_t SpeakerVolume(uint32_t*) const override { return 0; }
  int32_t MaxSpeakerVolume(uint32_t*) const override { return 0; }
  int32_t MinSpeakerVolume(uint32_t*) const override { return 0; }
  int32_t MicrophoneVolumeIsAvailable(bool*) override { return 0; }
  int32_t SetMicrophoneVolume(uint32_t) override { return 0; }
  int32_t MicrophoneVolume(uint32_t*) const override { return 0; }
  int32_t MaxMicrophoneVolume(uint32_t*) const override { return 0; }
  int32_t MinMicrophoneVolume(uint32_t*) const override { return 0; }
  int32_t SpeakerMuteIsAvailable(bool*) override { return 0; }
  int32_t SetSpeakerMute(bool) override { return 0; }
  int32_t SpeakerMute(bool*) const override { return 0; }
  int32_t MicrophoneMuteIsAvailable(bool*) override { return 0; }
  int32_t SetMicrophoneMute(bool) override { return 0; }
  int32_t MicrophoneMute(bool*) const override { return 0; }
  int32_t StereoPlayoutIsAvailable(bool* available) const override;
  int32_t SetStereoPlayout(bool) override { return 0; }
  int32_t StereoPlayout(bool*) const override { return 0; }
  int32_t StereoRecordingIsAvailable(bool*) const override { return 0; }
  int32_t SetStereoRecording(bool) override { return 0; }
  int32_t StereoRecording(bool* enabled) const override;
  int32_t PlayoutDelay(uint16_t*) const override { return 0; }
  bool BuiltInAECIsAvailable() const override { return false; }
  bool BuiltInAGCIsAvailable() const override { return false; }
  bool BuiltInNSIsAvailable() const override { return false; }
  int32_t EnableBuiltInAEC(bool) override { return 0; }
  int32_t EnableBuiltInAGC(bool) override { return 0; }
  int32_t EnableBuiltInNS(bool) override { return 0; }

 private:
  void pull_playout();  // "SyntheticAudioDevice", every 10 ms

  mutable std::mutex mutex_;
  std::array<int16_t, 960> playout_block_{};  // 480 frames x 2 channels; guarded by mutex_
  std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> pull_queue_;
  webrtc::RepeatingTaskHandle pull_task_;
  webrtc::AudioTransport* transport_ = nullptr;  // guarded by mutex_; not owned
  webrtc::TaskQueueFactory* const task_queue_factory_;
  bool playing_ = false;      // guarded by mutex_
  bool initialized_ = false;  // guarded by mutex_
  uint64_t pulls_ = 0;        // guarded by mutex_
};

class AdmProxy : public webrtc::AudioDeviceModule {
 public:
  // Builds and initialises both devices; `platform_factory` may return null
  // (the proxy then runs without a platform device, for good).
  AdmProxy(webrtc::TaskQueueFactory* task_queue_factory, const PlatformAudioDeviceFactory& platform_factory);
  ~AdmProxy() override;

  // The core's reference count on the platform device and its routing
  // switches. Acquire is false when there is no platform device.
  bool AcquirePlatformAdm();
  void ReleasePlatformAdm();
  int32_t platform_ref_count() const;
  void set_playout_on_platform(bool enabled);
  void set_recording_on_platform(bool enabled);

  // A new source fed with what the platform device records, processed as
  // its options ask (see device_microphone_source.hpp).
  rtc::scoped_refptr<DeviceMicrophoneSource> create_microphone_source(const cricket::AudioOptions& options);

  // For tests: the synthetic device, null once terminated and released.
  SyntheticAudioDevice* synthetic_device() const { return synthetic_.get(); }
  webrtc::AudioDeviceModule* platform_device() const { return platform_.get(); }
  // For tests: the processing the microphone's blocks go through now.
  rtc::scoped_refptr<webrtc::AudioProcessing> microphone_processing() const { return feed_->audio_processing(); }

  int32_t ActiveAudioLayer(AudioLayer* audioLayer) const override;
  int32_t RegisterAudioCallback(webrtc::AudioTransport* audioCallback) override;
  int32_t Init() override;
  int32_t Terminate() override;
  bool Initialized() const override;
  int16_t PlayoutDevices() override;
  int16_t RecordingDevices() override;
  int32_t PlayoutDeviceName(uint16_t index, char name[webrtc::kAdmMaxDeviceNameSize],
                            char guid[webrtc::kAdmMaxGuidSize]) override;
  int32_t RecordingDeviceName(uint16_t index, char name[webrtc::kAdmMaxDeviceNameSize],
                              char guid[webrtc::kAdmMaxGuidSize]) override;
  int32_t SetPlayoutDevice(uint16_t index) override;
  int32_t SetPlayoutDevice(WindowsDeviceType device) override;
  int32_t SetRecordingDevice(uint16_t index) override;
  int32_t SetRecordingDevice(WindowsDeviceType device) override;
  int32_t PlayoutIsAvailable(bool* available) override;
  int32_t InitPlayout() override;
  bool PlayoutIsInitialized() const override;
  int32_t RecordingIsAvailable(bool* available) override;
  int32_t InitRecording() override;
  bool RecordingIsInitialized() const override;
  int32_t StartPlayout() override;
  int32_t StopPlayout() override;
  bool Playing() const override;
  int32_t StartRecording() override;
  int32_t StopRecording() override;
  bool Recording() const override;
  int32_t InitSpeaker() override;
  bool SpeakerIsInitialized() const override;
  int32_t InitMicrophone() override;
  bool MicrophoneIsInitialized() const override;
  int32_t SpeakerVolumeIsAvailable(bool* available) override;
  int32_t SetSpeakerVolume(uint32_t volume) override;
  int32_t SpeakerVolume(uint32_t* volume) const override;
  int32_t MaxSpeakerVolume(uint32_t* maxVolume) const override;
  int32_t MinSpeakerVolume(uint32_t* minVolume) const override;
  int32_t MicrophoneVolumeIsAvailable(bool* available) override;
  int32_t SetMicrophoneVolume(uint32_t volume) override;
  int32_t MicrophoneVolume(uint32_t* volume) const override;
  int32_t MaxMicrophoneVolume(uint32_t* maxVolume) const override;
  int32_t MinMicrophoneVolume(uint32_t* minVolume) const override;
  int32_t SpeakerMuteIsAvailable(bool* available) override;
  int32_t SetSpeakerMute(bool enable) override;
  int32_t SpeakerMute(bool* enabled) const override;
  int32_t MicrophoneMuteIsAvailable(bool* available) override;
  int32_t SetMicrophoneMute(bool enable) override;
  int32_t MicrophoneMute(bool* enabled) const override;
  int32_t StereoPlayoutIsAvailable(bool* available) const override;
  int32_t SetStereoPlayout(bool enable) override;
  int32_t StereoPlayout(bool* enabled) const override;
  int32_t StereoRecordingIsAvailable(bool* available) const override;
  int32_t SetStereoRecording(bool enable) override;
  int32_t StereoRecording(bool* enabled) const override;
  int32_t PlayoutDelay(uint16_t* delayMS) const override;
  bool BuiltInAECIsAvailable() const override;
  bool BuiltInAGCIsAvailable() const override;
  bool BuiltInNSIsAvailable() const override;
  int32_t EnableBuiltInAEC(bool enable) override;
  int32_t EnableBuiltInAGC(bool enable) override;
  int32_t EnableBuiltInNS(bool enable) override;

 private:
  bool playout_on_platform_locked() const;
  bool recording_on_platform_locked() const;
  void switch_playout_device();    // under mutex_
  void switch_recording_device();  // under mutex_

  // Not under mutex_: the platform device calls it from its own threads.
  const std::shared_ptr<MicrophoneFeed> feed_ = std::make_shared<MicrophoneFeed>();
  mutable std::mutex mutex_;
  rtc::scoped_refptr<SyntheticAudioDevice> synthetic_;      // guarded by mutex_
  rtc::scoped_refptr<webrtc::AudioDeviceModule> platform_;  // guarded by mutex_
  int32_t platform_ref_count_ = 0;                          // guarded by mutex_
  webrtc::AudioTransport* transport_ = nullptr;             // guarded by mutex_; not owned
  bool playout_requested_ = false;                          // guarded by mutex_
  bool recording_requested_ = false;                        // guarded by mutex_
  bool recording_on_platform_ = false;                      // guarded by mutex_
  bool playout_on_platform_ = false;                        // guarded by mutex_
};

}  // namespace livekit_ffi
