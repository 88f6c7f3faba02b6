#pragma once
// A video sender for the publisher's tests: encodings, requests and
// statistics reports it is given, and a record of what was asked of it.

#include <deque>
#include <mutex>

#include "share/publisher/video_sender.hpp"

namespace tavix::publisher::test_support {

class FakeSender final : public VideoSender {
 public:
  std::string track_name = "tavix-window-1";
  std::string track_sid = "TR_1";
  std::vector<rtc::RtpEncodingParameters> encodings;
  std::vector<std::vector<EncodingRequest>> applied;
  std::optional<std::string> set_error;
  Result<bool> clear_answer = true;
  int clears = 0;
  std::vector<std::uint32_t> restarts;  // each estimate restart asked, in bit/s
  // Answered in turn; once empty, `fallback`.
  std::deque<Result<rtc::StatsReport>> reports;
  Result<rtc::StatsReport> fallback = rtc::StatsReport{};
  int stats_reads = 0;
  std::function<void()> on_read;  // runs at every read (a test moves its clock here)

  std::string name() const override { return track_name; }
  std::string sid() const override { return track_sid; }
  std::vector<rtc::RtpEncodingParameters> sender_encodings() const override { return encodings; }
  Result<void> set_encoding_parameters(const std::vector<EncodingRequest>& r) override {
    applied.push_back(r);
    if (set_error) return tl::make_unexpected(*set_error);
    return {};
  }
  Result<bool> clear_min_bitrate() override {
    ++clears;
    return clear_answer;
  }
  Result<void> restart_send_estimate(std::uint32_t bps) override {
    restarts.push_back(bps);
    return {};
  }
  Task<Result<rtc::StatsReport>> get_stats() override {
    ++stats_reads;
    if (on_read) on_read();
    if (reports.empty()) co_return fallback;
    auto next = std::move(reports.front());
    reports.pop_front();
    co_return next;
  }
};

inline rtc::RtcStats outbound_video(std::string rid, double target, double fps, std::uint32_t frames_encoded = 0,
                                    std::uint64_t retransmitted = 0) {
  rtc::OutboundRtpStats out;
  out.stream.kind = "video";
  out.outbound.rid = std::move(rid);
  out.outbound.target_bitrate = target;
  out.outbound.frames_per_second = fps;
  out.outbound.frames_encoded = frames_encoded;
  out.outbound.retransmitted_packets_sent = retransmitted;
  return out;
}

inline rtc::RtcStats candidate_pair(double rtt_seconds, double bitrate = 1e6, bool nominated = true) {
  rtc::CandidatePairStats pair;
  pair.candidate_pair.state = rtc::IceCandidatePairState::Succeeded;
  pair.candidate_pair.nominated = nominated;
  pair.candidate_pair.current_round_trip_time = rtt_seconds;
  pair.candidate_pair.available_outgoing_bitrate = bitrate;
  return pair;
}

}  // namespace tavix::publisher::test_support
