/*
 * Offers the engine's audio device controls as free functions over a peer connection factory. Each
 * call gets a controller from the factory's native object, does its work through it and releases
 * it, so this layer keeps no state between calls. Status codes are turned into bool with 0 as
 * success, strings come back empty on failure, and counts and flags are passed on as the
 * controller gives them.
 */
#include "rtc/bindings/audio_device.hpp"

#include "rtc/native/audio_device.hpp"

namespace tavix::rtc::audio_device {

namespace {

using Controller = livekit_ffi::AudioDeviceController;

// Runs f on a controller obtained for this call alone. f must not keep the reference, since the
// handle is released as soon as it returns.
template <class F>
auto with_controller(const PeerConnectionFactory& factory, F&& f) {
  auto& native = factory.handle().deref();
  SharedHandle<Controller> controller(native.audio_device_controller());
  // Plain auto drops references, so even a lambda that returns one yields a copy made before the
  // release.
  auto result = f(controller.deref());
  controller.release();
  return result;
}

// A variable cannot hold void, so calls without a result return a dummy 0 that is discarded here.
template <class F>
void with_controller_void(const PeerConnectionFactory& factory, F&& f) {
  with_controller(factory, [&](Controller& c) {
    f(c);
    return 0;
  });
}

// The engine hands out name and GUID together; this says which of the two to keep.
enum class Part { Name, Guid };

// An empty string means the read failed, or that the device reported an empty value; the caller
// cannot tell which.
std::string playout_part(const PeerConnectionFactory& factory, uint16_t index, Part part) {
  return with_controller(factory, [&](Controller& c) {
    std::string name, guid;
    // Spelled std::string() because the lambda's return type is deduced, and both returns must
    // agree.
    if (c.playout_device_name(index, name, guid) != 0) return std::string();
    return part == Part::Name ? name : guid;
  });
}

// The recording twin of playout_part, with the same empty result on failure.
std::string recording_part(const PeerConnectionFactory& factory, uint16_t index, Part part) {
  return with_controller(factory, [&](Controller& c) {
    std::string name, guid;
    if (c.recording_device_name(index, name, guid) != 0) return std::string();
    return part == Part::Name ? name : guid;
  });
}

// The device list is read and then the selection made, as separate engine
// calls: a device change in between is not guarded against.
template <class Count, class Read, class Select>
bool select_by_guid(Controller& c, const std::string& guid, Count count, Read read, Select select) {
  // The three operations are member pointers, which lets playout and recording share this search.
  // A count below 1, negative values included, ends it with nothing selected, and makes the
  // unsigned cast below lossless.
  const int16_t devices = (c.*count)();
  if (devices < 1) return false;
  // Starts at the first device, so a GUID that matches none selects index 0. With three devices
  // and a match on the last, index 2 is selected.
  uint16_t chosen = 0;
  for (uint16_t index = 0; index < static_cast<uint16_t>(devices); ++index) {
    std::string name, id;
    // An entry that cannot be read is passed over, and the search goes on with the next.
    if ((c.*read)(index, name, id) != 0) continue;
    if (id == guid) {
      chosen = index;
      break;
    }
  }
  // True tells that the engine accepted the selection, not that the GUID was matched.
  return (c.*select)(chosen) == 0;
}

}  // namespace

// The count is not filtered: zero or a negative value reaches the caller.
int16_t playout_devices(const PeerConnectionFactory& factory) {
  return with_controller(factory, [](Controller& c) { return c.playout_devices(); });
}
int16_t recording_devices(const PeerConnectionFactory& factory) {
  return with_controller(factory, [](Controller& c) { return c.recording_devices(); });
}
// Indexes start at 0 and run to one below the playout count.
std::string playout_device_name(const PeerConnectionFactory& factory, uint16_t index) {
  return playout_part(factory, index, Part::Name);
}
std::string playout_device_guid(const PeerConnectionFactory& factory, uint16_t index) {
  return playout_part(factory, index, Part::Guid);
}
std::string recording_device_name(const PeerConnectionFactory& factory, uint16_t index) {
  return recording_part(factory, index, Part::Name);
}
std::string recording_device_guid(const PeerConnectionFactory& factory, uint16_t index) {
  return recording_part(factory, index, Part::Guid);
}

bool set_playout_device(const PeerConnectionFactory& factory, const std::string& guid) {
  // Counting, reading and selecting all use the same controller, obtained once for the whole
  // search.
  return with_controller(factory, [&](Controller& c) {
    return select_by_guid(c, guid, &Controller::playout_devices, &Controller::playout_device_name,
                          &Controller::set_playout_device);
  });
}
bool set_recording_device(const PeerConnectionFactory& factory, const std::string& guid) {
  return with_controller(factory, [&](Controller& c) {
    return select_by_guid(c, guid, &Controller::recording_devices, &Controller::recording_device_name,
                          &Controller::set_recording_device);
  });
}

// Generates a function called name that runs the controller method call and returns true when its
// status is 0.
#define TAVIX_CONTROLLER_OK(name, call)                                           \
  bool name(const PeerConnectionFactory& factory) {                               \
    return with_controller(factory, [](Controller& c) { return c.call() == 0; }); \
  }
TAVIX_CONTROLLER_OK(init_playout, init_playout)
TAVIX_CONTROLLER_OK(start_playout, start_playout)
TAVIX_CONTROLLER_OK(stop_playout, stop_playout)
TAVIX_CONTROLLER_OK(init_recording, init_recording)
TAVIX_CONTROLLER_OK(start_recording, start_recording)
TAVIX_CONTROLLER_OK(stop_recording, stop_recording)
#undef TAVIX_CONTROLLER_OK

bool playout_is_initialized(const PeerConnectionFactory& factory) {
  // The flag is returned directly; the == 0 test used for status codes would invert it.
  return with_controller(factory, [](Controller& c) { return c.playout_is_initialized(); });
}
bool recording_is_initialized(const PeerConnectionFactory& factory) {
  return with_controller(factory, [](Controller& c) { return c.recording_is_initialized(); });
}
bool builtin_aec_is_available(const PeerConnectionFactory& factory) {
  return with_controller(factory, [](Controller& c) { return c.builtin_aec_is_available(); });
}
bool builtin_agc_is_available(const PeerConnectionFactory& factory) {
  return with_controller(factory, [](Controller& c) { return c.builtin_agc_is_available(); });
}
bool builtin_ns_is_available(const PeerConnectionFactory& factory) {
  return with_controller(factory, [](Controller& c) { return c.builtin_ns_is_available(); });
}
// True means the request succeeded, not that the effect is on: a successful switch-off returns
// true too.
bool enable_builtin_aec(const PeerConnectionFactory& factory, bool enable) {
  return with_controller(factory, [&](Controller& c) { return c.enable_builtin_aec(enable) == 0; });
}
bool enable_builtin_agc(const PeerConnectionFactory& factory, bool enable) {
  return with_controller(factory, [&](Controller& c) { return c.enable_builtin_agc(enable) == 0; });
}
bool enable_builtin_ns(const PeerConnectionFactory& factory, bool enable) {
  return with_controller(factory, [&](Controller& c) { return c.enable_builtin_ns(enable) == 0; });
}

// Nothing is returned, so the caller gets no sign of whether the change took effect.
void set_playout_enabled(const PeerConnectionFactory& factory, bool enabled) {
  with_controller_void(factory, [&](Controller& c) { c.set_playout_enabled(enabled); });
}
void set_recording_enabled(const PeerConnectionFactory& factory, bool enabled) {
  with_controller_void(factory, [&](Controller& c) { c.set_recording_enabled(enabled); });
}
// Not compared with 0, unlike the start and stop calls: here a nonzero result means true.
bool acquire_platform_adm(const PeerConnectionFactory& factory) {
  return with_controller(factory, [](Controller& c) { return c.acquire_platform_adm(); });
}
void release_platform_adm(const PeerConnectionFactory& factory) {
  with_controller_void(factory, [](Controller& c) { c.release_platform_adm(); });
}
// A snapshot: the controller is already released when the caller sees the number.
int32_t platform_adm_ref_count(const PeerConnectionFactory& factory) {
  return with_controller(factory, [](Controller& c) { return c.platform_adm_ref_count(); });
}

}  // namespace tavix::rtc::audio_device
