#include "meeting/share_stop.hpp"

#include <algorithm>

#include "logging/log.hpp"
#include "overlays/hover_tab/hover_core.hpp"
#include "share/capture/window_source.hpp"
#include "share/publisher/publication.hpp"
#include "share/publisher/source_metadata.hpp"
#include "telemetry/analytics/analytics.hpp"
#include "telemetry/analytics/product_event.hpp"

namespace tavix::meeting {

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  const std::int64_t ns = std::max<std::int64_t>(0, elapsed.count());
  struct Unit {
    std::int64_t size;
    const char* suffix;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "µs"}, {1, "ns"}};
  for (const auto& unit : kUnits) {
    if (ns < unit.size && unit.size != 1) continue;
    std::string out = std::to_string(ns / unit.size);
    std::int64_t rest = ns % unit.size;
    if (rest != 0) {
      // The fraction in as many digits as the unit has, trailing zeros off.
      std::string digits = std::to_string(rest);
      std::size_t width = 0;
      for (std::int64_t s = unit.size; s > 1; s /= 10) ++width;
      digits.insert(0, width - digits.size(), '0');
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      out += "." + digits;
    }
    return out + unit.suffix;
  }
  return "0ns";
}

Task<void> spawn_share_capture_cleanup(Runtime& rt, std::shared_ptr<capture::CaptureHandle> capture) {
  if (!capture) co_return;
  try {
    // By reference only: this compiler destroys a blocking job's captured
    // objects twice. `capture` lives in this frame while the job runs.
    auto job = [&] {
      capture->stop();
      capture.reset();
      return true;
    };
    co_await run_blocking(rt, std::move(job));
  } catch (...) {
    TAVIX_WARN(kSessionTarget, "windows session: share capture cleanup task failed");
  }
}

Task<void> stop_share(const MeetingApp& app, session::SessionState& session, session::ShareEntry entry,
                      std::shared_ptr<session::RoomConnection> room) {
  const auto started = std::chrono::steady_clock::now();
  const auto elapsed = [&] { return format_elapsed(std::chrono::steady_clock::now() - started); };
  const auto& hooks = app.hooks.share;
  const auto& env = hooks.environment;
  const std::uint32_t window_id = entry.window_id;

  session.capture_choices.forget(window_id);

  std::vector<ScreenAudioChange> changes;
  if (hooks.release_screen_audio_claim) {
    auto release = [&](session::JoinedRoom* joined) {
      return joined ? hooks.release_screen_audio_claim(*joined, entry.serial) : std::vector<ScreenAudioChange>{};
    };
    changes = co_await session.in_state(std::move(release));
  }
  if (!changes.empty() && hooks.apply_screen_audio_changes)
    hooks.apply_screen_audio_changes(std::make_shared<const MeetingApp>(app), std::move(changes));

  if (entry.frame_pump) entry.frame_pump->cancel();
  if (entry.metadata_task) {
    entry.metadata_task->cancel();
    entry.metadata_task.reset();
  }

  // A drag of the hover tab on this window ends where it began.
  if (auto drag = hover_tab::active_drag(); drag && drag->window_id == window_id && app.hooks.reset_hover_tab)
    app.hooks.reset_hover_tab();

  if (hooks.revoke_window_remote_control) hooks.revoke_window_remote_control(window_id, "share stopped");

  if (entry.kind == publisher::ShareKind::display_region) env.capture.catalog->set_share_flags(window_id, false);

  // A window the hover tab is shown on keeps its place in the registry under
  // a new id (the old one turns stale, so nothing aimed at the share reaches
  // it), and the tab follows it there; every other stopped id is released.
  bool reissued = false;
  if (entry.kind == publisher::ShareKind::window)
    if (auto presented = hover_tab::current_presentation(); presented && presented->window_id == window_id) {
      auto [moved, fresh] = env.capture.registry->reissue(window_id);
      if (moved) {
        reissued = true;
        if (hooks.retarget_hover_tab) (void)hooks.retarget_hover_tab(window_id, fresh);
        TAVIX_DEBUG(kSessionTarget, "windows session: share {} target token replaced for active hover tab", window_id);
      }
    }
  if (!reissued && !env.capture.registry->release(window_id))
    TAVIX_DEBUG(kSessionTarget, "windows session: share {} target token was already invalidated", window_id);
  // The cached window list still hands out the released id; the next list
  // registers the window afresh, so sharing it again finds it.
  capture::invalidate_list_cache();

  auto capture = std::move(entry.capture);
  co_await spawn_share_capture_cleanup(app.rt(), std::move(capture));

  if (entry.region_restore) {
    entry.region_restore->restore();
    entry.region_restore.reset();
  }
  TAVIX_INFO(kSessionTarget, "windows session: share {} capture dropped ({})", window_id, elapsed());

  std::shared_ptr<publisher::PublishedVideo> record;
  if (entry.published_track) {
    std::lock_guard lock(entry.published_track->mutex);
    record = entry.published_track->record;
  }
  if (record) {
    auto gone = co_await publisher::unpublish_track(*record);
    if (gone) TAVIX_INFO(kSessionTarget, "windows session: share {} unpublished ({})", window_id, elapsed());
    else
      TAVIX_WARN(kSessionTarget, "windows session: share unpublish failed (room already closed?): {}",
                 gone.error().display());
  }

  if (room) {
    auto send = publisher::room_metadata_sender(room->room().local_participant());
    co_await room->metadata.clear_share(send, window_id);
  }

  if (hooks.remove_overlay) hooks.remove_overlay(window_id);
  TAVIX_INFO(kSessionTarget, "windows session: share {} fully stopped ({})", window_id, elapsed());
}

Task<expected<void, ShareError>> stop_share_token(const MeetingApp& app, session::SessionState& session,
                                                  std::uint32_t window_id) {
  TAVIX_INFO(kSessionTarget, "windows session: stop_share_token begin for token {}", window_id);
  auto taken = co_await session.take_share(window_id);
  if (!taken.joined) co_return unexpected(ShareError::not_in_room());
  if (!taken.entry) co_return unexpected(ShareError::window_not_found(window_id));
  co_await stop_share(app, session, std::move(*taken.entry), std::move(taken.room));
  analytics::capture(analytics::product_event::share_stopped(analytics::ShareStopReason::user));
  // Remote control's injection keeps which native window took a window's keys.
  if (app.hooks.share.forget_key_targets) app.hooks.share.forget_key_targets(window_id);
  TAVIX_INFO(kSessionTarget, "windows session: stop_share_token done for token {}", window_id);
  co_return expected<void, ShareError>{};
}

}  // namespace tavix::meeting
