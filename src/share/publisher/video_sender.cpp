#include "share/publisher/video_sender.hpp"

#include <fmt/format.h>

namespace tavix::publisher {

namespace {

class TrackVideoSender final : public VideoSender {
 public:
  explicit TrackVideoSender(room_model::LocalTrack track) : track_(std::move(track)) {}

  std::string name() const override { return track_.name(); }
  std::string sid() const override { return track_.sid(); }

  std::vector<rtc::RtpEncodingParameters> sender_encodings() const override {
    auto transceiver = track_.transceiver();
    if (!transceiver) return {};
    return transceiver->sender().parameters().encodings;
  }

  Result<void> set_encoding_parameters(const std::vector<EncodingRequest>& requests) override {
    auto transceiver = track_.transceiver();
    if (!transceiver) return tl::make_unexpected(std::string("the track has no sender"));
    auto set = transceiver->sender().update_parameters([&](rtc::RtpParameters& parameters) {
      bool changed = false;
      for (auto& encoding : parameters.encodings) {
        for (const auto& request : requests) {
          // A single unnamed encoding answers to any rid: the engine gives
          // the only layer of a non-simulcast sender no rid.
          const bool matches = encoding.rid == request.rid ||
                               (parameters.encodings.size() == 1 && encoding.rid.empty());
          if (!matches) continue;
          if (encoding.max_bitrate == request.max_bitrate_bps && encoding.max_framerate &&
              *encoding.max_framerate == request.max_framerate)
            continue;
          encoding.max_bitrate = request.max_bitrate_bps;
          encoding.max_framerate = request.max_framerate;
          changed = true;
        }
      }
      // Each write makes the engine reconfigure the encoder: only a change is worth one.
      return changed;
    });
    if (!set) return tl::make_unexpected("failed to set sender parameters: " + set.error().message);
    return {};
  }

  Result<bool> clear_min_bitrate() override {
    auto transceiver = track_.transceiver();
    if (!transceiver) return tl::make_unexpected(std::string("the track has no sender"));
    bool had_floor = false;
    auto set = transceiver->sender().update_parameters([&](rtc::RtpParameters& parameters) {
      had_floor = false;
      for (auto& encoding : parameters.encodings) {
        had_floor = had_floor || encoding.min_bitrate.has_value();
        encoding.min_bitrate.reset();
      }
      return had_floor;
    });
    if (!set) return tl::make_unexpected("failed to set sender parameters: " + set.error().message);
    return had_floor;
  }

  Task<Result<rtc::StatsReport>> get_stats() override {
    auto transceiver = track_.transceiver();
    if (!transceiver) co_return tl::make_unexpected(std::string("no transceiver found for track"));
    auto report = co_await transceiver->sender().get_stats();
    if (!report) co_return tl::make_unexpected(report.error().to_string());
    co_return std::move(*report);
  }

 private:
  room_model::LocalTrack track_;
};

}  // namespace

std::shared_ptr<VideoSender> track_video_sender(room_model::LocalTrack track) {
  return std::make_shared<TrackVideoSender>(std::move(track));
}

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
