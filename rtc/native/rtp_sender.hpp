#pragma once
// RTP senders, receivers and transceivers. Each wraps one engine object
// together with the engine connection it belongs to; they are wrapped afresh
// on every call that hands one out, while tracks go through the runtime's
// registry. Operations call the engine directly on the caller's thread.
//
// Statistics requests complete exactly once: the callback runs with the
// context on the engine's signaling thread, or, when the engine drops the
// request, the context is destroyed (its release) and no callback runs.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/scoped_refptr.h"
#include "rtc/native/bridge.hpp"
#include "rtc/native/rtp_parameters.hpp"
#include "rtc/native/stats_records.hpp"

namespace webrtc {
class RtpSenderInterface;
class RtpReceiverInterface;
class RtpTransceiverInterface;
class PeerConnectionInterface;
}  // namespace webrtc

namespace livekit_ffi {

class RtcRuntime;
class MediaStreamTrack;
class MediaStream;

// Core contexts of statistics requests; destroying one is its release.
class SenderContext {
 public:
  virtual ~SenderContext() = default;
};
class ReceiverContext {
 public:
  virtual ~ReceiverContext() = default;
};

// The report read into records (rtc/native/stats.hpp), with the values
// that the reader could not use.
using SenderStatsCallback = void (*)(std::unique_ptr<SenderContext> context, tavix::rtc::StatsReport report,
                                     std::vector<tavix::rtc::StatsFault> faults);
using ReceiverStatsCallback = void (*)(std::unique_ptr<ReceiverContext> context, tavix::rtc::StatsReport report,
                                       std::vector<tavix::rtc::StatsFault> faults);

class RtpSender {
 public:
  static constexpr const char* kTypeName = "RtpSender";

  RtpSender(std::shared_ptr<RtcRuntime> runtime, rtc::scoped_refptr<webrtc::RtpSenderInterface> sender,
            rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection);
  ~RtpSender();

  std::shared_ptr<MediaStreamTrack> track() const;  // null without a track
  RtpParameters get_parameters() const;
  // Fails with the serialized RtcError of the engine. Every write follows a
  // read: the engine checks the transaction id it gave out.
  Fallible<void> set_parameters(const RtpParameters& parameters);
  // A read, `change` and a write as one update. Any read or write of the
  // parameters between this update's read and its write (a poll of the
  // layers, another change), or a negotiation that changed the codecs the
  // read listed, makes the write stale; the update then reads again and
  // makes its change on what it read, a few times at most. `change` returns
  // false to write nothing.
  Fallible<void> update_parameters(const std::function<bool(RtpParameters&)>& change);
  // True while the applied answer has refused the simulcast the sender
  // offered (no `a=simulcast` or no rid header extension in its section):
  // the sender then sends one plain layer, its read shows that one, and
  // every write is refused.
  bool simulcast_refused() const;
  // Starts the send-side bandwidth estimate of the sender's connection again
  // at `bps`, as the engine starts it when a connection begins: what its
  // estimators held is dropped and they measure on from there. Every sender
  // of the connection shares that estimate. Refused below 0.
  Fallible<void> restart_send_estimate(int32_t bps);
  void get_stats(std::unique_ptr<SenderContext> context, SenderStatsCallback callback) const;
  // Auto removes any pinned backend; ignored (with a warning) on audio.
  void set_video_encoder_backend(VideoEncoderBackend backend);
  int32_t media_type() const;

  webrtc::RtpSenderInterface* engine_sender() const { return sender_.get(); }

 private:
  std::shared_ptr<RtcRuntime> runtime_;
  rtc::scoped_refptr<webrtc::RtpSenderInterface> sender_;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection_;
};

class RtpReceiver {
 public:
  static constexpr const char* kTypeName = "RtpReceiver";

  RtpReceiver(std::shared_ptr<RtcRuntime> runtime, rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver,
              rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection);
  ~RtpReceiver();

  std::shared_ptr<MediaStreamTrack> track() const;
  std::vector<std::shared_ptr<MediaStream>> streams() const;
  RtpParameters get_parameters() const;
  void get_stats(std::unique_ptr<ReceiverContext> context, ReceiverStatsCallback callback) const;

  webrtc::RtpReceiverInterface* engine_receiver() const { return receiver_.get(); }

 private:
  std::shared_ptr<RtcRuntime> runtime_;
  rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver_;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection_;
};

class RtpTransceiver {
 public:
  static constexpr const char* kTypeName = "RtpTransceiver";

  RtpTransceiver(std::shared_ptr<RtcRuntime> runtime, rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver,
                 rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection);
  ~RtpTransceiver();

  // Empty before negotiation. Fails (plain text) only on a mid that is not
  // valid UTF-8.
  Fallible<std::string> mid() const;
  int32_t direction() const;
  std::shared_ptr<RtpSender> sender() const;
  std::shared_ptr<RtpReceiver> receiver() const;
  Fallible<void> set_direction(int32_t direction);
  Fallible<void> set_codec_preferences(const std::vector<RtpCodecCapability>& codecs);

  webrtc::RtpTransceiverInterface* engine_transceiver() const { return transceiver_.get(); }

 private:
  std::shared_ptr<RtcRuntime> runtime_;
  rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver_;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection_;
};

}  // namespace livekit_ffi
