/*
 * Watches published video senders through their WebRTC statistics and acts on what the figures
 * show. The window-share loop hands each report to a sampler that keeps state between polls and
 * feeds the wedged-encoder detector, the top-rung throttle and the lower-rung health record; the
 * camera loop only logs. Report counters are cumulative, so the sampler works on differences from
 * the previous poll, and its first report serves as the baseline for them. Separate coroutines
 * confirm which encoder was chosen, and hold the minimum bitrate floor until retransmissions, a
 * risen round trip or a time limit ends it.
 */
#include "share/publisher/encoder_health.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include "base/unicode.hpp"
#include "diagnostics/pipeline_stats/pipeline_stats.hpp"
#include "logging/log.hpp"
#include "share/publisher/diagnostic_events.hpp"

namespace tavix::publisher {

namespace {

constexpr const char* kTarget = "desktop_lib::transport::publisher";
// Each recovery step needs its own run of three bad samples. For a fresh detector with a recovery
// wired and no good sample between, step 0 is requested at the third sample, step 1 at the sixth,
// and exhaustion is reported at the ninth.
constexpr std::uint32_t kWedgeTrigger = 3;
constexpr std::uint32_t kRecoverySteps = 2;
constexpr std::uint64_t kThrottledCeiling = 50'000;

// Shared by all confirmations in the process, so the software-encoder warning is logged once
// however many tracks are confirmed.
std::atomic<bool> g_software_warned{false};

const char* step_text(std::uint32_t step) {
  return step == 0 ? "recreate the encoder" : "fall back to the software H.264 encoder";
}

// Sticks at the maximum, because a run that wrapped to 0 would look like one that had just begun.
std::uint32_t sat_inc(std::uint32_t v) { return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1; }

// An overflowing sum is held at the maximum, since a wrapped total would look like a counter that
// had gone backwards.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// Converting a double outside the integer's range is undefined behaviour, so both ends are checked
// first. The negated comparison also sends NaN to 0, and the upper literal rounds to 2^64 as a
// double, so whatever is below it fits.
std::uint64_t to_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// A counter that went backwards counts as no progress: 100 followed by 40 gives 0, not a huge
// unsigned difference.
std::uint64_t delta(std::uint64_t now, std::uint64_t before) { return now > before ? now - before : 0; }

// Gives null for audio streams and other kinds of entry, so callers skip them with one test. The
// pointer refers into the report and must not outlive it.
const rtc::OutboundRtpStats* video_outbound(const rtc::RtcStats& entry) {
  const auto* out = std::get_if<rtc::OutboundRtpStats>(&entry);
  return out != nullptr && out->stream.kind == "video" ? out : nullptr;
}

// Ordering of the best-pair key; none when two bitrates cannot be ordered.
std::optional<int> compare_pairs(const rtc::members::CandidatePairStats& a, const rtc::members::CandidatePairStats& b) {
  // Nomination outranks the figures: a nominated pair with no available bitrate still beats an
  // unnominated one with 5 Mbps.
  if (a.nominated != b.nominated) return a.nominated ? 1 : -1;
  for (auto [x, y] : {std::pair{a.available_outgoing_bitrate, b.available_outgoing_bitrate},
                      std::pair{a.current_round_trip_time, b.current_round_trip_time}}) {
    if (std::isnan(x) || std::isnan(y)) return std::nullopt;
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

// The awaited read, or none when the token fired first.
Task<std::optional<Result<rtc::StatsReport>>> stats_or_cancelled(VideoSender& sender, const CancellationToken& token) {
  using namespace asio::experimental::awaitable_operators;
  // A token that has already fired skips the read altogether; otherwise the read and the token
  // race. Callers must tell three outcomes apart: none for cancellation, an error for a failed
  // read, and a report.
  if (token.is_cancelled()) co_return std::nullopt;
  auto raced = co_await on_strand(sender.get_stats() || token.wait());
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

}  // namespace

// ---- wedged encoder ---------------------------------------------------------------------------

WedgeDetectorState new_wedge_detector(const std::optional<WedgedEncoderRecovery>& recovery) {
  // A recovery can arrive with steps already spent. With steps_taken at 1, the first request is
  // step 1, the software fallback, so the sequence carries on instead of starting over.
  WedgeDetectorState s;
  s.steps_taken = recovery ? recovery->steps_taken : 0;
  return s;
}

// False means that no recovery was supplied, which the detector treats as lasting and does not ask
// again.
bool invoke_wedge_recovery(const std::optional<WedgedEncoderRecovery>& recovery, std::uint32_t step) {
  if (!recovery) return false;
  if (recovery->callback) recovery->callback(step);
  return true;
}

void detect_wedged_encoder(WedgeDetectorState& s, const EncoderSample& sample,
                           const std::optional<WedgedEncoderRecovery>& recovery) {
  // Wedged means the encoder has bitrate and input but produces nothing. A target under 1 bps
  // means it is not funded, and no pushed frames means there was nothing to encode, so neither
  // counts. For example, 800,000 bps with 30 frames pushed, 0 encoded and 0 fps is wedged. One
  // sample that fails the test ends the run.
  const bool wedged = sample.target_bitrate >= 1.0 && sample.frames_pushed != 0 && sample.frames_encoded == 0 &&
                      sample.encode_fps < 3.0;
  if (!wedged) {
    s.consecutive = 0;
    return;
  }
  s.consecutive = sat_inc(s.consecutive);
  const double kbps = sample.target_bitrate / 1000.0;
  if (s.consecutive >= kWedgeTrigger && !s.recovery_unavailable) {
    if (s.steps_taken < kRecoverySteps) {
      const std::uint32_t step = s.steps_taken;
      // The count restarts before recovery is requested, so the next step needs three more bad
      // samples and this one has that long to take effect.
      s.consecutive = 0;
      if (invoke_wedge_recovery(recovery, step)) {
        s.steps_taken += 1;
        // Raised for step 0 only, so a wedge that goes on to step 1 does not raise the same event
        // twice.
        if (step == 0) emit_diagnostic_event("encoder-wedged", {{"recovery_action", "republish"}});
        TAVIX_WARN(kTarget,
                   "publisher: window-share encoder WEDGED -- 0 frames encoded while funded at {:.0f}kbps (delivered "
                   "{:.1f}fps) for {} samples; recovery step {}/{}: {}",
                   kbps, sample.encode_fps, kWedgeTrigger, s.steps_taken, kRecoverySteps, step_text(step));
      } else {
        // Stays set, so later wedged samples skip this block and reach only the interval warning
        // at the end. That keeps the event and the longer message to one each per detector.
        s.recovery_unavailable = true;
        if (step == 0) emit_diagnostic_event("encoder-wedged", {{"recovery_action", "not_wired"}});
        TAVIX_WARN(kTarget,
                   "publisher: window-share encoder WEDGED -- 0 frames encoded while funded at {:.0f}kbps for {} "
                   "samples, and this publication has no recovery action wired ({} not requested)",
                   kbps, kWedgeTrigger, step_text(step));
      }
      return;
    }
    // Reached when both steps are spent and the encoder is still silent for three samples. The
    // flag limits this to one report; after it, wedged samples fall through to the interval
    // warning.
    if (!s.exhausted_reported) {
      s.exhausted_reported = true;
      TAVIX_WARN(kTarget,
                 "publisher: window-share encoder still produced 0 frames after {} recovery steps (funded at "
                 "{:.0f}kbps); this publication is publishing an empty track and no further recovery is attempted -- "
                 "reopen the share to retry the encoder",
                 kRecoverySteps, kbps);
      emit_diagnostic_event("encoder-wedge-exhausted", {{"recovery_action", "exhausted"}});
      return;
    }
  }
  TAVIX_WARN(kTarget,
             "publisher: window-share encoder produced 0 frames this interval while funded at {:.0f}kbps (delivered "
             "{:.1f}fps, {} frames pushed this interval) for {} consecutive samples; below the {}sample wedge trigger, "
             "watching",
             kbps, sample.encode_fps, sample.frames_pushed, s.consecutive, kWedgeTrigger);
}

// ---- transport --------------------------------------------------------------------------------

std::optional<TransportFigures> candidate_pair_stats(const rtc::StatsReport& report) {
  // Chooses one pair among those whose check succeeded and turns its round trip from seconds into
  // milliseconds. With no such pair the answer is none, which the sampler replaces with default
  // figures and the floor holder skips.
  const rtc::CandidatePairStats* best = nullptr;
  for (const auto& entry : report) {
    const auto* pair = std::get_if<rtc::CandidatePairStats>(&entry);
    if (pair == nullptr || pair->candidate_pair.state != rtc::IceCandidatePairState::Succeeded) continue;
    if (best == nullptr) {
      best = pair;
      continue;
    }
    const auto order = compare_pairs(pair->candidate_pair, best->candidate_pair);
    // Equal pairs and pairs that cannot be ordered go to the later entry, so a NaN figure does not
    // stop the scan.
    if (!order || *order >= 0) best = pair;
  }
  if (best == nullptr) return std::nullopt;
  const auto& c = best->candidate_pair;
  return TransportFigures{c.available_outgoing_bitrate, c.current_round_trip_time * 1000.0, c.responses_received,
                          c.bytes_sent, best->rtc.timestamp};
}

std::optional<double> engine_estimate_bps(const rtc::StatsReport& report) {
  // Only the pair the transport sends on carries the figure, whatever its
  // check state: it reads "in progress" while a connectivity check waits
  // for its answer, which on a congested path can be most of the time.
  double best = 0;
  // std::max keeps its first argument when the second is NaN, so a figure that is missing that way
  // cannot displace a real one.
  for (const auto& entry : report)
    if (const auto* pair = std::get_if<rtc::CandidatePairStats>(&entry))
      best = std::max(best, pair->candidate_pair.available_outgoing_bitrate);
  // No positive figure is answered as none, not 0, so the floor's release can tell "nothing to
  // compare with" from a very low estimate.
  if (!(best > 0)) return std::nullopt;
  return best;
}

// ---- top rung ---------------------------------------------------------------------------------

CeilingSetter sender_ceiling_setter(std::shared_ptr<VideoSender> sender) {
  // The closure shares ownership of the sender, so it remains usable after the caller's pointer is
  // gone. Success and failure both come back as text because the watchdog only places the outcome
  // in its log line.
  return [sender = std::move(sender)](const std::string& rid, std::uint64_t bitrate, double fps) -> std::string {
    auto set = sender->set_encoding_parameters({EncodingRequest{rid, bitrate, fps}});
    if (set) return "Ok(())";
    return "Err(\"" + set.error() + "\")";
  };
}

// Judges the top rung against the others once per stats poll. The new starvation flag, throttle
// state and degraded class are worked out first; the setter call and the log lines then follow
// from what changed, so a poll that changes nothing is silent and leaves the sender alone.
void watch_top_rung(TopRungWatchdog& w, const std::vector<RungStats>& rungs, const std::optional<RidEncoding>& expected,
                    const CeilingSetter& set_ceiling) {
  // Without a known top rung, an expected encoding or a matching entry in this report, nothing is
  // judged and the counters keep their values for the next poll.
  if (!w.top_rid || !expected) return;
  const auto top = std::find_if(rungs.begin(), rungs.end(), [&](const RungStats& r) { return r.rid == *w.top_rid; });
  if (top == rungs.end()) return;
  const std::string& rid = *w.top_rid;
  // Only delivering steers the throttle below; funded is gathered for the log lines. Delivery by a
  // single lower rung is enough.
  bool funded = false, delivering = false;
  for (const auto& r : rungs) {
    if (r.rid == rid) continue;
    funded = funded || r.target_bitrate >= 1.0;
    delivering = delivering || r.frames_per_second > 0;
  }
  const std::uint64_t ceiling = expected->max_bitrate_bps;
  const double target = top->target_bitrate;
  const std::uint64_t target_int = to_u64(target);
  // Starved means a non-zero target under a quarter of the configured ceiling: with a ceiling of
  // 2,000,000 bps, a target of 400,000 is starved and 500,000 is not. A target of 0 is not counted
  // as starved, so it does not lead to throttling.
  const bool starved = ceiling != 0 && target_int != 0 && double(ceiling) * 0.25 > double(target_int);
  const double target_kbps = target / 1000.0;
  const std::uint64_t ceiling_kbps = ceiling / 1000;

  bool report = false;
  // Reported once for each stretch of starvation without a delivering lower rung. The flag clears
  // as soon as either condition ends, so a later stretch is reported again.
  if (starved && !delivering) {
    report = !w.starved_reported;
    w.starved_reported = true;
  } else {
    w.starved_reported = false;
  }

  ThrottleState next = w.throttle_state;
  // Either a recovered target or silent lower rungs lead back to Normal from any state at once,
  // and clear the probe history. This is also how a successful probe ends, so the Probing case
  // below sees only failures.
  if (!delivering || !starved) {
    next = ThrottleState::Normal;
    w.starve_count = 0;
    w.probe_attempts = 0;
  } else {
    switch (w.throttle_state) {
      case ThrottleState::Normal:
        // A start needs three starved polls in a row, so a brief dip in the target does not lower
        // the ceiling.
        if (++w.starve_count >= 3) {
          next = ThrottleState::Throttled;
          w.starve_count = 0;
        }
        break;
      case ThrottleState::Throttled:
        // The wait doubles after each failed probe: 6, 12 and 24 samples for 0, 1 and 2 attempts.
        // Probing is needed because the lowered ceiling itself holds the target down, so recovered
        // funding can show only once the ceiling is lifted. The min bounds the shift.
        if (++w.starve_count >= (6u << std::min<std::uint32_t>(w.probe_attempts, 2))) {
          next = ThrottleState::Probing;
          w.starve_count = 0;
        }
        break;
      case ThrottleState::Probing:
        w.starve_count = 0;
        // The full ceiling was restored on the previous poll, so being starved still means the
        // probe failed. The first and second failures go back to Throttled, the third to GaveUp.
        w.probe_attempts = sat_inc(w.probe_attempts);
        next = w.probe_attempts < 3 ? ThrottleState::Throttled : ThrottleState::GaveUp;
        break;
      case ThrottleState::GaveUp:
        // Waits 60 samples between probes. The attempt count is kept, so a further failed probe
        // comes straight back to this state instead of to the shorter waits.
        if (++w.starve_count >= 60) {
          next = ThrottleState::Probing;
          w.starve_count = 0;
        }
        break;
    }
  }
  // Must be compared before the new state is stored, as the setter below runs only on a change.
  const bool throttle_changed = next != w.throttle_state;
  w.throttle_state = next;

  DegradedClass cls = DegradedClass::Healthy;
  // Three polls in a row under 3 fps make the rung degraded; until then it is still classed
  // Healthy. It is Funded if its target is at least 1 bps and not starved, such as 1,500,000 of
  // 2,000,000 bps, and Unfunded otherwise. One poll at 3 fps or more clears the count.
  if (top->frames_per_second < 3.0) {
    w.degraded_count = sat_inc(w.degraded_count);
    if (w.degraded_count >= 3) cls = target >= 1.0 && !starved ? DegradedClass::Funded : DegradedClass::Unfunded;
  } else {
    w.degraded_count = 0;
  }
  const bool class_changed = cls != w.degraded_class;
  w.degraded_class = cls;

  if (report) {
    TAVIX_WARN(kTarget,
               "publisher: window-share top rung rid={} is starved (target {:.0f}kbps < {:.0f}% of its configured "
               "{}kbps ceiling) but NOT throttling it: no lower rung is delivering (lower rungs funded={} "
               "delivering={}), so throttling would protect nothing and would degrade the only rung with demand -- "
               "reporting the link as degraded instead",
               rid, target_kbps, 25.0, ceiling_kbps, funded, delivering);
  }
  if (throttle_changed) {
    // Probing runs at the full ceiling just as Normal does, while Throttled and GaveUp use the
    // 50,000 bps cap. Entering Probing therefore lifts the cap and a failed probe puts it back.
    // With no setter the state still moves on, and the log line says so.
    const bool full = next == ThrottleState::Normal || next == ThrottleState::Probing;
    const std::string outcome = set_ceiling
                                    ? set_ceiling(rid, full ? ceiling : kThrottledCeiling, expected->max_framerate)
                                    : std::string("Err(\"no setter\")");
    // The numbers passed to these messages repeat the thresholds above as literals, and the times
    // reckon with 5 s per sample (6 samples shown as 30 s, 60 as 300 s). A changed threshold or
    // poll interval has to be changed here as well.
    switch (next) {
      case ThrottleState::Normal:
        TAVIX_WARN(kTarget,
                   "publisher: window-share top rung rid={} restored to its configured {}kbps ceiling (target "
                   "{:.0f}kbps, lower rungs funded={} delivering={}) [set_publishing_layer_parameters: {}]",
                   rid, ceiling_kbps, target_kbps, funded, delivering, outcome);
        break;
      case ThrottleState::Throttled:
        TAVIX_WARN(
            kTarget,
            "publisher: window-share top rung rid={} sustained-starved (target {:.0f}kbps < {:.0f}% of its "
            "configured {}kbps ceiling for {} samples) -- throttling its ceiling to {}kbps so it stops competing "
            "with the funded lower rung for bandwidth (this does NOT stop the rung -- see module doc comment); "
            "will re-probe in ~{}s [set_publishing_layer_parameters: {}]",
            rid, target_kbps, 25.0, ceiling_kbps, 3, 50, (6u << std::min<std::uint32_t>(w.probe_attempts, 2)) * 5,
            outcome);
        break;
      case ThrottleState::Probing:
        TAVIX_WARN(
            kTarget,
            "publisher: window-share top rung rid={} restoring configured {}kbps ceiling for one sample to probe "
            "whether funding recovered (probe attempt {}, fast-schedule cap {}) "
            "[set_publishing_layer_parameters: {}]",
            rid, ceiling_kbps, w.probe_attempts + 1, 3, outcome);
        break;
      case ThrottleState::GaveUp:
        TAVIX_WARN(kTarget,
                   "publisher: window-share top rung rid={} gave up after {} failed recovery probes -- throttled to "
                   "{}kbps, will keep re-probing every ~{}s (this state is NOT terminal) "
                   "[set_publishing_layer_parameters: {}]",
                   rid, 3, 50, 300, outcome);
        break;
    }
  }
  // Also true when a degraded rung moves between Funded and Unfunded, which is worth a new line
  // because the two point to different causes.
  if (class_changed) {
    switch (cls) {
      case DegradedClass::Unfunded:
        TAVIX_WARN(kTarget,
                   "publisher: window-share DEGRADED -- top rung rid={} has delivered {:.1f}fps (below {:.1f}) for {} "
                   "consecutive samples and is UNFUNDED (target {:.0f}kbps of a configured {}kbps ceiling); the share "
                   "is still published but a viewer is seeing next to nothing",
                   rid, top->frames_per_second, 3.0, w.degraded_count, target_kbps, ceiling_kbps);
        break;
      case DegradedClass::Funded:
        TAVIX_WARN(kTarget,
                   "publisher: window-share DEGRADED -- top rung rid={} is FUNDED at {:.0f}kbps (of a configured "
                   "{}kbps ceiling) yet has delivered only {:.1f}fps (below {:.1f}) for {} consecutive samples; "
                   "funding is not the constraint here -- suspect the encoder or the transport, not the allocator",
                   rid, target_kbps, ceiling_kbps, top->frames_per_second, 3.0, w.degraded_count);
        break;
      case DegradedClass::Healthy:
        TAVIX_WARN(kTarget,
                   "publisher: window-share recovered -- top rung rid={} is delivering {:.1f}fps again (target "
                   "{:.0f}kbps)",
                   rid, top->frames_per_second, target_kbps);
        break;
    }
  }
}

// ---- lower-rung health ------------------------------------------------------------------------

void LowerRungHealthTable::remember(const std::string& sid, bool funded, bool delivering) {
  // Blank ids are turned away so that senders without one do not overwrite each other in a shared
  // entry.
  if (trim_white_space(sid).empty()) return;
  std::lock_guard lock(mutex_);
  const auto now = clocks_.mono_now();
  // Keeps the table to 200 ids. A new id arriving at the limit first removes the stale entries,
  // and if that frees nothing, the one updated longest ago. Updating an id already present evicts
  // nothing.
  if (!entries_.contains(sid) && entries_.size() >= 200) {
    std::erase_if(entries_, [&](const auto& e) {
      return std::chrono::duration_cast<std::chrono::seconds>(now - e.second.updated_at).count() > 11;
    });
    if (entries_.size() >= 200) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second.updated_at < b.second.updated_at;
      });
      entries_.erase(oldest);
    }
  }
  entries_[sid] = LowerRungHealth{funded, delivering, now};
}

void LowerRungHealthTable::forget(const std::string& sid) {
  std::lock_guard lock(mutex_);
  entries_.erase(sid);
}

std::optional<LowerRungHealth> LowerRungHealthTable::read(const std::string& sid) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(sid);
  if (it == entries_.end()) return std::nullopt;
  // Ages are cut to whole seconds, so an entry 11.9 s old is still answered and one 12 s old is
  // not. The stale entry stays in the table until it is evicted, forgotten or refreshed, so size
  // may count entries that read refuses.
  if (std::chrono::duration_cast<std::chrono::seconds>(clocks_.mono_now() - it->second.updated_at).count() > 11) {
    return std::nullopt;
  }
  return it->second;
}

