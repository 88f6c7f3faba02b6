/*
 * Connects the core to a native packet-trailer transformer installed on one sender or receiver.
 * Calls go down through the shared handle, which must not be empty. Timing events come back up
 * through a box that the native side owns: it converts the event to the core's form and calls the
 * stored handler on the reporting thread.
 */
#include "rtc/bindings/packet_trailer.hpp"

#include "rtc/bindings/peer_connection_factory.hpp"
#include "rtc/bindings/rtp_receiver.hpp"
#include "rtc/bindings/rtp_sender.hpp"
#include "rtc/native/peer_connection_factory.hpp"

namespace tavix::rtc {

namespace {

// The boxes the native side owns while installed; destroying one releases
// the core's handler.
class PublishBox final : public livekit_ffi::VideoPublishTimingObserverWrapper {
 public:
  explicit PublishBox(VideoTimingHandler handler) : handler_(std::move(handler)) {}
  // No lock is taken here, so the handler itself must cope with events arriving on several threads
  // at once.
  void on_publish_timing(const livekit_ffi::TimingEvent& event) override { handler_(timing_event_from_native(event)); }

 private:
  VideoTimingHandler handler_;
};

class SubscribeBox final : public livekit_ffi::VideoSubscribeTimingObserverWrapper {
 public:
  explicit SubscribeBox(VideoTimingHandler handler) : handler_(std::move(handler)) {}
  void on_subscribe_timing(const livekit_ffi::TimingEvent& event) override {
    handler_(timing_event_from_native(event));
  }

 private:
  VideoTimingHandler handler_;
};

}  // namespace

VideoTimingEvent timing_event_from_native(const livekit_ffi::TimingEvent& event) {
  VideoTimingEvent out;
  out.stage = event.stage == 0   ? VideoTimingStage::Stage0
              : event.stage == 1 ? VideoTimingStage::Stage1
                                 : VideoTimingStage::Stage2;
  out.steady_time_us = static_cast<uint64_t>(event.time_us);
  out.user_timestamp = event.user_timestamp;
  // The optional stays unset for id 0, so a consumer tests for presence: id 7 arrives as 7, id 0
  // as none.
  if (event.frame_id != 0) out.frame_id = event.frame_id;
  return out;
}

PacketTrailerHandler PacketTrailerHandler::new_for_sender(const PeerConnectionFactory& factory,
                                                          const RtpSender& sender) {
  sender.handle().deref();  // an empty handle stops here with its own message
  // clone() makes a second reference and take() gives that one to the native call, leaving the
  // caller's sender handle intact. take() does not check for an empty handle, hence the deref
  // above.
  return PacketTrailerHandler(SharedHandle<livekit_ffi::PacketTrailerHandler>(
      livekit_ffi::PacketTrailerHandler::new_for_sender(factory.handle().deref(), sender.handle().clone().take())));
}

PacketTrailerHandler PacketTrailerHandler::new_for_receiver(const PeerConnectionFactory& factory,
                                                            const RtpReceiver& receiver) {
  receiver.handle().deref();
  return PacketTrailerHandler(SharedHandle<livekit_ffi::PacketTrailerHandler>(
      livekit_ffi::PacketTrailerHandler::new_for_receiver(factory.handle().deref(), receiver.handle().clone().take())));
}

void PacketTrailerHandler::set_enabled(bool enabled) const { handle_.deref().set_enabled(enabled); }

std::optional<FrameMetadata> PacketTrailerHandler::lookup(uint32_t rtp_timestamp) const {
  auto& native = handle_.deref();
  // This call must come first: last_frame_id() takes no timestamp and is read afterwards as the id
  // belonging to this entry. A second thread looking up in between could pair one frame's
  // timestamp with another's id.
  const uint64_t user_timestamp = native.lookup(rtp_timestamp);
  if (user_timestamp == livekit_ffi::kNoUserTimestamp) return std::nullopt;
  FrameMetadata metadata;
  metadata.user_timestamp = user_timestamp;
  if (const uint32_t frame_id = native.last_frame_id(); frame_id != 0) metadata.frame_id = frame_id;
  return metadata;
}

void PacketTrailerHandler::report_subscribe_timing(VideoTimingStage stage, uint64_t user_timestamp,
                                                   uint32_t frame_id) const {
  handle_.deref().notify_subscribe_timing(static_cast<uint32_t>(stage), user_timestamp, frame_id);
}

void PacketTrailerHandler::set_publish_timing_observer(std::optional<VideoTimingHandler> handler) const {
  // An engaged optional can still hold an empty function, which would throw when called; it is
  // treated like nullopt and clears the observer.
  if (handler && *handler) {
    handle_.deref().set_publish_timing_observer(std::make_unique<PublishBox>(std::move(*handler)));
  } else {
    handle_.deref().clear_publish_timing_observer();
  }
}

void PacketTrailerHandler::set_subscribe_timing_observer(std::optional<VideoTimingHandler> handler) const {
  if (handler && *handler) {
    handle_.deref().set_subscribe_timing_observer(std::make_unique<SubscribeBox>(std::move(*handler)));
  } else {
    handle_.deref().clear_subscribe_timing_observer();
  }
}

}  // namespace tavix::rtc
