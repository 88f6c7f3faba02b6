#pragma once
// The engine runtime: the engine's three threads ("network_thread",
// "worker_thread", "signaling_thread"), the process-wide TLS start-up, and
// the registry that maps each engine track to exactly one native track
// object. Every native object that can still call the engine holds a shared
// reference to its runtime, so the threads outlive all of them.
//
// Also here: the log sink that hands every engine log line to the core, and
// random UUIDs.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/scoped_refptr.h"
#include "rtc/native/bridge.hpp"

namespace rtc {
class Thread;
class SocketFactory;
}  // namespace rtc
namespace webrtc {
class MediaStreamTrackInterface;
class AudioTrackInterface;
class VideoTrackInterface;
}  // namespace webrtc

namespace livekit_ffi {

class MediaStreamTrack;
class AudioTrack;
class VideoTrack;

class RtcRuntime : public std::enable_shared_from_this<RtcRuntime> {
 public:
  // Starts three new engine threads (and, for the first runtime of the
  // process, the engine's TLS library).
  static std::shared_ptr<RtcRuntime> create();
  ~RtcRuntime();
  RtcRuntime(const RtcRuntime&) = delete;
  RtcRuntime& operator=(const RtcRuntime&) = delete;

  rtc::Thread* network_thread() const { return network_.get(); }
  rtc::Thread* worker_thread() const { return worker_.get(); }
  rtc::Thread* signaling_thread() const { return signaling_.get(); }
  // The network thread's sockets, each UDP one with kernel queues wider than
  // the default (see webrtc.cpp). Used on the network thread only.
  rtc::SocketFactory* socket_factory() const { return socket_factory_.get(); }

  // The one native track for an engine track while any holder keeps it
  // (identity of the engine object). Kind "video" gives a VideoTrack, any
  // other kind an AudioTrack. Callable from any thread.
  std::shared_ptr<MediaStreamTrack> wrap_track(rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track);
  std::shared_ptr<AudioTrack> wrap_audio_track(rtc::scoped_refptr<webrtc::AudioTrackInterface> track);
  std::shared_ptr<VideoTrack> wrap_video_track(rtc::scoped_refptr<webrtc::VideoTrackInterface> track);

  // Registry entries so far, expired ones included (they are never removed
  // and are freed with the runtime).
  std::size_t track_registry_size() const;

 private:
  RtcRuntime();

  std::unique_ptr<rtc::Thread> network_;
  std::unique_ptr<rtc::Thread> worker_;
  std::unique_ptr<rtc::Thread> signaling_;
  std::unique_ptr<rtc::SocketFactory> socket_factory_;
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<MediaStreamTrack>> registry_;  // guarded by mutex_
};

// Hands every engine log line, of every severity, to `callback` on the
// thread that logs. Dropping the sink unregisters it first, so no call
// arrives afterwards.
class LogSink {
 public:
  using Callback = std::function<void(std::string message, LogSeverity severity)>;
  explicit LogSink(Callback callback);
  ~LogSink();
  // Lines below `lowest` are no longer made for this sink. The engine asks
  // its sinks before it formats a line, and some verbose lines cost far
  // more than the work they describe (the data channels' transport writes
  // out every packet it sends or receives when anyone takes verbose lines).
  void set_lowest(LogSeverity lowest);
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<LogSink> new_log_sink(LogSink::Callback callback);

// A version-4 UUID from the engine's cryptographic random source: 36
// lower-case characters.
std::string create_random_uuid();

}  // namespace livekit_ffi
