#pragma once
// What the machine plays, for one program's process tree or for the whole
// system without this client, recorded from the sound server.
//
// Every playback stream (sink-input) of the server that belongs to the
// scope is recorded on its own from its sink's monitor, restricted to that
// one stream (a monitor stream), so nothing else that plays on the same sink
// leaks in and the user's routing is never touched. The capture follows the
// server's events: a new stream of the scope is added, a removed one is
// dropped, and one moved to another sink is recorded there again. Each
// monitor stream asks the server for 10 ms fragments, so the audio comes as
// it plays; what comes at once after a hold-up (up to about 2 s a stream)
// still goes out whole.
//
// Process scope: the streams whose client says it is the target process or
// one of its descendants (parents read from /proc). System scope: every
// stream outside this process's own tree, so our own playout is never
// captured.
//
// Each capture has a main loop and a server connection of its own, and a
// worker thread ("tavix-screen-audio-<label>") that sums the recorded
// streams, saturating, into blocks of signed 16-bit stereo at 48 kHz and
// hands them to the sink. The worker also watches the target process (a
// pidfd polled beside the stop descriptor, at least every 100 ms) and ends
// with "captured process exited" when it goes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/expected.hpp"

namespace tavix::platform::pulse_audio {

enum class CaptureScope : uint32_t { System = 0, Process = 1 };

inline constexpr uint32_t kCaptureRate = 48000;
inline constexpr uint32_t kCaptureChannels = 2;

// Interleaved stereo at 48 kHz, any number of whole sample pairs; valid only
// during the call, which runs on the worker thread.
using CaptureChunk = std::function<void(std::span<const int16_t> samples)>;
// Called at most once, on the worker thread, when capture ends on an error
// nobody asked for. It must not wait for the capture to stop.
using CaptureError = std::function<void(const std::string& text)>;

struct CaptureStats {
  uint64_t streams_opened = 0;  // monitor streams opened so far (reopens included)
  uint64_t live_streams = 0;    // monitor streams recording now
  uint64_t chunks = 0;          // chunks handed to the sink
  uint64_t samples_read = 0;    // samples recorded over every stream
};

class AppAudioCapture {
 public:
  // Starts the capture and waits at most `startup_limit` for its worker to
  // report. Errors: "invalid process id for screen audio", "process {} is
  // not running", "process {} is not available for screen audio: {}", the
  // sound server's failures, and "screen-audio worker startup failed: timed
  // out waiting on channel".
  static Result<std::unique_ptr<AppAudioCapture>> start(
      CaptureScope scope, uint32_t pid, CaptureChunk chunk, CaptureError on_error,
      std::chrono::milliseconds startup_limit = std::chrono::seconds(5));
  ~AppAudioCapture();  // stops; errors are dropped
  AppAudioCapture(const AppAudioCapture&) = delete;
  AppAudioCapture& operator=(const AppAudioCapture&) = delete;

  // Ends the worker and the server connection; a second call does nothing.
  // Must not run on the worker thread (the chunk or error callbacks).
  Result<void> stop();
  // Set when the worker ended on an error while not asked to stop.
  bool failed() const;
  CaptureStats stats() const;
  // "tavix-window-audio-system" or "tavix-window-audio-process-<pid>".
  const std::string& label() const;

  struct Impl;

 private:
  explicit AppAudioCapture(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Whether `pid` is `ancestor` or one of its descendants, by the parent links
// in /proc/<pid>/stat (a process gone in between ends the walk: false).
bool in_process_tree(uint32_t pid, uint32_t ancestor);

// The label of a scope, as above.
std::string capture_label(CaptureScope scope, uint32_t pid);

}  // namespace tavix::platform::pulse_audio
