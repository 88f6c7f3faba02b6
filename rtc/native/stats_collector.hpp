#pragma once
// Internal to rtc/native: the engine's statistics callback that reads the
// report into records and hands them to the core. Includes the engine's
// headers; only our .cpp files include this.

#include <api/stats/rtc_stats_collector_callback.h>
#include <api/stats/rtc_stats_report.h>

#include <memory>
#include <utility>
#include <vector>

#include "rtc/native/stats.hpp"

namespace livekit_ffi {

// Hands the records to the core exactly once. Dropped undelivered (the
// engine lets go of a request it will not answer), it destroys the context,
// which is its release. `Callback` is
// void (*)(std::unique_ptr<Context>, StatsReport, std::vector<StatsFault>).
template <class Context, class Callback>
class StatsCollector : public webrtc::RTCStatsCollectorCallback {
 public:
  StatsCollector(std::unique_ptr<Context> context, Callback callback)
      : context_(std::move(context)), callback_(callback) {}

  // Runs on the signaling thread; the report is read there, before the
  // engine's reference to it goes.
  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    if (!context_) return;
    std::vector<tavix::rtc::StatsFault> faults;
    tavix::rtc::StatsReport records;
    if (report) records = read_stats_report(*report, &faults);
    callback_(std::move(context_), std::move(records), std::move(faults));
  }

 private:
  std::unique_ptr<Context> context_;
  Callback callback_;
};

}  // namespace livekit_ffi
