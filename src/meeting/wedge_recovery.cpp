/*
 * Swaps a wedged share's published track for a new one in four stages: read the share's cell,
 * publish a replacement, put it in if the cell is unchanged, then unpublish the publication that
 * lost. The publish is awaited with no lock held, so what was read before it is checked again at
 * the swap. The two public functions feed each other: a recovery builds its replacement's callback
 * with the next generation, and that callback spawns the next recovery as a task.
 */
#include "meeting/wedge_recovery.hpp"

#include "logging/log.hpp"
#include "share/capture/target_catalog.hpp"

namespace tavix::meeting {

namespace {

// Fills only the ports the caller left empty, so one can be overridden alone. The default
// `start_tasks` keeps the runtime's address, and the filled ports are copied into the next
// callback, so the runtime must outlive both.
void fill_defaults(const MeetingApp& app, WedgeRecoveryPorts& ports) {
  if (!ports.publish) ports.publish = publisher::publish_window_share;
  if (!ports.start_tasks) {
    ports.start_tasks = [runtime = &app.rt()](const publisher::PublishedVideo& published,
                                              publisher::WedgedEncoderRecovery recovery) {
      publisher::start_window_share_tasks(*runtime, published, std::move(recovery));
    };
  }
  if (!ports.unpublish) {
    ports.unpublish = [](const publisher::PublishedVideo& published, std::chrono::steady_clock::duration limit) {
      return publisher::unpublish_for_recovery(published, limit);
    };
  }
}

// The retry loop logs `UnpublishTimedOut` on a branch of its own; here the fixed text covers an
// error that is not a room error.
std::string unpublish_error_text(const publisher::RecoveryUnpublishError& error) {
  if (const auto* room = std::get_if<room::RoomModelError>(&error)) return room->display();
  return "timed out";
}

}  // namespace

std::string_view wedge_step_label(std::uint32_t step) {
  return step == 0 ? "recreate the encoder" : "fall back to the software H.264 encoder";
}

Task<WedgeRecoveryOutcome> recover_wedged_encoder(std::shared_ptr<const MeetingApp> app,
                                                  std::weak_ptr<SessionState> weak, WedgeRecoveryRequest request,
                                                  WedgeRecoveryPorts ports) {
  fill_defaults(*app, ports);
  // The strong reference is kept until the coroutine ends, so the session cannot go away during
  // the awaits below.
  auto session = weak.lock();
  if (!session) co_return WedgeRecoveryOutcome::skipped;
  const auto label = wedge_step_label(request.step);

  // Copied out as shared pointers, so both stay valid after the read ends, even if the share is
  // removed meanwhile.
  std::shared_ptr<session::PublishedTrackSlot> cell;
  std::shared_ptr<room_connection::RoomConnection> room;
  session->read_joined([&](const session::JoinedRoom* joined) {
    if (!joined) return;
    for (const auto& share : joined->shares) {
      if (share.window_id == request.window_id && share.share_instance == request.share_instance_id) {
        cell = share.published_track;
        room = joined->room;
        break;
      }
    }
  });
  std::shared_ptr<publisher::PublishedVideo> old;
  publisher::WindowShareRequest republish;
  if (cell) {
    std::lock_guard lock(cell->mutex);
    // Example: the first recovery moves the cell from 0 to 1. A late second call from the replaced
    // publication still carries 0, so `old` stays null and the recovery is skipped.
    if (cell->recovery_generation == request.callback_generation) {
      old = cell->record;
      republish.width = cell->width;
      republish.height = cell->height;
      // Zero means no rate was recorded, and the request then keeps its own default.
      if (cell->frame_rate != 0) republish.requested_fps = cell->frame_rate;
    }
  }
  if (!cell || !room || !old) {
    TAVIX_INFO(kSessionTarget, "windows session: skipping wedged-encoder recovery for stale share {} ({})",
               request.window_id, label);
    co_return WedgeRecoveryOutcome::skipped;
  }

  const std::uint32_t next_generation = request.step + 1;
  WedgedEncoderArgs next;
  next.app = app;
  next.session = session;
  next.room = room;
  next.window_id = request.window_id;
  next.share_instance = request.share_instance_id;
  next.recovery_generation = next_generation;
  // Built before the publish but handed over only after a successful swap. The ports are passed by
  // copy, because the rest of this function still uses them.
  auto callback = make_wedged_encoder_callback(std::move(next), ports);
  // The old publication's size (it may have re-anchored since the start),
  // quality and frame rate; the encoder choice is the step's.
  if (old->push) {
    republish.width = old->push->published_width();
    republish.height = old->push->published_height();
  }
  if (old->quality) {
    std::lock_guard lock(old->quality->mutex);
    republish.quality = old->quality->quality;
  }
  republish.window_id = request.window_id;
  republish.single_encoding = capture::target_catalog().get(request.window_id).has_value();
  republish.force_software = request.step == 1;
  // The share may stop or restart during this await. A failure returns before the cell is touched,
  // so the old record and its generation stay as they were.
  auto published = co_await ports.publish(room->room(), republish);
  if (!published) {
    TAVIX_WARN(kSessionTarget, "windows session: share {} wedged-encoder recovery ({}) publish failed: {}",
               request.window_id, label, published.error());
    co_return WedgeRecoveryOutcome::publish_failed;
  }
  auto replacement = std::make_shared<publisher::PublishedVideo>(std::move(*published));

  // The state mutex, then the cell's: the share must still hold this very
  // cell with the old record when the replacement goes in. The swap is the
  // cell's, which guards itself; the room is only read, and a stop takes the
  // share out on the state's strand under the same mutex, before or after.
  const bool replaced = session->read_joined([&](const session::JoinedRoom* joined) {
    std::lock_guard cell_lock(cell->mutex);
    bool current = false;
    // A different connection means the room was left and joined again, so the share found there is
    // not the one this recovery began with.
    if (joined && joined->room == room) {
      for (const auto& share : joined->shares) {
        if (share.window_id != request.window_id || share.share_instance != request.share_instance_id) continue;
        current = share.published_track == cell && cell->record == old &&
                  cell->recovery_generation == request.callback_generation;
        break;
      }
    }
    if (current) {
      cell->record = replacement;
      // The size is stored with the record, because a later recovery reads it from the cell first.
      cell->width = republish.width;
      cell->height = republish.height;
      cell->recovery_generation = next_generation;
    }
    return current;
  });
  // Runs after the locks are released, and only for a replacement that went in; a superseded one
  // gets no background tasks and its callback is dropped.
  if (replaced) ports.start_tasks(*replacement, std::move(callback));

  // The reference stays valid across the awaits because `old` and `replacement` are both owned by
  // this coroutine.
  const publisher::PublishedVideo& dropped = replaced ? *old : *replacement;
  // With the default ports this is at most three tries of 4 s each with two pauses of 500 ms,
  // about 13 s. Running out of tries does not change the outcome returned, since the swap is
  // already decided.
  for (int attempt = 1; attempt <= ports.attempts; ++attempt) {
    auto done = co_await ports.unpublish(dropped, ports.attempt_limit);
    if (done) break;
    if (std::holds_alternative<publisher::UnpublishTimedOut>(done.error())) {
      TAVIX_WARN(kSessionTarget, "windows session: share {} wedged-encoder recovery unpublish attempt {}/{} timed out",
                 request.window_id, attempt, ports.attempts);
    } else {
      TAVIX_WARN(kSessionTarget, "windows session: share {} wedged-encoder recovery unpublish attempt {}/{} failed: {}",
                 request.window_id, attempt, ports.attempts, unpublish_error_text(done.error()));
    }
    if (attempt < ports.attempts) co_await sleep_for(ports.retry_pause);
  }
  TAVIX_WARN(kSessionTarget, "windows session: share {} wedged-encoder recovery ({}) {}", request.window_id, label,
             replaced ? "republished the track"
                      : "was superseded (share stopped or already replaced); dropped the replacement");
  co_return replaced ? WedgeRecoveryOutcome::replaced : WedgeRecoveryOutcome::superseded;
}

publisher::WedgedEncoderRecovery make_wedged_encoder_callback(WedgedEncoderArgs args, WedgeRecoveryPorts ports) {
  publisher::WedgedEncoderRecovery recovery;
  recovery.steps_taken = args.recovery_generation;
  recovery.callback = [app = args.app, session = std::weak_ptr<SessionState>(args.session), window_id = args.window_id,
                       instance = args.share_instance, generation = args.recovery_generation,
                       ports = std::move(ports)](std::uint32_t step) {
    // Never blocks the monitor: the recovery is a task of its own.
    WedgeRecoveryRequest request{window_id, instance, generation, step};
    // The lambda has no captures and takes everything as parameters: those are stored in the
    // coroutine's frame, while captures would be lost with the temporary lambda.
    app->rt().spawn("share-wedge-recovery",
                    [](std::shared_ptr<const MeetingApp> a, std::weak_ptr<SessionState> s, WedgeRecoveryRequest r,
                       WedgeRecoveryPorts p) -> Task<void> {
                      (void)co_await recover_wedged_encoder(std::move(a), std::move(s), std::move(r), std::move(p));
                    }(app, session, request, ports));
  };
  return recovery;
}

}  // namespace tavix::meeting