std::size_t LowerRungHealthTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

namespace {
// The default health sink, used when the poll's inputs name none. It keeps no table of its own but
// hands the figures to the pipeline statistics, stamped with the system clock whatever clock the
// sampler was given.
class PipelineStatsSink final : public LowerRungHealthSink {
 public:
  void remember(const std::string& sid, bool funded, bool delivering) override {
    if (trim_white_space(sid).empty()) return;
    pipeline_stats::record_lower_rungs(sid, pipeline_stats::LowerRungs{funded, delivering}, system_clocks().mono_now());
  }
  void forget(const std::string& sid) override { pipeline_stats::remove_lower_rungs(sid); }
};
}  // namespace

LowerRungHealthSink& lower_rung_health() {
  // Built on first use, which the language makes thread-safe, and kept until the program ends, so
  // samplers can hold the reference.
  static PipelineStatsSink sink;
  return sink;
}

// ---- the window-share poll --------------------------------------------------------------------

WindowShareSampler::WindowShareSampler(WindowSharePollInputs inputs)
    : in_(std::move(inputs)),
      clocks_(in_.clocks ? *in_.clocks : system_clocks()),
      health_(in_.health ? *in_.health : lower_rung_health()),
      detector_(new_wedge_detector(in_.recovery)) {
  // Frames pushed before the sampler existed become the baseline, so the first compared interval
  // does not count them. The initialisers above read in_ because the argument has been moved from,
  // which requires in_ to stay declared before those members.
  totals_.frames_pushed = in_.pushed_frames ? in_.pushed_frames->load() : 0;
}

