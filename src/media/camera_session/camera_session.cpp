/*
 * Publishes the camera into the joined room, keeps it running and takes it down again. A start
 * opens the capture on the blocking pool, waits for the first frame's size, publishes a track,
 * then starts the pump thread and the watch task and stores the publication in the session. Frames
 * go from the sink's latest slot through the pump to the publisher, while the watch tears the
 * publication down once the capture reports an error. Long-running work compares the room
 * generation with the one it began with and rereads the intent flag, since both can change while
 * it waits. Start, stop and unpublish take no turn themselves, so their callers must hold the
 * camera's turn.
 */
#include "media/camera_session/camera_session.hpp"

#include <cmath>
#include <limits>
#include <thread>

#include "logging/log.hpp"
#include "logging/redact.hpp"
#include "media/camera/self_view.hpp"
#include "media/camera/v4l2_capture.hpp"
#include "share/publisher/diagnostic_events.hpp"

namespace tavix::camera_session {

using camera::CameraStats;
using Clock = std::chrono::steady_clock;

// Every coroutine called here is made in a statement of its own and then
// awaited: g++ 12 miscompiles non-trivial argument temporaries written
// inside a co_await expression (the context's copy arrived uninitialised).
// For the same reason the work handed to `run_blocking` captures only
// pointers and references: `run_blocking` moves it into a lambda inside its
// own co_await, and a capture with a destructor was released twice there.

camera::CaptureBackend& CameraContext::capture_backend() const {
  if (backend) return *backend;
  // Built on the first call that needs it and kept for the life of the process, so the returned
  // reference stays valid and contexts without a backend share one instance.
  static camera::V4l2Backend v4l2(platform::v4l2::system_io());
  return v4l2;
}

camera::CameraResult<std::vector<camera::CameraDevice>> CameraContext::list_devices() const {
  if (devices) return devices();
  return camera::list_cameras(platform::v4l2::system_io());
}

std::optional<std::string> preferred_device_id(const CameraContext& context) {
  if (!context.preferences) return std::nullopt;
  auto id = context.preferences->get_device_id();
  // An empty id is turned into no id, so a start is asked for no particular device instead of one
  // with an empty name.
  if (id && id->empty()) return std::nullopt;
  return id;
}

std::optional<camera::CameraFormatPreference> preferred_format(const CameraContext& context) {
  if (!context.preferences) return std::nullopt;
  std::lock_guard lock(context.preferences->format_mutex);
  const auto& f = context.preferences->format;
  // One zero voids the whole preference: 1280x720 at 0 fps reads as none, not as a size without a
  // rate. The result is a copy made under the lock, so the caller keeps no reference to the
  // guarded value.
  if (!f || f->width == 0 || f->height == 0 || f->frame_rate == 0) return std::nullopt;
  return camera::CameraFormatPreference{f->width, f->height, f->frame_rate};
}

void set_preferred_device_id(const CameraContext& context, std::string_view id) {
  if (context.preferences) context.preferences->set_device_id(id);
}

void set_preferred_format(const CameraContext& context, std::optional<camera::CameraFormatPreference> format) {
  if (!context.preferences) return;
  std::lock_guard lock(context.preferences->format_mutex);
  // Zeros are stored as given here and filtered out by preferred_format when read; an absent
  // format clears the stored one.
  if (format) context.preferences->format = session::CaptureFormat{format->width, format->height, format->frame_rate};
  else context.preferences->format.reset();
}

void emit_camera_intent(const CameraContext& context, bool intended) {
  TAVIX_INFO(kCameraSessionTarget, "session: camera-intent intended={}", intended);
  json::OrderedJson payload;
  payload["intended"] = intended;
  // An emitter that throws must not end the caller. In run_self_heal an escaping exception would
  // skip the reset of the running flag, and later loops would then refuse to start.
  try {
    if (context.emit) context.emit("camera-intent-changed", payload);
  } catch (const std::exception& e) {
    TAVIX_WARN(kCameraSessionTarget, "session: failed to emit camera-intent-changed: {}", e.what());
  }
}

void emit_publish_state(const CameraContext& context, bool publishing, std::optional<std::string> error) {
  json::OrderedJson payload;
  payload["publishing"] = publishing;
  // The key is written even without an error, as an explicit null, so receivers find the same two
  // keys in each event.
  payload["error"] = error ? json::OrderedJson(*error) : json::OrderedJson(nullptr);
  try {
    if (context.emit) context.emit("camera-publish-state", payload);
  } catch (const std::exception& e) {
    TAVIX_WARN(kCameraSessionTarget, "session: failed to emit camera-publish-state: {}", e.what());
  }
}

// Takes the publication out of the room only if it belongs to the capture with this status. The
// status pointer serves as the identity: a watch that outlived its publication meets a different
// status or an empty slot, gets null, and leaves a newer camera alone. The check and the removal
// share one in_state call so that nothing can come between them.
Task<std::shared_ptr<CameraPublication>> take_publication_if(session::SessionState& session,
                                                             std::shared_ptr<camera::CaptureStatus> status) {
  auto take = [&](session::JoinedRoom* joined) -> std::shared_ptr<CameraPublication> {
    if (!joined || !joined->camera) return nullptr;
    // The cast is unchecked, so whatever is stored as the room's camera must be a
    // CameraPublication.
    auto* publication = static_cast<CameraPublication*>(joined->camera.get());
    if (publication->status != status) return nullptr;
    // Emptying the slot makes the caller the one owner of the teardown; a later stop finds nothing
    // to take.
    return std::static_pointer_cast<CameraPublication>(std::exchange(joined->camera, nullptr));
  };
  co_return co_await session.in_state(std::move(take));
}

bool camera_published(session::SessionState& session) { return session.has_camera(); }

namespace {

std::uint64_t generation_of(const session::SessionState& session) { return session.room_generation->load(); }

// Unsigned subtraction would wrap if a counter went backwards: 5 after 8 counts as 0 growth, not
// as a huge number.
std::uint64_t grew(std::uint64_t now, std::uint64_t before) { return now > before ? now - before : 0; }

}  // namespace

// Stops the capture on the blocking pool, because stopping may block. The capture moves into a
// pointer held by this coroutine, the job gets only a raw pointer, and the object is destroyed
// after the job has ended. A null capture is a no-op.
Task<void> release_capture(CameraContext context, std::unique_ptr<camera::CameraCapture> capture) {
  if (!capture) co_return;
  std::shared_ptr<camera::CameraCapture> held(std::move(capture));
  auto drop = [capture = held.get()] {
    capture->stop();
    return true;
  };
  try {
    auto dropping = run_blocking(context.rt(), std::move(drop));
    co_await std::move(dropping);
  } catch (...) {
    // The failure stops here, so that unpublish_camera still goes on to remove the track.
    TAVIX_WARN(kCameraSessionTarget, "session: camera capture cleanup task failed");
  }
}

// Tears down a publication that is already out of the session, or was never stored there. The
// parameter keeps the object alive while the blocking job uses its raw pointer.
Task<void> unpublish_camera(CameraContext context, std::shared_ptr<CameraPublication> publication, bool stop_watch) {
  // The pump ends before the capture goes, so no frame reaches a track
  // that is being removed.
  auto stop_pump = [p = publication.get()] {
    p->stop_pump();
    return true;
  };
  auto stopping = run_blocking(context.rt(), std::move(stop_pump));
  co_await std::move(stopping);
  // The capture watch passes false: it is itself the caller then, and returns on its own once the
  // teardown is done.
  if (stop_watch) publication->watch.cancel();
  auto releasing = release_capture(context, std::move(publication->capture));
  co_await std::move(releasing);
  // A failed removal is only logged, since the room may be gone already and the local cleanup
  // below must still happen.
  if (publication->push) {
    auto removing = publisher::unpublish_camera_track(*publication->push);
    auto removed = co_await std::move(removing);
    if (!removed) {
      TAVIX_WARN(kCameraSessionTarget, "session: camera unpublish failed (room already closed?): {}",
                 removed.error().display());
    }
  }
  publication->push.reset();
  publication->status.reset();
}

// Stops whatever camera is published; the caller holds the camera's turn. The record is taken out
// first, so the session no longer counts the camera as published while the slower teardown runs.
Task<void> stop_camera_publish(CameraContext context) {
  auto& session = *context.session;
  auto publication = std::static_pointer_cast<CameraPublication>(co_await session.take_camera());
  if (publication) {
    TAVIX_INFO(kCameraSessionTarget, "session: stop_camera_publish begin");
    auto unpublishing = unpublish_camera(context, publication, true);
    co_await std::move(unpublishing);
    camera_self_view::clear();
    TAVIX_INFO(kCameraSessionTarget, "session: stop_camera_publish done (camera released)");
  }
  // Sent even when nothing was published, for example when the camera was wanted but had not
  // started yet. The flag is read rather than assumed false, so a caller that leaves the intent
  // set has true announced.
  emit_camera_intent(context, session.camera_wanted.load());
}

Task<void> stop_camera_for_close(CameraContext context, const session::Turn& join) {
  if (!context.session) co_return;
  // The guard lives until the function returns, so the whole teardown runs under the camera's
  // turn, taken while the join's turn is still held.
  auto guard = co_await join.then(session::Operation::camera);
  auto stopping = stop_camera_publish(context);
  co_await std::move(stopping);
}

// The lower bounds are inclusive: 24 is healthy, 23.9 reduced, 10 reduced, 9.9 severe. Infinity is
// tested first because it would otherwise pass as healthy; NaN fails each comparison and ends as
// stalled, like zero.
std::string_view cadence_of(double fps) {
  if (std::isinf(fps)) return "unknown";
  if (fps >= 24) return "healthy";
  if (fps >= 10) return "reduced";
  if (fps > 0) return "severe";
  return "stalled";
}

// The upper bounds are inclusive: 2 losses are low, 3 and 10 are high, 11 is saturated.
std::string_view backpressure_of(std::uint64_t losses) {
  if (losses == 0) return "none";
  if (losses <= 2) return "low";
  if (losses <= 10) return "high";
  return "saturated";
}

// Compares two counter snapshots: the line prints running totals, the rates cover only the
// interval. Over 5 s, captured 100 to 220 and pushed 100 to 215 give 24.0 and 23.0 fps; with 5
// losses the event says healthy capture, reduced encode and high backpressure. Without elapsed
// time both rates stay 0 and read as stalled.
HealthReport health_tick(const CameraStats& now, const CameraStats& before, double elapsed) {
  double capture_fps = 0, encode_fps = 0;
  if (elapsed > 0) {
    capture_fps = double(grew(now.captured, before.captured)) / elapsed;
    encode_fps = double(grew(now.pushed, before.pushed)) / elapsed;
  }
  const std::uint64_t losses = camera::saturating_add(grew(now.dropped_push, before.dropped_push),
                                                      grew(now.overwritten_latest, before.overwritten_latest));
  HealthReport report;
  report.line = fmt::format(
      "session: camera publish health -- captured={} pushed={} dropped_push={} overwritten_latest={} "
      "capture_fps={:.1f} encode_fps={:.1f}",
      now.captured, now.pushed, now.dropped_push, now.overwritten_latest, capture_fps, encode_fps);
  const auto capture_cadence = cadence_of(capture_fps), encode_cadence = cadence_of(encode_fps);
  // Three losses is where backpressure_of moves from low to high, so one or two lost frames at
  // healthy rates are logged without an event. Keep the two limits in step.
  if (losses >= 3 || capture_cadence != "healthy" || encode_cadence != "healthy") {
    json::OrderedJson event;
    event["camera_direction"] = "publish";
    event["session_role"] = "sharer";
    event["stall_cause"] = "not_applicable";
    event["capture_cadence"] = capture_cadence;
    event["encode_cadence"] = encode_cadence;
    event["queue_backpressure"] = backpressure_of(losses);
    event["decoder_render_health"] = "not_applicable";
    report.event = std::move(event);
  }
  return report;
}

void CameraPublication::stop_pump() {
  {
    // The flag is set under the mutex the pump waits with. Otherwise the notify could fall between
    // the pump's check and its sleep, and the join would last until the next health tick.
    std::lock_guard lock(sink.shared->ready_mutex);
    sink.shared->stopping = true;
  }
  sink.shared->ready_cv.notify_all();
  // Both the unpublish and the destructor come here; the joinable check skips the second join.
  if (pump.joinable()) pump.join();
}

void run_frame_pump(const Timing& timing, camera::FrameSink sink, std::shared_ptr<publisher::CameraPushContext> push) {
  auto& shared = *sink.shared;
  CameraStats before = sink.stats_snapshot();
  auto tick_at = Clock::now();
  auto next_tick = tick_at + timing.health_interval;
  while (true) {
    bool woke = false;
    {
      std::unique_lock lock(shared.ready_mutex);
      // Times out at the next tick even when no frame arrives, so a stalled camera still gets its
      // health reports.
      shared.ready_cv.wait_until(lock, next_tick, [&] { return shared.frame_ready || shared.stopping; });
      // Stopping wins over a waiting frame, which is then never pushed.
      if (shared.stopping) return;
      // Cleared before the frame is taken, so a frame delivered from here on sets the flag again
      // and causes another round. Such a round may find the slot already empty, which the check on
      // take_latest covers.
      woke = std::exchange(shared.frame_ready, false);
    }
    if (woke) {
      if (auto frame = sink.take_latest()) {
        // The push runs with neither lock held, so a slow push does not block the side that
        // signals new frames; the stats lock covers only the counter.
        const bool dropped = publisher::push_camera_nv12(*push, frame->y, frame->uv, frame->width, frame->height,
                                                         frame->timestamp);
        std::lock_guard lock(shared.stats_mutex);
        auto& counter = dropped ? shared.stats.dropped_push : shared.stats.pushed;
        counter = camera::saturating_add(counter, 1);
      }
    }
    const auto now = Clock::now();
    // Checked after frames as well as after timeouts, so a steady stream of frames cannot hold
    // back the reports.
    if (now >= next_tick) {
      const CameraStats stats = sink.stats_snapshot();
      const auto report = health_tick(stats, before, std::chrono::duration<double>(now - tick_at).count());
      TAVIX_INFO(kCameraSessionTarget, "{}", report.line);
      if (report.event) publisher::emit_diagnostic_event("camera-health", nlohmann::json(*report.event));
      before = stats;
      tick_at = now;
      // Counted from now, not from the missed deadline: a tick due at 5.0 s but run at 5.3 s puts
      // the next at 10.3 s, with no burst to catch up. The rates divide by the real elapsed time
      // for the same reason.
      next_tick = now + timing.health_interval;
    }
  }
}

Task<void> run_capture_watch(CameraContext context, std::uint64_t generation,
                             std::shared_ptr<camera::CaptureStatus> status, CancellationToken token) {
  auto& session = *context.session;
  while (!token.is_cancelled()) {
    if (generation_of(session) != generation) co_return;
    if (auto error = status->last_error()) {
      auto guard = co_await session.turn(session::Operation::camera);
      // Waiting for the turn can take as long as a whole start or close, so the generation is
      // compared again before anything is touched.
      if (generation_of(session) != generation) co_return;
      auto publication = co_await take_publication_if(session, status);
      // Null means that a stop got the publication first and has done the teardown and the
      // announcing.
      if (!publication) co_return;
      auto unpublishing = unpublish_camera(context, publication, false);
      co_await std::move(unpublishing);
      // Cleared under the turn and before the events, so a self-heal loop that wakes later sees
      // that the camera is no longer wanted.
      session.camera_wanted.store(false);
      emit_camera_intent(context, false);
      emit_publish_state(context, false, *error);
      co_return;
    }
    if (!co_await token.sleep_for(context.timing->watch_interval)) co_return;
  }
}

// Runs the start sequence under the camera's turn, which the caller holds. Each failure gives back
// what was acquired so far: the capture alone before the track exists, the whole publication
// after.
Task<Result<bool>> start_camera_publish(CameraContext context, std::optional<std::string> device_id,
                                        std::optional<camera::CameraFormatPreference> format) {
  auto& session = *context.session;
  // The caller must have set the intent beforehand; a camera turned off while the caller waited
  // for its turn ends here, before a device is opened.
  if (!session.camera_wanted.load()) co_return fail(std::string(kCancelled));
  if (camera_published(session)) {
    TAVIX_INFO(kCameraSessionTarget, "session: start_camera_publish -- already publishing, no-op");
    co_return false;
  }
  auto joined = session.room_and_identity();
  if (!joined) co_return fail(std::string(kNotInRoom));
  room::Room room = joined->first->room();
  const std::string identity = joined->second;
  // Read before the first wait; the later checks compare against it to notice a close.
  const std::uint64_t generation = generation_of(session);
  TAVIX_INFO(kCameraSessionTarget, "session: start_camera_publish begin (identity '{}')",
             logging::neutralize_quotes(identity));

  camera::FrameSink sink(context.rt().executor());
  auto& backend = context.capture_backend();
  std::unique_ptr<camera::CameraCapture> capture;
  try {
    // The references stay valid because this coroutine is suspended until the job has finished.
    auto open = [&backend, &device_id, &format, &sink]() {
      return camera::start_capture(backend, device_id, format, sink);
    };
    auto opening = run_blocking(context.rt(), std::move(open));
    auto started = co_await std::move(opening);
    if (!started) co_return fail(started.error().text());
    capture = std::move(*started);
  } catch (const std::exception& e) {
    co_return fail(fmt::format("camera capture task failed: {}", e.what()));
  }
  // Held separately because the capture is moved away on the failure path, where the status is
  // still asked for its error.
  auto status = capture->status();
  TAVIX_INFO(kCameraSessionTarget, "session: start_camera_publish capture running, waiting for first frame");

  // The first frame's size, waited for on the blocking pool.
  const auto limit = context.timing->first_frame_limit;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  std::string wait_error;
  try {
    auto wait = [shared = sink.shared.get(), limit]() {
      const auto end = Clock::now() + limit;
      while (true) {
        // The frame is looked for before the clock, so one that arrives right at the limit still
        // counts. The loop occupies a blocking-pool thread until a frame or the limit, 5 s by
        // default.
        if (auto got = shared->first_frame.try_receive()) return std::optional(*got);
        if (Clock::now() >= end) return std::optional<std::pair<std::uint32_t, std::uint32_t>>();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    };
    auto waiting = run_blocking(context.rt(), std::move(wait));
    size = co_await std::move(waiting);
    if (!size) {
      wait_error = fmt::format(
          "no camera frames within {}s (camera held by another app, or the device never started streaming?)",
          std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    }
  } catch (const std::exception& e) {
    wait_error = fmt::format("camera size wait panicked: {}", e.what());
  }
  if (!size) {
    TAVIX_WARN(kCameraSessionTarget, "session: camera first-frame wait failed ({}); releasing the capture", wait_error);
    const auto released_at = Clock::now();
    auto releasing = release_capture(context, std::move(capture));
    co_await std::move(releasing);
    const double took = std::chrono::duration<double>(Clock::now() - released_at).count();
    if (took >= 1.0) {
      TAVIX_WARN(kCameraSessionTarget, "session: camera capture release took {:.1f}s after the first-frame failure",
                 took);
    }
    // The capture's own error names the cause better than the timeout text, so it is preferred
    // when there is one.
    const std::string error = status->last_error().value_or(wait_error);
    TAVIX_WARN(kCameraSessionTarget, "session: start_camera_publish failed: {}", error);
    co_return fail(error);
  }
  const auto [width, height] = *size;

  // Opening and waiting may have taken seconds, and a room close clears the intent and raises the
  // generation without waiting for this turn. No track exists yet, so releasing the capture is
  // enough.
  if (!session.camera_wanted.load() || generation_of(session) != generation) {
    auto releasing = release_capture(context, std::move(capture));
    co_await std::move(releasing);
    co_return fail(std::string(kCancelled));
  }
  const auto [num, den] = capture->frame_rate();
  // A zero denominator counts as 1, so 30/0 gives 30 instead of a division by zero; 30000/1001
  // gives about 29.97.
  const double fps = double(num) / double(den == 0 ? 1 : den);
  auto publishing = publisher::publish_camera_track(context.rt(), room, identity, width, height, fps);
  auto push = co_await std::move(publishing);
  if (!push) {
    TAVIX_WARN(kCameraSessionTarget, "session: start_camera_publish track publish failed: {}", push.error());
    auto releasing = release_capture(context, std::move(capture));
    co_await std::move(releasing);
    co_return fail(push.error());
  }
  // The track is published but the pump does not exist yet, so no frame is pushed during this
  // wait.
  if (context.timing->settle_sleep) co_await context.timing->settle_sleep(context.timing->settle);
  else co_await sleep_for(context.timing->settle);

  // Read now, because the next lines move the capture into the publication.
  const bool fallback = capture->used_default_fallback();
  auto publication = std::make_shared<CameraPublication>(sink);
  publication->capture = std::move(capture);
  publication->status = status;
  publication->push = *push;
  // The thread gets its own copies of the sink and the push context, not the publication. Holding
  // the publication would keep it alive from its own pump, and its destructor could end up joining
  // the thread it runs on.
  publication->pump = NamedThread({.name = "tavix-camera-pump"}, [timing = context.timing, sink, push = *push] {
    run_frame_pump(*timing, sink, push);
  });
  // Spawned before the record is stored. If the capture fails in between, the watch waits for the
  // turn that the caller of this start still holds, so it looks for the record only after it has
  // been stored or torn down.
  context.rt().spawn("camera-capture-watch", run_capture_watch(context, generation, status, publication->watch));

  bool stored = false;
  // A room being closed can still hold its record while the close waits for the camera's turn; the
  // changed generation keeps a new camera out of it.
  if (generation_of(session) == generation) stored = co_await session.set_camera_if_none(publication);
  if (!stored) {
    TAVIX_WARN(kCameraSessionTarget,
               "session: start_camera_publish -- room left (or camera raced on) mid-start; tearing down");
    auto unpublishing = unpublish_camera(context, publication, true);
    co_await std::move(unpublishing);
    co_return fail(std::string(kNotInRoom));
  }
  TAVIX_INFO(kCameraSessionTarget, "session: start_camera_publish succeeded ({}x{})", width, height);
  co_return fallback;
}

Task<void> run_self_heal(CameraContext context) {
  if (!context.session) co_return;
  auto& session = *context.session;
  bool expected = false;
  // The exchange lets one caller through and turns the others away. From here on the flag must be
  // reset at the end, which is why the loop leaves by break and not by co_return.
  if (!session.camera_self_heal_running.compare_exchange_strong(expected, true)) {
    TAVIX_INFO(kCameraSessionTarget, "session: camera self-heal already running -- not starting a second loop");
    co_return;
  }
  const std::uint64_t generation = generation_of(session);
  std::string last_error = "camera publish failed";
  // Starts as exhausted so that running out of delays needs no extra step; with an empty delay
  // list no attempt is made and the general error text is reported.
  enum class End { succeeded, cancelled, exhausted } end = End::exhausted;
  const auto& delays = context.timing->heal_delays;
  const std::size_t total = delays.size();
  for (std::size_t n = 1; n <= total; ++n) {
    if (context.timing->heal_sleep) co_await context.timing->heal_sleep(delays[n - 1]);
    else co_await sleep_for(delays[n - 1]);
    if (generation_of(session) != generation || !session.camera_wanted.load()) {
      TAVIX_INFO(kCameraSessionTarget,
                 "session: camera self-heal cancelled before attempt {} (room left or camera turned off)", n);
      end = End::cancelled;
      break;
    }
    if (camera_published(session)) {
      end = End::succeeded;
      break;
    }
    // Only a placeholder, since the result needs a value before the block; the attempt overwrites
    // it.
    Result<bool> attempt = fail(std::string());
    {
      // The turn is held for one attempt and given back before the next sleep, so a stop need not
      // wait for the whole loop.
      auto guard = co_await session.turn(session::Operation::camera);
      auto attempt_task = start_camera_publish(context, preferred_device_id(context), preferred_format(context));
      attempt = co_await std::move(attempt_task);
    }
    if (attempt) {
      end = End::succeeded;
      break;
    }
    last_error = attempt.error();
    TAVIX_WARN(kCameraSessionTarget, "session: camera self-heal attempt {}/{} failed: {}", n, total, last_error);
  }
  if (end == End::exhausted) {
    {
      // The intent is written under the camera's turn, like every other write.
      auto guard = co_await session.turn(session::Operation::camera);
      session.camera_wanted.store(false);
    }
    TAVIX_ERROR(kCameraSessionTarget,
                "session: camera publish self-heal exhausted its retries -- camera intent cleared: {}", last_error);
    // The events belong to the room the loop began in; after a room change nothing is announced. A
    // cancelled loop sends none either.
    if (generation_of(session) == generation) {
      emit_camera_intent(context, false);
      emit_publish_state(context, false, last_error);
    }
  } else if (end == End::succeeded) {
    // The camera may have been stopped since the attempt gave its turn back, so the state is read
    // again under the turn before it is announced as publishing.
    auto guard = co_await session.turn(session::Operation::camera);
    if (camera_published(session) && session.camera_wanted.load()) emit_publish_state(context, true, std::nullopt);
  }
  session.camera_self_heal_running.store(false);
}

}  // namespace tavix::camera_session
