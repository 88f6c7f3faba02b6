/*
 * Puts a published room track behind the VideoSender interface and formats a sender's encodings as
 * readable text. The adapter stores just the track and asks it for its transceiver on each call
 * that needs one. Errors of the room and RTC layers become plain strings here, so callers handle
 * one error form.
 */
#include "share/publisher/video_sender.hpp"

#include <fmt/format.h>

namespace tavix::publisher {

namespace {

class TrackVideoSender final : public VideoSender {
 public:
  explicit TrackVideoSender(room::LocalTrack track) : track_(std::move(track)) {}

  std::string name() const override { return track_.name(); }
  std::string sid() const override { return track_.sid(); }

  std::vector<rtc::RtpEncodingParameters> sender_encodings() const override {
    auto transceiver = track_.transceiver();
    // A track without a transceiver has no encodings to report, so the answer is empty;
    // restart_send_estimate and get_stats treat the same case as an error.
    if (!transceiver) return {};
    return transceiver->sender().parameters().encodings;
  }

  // The track's own writes: they change only what differs and skip a sender
  // whose simulcast the answer refused.
  Result<void> set_encoding_parameters(const std::vector<EncodingRequest>& requests) override {
    std::vector<room::PublishingLayerParameters> layers;
    layers.reserve(requests.size());
    // The layer is filled by position, so the order rid, bitrate, frame rate must follow the
    // declaration of PublishingLayerParameters.
    for (const auto& r : requests) layers.push_back({r.rid, r.max_bitrate_bps, r.max_framerate});
    auto set = track_.set_encoding_parameters(layers);
    if (!set) return tl::make_unexpected(set.error().display());
    return {};
  }

  Result<bool> clear_min_bitrate() override {
    auto cleared = track_.clear_min_bitrate();
    if (!cleared) return tl::make_unexpected(cleared.error().display());
    return *cleared;
  }

  Result<void> restart_send_estimate(std::uint32_t bps) override {
    auto transceiver = track_.transceiver();
    if (!transceiver) return tl::make_unexpected(std::string("no transceiver found for track"));
    auto restarted = transceiver->sender().restart_send_estimate(bps);
    if (!restarted) return tl::make_unexpected(restarted.error().to_string());
    return {};
  }

  // The transceiver is a local of the coroutine, so it is held in the frame while the report is
  // awaited.
  Task<Result<rtc::StatsReport>> get_stats() override {
    auto transceiver = track_.transceiver();
    if (!transceiver) co_return tl::make_unexpected(std::string("no transceiver found for track"));
    auto report = co_await transceiver->sender().get_stats();
    if (!report) co_return tl::make_unexpected(report.error().to_string());
    co_return std::move(*report);
  }

 private:
  room::LocalTrack track_;
};

}  // namespace

std::shared_ptr<VideoSender> track_video_sender(room::LocalTrack track) {
  return std::make_shared<TrackVideoSender>(std::move(track));
}

// An unset optional prints as None and a set one as Some(value): a lone active encoding "f" with
// just a 2500000 ceiling gives [{rid: "f", active: true, max_bitrate: Some(2500000), min_bitrate:
// None, max_framerate: None, scale: None}]. An empty list gives [].
std::string describe_encodings(const std::vector<rtc::RtpEncodingParameters>& encodings) {
  std::string out = "[";
  for (std::size_t i = 0; i < encodings.size(); ++i) {
    const auto& e = encodings[i];
    out += fmt::format("{}{{rid: \"{}\", active: {}, max_bitrate: {}, min_bitrate: {}, max_framerate: {}, scale: {}}}",
                       i ? ", " : "", e.rid, e.active, e.max_bitrate ? fmt::format("Some({})", *e.max_bitrate) : "None",
                       e.min_bitrate ? fmt::format("Some({})", *e.min_bitrate) : "None",
                       e.max_framerate ? fmt::format("Some({})", *e.max_framerate) : "None",
                       e.scale_resolution_down_by ? fmt::format("Some({})", *e.scale_resolution_down_by) : "None");
  }
  return out + "]";
}

}  // namespace tavix::publisher
