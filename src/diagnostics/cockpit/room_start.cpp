/*
 * Switches the shared diagnostics state over to a newly joined room and launches the two
 * background tasks that serve it. The generation number ties these together: it is raised first,
 * and both tasks carry the new value. Without a state object the function logs a warning and
 * starts nothing.
 */
#include "diagnostics/cockpit/room_start.hpp"

#include <boost/asio/co_spawn.hpp>

#include "diagnostics/cockpit/journal.hpp"
#include "diagnostics/cockpit/poller.hpp"
#include "diagnostics/cockpit/state.hpp"
#include "diagnostics/records/types.hpp"
#include "logging/log.hpp"
#include "logging/redact.hpp"

namespace tavix::diagnostics {

std::optional<std::string> server_host_of(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view piece = url.substr(sep + 3);
  if (auto next = piece.find("://"); next != std::string_view::npos) piece = piece.substr(0, next);
  if (auto cut = piece.find_first_of("/?"); cut != std::string_view::npos) piece = piece.substr(0, cut);
  if (piece.empty()) return std::nullopt;
  return std::string(piece);
}

namespace {

// The callback keeps the bare pointer, so what must outlive the task; the callers pass string
// literals.
void spawn(const DiagnosticsApp& app, const char* what, Task<void> task) {
  asio::co_spawn(app.executor, std::move(task), [what](std::exception_ptr e) {
    if (e) report_task_failure(what, e);
  });
}

}  // namespace

void start_for_room(const DiagnosticsApp& app, std::shared_ptr<room::RoomView> room, std::string room_name,
                    std::string server_url, std::string local_identity) {
  if (!app.state) {
    TAVIX_WARN(records::kLogTarget, "diagnostics: DiagnosticsState not managed -- cockpit disabled this run");
    return;
  }
  auto state = app.state;
  // fetch_add returns the old value: 4 becomes 5, and 5 is this room's generation. Raising it
  // before the reset matters, because an old poll that takes the lock after the reset then fails
  // its generation check and cannot refill the cleared tables.
  const std::uint64_t generation = state->diagnostics_generation.fetch_add(1) + 1;
  {
    auto lock = state->lock();
    auto& d = state->data();
    d.connected = true;
    d.room_name = room_name;
    d.server_host = server_host_of(server_url);
    d.local_identity = local_identity;
    d.room_reconnects = 0;
    d.connection_qualities.clear();
    d.peer_rtt_ms.reset();
    d.history.clear();
    d.tracks.clear();
    clear_room_tables(d);
  }
  const std::string quoted_room = logging::neutralize_quotes(room_name);
  journal_append(*state, app, "connection",
                 "Joined room '" + quoted_room + "' as '" + logging::neutralize_quotes(local_identity) + "'");
  TAVIX_INFO(records::kLogTarget, "{}",
             "diagnostics: started for room '" + quoted_room + "' (generation " + std::to_string(generation) + ")");

  // Must come before the poller's spawn, which moves the room pointer away.
  auto events = room->subscribe();
  spawn(app, "diagnostics event journal", event_journal_loop(app, state, generation, room_name, std::move(events)));
  spawn(app, "diagnostics stats poller",
        stats_poller(app, state, generation, std::move(room), std::move(local_identity)));
}

}  // namespace tavix::diagnostics