void WindowShareSampler::failed(const std::string& error) {
  const auto now = clocks_.mono_now();
  // The time is stored only when a line is written, so a lasting failure is logged once a minute;
  // refreshing it on each failure would silence the warning for good.
  if (failure_logged_at_ && std::chrono::duration_cast<std::chrono::seconds>(now - *failure_logged_at_).count() < 60) {
    return;
  }
  failure_logged_at_ = now;
  TAVIX_WARN(kTarget,
             "publisher: window-share encoder stats poll failed for '{}': {} (throttled to once per {}s; the "
             "starvation guard riding on this poll cannot observe funding while this persists)",
             in_.sender->name(), error, 60);
}

// Sums the report's outbound video streams, compares the sums with the previous poll for the wedge
// detector and the debug line, then checks the rungs of a simulcast sender. The first report has
// nothing to be compared with, but its rungs are judged already.
void WindowShareSampler::handle(const rtc::StatsReport& report) {
  // Read once, on the first report. With fewer than two encodings there is no lower rung to
  // compare with, and the rung checks stay off for the sampler's life.
  if (!encodings_read_) {
    encodings_read_ = true;
    if (in_.sender->sender_encodings().size() >= 2) {
      top_known_ = true;
      watchdog_ = TopRungWatchdog{};
      // The rid of the top rung depends on the ladder: "f" for these three, "h" for the others. If
      // the report has no entry with that rid, watch_top_rung returns without judging anything.
      const bool low = in_.ladder == ShareLadder::Legacy || in_.ladder == ShareLadder::LegacyBottom30 ||
                       in_.ladder == ShareLadder::Raised;
      watchdog_.top_rid = low ? "f" : "h";
    }
  }
  TrackQuality quality = TrackQuality::Full;
  if (in_.quality) {
    // The value is copied out so that the lock is not held during the work that follows.
    std::lock_guard lock(in_.quality->mutex);
    quality = in_.quality->quality;
  }
  const auto [width, height] = in_.published_size ? in_.published_size() : std::pair<std::uint32_t, std::uint32_t>{};
  const auto expected = top_rung_encoding(quality, width, height, in_.ladder);

  OutboundTotals now_totals;
  bool first = true;
  double fps = 0, target = 0;
  std::optional<rtc::QualityLimitationReason> limitation;
  std::vector<RungStats> rungs;
  for (const auto& entry : report) {
    const auto* out = video_outbound(entry);
    if (out == nullptr) continue;
    const auto& o = out->outbound;
    // Each simulcast layer has an outbound entry of its own, so the counters are added up. One
    // layer that still encodes is therefore enough to keep the detector from seeing a wedge.
    now_totals.packets_sent = sat_add(now_totals.packets_sent, out->sent.packets_sent);
    now_totals.bytes_sent = sat_add(now_totals.bytes_sent, out->sent.bytes_sent);
    now_totals.frames_sent = sat_add(now_totals.frames_sent, o.frames_sent);
    now_totals.frames_encoded = sat_add(now_totals.frames_encoded, o.frames_encoded);
    now_totals.key_frames_encoded = sat_add(now_totals.key_frames_encoded, o.key_frames_encoded);
    now_totals.qp_sum = sat_add(now_totals.qp_sum, o.qp_sum);
    now_totals.pli_count = sat_add(now_totals.pli_count, o.pli_count);
    now_totals.nack_count = sat_add(now_totals.nack_count, o.nack_count);
    now_totals.total_packet_send_delay += o.total_packet_send_delay;
    // Rates and limits cannot be added up like counters, so the frame rate, target and limitation
    // are those of the first video entry.
    if (first) {
      first = false;
      fps = o.frames_per_second;
      target = o.target_bitrate;
      limitation = o.quality_limitation_reason;
    }
    if (top_known_) rungs.push_back({o.rid, o.target_bitrate, o.frames_per_second});
  }
  const auto transport = candidate_pair_stats(report).value_or(TransportFigures{});
  const auto now = clocks_.mono_now();
  const OutboundTotals previous = totals_;
  now_totals.sampled_at = now;
  // The new totals take over the old pushed-frame baseline, which on the first report is the
  // constructor's value. The counter itself is read further down, once there is an interval to
  // compare.
  now_totals.frames_pushed = previous.frames_pushed;
  totals_ = now_totals;
  if (previous.sampled_at) {
    const std::uint64_t packets = delta(now_totals.packets_sent, previous.packets_sent);
    const std::uint64_t bytes = delta(now_totals.bytes_sent, previous.bytes_sent);
    const std::uint64_t frames_sent = delta(now_totals.frames_sent, previous.frames_sent);
    const std::uint64_t encoded = delta(now_totals.frames_encoded, previous.frames_encoded);
    const std::uint64_t keys = delta(now_totals.key_frames_encoded, previous.key_frames_encoded);
    const std::uint64_t qp = delta(now_totals.qp_sum, previous.qp_sum);
    const std::uint64_t pli = delta(now_totals.pli_count, previous.pli_count);
    const std::uint64_t nack = delta(now_totals.nack_count, previous.nack_count);
    // The send delay is a running sum in seconds; its growth is turned into milliseconds and kept
    // from going negative.
    const double growth = std::max(now_totals.total_packet_send_delay - previous.total_packet_send_delay, 0.0) * 1000.0;
    // Measured, not assumed, because a failed poll leaves the totals alone and the next good one
    // then spans a longer gap. The lower bound avoids dividing by zero. For example, 750,000 bytes
    // over 5 s are logged as 1200 kbps.
    const double elapsed = std::max(std::chrono::duration<double>(now - *previous.sampled_at).count(), 0.001);
    const std::uint64_t counter = in_.pushed_frames ? in_.pushed_frames->load() : 0;
    const std::uint64_t pushed = delta(counter, previous.frames_pushed);
    totals_.frames_pushed = counter;
    detect_wedged_encoder(detector_, EncoderSample{pushed, encoded, target, fps}, in_.recovery);
    TAVIX_DEBUG(kTarget,
                "publisher: outbound enc_fps={:.1f} frames_encoded={} keyframes={} gop_frames={:.1f} avg_qp={:.1f} "
                "sent_kbps={:.0f} frames_sent={} packets={} mean_send_delay_ms={:.2f} send_delay_growth_ms={:.1f} "
                "pli={} nack={} limitation={} target_kbps={:.0f} bwe_kbps={:.0f} rtt_ms={:.2f} frames_pushed={}",
                fps, encoded, keys, keys ? double(encoded) / double(keys) : 0.0,
                encoded ? double(qp) / double(encoded) : 0.0, double(bytes) * 8 / 1000 / elapsed, frames_sent, packets,
                packets ? growth / double(packets) : 0.0, growth, pli, nack,
                limitation ? rtc::quality_limitation_reason_text(*limitation) : std::string_view("None"), target / 1000,
                transport.available_outgoing_bitrate / 1000, transport.round_trip_ms, pushed);
  }
  if (top_known_) {
    const std::string sid = in_.sender->sid();
    bool any_lower = false, funded = false, delivering = false;
    for (const auto& r : rungs) {
      // The dereference relies on top_known_ being set together with top_rid on the first report.
      if (r.rid == *watchdog_.top_rid) continue;
      any_lower = true;
      funded = funded || r.target_bitrate >= 1.0;
      delivering = delivering || r.frames_per_second > 0;
    }
    // A report without a lower rung leaves the earlier record as it was, instead of recording a
    // false "not funded, not delivering".
    if (any_lower) {
      health_.remember(sid, funded, delivering);
      remembered_sid_ = sid;
    }
    watch_top_rung(watchdog_, rungs, expected, sender_ceiling_setter(in_.sender));
  }
}

