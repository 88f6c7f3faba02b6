#include "rtc/native/audio_pulse_device.hpp"

#include <api/make_ref_counted.h>
#include <modules/audio_device/include/audio_device.h>
#include <rtc_base/logging.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/pulse_audio/pulse_audio.hpp"

namespace livekit_ffi {

namespace {

namespace pa = tavix::platform::pulse_audio;

constexpr pa::Format kPlayoutFormat{48000, 2};
constexpr pa::Format kRecordingFormat{48000, 1};

// Never 0, which marks "nothing to note".
int64_t steady_ns() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  return std::max<int64_t>(1, ns.count());
}

void copy_name(const std::string& text, char* out, std::size_t size) {
  const std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

class PulseAudioDevice : public webrtc::AudioDeviceModule {
 public:
  ~PulseAudioDevice() override { Terminate(); }

  int32_t ActiveAudioLayer(AudioLayer* audioLayer) const override {
    if (audioLayer) *audioLayer = kLinuxPulseAudio;
    return 0;
  }

  int32_t RegisterAudioCallback(webrtc::AudioTransport* audioCallback) override {
    std::lock_guard lock(transport_mutex_);
    transport_ = audioCallback;
    return 0;
  }

  int32_t Init() override {
    std::lock_guard lock(mutex_);
    if (connection_) return 0;
    auto connected = pa::Connection::connect("Tavix");
    if (!connected) {
      RTC_LOG(LS_WARNING) << "PulseAudio: " << connected.error();
      return -1;
    }
    connection_ = std::move(*connected);
    return 0;
  }

  int32_t Terminate() override {
    std::lock_guard lock(mutex_);
    playout_wanted_ = recording_wanted_ = lost_ = false;
    playout_.reset();
    recording_.reset();
    playout_initialized_ = recording_initialized_ = false;
    connection_.reset();
    return 0;
  }

  bool Initialized() const override {
    std::lock_guard lock(mutex_);
    return connection_ != nullptr;
  }

  int16_t PlayoutDevices() override { return static_cast<int16_t>(devices(pa::AudioDirection::Playout).size()); }
  int16_t RecordingDevices() override { return static_cast<int16_t>(devices(pa::AudioDirection::Recording).size()); }

  int32_t PlayoutDeviceName(uint16_t index, char name[webrtc::kAdmMaxDeviceNameSize],
                            char guid[webrtc::kAdmMaxGuidSize]) override {
    return device_name(pa::AudioDirection::Playout, index, name, guid);
  }
  int32_t RecordingDeviceName(uint16_t index, char name[webrtc::kAdmMaxDeviceNameSize],
                              char guid[webrtc::kAdmMaxGuidSize]) override {
    return device_name(pa::AudioDirection::Recording, index, name, guid);
  }

  int32_t SetPlayoutDevice(uint16_t index) override { return select(pa::AudioDirection::Playout, index); }
  int32_t SetPlayoutDevice(WindowsDeviceType) override { return select_default(pa::AudioDirection::Playout); }
  int32_t SetRecordingDevice(uint16_t index) override { return select(pa::AudioDirection::Recording, index); }
  int32_t SetRecordingDevice(WindowsDeviceType) override { return select_default(pa::AudioDirection::Recording); }

  int32_t PlayoutIsAvailable(bool* available) override {
    if (available) *available = Initialized();
    return 0;
  }
  int32_t RecordingIsAvailable(bool* available) override {
    if (available) *available = Initialized();
    return 0;
  }

  int32_t InitPlayout() override {
    std::lock_guard lock(mutex_);
    if (!connection_) return -1;
    playout_initialized_ = true;
    return 0;
  }
  bool PlayoutIsInitialized() const override {
    std::lock_guard lock(mutex_);
    return playout_initialized_;
  }
  int32_t InitRecording() override {
    std::lock_guard lock(mutex_);
    if (!connection_) return -1;
    recording_initialized_ = true;
    return 0;
  }
  bool RecordingIsInitialized() const override {
    std::lock_guard lock(mutex_);
    return recording_initialized_;
  }

  // The engine decodes remote audio only as the device asks for it, so
  // nothing is heard, or even decoded, before the server's first request.
  // A stopped playout keeps its server stream, paused, and resumes it: a
  // new stream may wait for the device's next wake-up (up to two seconds
  // on an idle null sink), and the engine stops and starts playout on each
  // join and device switch.
  int32_t StartPlayout() override {
    std::lock_guard lock(mutex_);
    if (!connection_ || !playout_initialized_) return -1;
    if (playout_ && !playout_->paused()) return 0;
    if (playout_) {
      if (auto resumed = playout_->set_paused(false); !resumed) {
        RTC_LOG(LS_WARNING) << "PulseAudio: " << resumed.error() << "; opening a new playout stream";
        playout_.reset();
      }
    }
    playout_started_ns_.store(steady_ns());
    if (!playout_ && !open_playout_locked()) return -1;
    playout_wanted_ = true;
    return 0;
  }

  int32_t StopPlayout() override {
    std::lock_guard lock(mutex_);
    playout_wanted_ = false;
    if (playout_ && !playout_->paused())
      if (auto paused = playout_->set_paused(true); !paused) {
        RTC_LOG(LS_WARNING) << "PulseAudio: " << paused.error();
        playout_.reset();
      }
    playout_initialized_ = false;
    return 0;
  }

  bool Playing() const override {
    std::lock_guard lock(mutex_);
    return playout_ != nullptr && !playout_->paused();
  }

  int32_t StartRecording() override {
    std::lock_guard lock(mutex_);
    if (!connection_ || !recording_initialized_) return -1;
    if (recording_) return 0;
    if (!open_recording_locked()) return -1;
    recording_wanted_ = true;
    return 0;
  }

  int32_t StopRecording() override {
    std::lock_guard lock(mutex_);
    recording_wanted_ = false;
    recording_.reset();
    recording_initialized_ = false;
    return 0;
  }

  bool Recording() const override {
    std::lock_guard lock(mutex_);
    return recording_ != nullptr;
  }

  int32_t InitSpeaker() override { return 0; }
  bool SpeakerIsInitialized() const override { return true; }
  int32_t InitMicrophone() override { return 0; }
  bool MicrophoneIsInitialized() const override { return true; }

  // Volume and mute stay with the desktop's own mixer.
  int32_t SpeakerVolumeIsAvailable(bool* available) override { return no(available); }
  int32_t SetSpeakerVolume(uint32_t) override { return -1; }
  int32_t SpeakerVolume(uint32_t*) const override { return -1; }
  int32_t MaxSpeakerVolume(uint32_t*) const override { return -1; }
  int32_t MinSpeakerVolume(uint32_t*) const override { return -1; }
  int32_t MicrophoneVolumeIsAvailable(bool* available) override { return no(available); }
  int32_t SetMicrophoneVolume(uint32_t) override { return -1; }
  int32_t MicrophoneVolume(uint32_t*) const override { return -1; }
  int32_t MaxMicrophoneVolume(uint32_t*) const override { return -1; }
  int32_t MinMicrophoneVolume(uint32_t*) const override { return -1; }
  int32_t SpeakerMuteIsAvailable(bool* available) override { return no(available); }
  int32_t SetSpeakerMute(bool) override { return -1; }
  int32_t SpeakerMute(bool*) const override { return -1; }
  int32_t MicrophoneMuteIsAvailable(bool* available) override { return no(available); }
  int32_t SetMicrophoneMute(bool) override { return -1; }
  int32_t MicrophoneMute(bool*) const override { return -1; }

  int32_t StereoPlayoutIsAvailable(bool* available) const override {
    if (available) *available = true;
    return 0;
  }
  int32_t SetStereoPlayout(bool enable) override { return enable ? 0 : -1; }
  int32_t StereoPlayout(bool* enabled) const override {
    if (enabled) *enabled = true;
    return 0;
  }
  int32_t StereoRecordingIsAvailable(bool* available) const override { return no(available); }
  int32_t SetStereoRecording(bool enable) override { return enable ? -1 : 0; }
  int32_t StereoRecording(bool* enabled) const override { return no(enabled); }

  int32_t PlayoutDelay(uint16_t* delayMS) const override {
    if (delayMS) *delayMS = 30;  // the playback stream's target latency
    return 0;
  }

  bool BuiltInAECIsAvailable() const override { return false; }
  bool BuiltInAGCIsAvailable() const override { return false; }
  bool BuiltInNSIsAvailable() const override { return false; }
  int32_t EnableBuiltInAEC(bool) override { return -1; }
  int32_t EnableBuiltInAGC(bool) override { return -1; }
  int32_t EnableBuiltInNS(bool) override { return -1; }

 private:
  static int32_t no(bool* out) {
    if (out) *out = false;
    return 0;
  }

  bool open_playout_locked() {
    auto opened = connection_->open_playback(playout_device_, kPlayoutFormat, [this](std::span<int16_t> block) {
      std::lock_guard transport_lock(transport_mutex_);
      if (!transport_) return;
      size_t samples_out = 0;
      int64_t elapsed_ms = -1;
      int64_t ntp_ms = -1;
      transport_->NeedMorePlayData(block.size() / kPlayoutFormat.channels, 2 * kPlayoutFormat.channels,
                                   kPlayoutFormat.channels, kPlayoutFormat.sample_rate, block.data(), samples_out,
                                   &elapsed_ms, &ntp_ms);
      note_first_sound(block);
    });
    if (!opened) {
      RTC_LOG(LS_ERROR) << "PulseAudio: playout did not start: " << opened.error();
      return false;
    }
    playout_ = std::move(*opened);
    return true;
  }

  // Where remote audio is late, the log tells whether the wait came before
  // or after the sound server: the time from the start to the first block
  // with sound in it, once per start.
  void note_first_sound(std::span<const int16_t> block) {
    int64_t started = playout_started_ns_.load(std::memory_order_relaxed);
    if (started == 0 || std::all_of(block.begin(), block.end(), [](int16_t s) { return s == 0; })) return;
    if (!playout_started_ns_.compare_exchange_strong(started, 0)) return;
    RTC_LOG(LS_INFO) << "PulseAudio: first sound written " << (steady_ns() - started) / 1000000
                     << " ms after the playout started";
  }

  bool open_recording_locked() {
    auto opened = connection_->open_capture(
        recording_device_, kRecordingFormat, [this](std::span<const int16_t> block) {
          std::lock_guard transport_lock(transport_mutex_);
          if (!transport_) return;
          uint32_t new_mic_level = 0;
          transport_->RecordedDataIsAvailable(block.data(), block.size() / kRecordingFormat.channels,
                                              2 * kRecordingFormat.channels, kRecordingFormat.channels,
                                              kRecordingFormat.sample_rate, 0, 0, 0, false, new_mic_level);
        });
    if (!opened) {
      RTC_LOG(LS_ERROR) << "PulseAudio: recording did not start: " << opened.error();
      return false;
    }
    recording_ = std::move(*opened);
    return true;
  }

  // After the sound server went away (a restart), connects again and
  // reopens the running streams on the devices they had, by id, so the
  // engine's audio goes on where it was. Tried at most every 500 ms, from
  // the device lists the core reads while a meeting runs.
  void revive_locked() {
    if (connection_ && connection_->connected()) return;
    if (!connection_ && !lost_) return;  // never initialised, or terminated
    const auto now = std::chrono::steady_clock::now();
    if (now < next_revival_) return;
    next_revival_ = now + std::chrono::milliseconds(500);
    if (connection_) {
      RTC_LOG(LS_WARNING) << "PulseAudio: the sound server went away; reconnecting";
      playout_.reset();
      recording_.reset();
      connection_.reset();
      lost_ = true;
    }
    auto connected = pa::Connection::connect("Tavix", std::chrono::seconds(1));
    if (!connected) return;
    connection_ = std::move(*connected);
    lost_ = false;
    if (playout_wanted_ && !open_playout_locked()) playout_wanted_ = false;
    if (recording_wanted_ && !open_recording_locked()) recording_wanted_ = false;
    RTC_LOG(LS_INFO) << "PulseAudio: reconnected to the sound server";
  }

  std::vector<pa::Device> devices(pa::AudioDirection direction) {
    std::lock_guard lock(mutex_);
    revive_locked();
    if (!connection_) return {};
    auto listed = direction == pa::AudioDirection::Playout ? connection_->playback_devices()
                                                           : connection_->capture_devices();
    return listed ? std::move(*listed) : std::vector<pa::Device>{};
  }

  int32_t device_name(pa::AudioDirection direction, uint16_t index, char* name, char* guid) {
    auto list = devices(direction);
    if (index >= list.size()) return -1;
    if (name) copy_name(list[index].description, name, webrtc::kAdmMaxDeviceNameSize);
    if (guid) copy_name(list[index].id, guid, webrtc::kAdmMaxGuidSize);
    return 0;
  }

  // A running stream moves at once; otherwise the choice waits for the
  // next start.
  int32_t apply(pa::AudioDirection direction, const std::string& id) {
    std::lock_guard lock(mutex_);
    (direction == pa::AudioDirection::Playout ? playout_device_ : recording_device_) = id;
    auto& stream = direction == pa::AudioDirection::Playout ? playout_ : recording_;
    if (stream && connection_) {
      if (auto moved = connection_->move(*stream, id); !moved) {
        RTC_LOG(LS_WARNING) << "PulseAudio: " << moved.error();
        return -1;
      }
    }
    return 0;
  }

  int32_t select(pa::AudioDirection direction, uint16_t index) {
    auto list = devices(direction);
    if (index >= list.size()) return -1;
    return apply(direction, list[index].id);
  }

  int32_t select_default(pa::AudioDirection direction) { return apply(direction, ""); }

  mutable std::mutex mutex_;
  std::unique_ptr<pa::Connection> connection_;          // guarded by mutex_
  std::unique_ptr<pa::Stream> playout_;                 // guarded by mutex_
  std::unique_ptr<pa::Stream> recording_;               // guarded by mutex_
  std::string playout_device_;                          // guarded by mutex_; "" follows the default
  std::string recording_device_;                        // guarded by mutex_; "" follows the default
  bool playout_initialized_ = false;                    // guarded by mutex_
  bool recording_initialized_ = false;                  // guarded by mutex_
  bool playout_wanted_ = false;                         // guarded by mutex_; started and not stopped
  bool recording_wanted_ = false;                       // guarded by mutex_; started and not stopped
  bool lost_ = false;                                   // guarded by mutex_; the server went away, not reconnected yet
  std::chrono::steady_clock::time_point next_revival_;  // guarded by mutex_
  // The block callbacks run on the sound server's thread and take only this
  // lock, never mutex_, so stopping a stream under mutex_ cannot wait on
  // a callback that waits on us.
  std::mutex transport_mutex_;
  std::atomic<int64_t> playout_started_ns_{0};   // steady clock at the last start; 0 once its first sound was noted
  webrtc::AudioTransport* transport_ = nullptr;  // guarded by transport_mutex_; not owned
};

}  // namespace

rtc::scoped_refptr<webrtc::AudioDeviceModule> create_platform_audio_device() {
  return rtc::make_ref_counted<PulseAudioDevice>();
}

}  // namespace livekit_ffi
