#include "meeting/share_start.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "telemetry/analytics/analytics.hpp"
#include "telemetry/analytics/product_event.hpp"
#include "base/unicode.hpp"
#include "share/capture/capture_session.hpp"
#include "share/capture/window_source.hpp"
#include "logging/log.hpp"
#include "meeting/share_control_mode.hpp"
#include "meeting/share_indicator.hpp"
#include "meeting/share_stop.hpp"
#include "meeting/session_events.hpp"
#include "platform/window_info/window_info.hpp"
#include "share/publisher/publication.hpp"
#include "share/publisher/source_metadata.hpp"
#include "session/share_priority/share_priority.hpp"

namespace tavix::meeting {
namespace {

using session::SessionState;
using session::ShareEntry;

std::atomic<std::uint64_t>& instance_sequence() {
  static std::atomic<std::uint64_t> n{0};
  return n;
}

// The capture reports its first frame's size once; the box also learns
// when the capture dropped its sink without reporting (its thread ended).
struct FirstFrameBox {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  bool closed = false;

  void put(std::uint32_t w, std::uint32_t h) {
    {
      std::lock_guard lock(mutex);
      if (!size) size = {w, h};
    }
    cv.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    cv.notify_all();
  }
};

struct FirstFrameSender {
  explicit FirstFrameSender(std::shared_ptr<FirstFrameBox> b) : box(std::move(b)) {}
  FirstFrameSender(const FirstFrameSender&) = delete;
  FirstFrameSender& operator=(const FirstFrameSender&) = delete;
  ~FirstFrameSender() { box->close(); }
  std::shared_ptr<FirstFrameBox> box;
};

enum class FirstFrame { arrived, timed_out, stopped };

// Whether the window still exists and the window list would still offer it.
bool still_shareable(const capture::CaptureTarget& target, const ShareEnvironment& env) {
  const std::uint32_t own = env.own_pid ? env.own_pid : static_cast<std::uint32_t>(::getpid());
  const char* display = env.capture.display.empty() ? nullptr : env.capture.display.c_str();
  return capture::window_still_shareable(static_cast<platform::windows::WindowHandle>(target.key.handle), own, display)
      .shareable;
}

// Cuts UTF-8 text after `limit` UTF-16 code units, at a whole code point.
std::string cut_to_utf16_units(const std::string& text, std::size_t limit) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::size_t cost = len == 4 ? 2 : 1;
    if (units + cost > limit) break;
    units += cost;
    i += len;
  }
  return text.substr(0, std::min(i, text.size()));
}

Task<void> release_capture(Runtime& rt, std::shared_ptr<capture::CaptureHandle> handle) {
  co_await spawn_share_capture_cleanup(rt, std::move(handle));
}

}  // namespace

std::string share_instance_id(std::uint32_t window_id, std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  std::uint64_t ms = 0;
  if (since.count() > 0) {
    const auto count = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    ms = count < 0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(count);
  }
  const std::uint64_t seq = instance_sequence().fetch_add(1);
  return std::to_string(ms) + "-" + std::to_string(window_id) + "-" + std::to_string(seq);
}

std::string share_instance_id(std::uint32_t window_id) {
  return share_instance_id(window_id, std::chrono::system_clock::now());
}

std::string window_share_title(const std::optional<std::string>& raw) {
  if (!raw || raw->empty()) return "Shared window";
  auto title = cut_to_utf16_units(to_valid_utf8(*raw), 512);
  return title.empty() ? "Shared window" : title;
}

std::string share_source_title(const capture::CaptureTarget& target, const char* display) {
  if (target.kind == capture::TargetKind::Display) return "Screen " + std::to_string(target.display_ordinal);
  auto x = platform::windows::X11Connection::open(display);
  if (!x) return "Shared window";
  return window_share_title(
      platform::windows::window_title(*x, static_cast<platform::windows::WindowHandle>(target.key.handle)));
}