void WindowShareSampler::finish() {
  // Only the id recorded last is forgotten; a sampler that never saw a lower rung has nothing to
  // remove.
  if (remembered_sid_) health_.forget(*remembered_sid_);
}

Task<void> poll_window_share_encoder_stats(WindowSharePollInputs inputs) {
  // Taken out before the inputs are moved into the sampler, because the loop goes on using them.
  auto sender = inputs.sender;
  auto token = inputs.token;
  const auto interval = inputs.interval;
  WindowShareSampler sampler(std::move(inputs));
  // The wait comes first, so nothing is read until one interval has passed. Cancellation during
  // the wait or the read leaves the loop, and both ways go through finish, which removes the
  // share's health record.
  while (co_await token.sleep_for(interval)) {
    auto report = co_await stats_or_cancelled(*sender, token);
    if (!report) break;
    if (!*report) {
      sampler.failed(report->error());
    } else {
      sampler.handle(**report);
    }
  }
  sampler.finish();
}

// Logs each camera layer's figures as the report gives them: the counts are running totals, not
// per-interval differences as for the window share. It changes nothing on the sender, and failure
// warnings are at least 60 s apart.
Task<void> poll_camera_encoder_stats(std::shared_ptr<VideoSender> sender, CancellationToken token,
                                     std::chrono::steady_clock::duration interval, Clocks* clocks) {
  Clocks& clock = clocks ? *clocks : system_clocks();
  std::optional<MonoTime> failure_logged_at;
  while (co_await token.sleep_for(interval)) {
    auto report = co_await stats_or_cancelled(*sender, token);
    if (!report) break;
    if (!*report) {
      const auto now = clock.mono_now();
      if (!failure_logged_at ||
          std::chrono::duration_cast<std::chrono::seconds>(now - *failure_logged_at).count() >= 60) {
        failure_logged_at = now;
        TAVIX_WARN(kTarget, "publisher: camera encoder stats poll failed for '{}': {}", sender->name(),
                   report->error());
      }
      continue;
    }
    for (const auto& entry : **report) {
      const auto* out = video_outbound(entry);
      if (out == nullptr) continue;
      const auto& o = out->outbound;
      TAVIX_DEBUG(kTarget,
                  "publisher: camera encoder rid={} encoded_fps={:.1f} frames_encoded={} frames_sent={} keyframes={} "
                  "target_kbps={:.0f} limitation={} packets_sent={} bytes_sent={} retransmitted_packets={} nack={} "
                  "pli={} fir={}",
                  o.rid, o.frames_per_second, o.frames_encoded, o.frames_sent, o.key_frames_encoded,
                  o.target_bitrate / 1000, rtc::quality_limitation_reason_text(o.quality_limitation_reason),
                  out->sent.packets_sent, out->sent.bytes_sent, o.retransmitted_packets_sent, o.nack_count, o.pli_count,
                  o.fir_count);
    }
  }
}

