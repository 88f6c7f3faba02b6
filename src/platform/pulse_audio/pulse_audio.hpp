#pragma once
// The machine's sound devices through PulseAudio.
//
// A Connection is one client of the sound server (the one PULSE_SERVER
// names, else the user's), with a main-loop thread of its own. It lists
// playback devices (sinks) and capture devices (sources, monitors of sinks
// included) under their server names, which stay the same across restarts
// and re-plugging: those are the stable ids. Streams move in 10 ms blocks of
// interleaved signed 16-bit PCM; their block callbacks run on the main-loop
// thread and must not call back into the Connection.
//
// A stream opened on the empty id follows the server's default device:
// when the default changes, the stream is moved to the new one. A stream
// opened on a named device stays there until moved.
//
// No sound server is ever started on the caller's behalf (no autospawn).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "platform/pulse_audio/audio_direction.hpp"

namespace tavix::platform::pulse_audio {

struct Device {
  std::string id;           // the server's name, e.g. "alsa_output.pci-0000_00_1f.3.analog-stereo"
  std::string description;  // for people, e.g. "Built-in Audio Analog Stereo"
  bool monitor = false;     // a source that monitors a sink
};

struct Format {
  uint32_t sample_rate = 48000;
  uint32_t channels = 2;
  std::size_t block_samples() const { return static_cast<std::size_t>(sample_rate / 100) * channels; }
};

// Fill `block` (one 10 ms block, zeroed beforehand) with the next samples.
using PullBlock = std::function<void(std::span<int16_t> block)>;
// One captured 10 ms block; valid only during the call.
using PushBlock = std::function<void(std::span<const int16_t> block)>;

class Connection;

class Stream {
 public:
  ~Stream();  // disconnects; no block callback runs after it returns
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  AudioDirection direction() const;
  // The device the stream currently plays to or records from (its id).
  std::string device() const;
  bool follows_default() const;
  // 10 ms blocks moved so far.
  uint64_t blocks() const;
  // Pauses or resumes the stream and drops what the server still holds of
  // it. A paused stream stays connected: the server keeps its place in the
  // device's schedule, so resuming moves audio again within a block, where
  // a new stream can wait for the device's next wake-up (up to two seconds
  // on an idle null sink). No block callback runs while paused, from the
  // moment pause returns.
  Result<void> set_paused(bool paused);
  bool paused() const;

  struct Impl;

 private:
  friend class Connection;
  explicit Stream(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

class Connection {
 public:
  // Fails with the server's error text when no server answers within
  // `limit`.
  static Result<std::unique_ptr<Connection>> connect(const std::string& application_name,
                                                     std::chrono::milliseconds limit = std::chrono::seconds(5));
  ~Connection();  // every Stream must be gone first
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // In the server's order (by index).
  Result<std::vector<Device>> playback_devices();
  Result<std::vector<Device>> capture_devices();
  Result<std::string> default_playback_device();
  Result<std::string> default_capture_device();
  // The sample rate and channel count of the server's default playback or
  // capture device, the format a stream on it moves without conversion.
  Result<Format> default_device_format(AudioDirection direction);
  // Makes `device` the server's default (for every client of the server).
  Result<void> set_default_playback_device(const std::string& device);
  Result<void> set_default_capture_device(const std::string& device);

  // `device` "" follows the default.
  Result<std::unique_ptr<Stream>> open_playback(const std::string& device, Format format, PullBlock pull);
  Result<std::unique_ptr<Stream>> open_capture(const std::string& device, Format format, PushBlock push);
  // Moves a running stream to `device`; "" moves it to the default and makes
  // it follow the default again.
  Result<void> move(Stream& stream, const std::string& device);

  // Times the server's default playback or capture device changed, as this
  // connection saw it (each change moves the following streams).
  uint64_t default_changes() const;

  // False once the server went away (a restart, a crash); the connection
  // and its streams are then dead and must be made anew.
  bool connected() const;
  // The mute switch of a capture device, as the server keeps it.
  Result<bool> source_muted(const std::string& device);

  struct Impl;

 private:
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The sound server as the rest of the client inspects it, through one
// connection per process made on first use and made again after the server
// went away (so a restarted server is seen at the next call). Any thread.
namespace shared {
Result<std::vector<Device>> devices(AudioDirection direction);
Result<std::string> default_device(AudioDirection direction);
Result<bool> source_muted(const std::string& device);
}  // namespace shared

}  // namespace tavix::platform::pulse_audio
