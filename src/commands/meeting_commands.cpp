/*
 * Handles joining a room, leaving it and changing the display name as tasks on the runtime. Each
 * command first fetches the state it needs from the shell, then decodes its arguments, has
 * make_app build a MeetingApp, and awaits the meeting function. Missing state and bad arguments
 * are answered before any meeting work begins.
 */
#include "commands/meeting_commands.hpp"

#include "meeting/close.hpp"
#include "meeting/identity.hpp"
#include "meeting/join.hpp"
#include "remote_control/protocol/enums.hpp"
#include "services/rooms/rooms.hpp"

namespace tavix::meeting_commands {
namespace {

using commands::Call;
using commands::CommandReply;

std::string state_missing(std::string_view field, std::string_view command) {
  return "state not managed for field `" + std::string(field) + "` on command `" + std::string(command) +
         "`; it must be managed before the command is used";
}

}  // namespace

// Fills in the event sink and the runtime and leaves the other members at their defaults. It
// serves when register_commands is given no factory.
meeting::MeetingApp basic_app(shell::Shell& shell) {
  meeting::MeetingApp app;
  app.events = &shell;
  app.runtime = &shell.runtime();
  return app;
}

void register_commands(commands::Dispatcher& d, std::function<meeting::MeetingApp(shell::Shell&)> make_app) {
  if (!make_app) make_app = basic_app;

  // The factory is copied into each command's closure, which the dispatcher stores. The coroutine
  // reads it from there, so the closure must outlive the running task.
  d.set_async("join_room_command", [make_app](Call call) -> Task<CommandReply> {
    auto rooms = call.shell->state().get<rooms::RoomsState>();
    if (!rooms) co_return commands::reply_error(state_missing("rooms", call.name));
    auto session = call.shell->state().get<session::SessionState>();
    if (!session) co_return commands::reply_error(state_missing("session", call.name));
    auto args = call.arguments();
    meeting::JoinRequest request;
    {
      // The first argument that fails decides the reply: with roomName and identity both missing,
      // the page hears of roomName. The block ends the life of the decoded helpers before the long
      // wait below.
      TAVIX_CO_ARG(room_name, args.required<std::string>("roomName"));
      TAVIX_CO_ARG(identity, args.required<std::string>("identity"));
      TAVIX_CO_ARG(display_name, args.required<std::string>("displayName"));
      TAVIX_CO_ARG(allowed, args.required<bool>("remoteControlAllowed"));
      // The policy reader takes a JSON value, not an optional, so a call without JSON arguments is
      // given an empty object.
      const json::Json empty = json::Json::object();
      TAVIX_CO_ARG(policy, remote_control::protocol::optional_policy_from_command_arg(
                               call.name, call.args ? *call.args : empty, "remoteControlPolicy"));
      TAVIX_CO_ARG(palette, args.optional<std::uint8_t>("identityPaletteIndex"));
      request.room_name = std::move(room_name);
      request.identity = std::move(identity);
      request.display_name = std::move(display_name);
      request.remote_control_allowed = allowed;
      // Without a policy the request keeps its default. The cast carries the number over
      // unchanged, so the two enumerations must keep the same values.
      if (policy) request.remote_control_policy = static_cast<session::RemoteControlPolicy>(*policy);
      request.identity_palette_index = palette;
    }
    // Named before the wait: this compiler destroys a temporary made inside
    // a co_await expression twice.
    auto app = make_app(*call.shell);
    auto joined = co_await meeting::join_room(app, rooms, session, std::move(request));
    // A failed join answers with a structured error object, unlike the plain text of the other
    // failures here.
    if (!joined) co_return unexpected(joined.error().to_json());
    co_return rooms::to_json(*joined);
  });

  d.set_async("leave_room_command", [make_app](Call call) -> Task<CommandReply> {
    auto session = call.shell->state().get<session::SessionState>();
    if (!session) co_return commands::reply_error(state_missing("session", call.name));
    // With a room name, only that room is left (the meeting page gives up a
    // rejoin of it or goes away); without, whatever is joined.
    auto args = call.arguments();
    TAVIX_CO_ARG(only_room, args.optional<std::string>("roomName"));
    // Being a local of the coroutine, the app stays alive in its frame until the leave has
    // finished.
    const auto app = make_app(*call.shell);
    // Named: this compiler destroys a temporary made inside a co_await
    // expression twice.
    auto leaving = meeting::leave_room(app, *session, std::move(only_room));
    // Leaving yields no result to check, so once it completes the page gets null.
    co_await std::move(leaving);
    co_return commands::reply_null();
  });

  d.set_async("set_display_name", [make_app](Call call) -> Task<CommandReply> {
    auto session = call.shell->state().get<session::SessionState>();
    if (!session) co_return commands::reply_error(state_missing("session", call.name));
    auto args = call.arguments();
    TAVIX_CO_ARG(name, args.required<std::string>("name"));
    const auto app = make_app(*call.shell);
    // The wait ends before the reply is sent, so the page learns whether the rename succeeded.
    auto renamed = co_await meeting::set_display_name(app, *session, std::move(name));
    if (!renamed) co_return commands::reply_error(renamed.error());
    co_return commands::reply_null();
  });
}

}  // namespace tavix::meeting_commands