// ---- confirmation -----------------------------------------------------------------------------

bool classify_encoder_implementation(std::string_view name, bool power_efficient) {
  // Answers true when a software encoder is suspected. A blank name gives no grounds for suspicion
  // and answers false.
  std::string lower(trim_white_space(name));
  if (lower.empty()) return false;
  for (auto& c : lower) {
    // Lowered by hand for ASCII letters only, so the match does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const char* soft : {"software", "openh264", "libx264", "libaom"}) {
    if (lower.find(soft) != std::string::npos) return true;
  }
  bool hardware = false;
  for (const char* marker : {"videotoolbox", "hardware", "nvenc", "amf", "qsv", "vaapi", "v4l2"}) {
    hardware = hardware || lower.find(marker) != std::string::npos;
  }
  // Hardware is believed only if the name says so and the encoder is reported as power efficient.
  // "VideoToolbox" with the flag set gives false, without it true, and a name that matches neither
  // list gives true.
  return !hardware || !power_efficient;
}

std::optional<ConfirmedEncoder> encoder_from_report(const rtc::StatsReport& report) {
  for (const auto& entry : report) {
    const auto* out = video_outbound(entry);
    // An entry that does not name its encoder is passed over. If none does, the answer is none and
    // the caller tries again with a later report.
    if (out == nullptr || out->outbound.encoder_implementation.empty()) continue;
    ConfirmedEncoder found;
    found.implementation = out->outbound.encoder_implementation;
    found.power_efficient = out->outbound.power_efficient_encoder;
    if (!out->stream.codec_id.empty()) {
      // The format line is held in a separate codec entry that is joined by id. That entry may
      // come before or after the stream, so the whole report is searched again.
      for (const auto& e : report) {
        const auto* codec = std::get_if<rtc::CodecStats>(&e);
        if (codec != nullptr && codec->rtc.id == out->stream.codec_id) {
          found.fmtp_line = codec->codec.sdp_fmtp_line;
          break;
        }
      }
    }
    if (auto id = profile_level_id(found.fmtp_line)) found.profile_level_id = std::string(*id);
    return found;
  }
  return std::nullopt;
}

