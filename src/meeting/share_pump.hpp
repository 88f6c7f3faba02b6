#pragma once
// The frame pump of a running share: one task per share that takes the
// frames the capture thread leaves in the share's latest-frame slot and
// pushes them into the video source of the share's current publication.
//
// It decides which frames go out and with which timestamps:
//   - frames sit on a fixed grid at the share's frame rate, lowered further
//     for large frames so the encoder's macroblock rate stays bounded; a
//     frame on time goes at once, and the newest frame that came too early
//     waits (for its slot at the latest), so the last picture of a burst of
//     paints always goes out;
//   - a picture the video source refused (the engine keeps to the share's
//     frame rate by its own clock, which is not the grid's) is offered again
//     soon after, until the source takes it or a newer one comes;
//   - a minimised window's frames are held back, and viewers keep its last
//     frame;
//   - static content is pushed again, a second after the last push, or
//     33 ms after it in the share's first 5 s and while remote input arrives
//     for the window;
//   - a region share's frames cropped for an older placement are dropped;
//   - the region warning of a region share is kept current;
//   - push statistics are logged every 5 s.
//
// `SharePump` is the decision-making part without waits, driven by the
// task (or by a test) with one call per wake-up; `run_share_frame_pump` is
// the task around it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/cancellation.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "meeting/meeting.hpp"
#include "meeting/share_hooks.hpp"
#include "session/state/session_state.hpp"
#include "share/capture/capture_session.hpp"
#include "share/capture/target_catalog.hpp"

namespace tavix::meeting {

// ---- the grid clock ---------------------------------------------------------------------------

// The frame-rate cap of a frame size: 120, 60 or 30 fps by macroblocks
// (16 × 16, edges rounded up) per frame, none above 69,120 macroblocks.
std::optional<std::uint32_t> macroblock_cap(std::uint32_t width, std::uint32_t height);

// The grid interval in µs of a frame of this size: the configured interval,
// or the cap's interval when that is longer.
std::uint64_t pacing_interval_us(std::uint64_t configured_interval_us, std::uint32_t width, std::uint32_t height);

// Places capture timestamps (µs) on a grid of slots `interval` apart, one
// frame a slot. The first frame starts the grid at its own time. A frame is
// admitted when it comes no more than half an interval before its slot, or
// when it comes half an interval or more after the frame that took the
// previous slot and not before that slot's time (on time for its source,
// whatever phase the first frame gave the grid). An admitted frame carries
// its slot's time; one more than an interval late re-anchors the grid at its
// own time. Sums saturate.
struct GridClock {
  bool started = false;
  std::uint64_t next_slot = 0;
  // The capture time of the frame that took the last slot.
  std::uint64_t last_capture = 0;
  // The timestamp to push a frame captured at `capture_us` with, judged as
  // at `at_us` (its capture time when none is given, or a later time for a
  // frame that waited), or none: not yet.
  std::optional<std::uint64_t> admit(std::uint64_t capture_us, std::uint64_t interval_us,
                                     std::optional<std::uint64_t> at_us = std::nullopt);
  // When a frame captured at `capture_us` that `admit` refused goes, unless
  // a newer frame comes first: its slot for a source running faster than
  // the grid (whose next frame takes that slot), and otherwise the earliest
  // time the grid admits a frame at. `admit` takes it then.
  std::uint64_t due(std::uint64_t capture_us, std::uint64_t interval_us) const;
};

// ---- the region warning -----------------------------------------------------------------------

// Emits "region-warning" {windowId, selectorLabel, outsideDisplay} when the
// target's off-display flag differs from `last_sent`, which takes the new
// value first; an unknown target changes nothing.
void emit_region_warning(const MeetingApp& app, const capture::TargetCatalog& catalog, std::uint32_t window_id,
                         std::optional<bool>& last_sent);

// ---- the pump ---------------------------------------------------------------------------------

enum class PushOutcome : std::uint8_t { accepted, rejected, failed };

struct PushResult {
  PushOutcome outcome = PushOutcome::failed;
  double convert_ms = 0;
  double capture_frame_return_ms = 0;
  double capture_age_ms = 0;
};

// Counters of one 5 s statistics period.
struct PumpStatistics {
  std::uint64_t pushed = 0;  // accepted plus rejected
  std::uint64_t accepted = 0;
  std::uint64_t push_failed = 0;
  std::uint64_t source_rejected = 0;
  std::uint64_t gate_skipped = 0;  // refused by the grid and replaced by a newer frame before their slot
  double convert_ms_sum = 0;
  double capture_frame_return_ms_sum = 0;
  double max_capture_age_ms = 0;
  double max_convert_ms = 0;
  double max_capture_frame_return_ms = 0;
};

// What the pump reaches outside itself.
struct PumpPorts {
  // Pushes `frame` with the frame number and timestamp (µs since the epoch).
  std::function<PushResult(const capture::CapturedFrame& frame, std::uint64_t frame_number, std::uint64_t timestamp_us)>
      push;
  // The target's catalog record (regions have one).
  std::function<std::optional<capture::TargetRecord>(std::uint32_t window_id)> target_record;
  // Whether the target resolves to a window that is minimised; false for a
  // display and for a target that does not resolve.
  std::function<bool(std::uint32_t window_id)> window_minimized;
  // The region-warning check with the pump's last-sent flag.
  std::function<void(std::uint32_t window_id, std::optional<bool>& last_sent)> region_warning;
  std::function<bool(std::uint32_t window_id)> remote_input_active;
  // The bytes of a frame the pump is done with (pushed and replaced as the
  // last frame, or dropped), for the capture to read a later frame into.
  std::function<void(std::vector<std::uint8_t> bytes)> give_back;
  Clocks* clocks = nullptr;  // the system's when null
};

// When the statistics tick after the one due at `due` comes, given that it
// fired at `now`: one period later, or one period from now when the pump was
// held up past that (a stalled machine, a long push). Missed ticks are
// skipped, never made up in a burst of lines that each claim a period.
std::chrono::steady_clock::time_point next_statistics_tick(std::chrono::steady_clock::time_point due,
                                                           std::chrono::steady_clock::time_point now);

class SharePump {
 public:
  static constexpr std::chrono::milliseconds kFastRefresh{33};
  // A still window's refreshes are what keep its stream alive at the far
  // end, and they must come well inside two limits there. The receiving
  // engine asks for a key frame when no frame has come for 3 s. A LiveKit
  // server watches every layer of a published video track and counts a
  // screen-share layer stopped when a 2 s check finds no packet of it: its
  // subscribers are told the stream paused (or switched to a lower layer
  // that still flows, when the track has more than one), and the layer's
  // return asks the publisher for a key frame (a PLI) to resume on. Each
  // such key frame of a still window comes at a resting stream's budget.
  // Refreshes 2 s apart met the server's check at its edge and, whenever
  // the pump woke for something else in between, came up to 4 s apart.
  static constexpr std::chrono::milliseconds kSlowRefresh{1000};
  static constexpr std::chrono::seconds kStatisticsPeriod{5};

