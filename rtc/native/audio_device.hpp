#pragma once
// The core's handle on the factory's audio device (AdmProxy, see
// audio_device_module.hpp): device lists, selection, playout and recording
// control, and the reference count that moves audio onto the machine's
// speakers and microphone. Any thread; every call is serialised under the
// proxy's lock. Engine status codes: 0 is success.

#include <cstdint>
#include <string>

#include "api/scoped_refptr.h"

namespace webrtc {
class TaskQueueFactory;
}

namespace livekit_ffi {

class AdmProxy;

// The process-wide task-queue factory of the audio sources and devices,
// created on first use and never destroyed, so no queue outlives it.
webrtc::TaskQueueFactory& audio_task_queue_factory();

class AudioDeviceController {
 public:
  static constexpr const char* kTypeName = "AudioDeviceController";

  explicit AudioDeviceController(rtc::scoped_refptr<AdmProxy> proxy);
  ~AudioDeviceController();

  int16_t playout_devices();
  int16_t recording_devices();
  // 0 with the name and identifier (at most 127 bytes each) of the device
  // at `index`; non-zero when there is none.
  int32_t playout_device_name(uint16_t index, std::string& name, std::string& guid);
  int32_t recording_device_name(uint16_t index, std::string& name, std::string& guid);
  int32_t set_playout_device(uint16_t index);
  int32_t set_recording_device(uint16_t index);

  int32_t init_playout();
  int32_t start_playout();
  int32_t stop_playout();
  int32_t init_recording();
  int32_t start_recording();
  int32_t stop_recording();
  bool playout_is_initialized();
  bool recording_is_initialized();
  bool playing();
  bool recording();

  bool builtin_aec_is_available();
  bool builtin_agc_is_available();
  bool builtin_ns_is_available();
  int32_t enable_builtin_aec(bool enable);
  int32_t enable_builtin_agc(bool enable);
  int32_t enable_builtin_ns(bool enable);

  bool acquire_platform_adm();
  void release_platform_adm();
  int32_t platform_adm_ref_count();
  void set_playout_enabled(bool enabled);
  void set_recording_enabled(bool enabled);

  AdmProxy* proxy() const { return proxy_.get(); }

 private:
  rtc::scoped_refptr<AdmProxy> proxy_;
};

}  // namespace livekit_ffi