Task<expected<void, ShareError>> start_share(std::shared_ptr<const MeetingApp> app,
                                             std::shared_ptr<SessionState> session, ShareStartRequest request) {
  const std::uint32_t window_id = request.window_id;
  const auto& hooks = app->hooks.share;
  const ShareEnvironment& env = hooks.environment;
  Runtime& rt = app->rt();
  // Every failure forgets the window's capture choices; only the exit for
  // an already shared window and a successful start keep them.
  auto fail = [window_id](ShareError error) -> expected<void, ShareError> {
    share_priority::forget_window(window_id);
    return unexpected(std::move(error));
  };

  // 2. Checks and the snapshot.
  const bool is_region = env.capture.catalog->get(window_id).has_value();
  {
    std::lock_guard lock(session->mutex);
    if (!session->joined) co_return fail(ShareError::not_in_room());
  }
  auto resolved = env.capture.registry->resolve(window_id);
  if (!resolved) co_return fail(ShareError::window_not_found(window_id));
  const capture::CaptureTarget target = *resolved;
  if (target.kind == capture::TargetKind::Window && !is_region) {
    // Blocking jobs capture by reference only (what they use lives in this
    // frame while they run): this compiler destroys a blocking job's
    // captured objects twice.
    auto check = [&] { return still_shareable(target, env); };
    auto shareable = co_await run_blocking(rt, std::move(check));
    if (!shareable) co_return fail(ShareError::window_not_found(window_id));
  }
  std::shared_ptr<session::RoomConnection> room;
  std::string identity;
  session::Generation generation = session->room_generation;
  std::uint64_t join_generation = 0;
  bool remote_control_allowed = true;
  {
    std::lock_guard lock(session->mutex);
    if (!session->joined) co_return fail(ShareError::not_in_room());
    const auto& shares = session->joined->shares;
    if (std::any_of(shares.begin(), shares.end(), [&](const auto& s) { return s.window_id == window_id; }))
      co_return expected<void, ShareError>{};
    if (shares.size() >= 4) co_return fail(ShareError::too_many_shares());
    room = session->joined->room;
    identity = session->joined->identity;
    join_generation = generation->load();
    remote_control_allowed = !request.remote_control_locked &&
                             session->remote_control_effective_policy.load() !=
                                 static_cast<std::uint8_t>(session::RemoteControlPolicy::off);
  }
  if (!room) co_return fail(ShareError::not_in_room());

  // 3. Kind, control mode, instance id.
  const publisher::ShareKind kind = is_region                                     ? publisher::ShareKind::display_region
                                    : target.kind == capture::TargetKind::Display ? publisher::ShareKind::display
                                                                                  : publisher::ShareKind::window;
  const ShareControlMode mode = effective_control_mode(
      kind, request.full_control ? ShareControlMode::fullControl : ShareControlMode::cursorPreserving);
  const std::string instance = share_instance_id(window_id);

  // 4. The indicator.
  auto indicator = choose_indicator(*app, window_id, kind, identity, request.color);
  auto undo_indicator = [&](bool restore_now) {
    if (indicator.region_restore && restore_now) indicator.region_restore->restore();
    indicator.region_restore.reset();
    if (hooks.remove_overlay) hooks.remove_overlay(window_id);
  };

  // 5. The capture.
  auto box = std::make_shared<FirstFrameBox>();
  auto signal = std::make_shared<session::FrameSignal>();
  auto sink = std::make_unique<capture::FrameSink>();
  {
    auto sender = std::make_shared<FirstFrameSender>(box);
    sink->first_frame = [sender](std::uint32_t w, std::uint32_t h) { sender->box->put(w, h); };
  }
  sink->frame_ready = [signal] { signal->raise(); };
  auto slot = sink->slot;
  capture::CaptureEnvironment capture_env = env.capture;
  capture_env.cursor_in_video = [](std::uint32_t token) { return share_priority::cursor_in_video(token); };
  const bool borderless = indicator.mode == ShareIndicatorMode::Tavix;
  std::shared_ptr<capture::CaptureHandle> capture;
  std::optional<std::string> capture_error;
  try {
    auto job = [&] { return env.start_capture(window_id, borderless, std::move(sink), capture_env); };
    auto started = co_await run_blocking(rt, std::move(job));
    if (!started) capture_error = started.error();
    else capture = std::shared_ptr<capture::CaptureHandle>(std::move(*started));
  } catch (const std::exception& e) {
    undo_indicator(true);
    co_return fail(ShareError::capture(std::string("share capture task failed: ") + e.what()));
  }
  if (capture_error) {
    undo_indicator(true);
    co_return fail(ShareError::capture(*capture_error));
  }
  auto status = capture->status();

  // 6. The first frame.
  FirstFrame outcome = FirstFrame::timed_out;
  std::pair<std::uint32_t, std::uint32_t> size{0, 0};
  std::optional<std::string> wait_failure;
  try {
    const auto limit = env.first_frame_limit;
    auto wait = [&] {
      using Size = std::pair<std::uint32_t, std::uint32_t>;
      std::unique_lock lock(box->mutex);
      box->cv.wait_for(lock, limit, [&] { return box->size.has_value() || box->closed; });
      if (box->size) return std::pair{FirstFrame::arrived, *box->size};
      return std::pair{box->closed ? FirstFrame::stopped : FirstFrame::timed_out, Size{0, 0}};
    };
    std::tie(outcome, size) = co_await run_blocking(rt, std::move(wait));
  } catch (const std::exception& e) {
    wait_failure = e.what();
  }
  if (wait_failure) {
    co_await release_capture(rt, std::move(capture));
    undo_indicator(true);
    co_return fail(ShareError::capture("share first-frame wait task failed: " + *wait_failure));
  }
  if (outcome != FirstFrame::arrived) {
    const auto failure = status->terminal_error();
    std::string text = outcome == FirstFrame::timed_out ? capture::first_frame_timeout_error(failure)
                                                        : capture::first_frame_stopped_error(failure);
    co_await release_capture(rt, std::move(capture));
    undo_indicator(true);
    co_return fail(ShareError::capture(std::move(text)));
  }

  // 7. The publication.
  const std::uint32_t fps = share_priority::share_fps(window_id);
  publisher::WindowShareRequest publish;
  publish.window_id = window_id;
  publish.width = size.first;
  publish.height = size.second;
  publish.single_encoding = is_region;
  publish.requested_fps = fps;
  auto published = co_await publisher::publish_window_share(room->room(), publish);
  if (!published) {
    const std::string text = "window share publish failed: " + published.error();
    co_await release_capture(rt, std::move(capture));
    undo_indicator(true);
    co_return fail(ShareError::capture(text));
  }
  auto record = std::make_shared<publisher::PublishedVideo>(std::move(*published));
  auto track_slot = std::make_shared<session::PublishedTrackSlot>();
  {
    std::lock_guard lock(track_slot->mutex);
    track_slot->record = record;
    track_slot->width = size.first;
    track_slot->height = size.second;
    track_slot->frame_rate = fps;
  }
  ShareTaskBase base{app, session, room, generation, join_generation, window_id};
  std::optional<publisher::WedgedEncoderRecovery> recovery;
  if (hooks.make_wedged_encoder_callback) {
    WedgedEncoderArgs wedge;
    static_cast<ShareTaskBase&>(wedge) = base;
    wedge.share_instance = instance;
    wedge.recovery_generation = 0;
    recovery = hooks.make_wedged_encoder_callback(std::move(wedge));
  }
  publisher::start_window_share_tasks(rt, *record, recovery);

  // 8. The description in the participant metadata.
  auto read_title = [&] {
    const auto& display = env.capture.display;
    return share_source_title(target, display.empty() ? nullptr : display.c_str());
  };
  const std::string title = co_await run_blocking(rt, std::move(read_title));
  auto send = publisher::room_metadata_sender(room->room().local_participant());
  publisher::ShareEntries entries;
  entries.title = title;
  entries.scale = 1.0;
  entries.kind = kind;
  if (kind == publisher::ShareKind::display_region)
    entries.region = publisher::resolve_region_geometry(window_id, *env.capture.catalog);
  entries.share_instance = instance;
  // A locked share says so in the same document that announces it, so no
  // viewer ever finds it open to control.
  if (request.remote_control_locked)
    room->metadata.update([window_id](publisher::SourceMetadataState& s) { s.remote_control[window_id] = false; });
  co_await room->metadata.publish_share_entries(send, window_id, std::move(entries));

  // 9. The control mode.
  co_await room->metadata.publish_control_mode(send, window_id, mode);
  remember_control_mode(window_id, mode);

  // 10. The share's tasks.
  std::optional<CancellationToken> metadata_task;
  if (kind == publisher::ShareKind::window && hooks.spawn_source_metadata) {
    metadata_task.emplace();
    SourceMetadataTaskArgs args;
    static_cast<ShareTaskBase&>(args) = base;
    args.target = target;
    args.title = title;
    args.share_instance = instance;
    args.cancel = *metadata_task;
    hooks.spawn_source_metadata(std::move(args));
  }
  session::ShareFrameCells cells{slot, status, signal};
  CancellationToken pump;
  if (hooks.spawn_frame_pump) {
    FramePumpArgs args;
    static_cast<ShareTaskBase&>(args) = base;
    args.kind = kind;
    args.target = target;
    args.cells = cells;
    args.published_track = track_slot;
    args.metadata_task = metadata_task;
    args.cancel = pump;
    hooks.spawn_frame_pump(std::move(args));
  }
  CancellationToken watchdog;
  if (hooks.spawn_watchdog) {
    WatchdogArgs args;
    static_cast<ShareTaskBase&>(args) = base;
    args.status = status;
    args.frame_pump = pump;
    args.cancel = watchdog;
    hooks.spawn_watchdog(std::move(args));
  }

  // 11. The entry.
  ShareEntry entry;
  entry.serial = session->share_serial.fetch_add(1);
  entry.window_id = window_id;
  entry.title = title;
  entry.kind = kind;
  entry.remote_control_allowed->store(remote_control_allowed ? 1 : 0);
  entry.full_control = mode == ShareControlMode::fullControl ? 1 : 0;
  entry.border_color = request.color;
  entry.share_instance = instance;
  if (kind != publisher::ShareKind::window) entry.audio_scope = session::ScreenAudioScope{true, 0};
  else if (target.key.owner_pid != 0) entry.audio_scope = session::ScreenAudioScope{false, target.key.owner_pid};
  entry.audio_available = entry.audio_scope.has_value() && !audio_disabled();
  auto again = env.capture.registry->resolve(window_id);
  entry.screen_rect->set(again ? session::target_screen_rect(*again, *env.capture.desktop) : session::ScreenRect{});
  entry.region_restore = indicator.region_restore;
  entry.capture = capture;
  entry.cells = cells;
  entry.published_track = track_slot;
  entry.frame_pump = pump;
  entry.metadata_task = metadata_task;

  // 12. The commit.
  bool committed = false;
  {
    std::lock_guard lock(session->mutex);
    if (generation->load() == join_generation && session->joined && session->joined->room == room) {
      auto& shares = session->joined->shares;
      if (std::none_of(shares.begin(), shares.end(), [&](const auto& s) { return s.window_id == window_id; })) {
        shares.push_back(std::move(entry));
        committed = true;
      }
    }
  }

  // 13. Lost the race against a close, a switch or a room loss.
  if (!committed) {
    if (metadata_task) metadata_task->cancel();
    pump.cancel();
    watchdog.cancel();
    entry.capture.reset();  // NOLINT(bugprone-use-after-move): moved only by a commit
    co_await release_capture(rt, std::move(capture));
    undo_indicator(true);
    entry.region_restore.reset();
    std::shared_ptr<publisher::PublishedVideo> held;
    {
      std::lock_guard lock(track_slot->mutex);
      held = std::move(track_slot->record);
    }
    if (held) {
      auto gone = co_await publisher::unpublish_track(*held);
      (void)gone;
    }
    // The lost share's entries would otherwise stay in this room's document.
    co_await room->metadata.clear_share(send, window_id);
    co_return fail(ShareError::unknown("share start lost the room commit race"));
  }

  // 14. The announcement.
  if (kind == publisher::ShareKind::display_region) env.capture.catalog->set_share_flags(window_id, true);
  emit_share_state(*app, window_id, true);
  analytics::capture(analytics::product_event::share_started(
      kind == publisher::ShareKind::window ? analytics::ShareSource::window : analytics::ShareSource::display));
  TAVIX_INFO(kSessionTarget, "windows session: share {} started ({}x{} at {} fps, kind {})", window_id, size.first,
             size.second, fps, static_cast<int>(kind));
  if (hooks.start_share_audio) co_await hooks.start_share_audio(app, session, window_id);
  co_return expected<void, ShareError>{};
}

}  // namespace tavix::meeting
