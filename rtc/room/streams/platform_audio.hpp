#pragma once
// The computer's real microphone and speakers for the engine. Every
// `PlatformAudio` in the process shares one `PlatformAdmHandle`: the first
// acquires the platform device and enables recording and playout, later
// ones reuse it while any holder lives, and the last one gone releases it.
// Any thread; the device operations are serialised by the engine's audio
// device controller.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/expected.hpp"
#include "platform/pulse_audio/audio_direction.hpp"

namespace tavix::rtc_engine {
class LkRuntime;
}

namespace tavix::room {

struct PlatformAudioError {
  enum class Kind { InitializationFailed, InvalidDeviceIndex, DeviceNotFound, OperationFailed };
  Kind kind = Kind::OperationFailed;
  std::string text;  // OperationFailed: which step
  std::string display() const;
  bool operator==(const PlatformAudioError&) const = default;
};

template <class T = void>
using PlatformAudioResult = tavix::expected<T, PlatformAudioError>;

struct AudioDeviceInfo {
  std::string id;  // the device's GUID
  std::string name;
  uint16_t index = 0;
  bool operator==(const AudioDeviceInfo&) const = default;
};

struct AudioProcessingOptions {
  bool aec = true;
  bool ns = true;
  bool agc = true;
  bool prefer_hw = false;  // use the platform's built-in effects
};

// One reference on the platform device; holds the process's runtime so the
// factory outlives every holder.
class PlatformAdmHandle {
 public:
  explicit PlatformAdmHandle(std::shared_ptr<rtc_engine::LkRuntime> runtime) : runtime_(std::move(runtime)) {}
  ~PlatformAdmHandle();
  PlatformAdmHandle(const PlatformAdmHandle&) = delete;
  PlatformAdmHandle& operator=(const PlatformAdmHandle&) = delete;
  rtc_engine::LkRuntime& runtime() const { return *runtime_; }

 private:
  std::shared_ptr<rtc_engine::LkRuntime> runtime_;
};

// A side of the audio, as the sound server and the engine name it.
using platform::pulse_audio::AudioDirection;

// The devices of one direction as counted when it was made (a negative
// count, the device's error report, is none).
class AudioDeviceIter {
 public:
  AudioDeviceIter(std::shared_ptr<PlatformAdmHandle> handle, AudioDirection direction, int count);
  uint16_t size() const { return count_; }
  // Positions past the count read as none.
  std::optional<AudioDeviceInfo> at(uint16_t index) const;

  class iterator {
   public:
    iterator(const AudioDeviceIter* owner, uint16_t index) : owner_(owner), index_(index) {}
    AudioDeviceInfo operator*() const { return owner_->at(index_).value_or(AudioDeviceInfo{{}, {}, index_}); }
    iterator& operator++() {
      ++index_;
      return *this;
    }
    bool operator!=(const iterator& o) const { return index_ != o.index_; }

   private:
    const AudioDeviceIter* owner_;
    uint16_t index_;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, count_}; }

 private:
  std::shared_ptr<PlatformAdmHandle> handle_;
  AudioDirection direction_;
  uint16_t count_ = 0;
};

class PlatformAudio {
 public:
  // InitializationFailed when the machine has no usable platform device.
  static PlatformAudioResult<PlatformAudio> create();

  AudioDeviceIter recording_devices() const;
  AudioDeviceIter playout_devices() const;
  // None when the index is not below the current count.
  std::optional<AudioDeviceInfo> recording_device_name(uint16_t index) const;
  std::optional<AudioDeviceInfo> playout_device_name(uint16_t index) const;

  // Selects by GUID; an id no device has is DeviceNotFound (never another
  // device). A running direction is stopped, switched and started again.
  PlatformAudioResult<> set_recording_device(const std::string& id) const;
  PlatformAudioResult<> set_playout_device(const std::string& id) const;
  // Without prefer_hw every available built-in effect is switched off.
  PlatformAudioResult<> configure_audio_processing(const AudioProcessingOptions& options) const;

  // Whether the two share one handle.
  bool same_handle(const PlatformAudio& other) const { return handle_ == other.handle_; }

 private:
  explicit PlatformAudio(std::shared_ptr<PlatformAdmHandle> handle) : handle_(std::move(handle)) {}
  PlatformAudioResult<> set_device(AudioDirection direction, const std::string& id) const;
  std::shared_ptr<PlatformAdmHandle> handle_;
};

}  // namespace tavix::room
