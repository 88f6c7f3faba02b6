/*
 * Takes a join from the wait for its turn to a running room, one awaited step after another, under
 * a single deadline that holds up to the commit. Every join that gets past the rejoin shortcut
 * takes a fresh value `g` from the session's shared generation counter, and `g` is handed to the
 * tasks and hooks so that they can tell when they are outdated. A failure before the commit moves
 * the counter on and returns an error; after the commit, the way out is `close_room`. The turn
 * taken first is held to the last return, because `close_room` requires it both at the start and
 * at the end.
 */
#include "meeting/join.hpp"

#include "base/unicode.hpp"
#include "logging/log.hpp"
#include "logging/redact.hpp"
#include "meeting/close.hpp"
#include "meeting/identity.hpp"
#include "meeting/room_loss.hpp"
#include "services/transport/room_directory.hpp"
#include "services/transport/token.hpp"
#include "telemetry/analytics/analytics.hpp"

namespace tavix::meeting {

namespace room_directory = transport::room_directory;
namespace token = transport::token;
namespace {

// Log lines here put names between single quotes, so names go through this before they are
// formatted.
std::string q(std::string_view s) { return logging::neutralize_quotes(s); }

// Blank, or "room" in any letter case, after trimming.
bool is_placeholder_name(std::string_view name) {
  // " Room " trims to "Room", is lowered to "room" and counts as a placeholder; "Rooms" has five
  // bytes and is out before the copy is made.
  std::string_view t = trim_white_space(name);
  if (t.empty()) return true;
  if (t.size() != 4) return false;
  std::string lower(t);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower == "room";
}

// Maps a token error to the reason reported to analytics only; the caller's error text comes from
// `display()`. Kinds not listed fall to `network`, so a new kind is reported as that until it gets
// its own case.
analytics::JoinFailReason token_fail_reason(const token::BackendTokenError& e) {
  using K = token::BackendTokenError::Kind;
  switch (e.kind) {
    case K::not_configured: return analytics::JoinFailReason::no_backend;
    case K::timed_out: return analytics::JoinFailReason::timeout;
    case K::invalid_response: return analytics::JoinFailReason::token;
    default: return analytics::JoinFailReason::network;
  }
}

using ConnectResult = room::RoomResult<std::shared_ptr<room_connection::RoomConnection>>;

// One connect attempt under a limit. The attempt runs as a task of its own
// and races a timer through a channel, so no cancellation reaches into the
// room model's connect (its own time limits nest inside it); an attempt that
// succeeds after its limit passed closes its room. Set up outside any
// coroutine, as this compiler destroys closures made inside one twice.
struct ConnectAttempt {
  // Carries one message per attempt: only the side that moves `state` away from 0 sends.
  std::shared_ptr<UnboundedChannel<std::optional<ConnectResult>>> outcome;          // nullopt: the limit passed
  std::shared_ptr<std::atomic<int>> state = std::make_shared<std::atomic<int>>(0);  // 0 open, 1 answered, 2 given up
  std::shared_ptr<asio::steady_timer> timer;
};

// Takes everything by value, since the detached coroutine can outlive the join that started it.
Task<void> run_connect(Executor executor, std::string url, std::string token, ConnectAttempt attempt) {
  auto result = co_await room_connection::RoomConnection::connect(executor, std::move(url), std::move(token));
  int open = 0;
  // Succeeds only while the limit has not passed. When the timer has already set 2, nobody is
  // waiting for the result, so a room that connected after all is closed here; a late failure
  // leaves nothing to undo.
  if (attempt.state->compare_exchange_strong(open, 1)) {
    attempt.outcome->send(std::move(result));
  } else if (result) {
    auto room = (*result)->room();
    co_await room.close();
  }
}

// Starts the timer and the connect side by side and returns at once; `finish_connect` waits for
// whichever comes first. An ordinary function, for the reason given at `ConnectAttempt`.
ConnectAttempt start_connect(Executor executor, const std::string& url, const std::string& token,
                             std::chrono::milliseconds limit) {
  ConnectAttempt attempt;
  attempt.outcome = std::make_shared<UnboundedChannel<std::optional<ConnectResult>>>(executor);
  attempt.timer = std::make_shared<asio::steady_timer>(executor, limit);
  attempt.timer->async_wait([state = attempt.state, outcome = attempt.outcome](boost::system::error_code ec) {
    int open = 0;
    // A cancelled timer arrives with an error code and must not send, as the answer has then been
    // taken already.
    if (!ec && state->compare_exchange_strong(open, 2)) outcome->send(std::nullopt);
  });
  asio::co_spawn(executor, run_connect(executor, url, token, attempt), asio::detached);
  return attempt;
}

// An empty result means that the limit passed or the channel gave nothing; otherwise it holds the
// connect's own success or error. The timer is cancelled only after the receive, since before that
// it is what ends the wait.
Task<std::optional<ConnectResult>> finish_connect(const ConnectAttempt& attempt) {
  auto got = co_await attempt.outcome->receive();
  attempt.timer->cancel();
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

// Seconds with one decimal: 1000 ms gives "1.0" and 40000 ms gives "40.0".
std::string pause_text(std::chrono::milliseconds pause) {
  return fmt::format("{:.1f}", static_cast<double>(pause.count()) / 1000.0);
}

// What is left of the join's whole limit, never below zero.
std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point deadline) {
  // Rounded up, so that 0.3 ms left becomes 1 ms. Zero therefore means exactly that the deadline
  // has passed, which is what the callers test for.
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
}

// A join past its whole limit, before or between its steps, gives up as a
// timed-out one.
JoinResult give_up_late(const rooms::RoomRecord& record, const Generation& generation,
                        std::chrono::milliseconds whole) {
  // Does the bookkeeping for a timed-out join: log, analytics, and a step of the generation so
  // that work started under this join's `g` no longer matches. It closes nothing; a caller that
  // already has a connection must close it first.
  const std::string error = fmt::format("the join took longer than its {}s", pause_text(whole));
  TAVIX_ERROR(kCoreTarget, "meeting_core: join of '{}' gave up: {}", q(record.name), error);
  analytics::capture(analytics::product_event::join_failed(analytics::JoinFailReason::timeout));
  generation->fetch_add(1);
  return unexpected(SessionError::room_connect(error));
}

}  // namespace

// An explicit policy wins even when `allowed` is false.
session::RemoteControlPolicy join_policy(bool allowed, std::optional<session::RemoteControlPolicy> policy) {
  if (policy) return *policy;
  return allowed ? session::RemoteControlPolicy::ask : session::RemoteControlPolicy::off;
}

// The first step of a join, so a room stays remembered even when connecting to it fails later. If
// the record can't be written the join ends here, before the current room is touched.
expected<rooms::RoomRecord, SessionError> persist_joined_record(rooms::RoomsState& rooms, std::string_view room_name) {
  auto record = rooms::upsert_room(rooms, room_name, true, std::nullopt);
  if (!record) {
    TAVIX_WARN(kCoreTarget, "meeting_core: couldn't persist a joined record for '{}': {}", q(room_name),
               record.error().display());
    return unexpected(SessionError::config(record.error().display()));
  }
  return *record;
}

rooms::RoomRecord persist_learned_display_name(rooms::RoomsState& rooms, rooms::RoomRecord record,
                                               std::string_view metadata) {
  // A real stored name wins over the room's. A stored placeholder such as "Room" counts as no name
  // and may be replaced.
  if (record.display_name && !is_placeholder_name(*record.display_name)) return record;
  // Parsed with exceptions off: malformed or empty metadata yields a discarded value, and the
  // record comes back as it was.
  auto parsed = nlohmann::json::parse(metadata, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return record;
  auto it = parsed.find("displayName");
  if (it == parsed.end() || !it->is_string()) return record;
  std::string value(trim_white_space(it->get<std::string>()));
  // A placeholder is not learned either: {"displayName":" Team Sync "} stores "Team Sync", while
  // "ROOM" changes nothing.
  if (is_placeholder_name(value)) return record;
  // A failed write costs only the learned name; the join goes on with the old record.
  auto updated = rooms::set_display_name(rooms, record.name, value);
  if (!updated) {
    TAVIX_WARN(kCoreTarget, "meeting_core: couldn't persist learned display name for joined room '{}': {}",
               q(record.name), updated.error().display());
    return record;
  }
  TAVIX_INFO(kCoreTarget, "meeting_core: learned display name '{}' for joined room '{}'", q(value), q(record.name));
  return *updated;
}

Task<JoinResult> join_room(MeetingApp app, std::shared_ptr<rooms::RoomsState> rooms,
                           std::shared_ptr<SessionState> session, JoinRequest request, JoinLimits limits) {
  // Taken before the wait for the turn, so time spent behind another join or a leave counts too.
  const auto deadline = std::chrono::steady_clock::now() + limits.whole;
  auto join_guard = co_await session->turn(session::Operation::join);

  auto persisted = persist_joined_record(*rooms, request.room_name);
  if (!persisted) co_return unexpected(std::move(persisted.error()));
  rooms::RoomRecord record = std::move(*persisted);

  // Compared by record id. This must stay ahead of `close_room` and of the generation step: a
  // repeated join would otherwise tear down the room it asks for and outdate its running tasks.
  if (auto current = session->joined_record(); current && current->id == record.id) {
    TAVIX_INFO(kSessionTarget, "windows session: already joined '{}'; treating rejoin as a no-op", q(record.name));
    co_return std::move(*current);
  }

  // Named locals throughout: this compiler destroys a temporary made inside
  // a co_await expression twice.
  const CloseReason room_switch = switch_reason();
  co_await close_room(app, *session, join_guard, room_switch);
  Generation generation = session->room_generation;
  // The value after the step is this join's own: with the counter at 7, `g` is 8. Any later step
  // makes `generation->load() == g` false for good.
  const std::uint64_t g = generation->fetch_add(1) + 1;

  if (left_until(deadline).count() == 0) co_return give_up_late(record, generation, limits.whole);

  auto& backend = app.back();
  // Gets its own limit or what is left of the whole, whichever is shorter: with 5 s left it gets 5
  // s, not 8. No result is looked at, so only the clock can end the join here.
  co_await room_directory::register_before_join(backend, record, std::min(limits.registration, left_until(deadline)));
  if (left_until(deadline).count() == 0) co_return give_up_late(record, generation, limits.whole);

  auto fetching = token::fetch_join_token(backend, record, request.identity, request.display_name);
  // Two layers come back: the outer one is empty when time ran out, the inner one holds the token
  // or the backend's error.
  auto fetched = co_await with_timeout(std::move(fetching), left_until(deadline));
  if (!fetched) co_return give_up_late(record, generation, limits.whole);
  auto token = std::move(*fetched);
  if (!token) {
    TAVIX_ERROR(kCoreTarget, "meeting_core: token request for '{}' failed: {}", q(record.name),
                token.error().display());
    analytics::capture(analytics::product_event::join_failed(token_fail_reason(token.error())));
    generation->fetch_add(1);
    co_return unexpected(SessionError::config(token.error().display()));
  }
  const token::BackendTokenResponse response = std::move(*token);

  std::shared_ptr<room_connection::RoomConnection> connection;
  // At least one attempt is made even for a limit of zero or less. Every way out of the loop
  // without a connection returns, so `connection` is set once the loop is left.
  const int attempts = std::max(1, limits.connect_attempts);
  const Executor executor = app.rt().executor();
  for (int n = 1; n <= attempts && !connection; ++n) {
    // Worked out anew for each attempt, so a late one can't run past the whole limit.
    const auto attempt_limit = std::min(limits.connect_attempt, left_until(deadline));
    if (attempt_limit.count() == 0) co_return give_up_late(record, generation, limits.whole);
    auto racing = start_connect(executor, response.url, response.token, attempt_limit);
    auto attempt = co_await finish_connect(racing);
    if (attempt && *attempt) {
      connection = std::move(**attempt);
      break;
    }
    const bool timed_out = !attempt;
    // Tells an attempt cut off by the end of the whole limit from one that merely used up its own;
    // only the latter may be retried.
    if (timed_out && left_until(deadline).count() == 0) co_return give_up_late(record, generation, limits.whole);
    const std::string error = timed_out ? fmt::format("connect attempt timed out after {}s",
                                                      limits.connect_attempt.count() / 1000)
                                        : (*attempt).error().display();
    if (n < attempts) {
      // The first failure waits `pauses[0]`, every later one `pauses[1]`, however many attempts
      // are configured.
      const auto pause = limits.pauses[std::min(n - 1, 1)];
      // A pause that would use up the remaining time is not begun: with 1500 ms left and a 2000 ms
      // pause the join gives up at once.
      if (pause >= left_until(deadline)) co_return give_up_late(record, generation, limits.whole);
      if (timed_out)
        TAVIX_WARN(kCoreTarget, "meeting_core: room connect attempt {}/{} timed out after {}s; retrying in {}s", n,
                   attempts, limits.connect_attempt.count() / 1000, pause_text(pause));
      else
        TAVIX_WARN(kCoreTarget, "meeting_core: room connect attempt {}/{} failed ({}); retrying in {}s", n, attempts,
                   error, pause_text(pause));
      co_await sleep_for(pause);
      continue;
    }
    TAVIX_ERROR(kCoreTarget, "meeting_core: LiveKit connect for '{}' (transport room '{}') failed after retries: {}",
                q(record.name), q(response.room), error);
    analytics::capture(analytics::product_event::join_failed(timed_out ? analytics::JoinFailReason::timeout
                                                                       : analytics::JoinFailReason::network));
    generation->fetch_add(1);
    co_return unexpected(SessionError::room_connect(error));
  }
  room::Room room = connection->room();

  // The room's metadata is available only now that it is connected. The updated record is the one
  // committed and returned.
  record = persist_learned_display_name(*rooms, std::move(record), room.metadata());

  // `participants` is filled in only after the commit, so `start_receivers` and the screen-audio
  // repair get a context without this join's roster.
  RoomServiceContext services{connection,
                              room,
                              record.name,
                              response.room,
                              response.url,
                              request.identity,
                              request.display_name,
                              std::make_shared<room::Room>(room),
                              nullptr,
                              generation,
                              g};
  if (app.hooks.start_receivers) app.hooks.start_receivers(services);

  // The identity colour, into the document the shares write later too.
  const publisher::MetadataSender send_metadata = publisher::room_metadata_sender(room.local_participant());
  co_await publish_identity_colour(connection->metadata, send_metadata, request.identity_palette_index);

  auto participants = std::make_shared<presence::PresenceRoster>();
  auto watch_stop = std::make_shared<session::StopSignal>(app.rt().executor());
  auto compositor_events = connection->take_compositor_events();
  if (!compositor_events)
    TAVIX_WARN(kSessionTarget, "windows session: connect-time event receiver was already consumed");
  // The screen-audio repair takes this one; without it the receiver is
  // dropped, and the room's loop stops feeding it.
  if (auto resilience = connection->take_resilience_events(); resilience && app.hooks.start_screen_audio_repair)
    app.hooks.start_screen_audio_repair(services, std::move(resilience));

  // The last moment to give up: past the limit, the room connected late is
  // closed again rather than committed behind a page that gave up on it.
  if (left_until(deadline).count() == 0) {
    auto late = connection->room();
    auto closing = late.close();
    (void)co_await std::move(closing);
    co_return give_up_late(record, generation, limits.whole);
  }

  const auto policy = static_cast<std::uint8_t>(
      join_policy(request.remote_control_allowed, request.remote_control_policy));
  // Both start out equal, and are set before the commit so that the joined room never shows with
  // the previous room's policy.
  session->remote_control_effective_policy = policy;
  session->remote_control_chosen_policy = policy;

  {
    session::JoinedRoom joined;
    joined.record = record;
    joined.identity = request.identity;
    joined.room = connection;
    joined.view = services.view;
    joined.participants = participants;
    joined.device_watch_stop = watch_stop;
    // The commit. It has to come before `start_media`, which stores the microphone and speakers
    // only into a joined room holding this very connection.
    co_await session->set_joined(std::move(joined));
  }
  // The context now shares the roster that was committed, for presence and the hooks after it.
  services.participants = participants;

  if (app.hooks.start_presence) app.hooks.start_presence(services);

  // Room loss is learnt through the compositor feed. Without the
  // connect-time receiver the feed listens on a fresh subscription, so a
  // lost room is still torn down.
  if (!compositor_events) compositor_events = room.subscribe();
  // Links the two tasks: the feed, whether the hook's or the built-in one, is given the channel
  // for disconnect reasons, and the room-loss task gets the same one.
  auto reasons = std::make_shared<UnboundedChannel<DisconnectReason>>(app.rt().executor());
  if (app.hooks.start_compositor_feed) app.hooks.start_compositor_feed(services, compositor_events, reasons);
  else app.rt().spawn("compositor feed", run_compositor_feed(app, compositor_events, generation, g, reasons));
  app.rt().spawn("room loss", handle_room_disconnect(app, session, generation, g, connection, reasons));
  app.rt().spawn("connection notices", run_connection_notices(app, room.subscribe(), generation, g));

  if (app.hooks.start_diagnostics) app.hooks.start_diagnostics(services);

  // Both stay empty without the hook and are passed on like that.
  std::optional<std::string> recording_device, playout_device;
  if (app.hooks.audio.preferred_devices)
    std::tie(recording_device, playout_device) = app.hooks.audio.preferred_devices();
  // A missing microphone or speaker does not fail the join. `ended_early` doesn't either: it only
  // skips the audio watchers, and the check of the room below decides.
  auto media = co_await start_media(app, *session, generation, g, connection, recording_device, playout_device,
                                    limits.media);
  if (media == MediaStart::completed) {
    // Read back from the session, as `completed` does not say that a device was obtained. One of
    // the two is enough for the watcher.
    const auto [microphone, playout] = session->joined_media();
    const bool has_media = microphone || playout;
    if (has_media && app.hooks.start_audio_device_watcher) app.hooks.start_audio_device_watcher(services, watch_stop);
    if (app.hooks.start_remote_audio_logger) app.hooks.start_remote_audio_logger(services);
  }

  // The room may have dropped during the media start. Reconnecting still counts as joined; another
  // state, or a generation that has moved on, leads to the close at the end.
  const auto state = room.connection_state();
  if (generation->load() == g &&
      (state == room::ConnectionState::Connected || state == room::ConnectionState::Reconnecting)) {
    TAVIX_INFO(kSessionTarget, "windows session: joined '{}' (LiveKit room '{}') as '{}'", q(record.name),
               q(response.room), q(request.identity));
    // The in-meeting marker the next start's previous-session analysis
    // looks for; its end is written where the room closes.
    TAVIX_INFO(kCoreTarget, "session: joined room '{}' (generation {})", q(record.name), g);
    analytics::capture_meeting_joined();
    // The rejoin after a lost connection ends here: what the loss stopped is
    // shared again when it was this room.
    if (auto lost = co_await session->finish_rejoin(record.id); !lost.empty())
      app.rt().spawn("lost shares", restart_lost_shares(std::make_shared<const MeetingApp>(app), session, generation, g,
                                                        std::move(lost)));
    co_return record;
  }
  // The room is committed by now, so stepping the generation alone would not do: it needs the full
  // teardown, still under this join's turn.
  const CloseReason dropped = join_disconnect_reason();
  co_await close_room(app, *session, join_guard, dropped);
  co_return unexpected(SessionError::room_connect("room disconnected during native media startup"));
}

}  // namespace tavix::meeting