Task<std::optional<ConfirmedEncoder>> confirm_encoder_implementation(std::shared_ptr<VideoSender> sender,
                                                                     CancellationToken token, bool post_wake,
                                                                     std::optional<DelayedRepublish> republish,
                                                                     ConfirmOptions options) {
  const std::string name = sender->name();
  std::optional<ConfirmedEncoder> found;
  // Makes up to 20 attempts, each after its own wait, and stops at the first report that names an
  // encoder. A failed read uses up its attempt.
  for (std::uint32_t attempt = 1; attempt <= 20 && !found; ++attempt) {
    co_await token.sleep_for(options.attempt_wait);
    auto report = co_await stats_or_cancelled(*sender, token);
    if (!report || !*report) continue;
    TAVIX_INFO(kTarget,
               "publisher: sender encodings for '{}': {}; backend-specific GOP, frame-reordering, and rate-control "
               "properties are not exposed by pinned libwebrtc",
               name, describe_encodings(sender->sender_encodings()));
    found = encoder_from_report(**report);
  }
  if (!found) {
    TAVIX_WARN(kTarget, "Never observed a video encoder_implementation in stats after 10s");
    co_return std::nullopt;
  }
  TAVIX_INFO(kTarget,
             "CONFIRMED encoder_implementation = '{}' (power_efficient={}, h264_profile_level_id={}, "
             "sdp_fmtp_line='{}')",
             found->implementation, found->power_efficient, found->profile_level_id, found->fmtp_line);
  if (classify_encoder_implementation(found->implementation, found->power_efficient)) {
    // exchange tests and sets the flag in one step, so two tracks confirmed at the same moment
    // cannot both warn. The post-wake recovery below stands outside this test and still runs for
    // later tracks.
    if (!g_software_warned.exchange(true)) {
      TAVIX_WARN(kTarget,
                 "software encoder suspected: encoder_implementation='{}' power_efficient={}; reduced performance is "
                 "expected until quality step-down is measured",
                 found->implementation, found->power_efficient);
    }
    if (post_wake) {
      if (republish && republish->action) {
        TAVIX_WARN(kTarget,
                   "publisher: post-wake track '{}' selected a software encoder; scheduling one delayed "
                   "hardware-encoder republish attempt",
                   name);
        // The wait and the republish are finished before this coroutine returns, and the result
        // still describes the encoder found before them.
        co_await sleep_for(republish->delay);
        co_await republish->action();
      } else {
        TAVIX_ERROR(kTarget, "publisher: post-wake track '{}' has no encoder recovery action", name);
      }
    }
  }
  co_return found;
}

