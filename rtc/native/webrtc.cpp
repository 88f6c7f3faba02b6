#include "rtc/native/webrtc.hpp"

#include <api/media_stream_interface.h>
#include <rtc_base/helpers.h>
#include <rtc_base/logging.h>
#include <rtc_base/socket.h>
#include <rtc_base/socket_factory.h>
#include <rtc_base/socket_server.h>
#include <rtc_base/ssl_adapter.h>
#include <rtc_base/thread.h>

#include <thread>
#include <utility>

#include "base/check.hpp"
#include "base/unicode.hpp"
#include "rtc/native/media_stream.hpp"

namespace livekit_ffi {

namespace {

// The TLS library is started with the first runtime of the process and
// stopped with the last; the lock is never held while threads start or stop.
std::mutex g_runtime_count_mutex;
int g_runtime_count = 0;

rtc::LoggingSeverity to_engine_severity(LogSeverity severity) {
  switch (severity) {
    case LogSeverity::Verbose: return rtc::LS_VERBOSE;
    case LogSeverity::Info: return rtc::LS_INFO;
    case LogSeverity::Warning: return rtc::LS_WARNING;
    case LogSeverity::Error: return rtc::LS_ERROR;
    case LogSeverity::None: return rtc::LS_NONE;
  }
  return rtc::LS_INFO;
}

std::unique_ptr<rtc::Thread> start_thread(std::unique_ptr<rtc::Thread> thread, const char* name) {
  thread->SetName(name, nullptr);
  TAVIX_CHECK_MSG(thread->Start(), name);
  return thread;
}

// A peer bursts a congestion window of data packets (SCTP sends up to about
// 70 KB at once) or a paced key frame at a connection, and the kernel's
// default receive queue of about 200 KB, under 100 such packets once the
// kernel's own bookkeeping is counted, overflows whenever the network thread
// is a few milliseconds late, as it is when it also encrypts what another
// connection of the process sends. Every packet dropped there costs SCTP a
// retransmission and halves its window: a byte stream into this process ran
// at half the rate of the same stream into a browser, whose sockets have
// wider queues. Each UDP socket therefore asks for 4 MiB each way; the
// kernel caps it at net.core.rmem_max and wmem_max, and charges only what is
// queued.
constexpr int kUdpSocketQueue = 4 * 1024 * 1024;

class WideUdpSocketFactory final : public rtc::SocketFactory {
 public:
  explicit WideUdpSocketFactory(rtc::SocketFactory* inner) : inner_(inner) {}
  rtc::Socket* CreateSocket(int family, int type) override {
    rtc::Socket* socket = inner_->CreateSocket(family, type);
    if (socket && type == SOCK_DGRAM) {
      // A refusal leaves the default queue: the socket still works.
      if (socket->SetOption(rtc::Socket::OPT_RCVBUF, kUdpSocketQueue) != 0)
        RTC_LOG(LS_WARNING) << "could not widen a UDP socket's receive queue";
      if (socket->SetOption(rtc::Socket::OPT_SNDBUF, kUdpSocketQueue) != 0)
        RTC_LOG(LS_WARNING) << "could not widen a UDP socket's send queue";
    }
    return socket;
  }

