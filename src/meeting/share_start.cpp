#include "meeting/share_start.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/check.hpp"
#include "base/unicode.hpp"
#include "logging/log.hpp"
#include "meeting/session_events.hpp"
#include "meeting/share_control_mode.hpp"
#include "meeting/share_indicator.hpp"
#include "meeting/share_stop.hpp"
#include "platform/window_info/window_info.hpp"
#include "share/capture/capture_session.hpp"
#include "share/capture/window_source.hpp"
#include "share/publisher/publication.hpp"
#include "share/publisher/source_metadata.hpp"
#include "telemetry/analytics/analytics.hpp"
#include "telemetry/analytics/product_event.hpp"

namespace tavix::meeting {
namespace {

using session::SessionState;
using session::ShareEntry;

std::atomic<std::uint64_t>& instance_sequence() {
  static std::atomic<std::uint64_t> n{0};
  return n;
}

// Whether the window still exists and the window list would still offer it.
bool still_shareable(const capture::CaptureTarget& target, const ShareEnvironment& env) {
  const std::uint32_t own = env.own_pid ? env.own_pid : static_cast<std::uint32_t>(::getpid());
  const char* display = env.capture.display.empty() ? nullptr : env.capture.display.c_str();
  return capture::window_still_shareable(static_cast<platform::window_info::WindowHandle>(target.key.handle), own,
                                         display)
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

using FrameSize = std::pair<std::uint32_t, std::uint32_t>;

// Carries the first frame's size from the capture thread to the start: one
// value, sent without waiting. The capture's end closes it when the capture
// drops its sink without reporting (its thread ended).
using FirstFrameChannel = BoundedChannel<FrameSize>;

class FirstFrameReporter {
 public:
  explicit FirstFrameReporter(std::shared_ptr<FirstFrameChannel> channel) : channel_(std::move(channel)) {}
  FirstFrameReporter(const FirstFrameReporter&) = delete;
  FirstFrameReporter& operator=(const FirstFrameReporter&) = delete;
  ~FirstFrameReporter() { channel_->close(); }
  // On the capture thread; a second size finds the channel full and is dropped.
  void report(std::uint32_t w, std::uint32_t h) { (void)channel_->try_send(FrameSize{w, h}); }

 private:
  std::shared_ptr<FirstFrameChannel> channel_;
};

// What a start sets up before its commit is visible to the system (the
// overlay, the capture, the track, the metadata entries, the tasks) but to
// no lookup of the session. A start that does not commit undoes all of it
// here, and only here, in one order whatever step failed: the tasks stop,
// the capture is released (awaited), the region window's exclusion is lifted
// and the overlay removed, the track is unpublished and the window leaves the
// metadata document; last the window's capture choices are forgotten. The
// commit, and the exit for a window that is shared already, disarm it.
class StartUndo {
 public:
  StartUndo(const MeetingApp& app, std::shared_ptr<SessionState> session, std::uint32_t window_id)
      : app_(app), session_(std::move(session)), window_id_(window_id) {}
  StartUndo(const StartUndo&) = delete;
  StartUndo& operator=(const StartUndo&) = delete;
  // The frame of a start that never reached its end (the runtime dropped it
  // while it waited) still takes down what needs no wait: the tasks, the
  // indicator and, as its last holder, the capture; the track and the
  // metadata entries end with their room.
  ~StartUndo() {
    if (!armed_) return;
    stop_tasks();
    take_down_indicator();
    session_->capture_choices.forget(window_id_);
  }

  void indicator_shown(std::shared_ptr<capture::SelectorAffinityGuard> region_restore) {
    indicator_shown_ = true;
    region_restore_ = std::move(region_restore);
  }
  void capture_started(std::shared_ptr<capture::CaptureHandle> capture) { capture_ = std::move(capture); }
  void track_published(std::shared_ptr<session::PublishedTrackSlot> track) { track_ = std::move(track); }
  void described_in(std::shared_ptr<session::RoomConnection> room) { described_in_ = std::move(room); }
  void task_started(CancellationToken task) { tasks_.push_back(std::move(task)); }
  void disarm() { armed_ = false; }

  Task<void> run() {
    if (!armed_) co_return;
    armed_ = false;
    stop_tasks();
    co_await release_capture(app_.rt(), std::move(capture_));
    take_down_indicator();
    if (track_) {
      std::shared_ptr<publisher::PublishedVideo> held;
      {
        std::lock_guard lock(track_->mutex);
        held = std::move(track_->record);
      }
      track_.reset();
      if (held) {
        auto gone = co_await publisher::unpublish_track(*held);
        (void)gone;
      }
    }
    // The unfinished share's entries would otherwise stay in the room's document.
    if (auto room = std::move(described_in_)) {
      auto send = publisher::room_metadata_sender(room->room().local_participant());
      co_await room->metadata.clear_share(send, window_id_);
    }
    session_->capture_choices.forget(window_id_);
  }

 private:
  void stop_tasks() {
    for (auto& task : tasks_) task.cancel();
    tasks_.clear();
  }
  void take_down_indicator() {
    if (region_restore_) region_restore_->restore();
    region_restore_.reset();
    if (std::exchange(indicator_shown_, false) && app_.hooks.share.remove_overlay)
      app_.hooks.share.remove_overlay(window_id_);
  }

  const MeetingApp& app_;
  // Held, not borrowed: a start the runtime drops still forgets the window's
  // choices from its frame's end.
  const std::shared_ptr<SessionState> session_;
  const std::uint32_t window_id_;
  bool armed_ = true;
  bool indicator_shown_ = false;
  std::shared_ptr<capture::SelectorAffinityGuard> region_restore_;
  std::shared_ptr<capture::CaptureHandle> capture_;
  std::shared_ptr<session::PublishedTrackSlot> track_;
  std::shared_ptr<session::RoomConnection> described_in_;
  std::vector<CancellationToken> tasks_;
};

// What the checks found, and the room the commit compares against.
struct Snapshot {
  capture::CaptureTarget target;
  bool is_region = false;
  std::shared_ptr<session::RoomConnection> room;
  std::string identity;
  session::Generation generation;
  std::uint64_t join_generation = 0;
  bool remote_control_allowed = true;
};

bool has_share_of(const std::vector<ShareEntry>& shares, std::uint32_t window_id) {
  return std::any_of(shares.begin(), shares.end(), [&](const auto& s) { return s.window_id == window_id; });
}

// The checks in their order and the snapshot; none when the window is
// shared already.
Task<expected<std::optional<Snapshot>, ShareError>> check_and_snapshot(const MeetingApp& app, SessionState& session,
                                                                       const ShareStartRequest& request) {
  const std::uint32_t window_id = request.window_id;
  const ShareEnvironment& env = app.hooks.share.environment;
  Snapshot snapshot;
  snapshot.is_region = env.capture.catalog->get(window_id).has_value();
  if (!session.is_joined()) co_return unexpected(ShareError::not_in_room());
  auto resolved = env.capture.registry->resolve(window_id);
  if (!resolved) co_return unexpected(ShareError::window_not_found(window_id));
  snapshot.target = *resolved;
  if (snapshot.target.kind == platform::input::TargetKind::window && !snapshot.is_region) {
    // Blocking jobs capture by reference only (what they use lives in this
    // frame while they run): this compiler destroys a blocking job's
    // captured objects twice.
    auto check = [&] { return still_shareable(snapshot.target, env); };
    auto shareable = co_await run_blocking(app.rt(), std::move(check));
    if (!shareable) co_return unexpected(ShareError::window_not_found(window_id));
  }
  snapshot.generation = session.room_generation;
  // Read together: the share list, the room and the generation it belongs to.
  enum class Look { taken, no_room, shared, full };
  const Look look = session.read_joined([&](const session::JoinedRoom* joined) {
    if (!joined) return Look::no_room;
    const auto& shares = joined->shares;
    if (has_share_of(shares, window_id)) return Look::shared;
    if (shares.size() >= 4) return Look::full;
    snapshot.room = joined->room;
    snapshot.identity = joined->identity;
    snapshot.join_generation = snapshot.generation->load();
    snapshot.remote_control_allowed = !request.remote_control_locked &&
                                      session.remote_control_effective_policy.load() !=
                                          static_cast<std::uint8_t>(session::RemoteControlPolicy::off);
    return Look::taken;
  });
  if (look == Look::no_room) co_return unexpected(ShareError::not_in_room());
  if (look == Look::shared) co_return std::optional<Snapshot>{};
  if (look == Look::full) co_return unexpected(ShareError::too_many_shares());
  if (!snapshot.room) co_return unexpected(ShareError::not_in_room());
  co_return std::optional<Snapshot>(std::move(snapshot));
}

publisher::ShareKind share_kind_of(const Snapshot& snapshot) {
  if (snapshot.is_region) return publisher::ShareKind::display_region;
  if (snapshot.target.kind == platform::input::TargetKind::display) return publisher::ShareKind::display;
  return publisher::ShareKind::window;
}

struct RunningCapture {
  std::shared_ptr<capture::CaptureHandle> handle;
  session::ShareFrameCells cells;
  std::shared_ptr<FirstFrameChannel> first_frame;
};

// Starts the capture on the blocking pool with the cells it shares with the
// frame pump and the channel of its first frame.
Task<expected<RunningCapture, ShareError>> start_share_capture(Runtime& rt, const ShareEnvironment& env,
                                                               std::uint32_t window_id, bool borderless,
                                                               bool cursor_in_video) {
  RunningCapture running;
  running.first_frame = std::make_shared<FirstFrameChannel>(rt.executor(), 1);
  auto signal = std::make_shared<session::FrameSignal>();
  auto sink = std::make_unique<capture::FrameSink>();
  {
    auto reporter = std::make_shared<FirstFrameReporter>(running.first_frame);
    sink->first_frame = [reporter](std::uint32_t w, std::uint32_t h) { reporter->report(w, h); };
  }
  sink->frame_ready = [signal] { signal->raise(); };
  auto slot = sink->slot;
  capture::CaptureEnvironment capture_env = env.capture;
  // Read now, as the capture reads it once as it starts; the capture keeps
  // its environment for its whole life, and so no reference into the session.
  capture_env.cursor_in_video = [cursor_in_video](std::uint32_t) { return cursor_in_video; };
  std::optional<std::string> capture_error;
  try {
    auto job = [&] { return env.start_capture(window_id, borderless, std::move(sink), capture_env); };
    auto started = co_await run_blocking(rt, std::move(job));
    if (!started) capture_error = started.error();
    else running.handle = std::shared_ptr<capture::CaptureHandle>(std::move(*started));
  } catch (const std::exception& e) {
    capture_error = std::string("share capture task failed: ") + e.what();
  }
  if (capture_error) co_return unexpected(ShareError::capture(std::move(*capture_error)));
  running.cells = session::ShareFrameCells{slot, running.handle->status(), signal};
  co_return running;
}

// Waits on the runtime, without a thread, up to `limit` for the first
// frame's size.
Task<expected<FrameSize, ShareError>> wait_first_frame(FirstFrameChannel& channel, const capture::CaptureStatus& status,
                                                       std::chrono::steady_clock::duration limit) {
  std::optional<std::optional<FrameSize>> got;
  std::optional<std::string> wait_failure;
  try {
    got = co_await with_timeout(channel.receive(), limit);
  } catch (const std::exception& e) {
    wait_failure = e.what();
  }
  if (wait_failure) co_return unexpected(ShareError::capture("share first-frame wait task failed: " + *wait_failure));
  if (!got) co_return unexpected(ShareError::capture(capture::first_frame_timeout_error(status.terminal_error())));
  if (!*got) co_return unexpected(ShareError::capture(capture::first_frame_stopped_error(status.terminal_error())));
  co_return **got;
}

struct Publication {
  std::shared_ptr<publisher::PublishedVideo> record;
  std::shared_ptr<session::PublishedTrackSlot> track;
  std::uint32_t fps = 0;
};

Task<expected<Publication, ShareError>> publish_share(session::RoomConnection& room, std::uint32_t window_id,
                                                      std::uint32_t fps, FrameSize size, bool single_encoding) {
  Publication out;
  out.fps = fps;
  publisher::WindowShareRequest publish;
  publish.window_id = window_id;
  publish.width = size.first;
  publish.height = size.second;
  publish.single_encoding = single_encoding;
  publish.requested_fps = out.fps;
  auto published = co_await publisher::publish_window_share(room.room(), publish);
  if (!published) co_return unexpected(ShareError::capture("window share publish failed: " + published.error()));
  out.record = std::make_shared<publisher::PublishedVideo>(std::move(*published));
  out.track = std::make_shared<session::PublishedTrackSlot>();
  std::lock_guard lock(out.track->mutex);
  out.track->record = out.record;
  out.track->width = size.first;
  out.track->height = size.second;
  out.track->frame_rate = out.fps;
  co_return out;
}

// The share's entries in the participant metadata, then its control mode;
// a failed send is logged by the metadata and fails nothing.
Task<void> describe_share(const ShareEnvironment& env, session::RoomConnection& room, publisher::ShareKind kind,
                          const std::string& title, const std::string& instance, const ShareStartRequest& request,
                          ShareControlMode mode) {
  const std::uint32_t window_id = request.window_id;
  auto send = publisher::room_metadata_sender(room.room().local_participant());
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
    room.metadata.update([window_id](publisher::SourceMetadataState& s) { s.remote_control[window_id] = false; });
  co_await room.metadata.publish_share_entries(send, window_id, std::move(entries));
  co_await room.metadata.publish_control_mode(send, window_id, mode);
}

// Starts the source-metadata task (window shares), the frame pump and the
// watchdog; the undo holds every token until the commit. The tokens the
// entry keeps come back.
struct ShareTasks {
  std::optional<CancellationToken> metadata_task;
  CancellationToken frame_pump;
};

ShareTasks start_share_tasks(const ShareHooks& hooks, const ShareTaskBase& base, const Snapshot& snapshot,
                             publisher::ShareKind kind, const std::string& title, const std::string& instance,
                             const session::ShareFrameCells& cells,
                             const std::shared_ptr<session::PublishedTrackSlot>& track, StartUndo& undo) {
  ShareTasks tasks;
  if (kind == publisher::ShareKind::window && hooks.spawn_source_metadata) {
    tasks.metadata_task.emplace();
    undo.task_started(*tasks.metadata_task);
    SourceMetadataTaskArgs args;
    static_cast<ShareTaskBase&>(args) = base;
    args.target = snapshot.target;
    args.title = title;
    args.share_instance = instance;
    args.cancel = *tasks.metadata_task;
    hooks.spawn_source_metadata(std::move(args));
  }
  undo.task_started(tasks.frame_pump);
  if (hooks.spawn_frame_pump) {
    FramePumpArgs args;
    static_cast<ShareTaskBase&>(args) = base;
    args.kind = kind;
    args.target = snapshot.target;
    args.cells = cells;
    args.published_track = track;
    args.metadata_task = tasks.metadata_task;
    args.cancel = tasks.frame_pump;
    hooks.spawn_frame_pump(std::move(args));
  }
  // After the commit the watchdog runs on by itself; no entry keeps its token.
  CancellationToken watchdog;
  undo.task_started(watchdog);
  if (hooks.spawn_watchdog) {
    WatchdogArgs args;
    static_cast<ShareTaskBase&>(args) = base;
    args.status = cells.status;
    args.frame_pump = tasks.frame_pump;
    args.cancel = watchdog;
    hooks.spawn_watchdog(std::move(args));
  }
  return tasks;
}

// The publisher's encoder-health tasks of the new track, with the wedged-
// encoder recovery when the app has one.
void start_encoder_tasks(const ShareHooks& hooks, Runtime& rt, const ShareTaskBase& base, const std::string& instance,
                         publisher::PublishedVideo& record) {
  std::optional<publisher::WedgedEncoderRecovery> recovery;
  if (hooks.make_wedged_encoder_callback) {
    WedgedEncoderArgs wedge;
    static_cast<ShareTaskBase&>(wedge) = base;
    wedge.share_instance = instance;
    wedge.recovery_generation = 0;
    recovery = hooks.make_wedged_encoder_callback(std::move(wedge));
  }
  publisher::start_window_share_tasks(rt, record, recovery);
}

// The entry's own fields; the start adds the title, the instance and the
// handles of what it set up.
ShareEntry pending_entry(SessionState& session, const ShareEnvironment& env, const Snapshot& snapshot,
                         const ShareStartRequest& request, publisher::ShareKind kind, ShareControlMode mode) {
  ShareEntry entry;
  entry.serial = session.share_serial.fetch_add(1);
  entry.window_id = request.window_id;
  entry.kind = kind;
  entry.remote_control_allowed->store(snapshot.remote_control_allowed ? 1 : 0);
  entry.full_control = mode == ShareControlMode::fullControl ? 1 : 0;
  entry.border_color = request.color;
  if (kind != publisher::ShareKind::window) entry.audio_scope = session::ScreenAudioScope{true, 0};
  else if (snapshot.target.key.owner_pid != 0)
    entry.audio_scope = session::ScreenAudioScope{false, snapshot.target.key.owner_pid};
  entry.audio_available = entry.audio_scope.has_value() && !audio_disabled();
  auto again = env.capture.registry->resolve(request.window_id);
  entry.screen_rect->set(again ? session::target_screen_rect(*again, *env.capture.desktop) : session::ScreenRect{});
  return entry;
}

// Adds the entry while the room of the snapshot is still the joined one and
// the window still has no share; false when the start lost that race
// against a close, a switch or a room loss (none of which takes
// the share's turn). A refused entry is dropped here.
Task<bool> commit_share(SessionState& session, const Snapshot& snapshot, ShareEntry entry) {
  auto commit = [&](session::JoinedRoom* joined) {
    if (snapshot.generation->load() != snapshot.join_generation || !joined || joined->room != snapshot.room)
      return false;
    auto& shares = joined->shares;
    if (has_share_of(shares, entry.window_id)) return false;
    shares.push_back(std::move(entry));
    return true;
  };
  co_return co_await session.in_state(std::move(commit));
}

// The committed share to the target catalog (a region), the pages and
// analytics.
void announce_share(const MeetingApp& app, std::uint32_t window_id, publisher::ShareKind kind, FrameSize size,
                    std::uint32_t fps) {
  if (kind == publisher::ShareKind::display_region)
    app.hooks.share.environment.capture.catalog->set_share_flags(window_id, true);
  emit_share_state(app, window_id, true);
  analytics::capture(analytics::product_event::share_started(
      kind == publisher::ShareKind::window ? analytics::ShareSource::window : analytics::ShareSource::display));
  TAVIX_INFO(kSessionTarget, "windows session: share {} started ({}x{} at {} fps, kind {})", window_id, size.first,
             size.second, fps, publisher::share_kind_name(kind));
}

// Every step up to the commit; what it sets up goes to `undo`.
Task<expected<void, ShareError>> run_start(std::shared_ptr<const MeetingApp> app, std::shared_ptr<SessionState> session,
                                           const ShareStartRequest& request, StartUndo& undo) {
  const std::uint32_t window_id = request.window_id;
  const auto& hooks = app->hooks.share;
  const ShareEnvironment& env = hooks.environment;
  Runtime& rt = app->rt();

  auto checked = co_await check_and_snapshot(*app, *session, request);
  if (!checked) co_return unexpected(std::move(checked.error()));
  if (!*checked) {
    // Shared already: nothing changes, the window's choices stay.
    undo.disarm();
    co_return expected<void, ShareError>{};
  }
  const Snapshot snapshot = std::move(**checked);
  session::RoomConnection& room = *snapshot.room;

  const publisher::ShareKind kind = share_kind_of(snapshot);
  const ShareControlMode mode = effective_control_mode(
      kind, request.full_control ? ShareControlMode::fullControl : ShareControlMode::cursorPreserving);
  const std::string instance = share_instance_id(window_id);

  const auto indicator = choose_indicator(*app, window_id, kind, snapshot.identity, request.color);
  undo.indicator_shown(indicator.region_restore);

  auto started = co_await start_share_capture(rt, env, window_id, indicator.mode == ShareIndicatorMode::Tavix,
                                              session->capture_choices.cursor_in_video(window_id));
  if (!started) co_return unexpected(std::move(started.error()));
  RunningCapture capture = std::move(*started);
  undo.capture_started(capture.handle);

  auto size = co_await wait_first_frame(*capture.first_frame, *capture.cells.status, env.first_frame_limit);
  if (!size) co_return unexpected(std::move(size.error()));

  auto published = co_await publish_share(room, window_id, session->capture_choices.fps(window_id), *size,
                                          snapshot.is_region);
  if (!published) co_return unexpected(std::move(published.error()));
  const Publication publication = std::move(*published);
  undo.track_published(publication.track);
  ShareTaskBase base{app, session, snapshot.room, snapshot.generation, snapshot.join_generation, window_id};
  start_encoder_tasks(hooks, rt, base, instance, *publication.record);

  auto read_title = [&] {
    const auto& display = env.capture.display;
    return share_source_title(snapshot.target, display.empty() ? nullptr : display.c_str());
  };
  const std::string title = co_await run_blocking(rt, std::move(read_title));
  undo.described_in(snapshot.room);
  co_await describe_share(env, room, kind, title, instance, request, mode);

  const ShareTasks tasks = start_share_tasks(hooks, base, snapshot, kind, title, instance, capture.cells,
                                             publication.track, undo);

  ShareEntry entry = pending_entry(*session, env, snapshot, request, kind, mode);
  entry.title = title;
  entry.share_instance = instance;
  entry.region_restore = indicator.region_restore;
  entry.capture = capture.handle;
  entry.cells = capture.cells;
  entry.published_track = publication.track;
  entry.frame_pump = tasks.frame_pump;
  entry.metadata_task = tasks.metadata_task;

  if (!co_await commit_share(*session, snapshot, std::move(entry)))
    co_return unexpected(ShareError::unknown("share start lost the room commit race"));
  undo.disarm();

  announce_share(*app, window_id, kind, *size, publication.fps);
  if (hooks.start_share_audio) co_await hooks.start_share_audio(app, session, window_id);
  co_return expected<void, ShareError>{};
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
  if (target.kind == platform::input::TargetKind::display) return "Screen " + std::to_string(target.display_ordinal);
  auto x = platform::window_info::X11Connection::open(display);
  if (!x) return "Shared window";
  return window_share_title(
      platform::window_info::window_title(*x, static_cast<platform::window_info::WindowHandle>(target.key.handle)));
}

Task<expected<void, ShareError>> start_share(std::shared_ptr<const MeetingApp> app,
                                             std::shared_ptr<SessionState> session, ShareStartRequest request) {
  // The start runs on the app's runtime, where its timer, its channel and
  // its blocking jobs resume it; a start begun elsewhere is a wiring fault.
  TAVIX_CHECK(app->rt().context().get_executor().running_in_this_thread());
  StartUndo undo(*app, session, request.window_id);
  std::optional<expected<void, ShareError>> started;
  std::exception_ptr thrown;
  try {
    started = co_await run_start(app, std::move(session), request, undo);
  } catch (...) {
    thrown = std::current_exception();
  }
  // A start that did not commit, whichever step it ended at, leaves nothing.
  co_await undo.run();
  if (thrown) std::rethrow_exception(thrown);
  co_return std::move(*started);
}

}  // namespace tavix::meeting