  // Logs the frame-clock line; the pump's start instant is now.
  SharePump(std::uint32_t window_id, std::uint32_t share_fps, publisher::ShareKind kind, PumpPorts ports);

  // The start of every pass: the region warning, then the refresh period.
  std::chrono::milliseconds begin_pass();
  // How long until the refresh falls due: one refresh period (of the last
  // `begin_pass`) after the last push, or after the last refresh that sent
  // nothing. Another wake-up in between (a statistics tick, a frame the
  // grid refused) does not put it off.
  std::chrono::nanoseconds refresh_due_in();
  // How long until the frame waiting for its slot may go, when one waits,
  // or until a picture the source refused is offered again: the task wakes
  // the pump with `on_slot_due` then.
  std::optional<std::chrono::microseconds> slot_due_in() const;
  // One wake-up each.
  void on_statistics_tick();
  void on_frame(std::optional<capture::CapturedFrame> frame);
  void on_slot_due();
  void on_refresh();

  std::uint64_t frame_counter() const { return frame_counter_; }
  bool holding() const { return holding_; }
  bool has_last_frame() const { return last_frame_.has_value(); }
  bool has_waiting_frame() const { return waiting_.has_value(); }
  // The last frame's picture has not been taken by the source yet, and the
  // pump will offer it again.
  bool offering_again() const { return refused_ && offers_left_ > 0; }
  const PumpStatistics& statistics() const { return stats_; }
  std::uint64_t configured_interval_us() const { return configured_interval_us_; }