// ---- floor ------------------------------------------------------------------------------------

FloorHolder::Release FloorHolder::observe(const rtc::StatsReport& report) {
  // Weighs one report and answers whether the floor has to go. Two runs of evidence are kept side
  // by side: three polls in a row with growing retransmissions, or two new round trips in a row
  // well above the baseline. Retransmissions are tested first, so they are the reason given when
  // both runs are complete.
  bool any_video = false;
  std::uint64_t total = 0;
  for (const auto& entry : report) {
    if (const auto* out = video_outbound(entry)) {
      any_video = true;
      total = sat_add(total, out->outbound.retransmitted_packets_sent);
    }
  }
  if (any_video) {
    // The first report with video only sets the baseline. Totals of 10, 12, 15 and 19 bring the
    // count to 3 at the fourth report, which releases the floor; an unchanged total resets it to
    // 0. A report without video leaves both count and baseline alone.
    if (previous_retransmits_) retransmit_polls_ = total > *previous_retransmits_ ? sat_inc(retransmit_polls_) : 0;
    previous_retransmits_ = total;
  }
  // The video's loss as the receiver last reported it.
  double lost = 0;
  // The worst video stream decides. The clamp keeps the share between 0 and 1, so that the carried
  // rate below cannot turn negative.
  for (const auto& entry : report)
    if (const auto* remote = std::get_if<rtc::RemoteInboundRtpStats>(&entry); remote && remote->stream.kind == "video")
      lost = std::max(lost, std::clamp(remote->remote_inbound.fraction_lost, 0.0, 1.0));
  if (auto pair = candidate_pair_stats(report)) {
    // Time must have moved on and the byte count must not have fallen, as it can when another pair
    // becomes the best. Otherwise the last carried rate stands and only the baseline moves. For
    // example, 1,250,000 bytes in 2 s are 5 Mbps, and a loss of 0.1 leaves 4.5 Mbps.
    if (previous_sent_ && pair->at_us > previous_sent_->second && pair->bytes_sent >= previous_sent_->first) {
      const double seconds = double(pair->at_us - previous_sent_->second) / 1e6;
      carried_bps_ = double(pair->bytes_sent - previous_sent_->first) * 8 / seconds * (1 - lost);
    }
    previous_sent_ = {pair->bytes_sent, pair->at_us};
    // The pair's round trip is that of its last answered connectivity check,
    // and a settled connection is checked every 2.5 s: a poll that finds no
    // new answer reads the sample it read before. One late answer (the server
    // busy for a moment) read on two polls is no queue, and released the
    // floor on a wide path, where the congestion controller then had no
    // estimate of its own to fall back on.
    const bool fresh = !previous_responses_ || pair->responses_received != *previous_responses_;
    previous_responses_ = pair->responses_received;
    if (fresh) {
      last_rtt_ = pair->round_trip_ms;
      // The first round trip read becomes the baseline and is not replaced here, so a slow rise is
      // still measured from the start. With a baseline of 40 ms, 95 ms counts as a rise and 90 ms
      // resets the run.
      if (!rtt_baseline_) rtt_baseline_ = last_rtt_;
      rtt_rise_polls_ = last_rtt_ > *rtt_baseline_ + 50.0 ? sat_inc(rtt_rise_polls_) : 0;
    }
  }
  if (retransmit_polls_ >= 3) return Release::Retransmissions;
  if (rtt_rise_polls_ >= 2) return Release::RoundTrip;
  return Release::None;
}

