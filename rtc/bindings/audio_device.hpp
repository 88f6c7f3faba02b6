#pragma once
// The factory's audio device as the core uses it: device lists, selection
// by identifier, playout and recording control, built-in effects, and the
// reference count that moves audio onto the machine's speakers and
// microphone while held. Each call fetches the controller from the factory,
// uses it once and lets it go. Any thread.

#include <cstdint>
#include <string>

#include "rtc/bindings/peer_connection_factory.hpp"

namespace tavix::rtc::audio_device {

int16_t playout_devices(const PeerConnectionFactory& factory);
int16_t recording_devices(const PeerConnectionFactory& factory);
// Empty when there is no device at `index`.
std::string playout_device_name(const PeerConnectionFactory& factory, uint16_t index);
std::string playout_device_guid(const PeerConnectionFactory& factory, uint16_t index);
std::string recording_device_name(const PeerConnectionFactory& factory, uint16_t index);
std::string recording_device_guid(const PeerConnectionFactory& factory, uint16_t index);
// Selects the device whose identifier is `guid`, else the first device;
// false when there is no device or the engine refused. A caller that must
// know whether its own device was found compares the identifiers itself.
bool set_playout_device(const PeerConnectionFactory& factory, const std::string& guid);
bool set_recording_device(const PeerConnectionFactory& factory, const std::string& guid);

bool init_playout(const PeerConnectionFactory& factory);
bool start_playout(const PeerConnectionFactory& factory);
bool stop_playout(const PeerConnectionFactory& factory);
bool init_recording(const PeerConnectionFactory& factory);
bool start_recording(const PeerConnectionFactory& factory);
bool stop_recording(const PeerConnectionFactory& factory);
bool playout_is_initialized(const PeerConnectionFactory& factory);
bool recording_is_initialized(const PeerConnectionFactory& factory);

bool builtin_aec_is_available(const PeerConnectionFactory& factory);
bool builtin_agc_is_available(const PeerConnectionFactory& factory);
bool builtin_ns_is_available(const PeerConnectionFactory& factory);
bool enable_builtin_aec(const PeerConnectionFactory& factory, bool enable);
bool enable_builtin_agc(const PeerConnectionFactory& factory, bool enable);
bool enable_builtin_ns(const PeerConnectionFactory& factory, bool enable);

// Records whether playout (recording) may use the platform device and
// re-applies the routing when the value changes.
void set_playout_enabled(const PeerConnectionFactory& factory, bool enabled);
void set_recording_enabled(const PeerConnectionFactory& factory, bool enabled);
// False when there is no platform device.
bool acquire_platform_adm(const PeerConnectionFactory& factory);
void release_platform_adm(const PeerConnectionFactory& factory);
int32_t platform_adm_ref_count(const PeerConnectionFactory& factory);

}  // namespace tavix::rtc::audio_device