 private:
  bool window_share() const { return kind_ == publisher::ShareKind::window; }
  bool region_share() const { return kind_ == publisher::ShareKind::display_region; }
  bool current_region_frame(const capture::CapturedFrame& frame);
  bool minimized_window();
  // Holds a frame of a minimised window back; true when it did.
  bool hold_if_minimized(capture::CapturedFrame& frame);
  // Pushes a frame the grid admitted at `timestamp_us`; it becomes the last
  // frame unless the push failed.
  void push_admitted(capture::CapturedFrame frame, std::uint64_t timestamp_us);
  // Pushes and accounts; the source's answer.
  PushOutcome push_and_record(const capture::CapturedFrame& frame, std::uint64_t timestamp_us);
  // After a push of the last frame: whether its picture still has to reach
  // the source, and when it is offered again.
  void note_answer(PushOutcome outcome, bool new_picture);
  // The last frame, for a refresh or a new offer: none when it is stale (a
  // region that moved, which also discards it) or its window is minimised.
  const capture::CapturedFrame* current_last_frame();
  // Offers the refused last frame again, when that is due.
  void offer_again();
  void give_back(capture::CapturedFrame& frame);
  // The waiting frame is superseded or can no longer go: dropped.
  void drop_waiting();

  std::uint32_t window_id_;
  std::uint32_t share_fps_;
  publisher::ShareKind kind_;
  PumpPorts ports_;
  Clocks& clocks_;
  std::uint64_t configured_interval_us_;
  GridClock grid_;
  std::optional<capture::CapturedFrame> last_frame_;
  // The newest frame the grid refused, with its interval: pushed at its slot
  // unless a newer frame comes first. Without it the end of a burst of
  // paints inside one interval was lost until the window changed again.
  std::optional<capture::CapturedFrame> waiting_;
  std::uint64_t waiting_interval_us_ = 0;
  std::uint64_t waiting_due_us_ = 0;  // wall-clock µs
  // The last frame's picture was refused by the source every time it was
  // pushed. The source's frame-rate limit runs on its own clock from the
  // frames it took, so a frame the grid let go half an interval after the
  // one before can be too early for it; counted as pushed, the end of a
  // burst then waited for the next refresh, a second later. It is offered
  // again after each refusal, a few times at most (the limit starts afresh
  // after two intervals without a frame; a source with no sink refuses
  // everything), until a newer frame replaces it.
  bool refused_ = false;
  int offers_left_ = 0;
  std::uint64_t offer_due_us_ = 0;  // wall-clock µs
  std::uint64_t offer_interval_us_ = 0;
  MonoTime last_push_;
  MonoTime last_refresh_;  // the last `on_refresh`, whether or not it pushed
  MonoTime started_;
  bool holding_ = false;
  bool first_frame_logged_ = false;
  std::uint64_t frame_counter_ = 0;
  std::optional<bool> region_warning_sent_;
  std::chrono::milliseconds refresh_period_{kFastRefresh};
  PumpStatistics stats_;
};

// ---- the task ---------------------------------------------------------------------------------

// Wakes the pump: the share's frame signal raises it on the capture thread
// after each stored frame. Wake-ups coalesce: one pending at most.
class PumpWakeup {
 public:
  explicit PumpWakeup(Executor executor) : channel_(executor, 1) {}
  // Any thread; never blocks for longer than another notification takes.
  void notify() {
    std::lock_guard lock(sending_);
    (void)channel_.try_send(Wake{});
  }
  // Returns once no notification is under way. A notification that
  // completes the pump's wait hands the wait on to the pump's thread and
  // then lets go of its own copy of that thread's executor: the pump may
  // end in between, and its thread must not go before that copy has (its
  // strand's last release reaches into the thread's context).
  void settle() { std::lock_guard lock(sending_); }
  // Completes at the next notification (at once when one is pending). A
  // cancelled wait leaves the wake-up usable.
  Task<void> wait() { (void)co_await channel_.receive(); }

 private:
  struct Wake {};
  std::mutex sending_;
  BoundedChannel<Wake> channel_;
};

struct SharePumpInputs {
  std::uint32_t window_id = 0;
  std::uint32_t share_fps = 30;
  publisher::ShareKind kind = publisher::ShareKind::window;
  Generation generation;
  std::uint64_t start_generation = 0;
  std::shared_ptr<session::PublishedTrackSlot> published_track;
  std::shared_ptr<capture::LatestFrameSlot> slot;
  std::shared_ptr<PumpWakeup> wakeup;
};

// The ports of a real share: the push into the cell's current publication,
// the process catalog, WM_STATE through an X connection of the pump's own,
// the region warning to the pages and the process remote-input table.
PumpPorts share_pump_ports(const MeetingApp& app, const SharePumpInputs& inputs);

// The pump: until the room generation moves away from the start value or
// `abort` is cancelled. Returns nothing and logs nothing when it ends.
Task<void> run_share_frame_pump(SharePumpInputs inputs, PumpPorts ports, CancellationToken abort);

// Starts the pump of a share on the app's runtime with the real ports; the
// share's frame signal wakes it from then on. Returns at once.
void spawn_share_frame_pump(FramePumpArgs args);

}  // namespace tavix::meeting