 private:
  rtc::SocketFactory* inner_;
};

}  // namespace

void engine_log(LogSeverity severity, std::string_view text) { RTC_LOG_V(to_engine_severity(severity)) << text; }

// --- runtime -----------------------------------------------------------------

std::shared_ptr<RtcRuntime> RtcRuntime::create() {
  return std::shared_ptr<RtcRuntime>(new RtcRuntime(), [](RtcRuntime* runtime) {
    // The last holder may let go on one of the runtime's own threads (an
    // observer or a track freed there), and a thread cannot join itself:
    // the runtime is then freed on a thread of its own.
    if (runtime->network_->IsCurrent() || runtime->worker_->IsCurrent() || runtime->signaling_->IsCurrent()) {
      std::thread([runtime] { delete runtime; }).detach();
    } else {
      delete runtime;
    }
  });
}

RtcRuntime::RtcRuntime() {
  RTC_LOG(LS_VERBOSE) << "RtcRuntime()";
  {
    std::lock_guard lock(g_runtime_count_mutex);
    // Engine lines reach the core's log through the log sink only.
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    if (g_runtime_count == 0) RTC_CHECK(rtc::InitializeSSL()) << "Failed to InitializeSSL()";
    ++g_runtime_count;
  }
  network_ = start_thread(rtc::Thread::CreateWithSocketServer(), "network_thread");
  socket_factory_ = std::make_unique<WideUdpSocketFactory>(network_->socketserver());
  worker_ = start_thread(rtc::Thread::Create(), "worker_thread");
  signaling_ = start_thread(rtc::Thread::Create(), "signaling_thread");
}

RtcRuntime::~RtcRuntime() {
  RTC_LOG(LS_VERBOSE) << "~RtcRuntime()";
  worker_->Stop();
  signaling_->Stop();
  network_->Stop();
  {
    std::lock_guard lock(g_runtime_count_mutex);
    if (--g_runtime_count == 0) RTC_CHECK(rtc::CleanupSSL()) << "Failed to CleanupSSL()";
  }
  registry_.clear();
  signaling_.reset();
  worker_.reset();
  network_.reset();
}

std::shared_ptr<MediaStreamTrack> RtcRuntime::wrap_track(rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track) {
  if (!track) return nullptr;
  std::lock_guard lock(mutex_);
  for (const auto& entry : registry_) {
    if (auto existing = entry.lock(); existing && existing->engine_track() == track.get()) return existing;
  }
  std::shared_ptr<MediaStreamTrack> wrapped;
  if (track->kind() == webrtc::MediaStreamTrackInterface::kVideoKind) {
    wrapped = std::make_shared<VideoTrack>(shared_from_this(), track);
  } else {
    wrapped = std::make_shared<AudioTrack>(shared_from_this(), track);
  }
  registry_.push_back(wrapped);
  return wrapped;
}

std::shared_ptr<AudioTrack> RtcRuntime::wrap_audio_track(rtc::scoped_refptr<webrtc::AudioTrackInterface> track) {
  return std::static_pointer_cast<AudioTrack>(
      wrap_track(rtc::scoped_refptr<webrtc::MediaStreamTrackInterface>(track.get())));
}

std::shared_ptr<VideoTrack> RtcRuntime::wrap_video_track(rtc::scoped_refptr<webrtc::VideoTrackInterface> track) {
  return std::static_pointer_cast<VideoTrack>(
      wrap_track(rtc::scoped_refptr<webrtc::MediaStreamTrackInterface>(track.get())));
}

std::size_t RtcRuntime::track_registry_size() const {
  std::lock_guard lock(mutex_);
  return registry_.size();
}

// --- log sink ----------------------------------------------------------------

struct LogSink::Impl final : rtc::LogSink {
  explicit Impl(Callback cb) : callback(std::move(cb)) {}
  void OnLogMessage(const std::string& message, rtc::LoggingSeverity severity) override {
    callback(tavix::to_valid_utf8(message), static_cast<LogSeverity>(severity));
  }
  void OnLogMessage(const std::string& /*message*/) override {}
  Callback callback;
  std::mutex mutex;  // set_lowest may be called from any thread
  rtc::LoggingSeverity lowest = rtc::LS_VERBOSE;
};

LogSink::LogSink(Callback callback) : impl_(std::make_unique<Impl>(std::move(callback))) {
  rtc::LogMessage::AddLogToStream(impl_.get(), rtc::LS_VERBOSE);
}

void LogSink::set_lowest(LogSeverity lowest) {
  const auto severity = to_engine_severity(lowest);
  std::lock_guard lock(impl_->mutex);
  if (severity == impl_->lowest) return;
  // The engine has no call that changes a sink's severity; both calls take
  // the engine's logging lock, which every line is written under.
  rtc::LogMessage::RemoveLogToStream(impl_.get());
  rtc::LogMessage::AddLogToStream(impl_.get(), severity);
  impl_->lowest = severity;
}

LogSink::~LogSink() { rtc::LogMessage::RemoveLogToStream(impl_.get()); }

std::unique_ptr<LogSink> new_log_sink(LogSink::Callback callback) {
  return std::make_unique<LogSink>(std::move(callback));
}

std::string create_random_uuid() { return rtc::CreateRandomUuid(); }

// --- tracks and streams --------------------------------------------------------

MediaStreamTrack::MediaStreamTrack(std::shared_ptr<RtcRuntime> runtime,
                                   rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track)
    : runtime_(std::move(runtime)), track_(std::move(track)) {}

MediaStreamTrack::~MediaStreamTrack() = default;

std::string MediaStreamTrack::kind() const { return track_->kind(); }
std::string MediaStreamTrack::id() const { return tavix::to_valid_utf8(track_->id()); }
bool MediaStreamTrack::enabled() const { return track_->enabled(); }
bool MediaStreamTrack::set_enabled(bool enabled) { return track_->set_enabled(enabled); }
int32_t MediaStreamTrack::state() const { return static_cast<int32_t>(track_->state()); }

void VideoTrack::set_content_hint(uint32_t hint) {
  if (hint > static_cast<uint32_t>(webrtc::VideoTrackInterface::ContentHint::kText)) return;
  static_cast<webrtc::VideoTrackInterface*>(track_.get())
      ->set_content_hint(static_cast<webrtc::VideoTrackInterface::ContentHint>(hint));
}

uint32_t VideoTrack::content_hint() const {
  return static_cast<uint32_t>(static_cast<webrtc::VideoTrackInterface*>(track_.get())->content_hint());
}

std::shared_ptr<MediaStreamTrack> audio_to_media(std::shared_ptr<AudioTrack> track) { return track; }
std::shared_ptr<MediaStreamTrack> video_to_media(std::shared_ptr<VideoTrack> track) { return track; }
std::shared_ptr<AudioTrack> media_to_audio(std::shared_ptr<MediaStreamTrack> track) {
  return std::static_pointer_cast<AudioTrack>(std::move(track));
}
std::shared_ptr<VideoTrack> media_to_video(std::shared_ptr<MediaStreamTrack> track) {
  return std::static_pointer_cast<VideoTrack>(std::move(track));
}

MediaStream::MediaStream(std::shared_ptr<RtcRuntime> runtime, rtc::scoped_refptr<webrtc::MediaStreamInterface> stream)
    : runtime_(std::move(runtime)), stream_(std::move(stream)) {}

MediaStream::~MediaStream() = default;

std::string MediaStream::id() const { return tavix::to_valid_utf8(stream_->id()); }

std::vector<std::shared_ptr<AudioTrack>> MediaStream::audio_tracks() const {
  std::vector<std::shared_ptr<AudioTrack>> out;
  for (auto& track : stream_->GetAudioTracks()) out.push_back(runtime_->wrap_audio_track(track));
  return out;
}

std::vector<std::shared_ptr<VideoTrack>> MediaStream::video_tracks() const {
  std::vector<std::shared_ptr<VideoTrack>> out;
  for (auto& track : stream_->GetVideoTracks()) out.push_back(runtime_->wrap_video_track(track));
  return out;
}

}  // namespace livekit_ffi