std::optional<std::uint32_t> restart_estimate_bps(double carried_bps, std::uint64_t floor_bps, double held_bps) {
  // The engine's estimator, when it sees a queue build, sets its estimate
  // to this share of what the path was measured to deliver, so that the
  // queue drains.
  constexpr double kBelowCarried = 0.85;
  // A carried rate of 2,000,000 gives 1,700,000. With a floor of 3,000,000 and a held estimate of
  // 2,500,000 that is the answer; with a held estimate of 1,500,000 there is none, because a
  // restart may only lower the estimate.
  const double restart = std::round(carried_bps * kBelowCarried);
  // The comparisons are written so that a figure that is not a number
  // (a report that lacked it) gives no restart.
  if (!(restart >= 1) || !(restart < double(floor_bps)) || !(restart < held_bps)) return std::nullopt;
  // The floor is a 64-bit figure, so the restart may exceed 32 bits; the cap keeps the conversion
  // in range.
  return static_cast<std::uint32_t>(std::min(restart, double(std::numeric_limits<std::uint32_t>::max())));
}

Task<void> hold_bitrate_floor(std::shared_ptr<VideoSender> sender, CancellationToken token, std::uint64_t floor_bps,
                              FloorOptions options) {
  Clocks& clocks = options.clocks ? *options.clocks : system_clocks();
  FloorHolder holder(clocks.mono_now());
  auto whole_seconds = [&] {
    return std::chrono::duration_cast<std::chrono::seconds>(clocks.mono_now() - holder.started_at()).count();
  };
  auto whole_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clocks.mono_now() - holder.started_at()).count();
  };
  bool released = false;
  // Whole seconds are rounded down, so the loop goes on until a full 300 s have passed since the
  // holder was created.
  while (!released && whole_seconds() <= 299) {
    if (!co_await token.sleep_for(options.poll)) co_return;
    auto report = co_await sender->get_stats();
    // A failed read is evidence of nothing: the holder's runs stay as they are, while the time
    // limit keeps running.
    if (!report) continue;
    switch (holder.observe(*report)) {
      case FloorHolder::Release::None: break;
      case FloorHolder::Release::Retransmissions:
        TAVIX_WARN(kTarget,
                   "publisher: window-share min bitrate floor={}bps released after {}ms: {} consecutive polls carried "
                   "retransmissions, so the floor was overcommitting the path",
                   floor_bps, whole_ms(), holder.retransmit_polls());
        released = true;
        break;
      case FloorHolder::Release::RoundTrip:
        TAVIX_WARN(kTarget,
                   "publisher: window-share min bitrate floor={}bps released after {}ms: rtt={:.0f}ms against a "
                   "{:.0f}ms baseline, so the floor was queueing the path",
                   floor_bps, whole_ms(), holder.last_rtt(), holder.rtt_baseline());
        released = true;
        break;
    }
  }
  if (!released) {
    TAVIX_WARN(kTarget,
               "publisher: window-share min bitrate floor={}bps held for {}s with no loss or queueing evidence; "
               "releasing on the backstop",
               floor_bps, 300);
  }
  // Reached both on evidence and at the time limit. The answer has three cases: an error, true if
  // a floor was removed, and false if there was none left to remove.
  auto cleared = sender->clear_min_bitrate();
  if (!cleared) {
    TAVIX_WARN(kTarget, "publisher: failed to clear the window-share allocation floor: {}", cleared.error());
    co_return;
  }
  if (*cleared) {
    TAVIX_INFO(kTarget, "publisher: window-share allocation floor cleared; congestion controller has full range");
  } else {
    TAVIX_INFO(kTarget, "publisher: window-share allocation floor was already clear");
  }
  // The floor was the engine's lower bound on its estimate too, so its
  // estimators sat at the floor all the while: a path that drops what
  // overflows a short queue never shows them the rising delay they back
  // off on, and from the floor the loss alone steps them down only to
  // where a tenth of the packets is lost, still above the path (the viewer
  // froze for seconds). Released on evidence, the estimate starts again
  // below what the path was seen to carry, once the engine has taken the
  // bound away (its encoder takes a new configuration with its next frame).
  if (!released || !holder.carried_bps()) co_return;
  const double carried_bps = *holder.carried_bps();
  // Infinity takes the held estimate out of the comparison, so this asks only whether the carried
  // rate would give a restart below the floor. If not, the wait and the second read are spared.
  if (!restart_estimate_bps(carried_bps, floor_bps, std::numeric_limits<double>::infinity())) co_return;
  if (!co_await token.sleep_for(options.restart_after)) co_return;
  // What the engine holds now, read after the bound went: with it gone the
  // engine may already have backed off below where a restart would put it,
  // and a restart there would raise the estimate onto a path that cannot
  // carry it. Without a fresh figure there is nothing to compare with.
  auto now = co_await stats_or_cancelled(*sender, token);
  if (!now) co_return;
  // A failed read and a report without an estimate both end as none here; the log line below tells
  // them apart.
  const auto held_bps = *now ? engine_estimate_bps(**now) : std::nullopt;
  if (!held_bps) {
    TAVIX_INFO(kTarget, "publisher: send estimate left as it was: no estimate of the engine's to compare with ({})",
               *now ? std::string("none in the report") : now->error());
    co_return;
  }
  // Asked again with the engine's present figure, which may have fallen during the wait. This
  // answer, not the earlier one, decides the restart.
  const auto restart = restart_estimate_bps(carried_bps, floor_bps, *held_bps);
  if (!restart) {
    TAVIX_INFO(kTarget,
               "publisher: send estimate left at {:.0f}bps, at or below 0.85 of the {:.0f}bps the path carried",
               *held_bps, carried_bps);
    co_return;
  }
  if (auto restarted = sender->restart_send_estimate(*restart); !restarted) {
    TAVIX_WARN(kTarget, "publisher: failed to restart the send estimate: {}", restarted.error());
  } else {
    TAVIX_INFO(kTarget,
               "publisher: send estimate restarted at {}bps from {:.0f}bps, below the {:.0f}bps the path carried",
               *restart, *held_bps, carried_bps);
  }
}

namespace testing {
// Lets a test provoke the once-per-process warning again after an earlier test has used it up.
void reset_software_encoder_warning() { g_software_warned.store(false); }
}  // namespace testing

}  // namespace tavix::publisher
