#pragma once
// The engine handle the room model holds: connect with join retries, the
// engine task that relays session events, reconnection (resume first, then
// full restarts, with a jittered back-off), data publishing, signalling
// requests and close.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "base/cancellation.hpp"
#include "base/clock.hpp"
#include "rtc/bindings/media_stream_track.hpp"
#include "rtc/bindings/rtp_parameters.hpp"
#include "rtc/bindings/rtp_sender.hpp"
#include "rtc/bindings/rtp_transceiver.hpp"
#include "rtc/rtc_engine/engine_options.hpp"
#include "rtc/rtc_engine/events.hpp"
#include "rtc/rtc_engine/rtc_session.hpp"

namespace tavix::rtc_engine {

inline constexpr uint32_t kReconnectAttempts = 10;
inline constexpr std::chrono::milliseconds kBackoffFirst{300};
inline constexpr std::chrono::milliseconds kBackoffMax{7000};

// The ceiling of attempt n (1-based) and the jittered delay below it: the
// sub-second part of the wall clock modulo (ceiling + 1).
std::chrono::milliseconds backoff_ceiling(uint32_t attempt);
std::chrono::milliseconds backoff_delay(uint32_t attempt, WallTime now);

// What the reconnection waits with: tests put a clock here that records the
// waits instead of sleeping.
class EngineClock {
 public:
  virtual ~EngineClock() = default;
  virtual WallTime wall_now() = 0;
  // False when `stop` was cancelled first.
  virtual Task<bool> sleep(std::chrono::milliseconds d, CancellationToken stop) = 0;
};
EngineClock& system_engine_clock();

inline constexpr std::chrono::seconds kTrackPublishTimeout{10};

// How a sender is set up for a published track.
struct SenderOptions {
  livekit::TrackSource source = livekit::UNKNOWN;
  // A screen share always maintains resolution.
  std::optional<rtc::DegradationPreference> degradation_preference;
  rtc::VideoEncoderBackend video_encoder_backend = rtc::VideoEncoderBackend::Auto;
  uint32_t video_codec = 0;  // 0 vp8, 1 h264, 2 vp9, 3 av1, 4 h265
  bool prefer_h264_high_profile = false;
};

// The sender capabilities of one codec only, in capability order; for H.264
// with `high_profile_first` the High-profile entries lead, otherwise the
// 42e01f entries lead and the rest keep their order. The profile is the
// "profile-level-id" of the format line (key and value trimmed, any case).
std::vector<rtc::RtpCodecCapability> video_codec_preferences(std::vector<rtc::RtpCodecCapability> capabilities,
                                                             uint32_t video_codec, bool high_profile_first);

struct EngineInner;
class ReconnectionLock;

// A shared hold on the engine's reconnection lock: while one exists no
// reconnection starts, so the session it was taken with stays current. A
// reconnection that waits for the holds to go keeps new ones back until it
// has ended. Copies share the hold; the last one releases it.
class ReconnectionHold {
 public:
  ReconnectionHold() = default;
  explicit operator bool() const { return token_ != nullptr; }

 private:
  friend class ReconnectionLock;
  explicit ReconnectionHold(std::shared_ptr<void> token) : token_(std::move(token)) {}
  std::shared_ptr<void> token_;
};

class RtcEngine {
 public:
  struct Connected;

  RtcEngine() = default;  // empty; only a connected engine is usable

  static Task<EngineResult<Connected>> connect(Executor ex, std::string url, std::string token, EngineOptions options,
                                               EngineClock& clock = system_engine_clock());

  // Waits out a running reconnection first, then hands the packet to the
  // session, which names its own participant as the sender and seals the
  // content when data-packet encryption is on. A packet the session did not
  // get to send before a restart replaced it goes to the new session, and
  // so does one the old session's association never acknowledged. With
  // `confirm` (reliable packets) it returns once the server's side of the
  // association acknowledged the packet, or with an error when it could
  // not be delivered.
  Task<EngineResult<>> publish_data(livekit::DataPacket packet, DataPacketKind kind, bool confirm = false);
  // Waits out a running reconnection and holds the next one back until the
  // hold goes: for work that must finish on the session it started on.
  // "engine is closed" once the engine is closed.
  Task<EngineResult<ReconnectionHold>> hold_reconnection();
  // Hands a request to the current session's signalling client at once, also
  // while a reconnection runs (the client holds it back until it is
  // connected again). Fails when the client could not take it.
  Task<EngineResult<>> send_request(livekit::SignalRequest request);

  // The waiter for the server's RequestResponse with `request_id`, on the
  // current session. Register it before sending the request: a response
  // that arrives before its waiter is dropped. The wait has no limit of its
  // own; it ends without a response when a later registration under the
  // same id replaces it.
  class ResponseWaiter {
   public:
    ResponseWaiter() = default;
    explicit ResponseWaiter(std::shared_ptr<BoundedChannel<livekit::RequestResponse>> slot) : slot_(std::move(slot)) {}
    Task<std::optional<livekit::RequestResponse>> wait() {
      if (!slot_) co_return std::nullopt;
      co_return co_await slot_->receive();
    }

   private:
    std::shared_ptr<BoundedChannel<livekit::RequestResponse>> slot_;
  };
  ResponseWaiter expect_response(uint32_t request_id);
  // Success only once the mute request was really handed to the connection.
  Task<EngineResult<>> mute_track(std::string track_sid, bool muted);
  // Announces a local track to the server and waits (at most 10 s) for its
  // TrackInfo. Only one announcement per cid waits at a time. With `held`
  // the caller's hold stands for the one this would take.
  Task<EngineResult<livekit::TrackInfo>> add_track(livekit::AddTrackRequest request, ReconnectionHold held = {});
  // Adds a send-only transceiver for `track` to the publisher connection with
  // `encodings`; for video also the content hint, degradation preference,
  // encoder backend and codec order of `options`.
  Task<EngineResult<rtc::RtpTransceiver>> create_sender(rtc::MediaStreamTrack track, SenderOptions options,
                                                        std::vector<rtc::RtpEncodingParameters> encodings,
                                                        ReconnectionHold held = {});
  // Takes a published track's sender off the publisher connection.
  Task<EngineResult<>> remove_track(rtc::RtpSender sender);
  // Asks for a (debounced) publisher renegotiation once no reconnection
  // runs; returns at once.
  void publisher_negotiation_needed();
  Task<void> close(DisconnectReason reason = livekit::CLIENT_INITIATED);
  // Returns once no reconnection runs (at once when the engine is closed).
  Task<void> wait_reconnection();

  // Starts a reconnection (or sharpens a running one); never waits.
  void reconnection_needed(bool retry_now, bool full_reconnect, DisconnectReason reason);

  std::shared_ptr<RtcSession> session() const;
  bool is_closed() const;
  bool is_reconnecting() const;

 private:
  explicit RtcEngine(std::shared_ptr<EngineInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<EngineInner> inner_;
};

struct RtcEngine::Connected {
  RtcEngine engine;
  livekit::JoinResponse join;
  std::shared_ptr<EngineEventChannel> events;
};

}  // namespace tavix::rtc_engine
