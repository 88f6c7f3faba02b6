#include "meeting/share_watchdog.hpp"

#include "meeting/session_events.hpp"
#include "meeting/share_stop.hpp"
#include "telemetry/analytics/analytics.hpp"
#include "telemetry/analytics/product_event.hpp"

namespace tavix::meeting {

std::optional<std::string> share_capture_failure(const capture::CaptureStatus& status) {
  return status.terminal_error();
}

json::OrderedJson capture_failure_payload(std::uint32_t window_id, const std::string& failure) {
  json::OrderedJson error = json::OrderedJson::object();
  error["kind"] = "capture";
  error["message"] = failure;
  json::OrderedJson payload = json::OrderedJson::object();
  payload["windowId"] = window_id;
  payload["wasStarting"] = false;
  payload["error"] = std::move(error);
  return payload;
}

Task<void> watch_share_capture(const MeetingApp& app, ShareCaptureWatchdogInputs inputs) {
  std::optional<std::string> failure;
  // The first tick comes at once, so a failure already recorded at the
  // share start is handled without a wait.
  for (bool first = true;; first = false) {
    if (!first && !co_await inputs.cancel.sleep_for(inputs.interval)) co_return;
    if (inputs.cancel.is_cancelled()) co_return;
    if (inputs.generation->load() != inputs.start_generation) co_return;
    failure = inputs.status ? share_capture_failure(*inputs.status) : std::nullopt;
    if (failure) break;
  }

  auto session = inputs.session;
  if (!session) co_return;
  // The same lock as a toggle and a control-mode change, held across the
  // whole stop so that neither interleaves with it.
  auto guard = co_await session->turn(session::Operation::share);
  if (inputs.generation->load() != inputs.start_generation) co_return;
  std::optional<session::ShareEntry> entry = (co_await session->take_share(inputs.window_id)).entry;
  // Stopped by someone else meanwhile, or no room: nothing to tell.
  if (!entry) co_return;
  if (inputs.stop) co_await inputs.stop(std::move(*entry));
  else co_await stop_share(app, *session, std::move(*entry), inputs.room);
  analytics::capture(analytics::product_event::share_stopped(analytics::ShareStopReason::capture_failed));
  emit_share_state(app, inputs.window_id, false);
  app.emit("share-error", capture_failure_payload(inputs.window_id, *failure));
}

void spawn_share_capture_watchdog(WatchdogArgs args) {
  ShareCaptureWatchdogInputs inputs;
  inputs.window_id = args.window_id;
  inputs.status = args.status;
  inputs.generation = args.generation;
  inputs.start_generation = args.join_generation;
  inputs.session = args.session;
  inputs.room = args.room;
  inputs.cancel = args.cancel;
  args.app->rt().spawn("share-capture-watchdog",
                       [](std::shared_ptr<const MeetingApp> app, ShareCaptureWatchdogInputs in) -> Task<void> {
                         co_await watch_share_capture(*app, std::move(in));
                       }(args.app, std::move(inputs)));
}

}  // namespace tavix::meeting
