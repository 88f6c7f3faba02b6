#pragma once
// The engine half of the packet trailer: an encoded-frame transformer for
// one sender (appends the trailer) or one receiver (reads and strips it).
// See packet_trailer.hpp for the wire format.
//
// Threads: Transform runs on whichever engine thread carries encoded
// frames; record_frame_metadata on the capture thread; lookup on the thread
// that delivers decoded frames. The output callbacks, the two tables and the
// two observers each have their own mutex; no operation holds two, and
// callbacks and observers are called with none held.

#include <api/frame_transformer_interface.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "rtc/native/packet_trailer.hpp"
#include "rtc/native/transformed_frame_outputs.hpp"

namespace livekit_ffi {

class PacketTrailerTransformer : public webrtc::FrameTransformerInterface {
 public:
  // Each table keeps at most this many entries, evicting the oldest.
  static constexpr std::size_t kMaxEntries = 300;

  // Finds the capture time (whole milliseconds, microseconds) of an encoded
  // frame by SSRC and RTP timestamp; the default asks the encoder wrapper
  // (capture_time.hpp).
  using CaptureTimeLookup = std::function<std::optional<int64_t>(uint32_t ssrc, uint32_t rtp_timestamp)>;
  using Clock = std::function<int64_t()>;  // wall-clock microseconds

  explicit PacketTrailerTransformer(TransformDirection direction, CaptureTimeLookup capture_time = nullptr,
                                    Clock clock = nullptr);

  void Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override;
  void RegisterTransformedFrameCallback(rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback) override;
  void RegisterTransformedFrameSinkCallback(rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback,
                                            uint32_t ssrc) override;
  void UnregisterTransformedFrameCallback() override;
  void UnregisterTransformedFrameSinkCallback(uint32_t ssrc) override;
  // Drops every callback the engine registered. The engine's receive-side
  // delegate and this transformer hold each other; when the engine replaces
  // a receive stream's delegate without unregistering it (a stream recreated
  // for another SSRC), only this breaks the pair.
  void release_outputs() { outputs_.clear_all(); }

  TransformDirection direction() const { return direction_; }
  void set_enabled(bool enabled) { enabled_.store(enabled); }
  bool enabled() const { return enabled_.load(); }

  // Send direction: remembers the metadata under the capture time truncated
  // to a whole millisecond, overwriting an earlier value for that key.
  void record_frame_metadata(int64_t capture_time_us, uint64_t user_timestamp, uint32_t frame_id);
  // Receive direction: the entry for `rtp_timestamp`, removed as it is
  // handed out.
  std::optional<TrailerValues> lookup(uint32_t rtp_timestamp);

  void notify_publish_timing(uint32_t stage, uint64_t user_timestamp, uint32_t frame_id);
  void notify_subscribe_timing(uint32_t stage, uint64_t user_timestamp, uint32_t frame_id);
  void set_publish_observer(std::shared_ptr<VideoPublishTimingObserverWrapper> observer);
  void set_subscribe_observer(std::shared_ptr<VideoSubscribeTimingObserverWrapper> observer);

  // Entries held now (tests and diagnostics).
  std::size_t capture_table_size() const;
  std::size_t rtp_table_size() const;

 protected:
  ~PacketTrailerTransformer() override;

 private:
  struct ReceivedEntry {
    TrailerValues values;
    uint32_t ssrc = 0;
  };

  void transform_send(std::unique_ptr<webrtc::TransformableFrameInterface> frame);
  void transform_receive(std::unique_ptr<webrtc::TransformableFrameInterface> frame);
  rtc::scoped_refptr<webrtc::TransformedFrameCallback> output_for(uint32_t ssrc) const;
  TrailerValues lookup_send_metadata(uint32_t ssrc, uint32_t rtp_timestamp);
  void store_received(uint32_t ssrc, uint32_t rtp_timestamp, const TrailerValues& values);

  const TransformDirection direction_;
  const CaptureTimeLookup capture_time_;
  const Clock clock_;
  std::atomic<bool> enabled_{true};

  TransformedFrameOutputs outputs_;

  mutable std::mutex capture_mutex_;
  std::unordered_map<int64_t, TrailerValues> capture_table_;  // guarded by capture_mutex_
  std::deque<int64_t> capture_fifo_;                          // guarded by capture_mutex_

  mutable std::mutex rtp_mutex_;
  std::unordered_map<uint32_t, ReceivedEntry> rtp_table_;  // guarded by rtp_mutex_
  std::deque<uint32_t> rtp_fifo_;                          // guarded by rtp_mutex_
  uint32_t last_ssrc_ = 0;                                 // guarded by rtp_mutex_

  std::mutex publish_mutex_;
  std::shared_ptr<VideoPublishTimingObserverWrapper> publish_observer_;  // guarded by publish_mutex_
  std::atomic<bool> has_publish_observer_{false};
  std::mutex subscribe_mutex_;
  std::shared_ptr<VideoSubscribeTimingObserverWrapper> subscribe_observer_;  // guarded by subscribe_mutex_
  std::atomic<bool> has_subscribe_observer_{false};
};

}  // namespace livekit_ffi
