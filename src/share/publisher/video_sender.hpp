#pragma once
// What the publisher asks of a published local video track's sender: its
// encodings, new ceilings and frame rates, clearing the floor, and its
// statistics. `VideoSender` is the narrow interface the encoder-health
// tasks and the frame push use; `track_video_sender` answers it from a
// room-model track, and tests hand in fakes.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "base/runtime.hpp"
#include "rtc/bindings/rtp_parameters.hpp"
#include "rtc/bindings/stats.hpp"
#include "rtc/room/room.hpp"

namespace tavix::publisher {

struct EncodingRequest {
  std::string rid;
  std::uint64_t max_bitrate_bps = 0;
  double max_framerate = 0;
};

class VideoSender {
 public:
  virtual ~VideoSender() = default;
  virtual std::string name() const = 0;
  virtual std::string sid() const = 0;
  // Empty when the track has no sender.
  virtual std::vector<rtc::RtpEncodingParameters> sender_encodings() const = 0;
  // Rewrites the matching encodings ("failed to set sender parameters: ...").
  virtual Result<void> set_encoding_parameters(const std::vector<EncodingRequest>& requests) = 0;
  // Removes the minimum bitrate from every encoding; answers whether one was set.
  virtual Result<bool> clear_min_bitrate() = 0;
  // Starts the connection's send-side bandwidth estimate again at `bps`
  // ("no transceiver found for track" without a sender).
  virtual Result<void> restart_send_estimate(std::uint32_t bps) = 0;
  // The sender's statistics ("no transceiver found for track" without one).
  virtual Task<Result<rtc::StatsReport>> get_stats() = 0;
};

std::shared_ptr<VideoSender> track_video_sender(room::LocalTrack track);

// The sender encodings in their debug form, for the log.
std::string describe_encodings(const std::vector<rtc::RtpEncodingParameters>& encodings);

}  // namespace tavix::publisher
