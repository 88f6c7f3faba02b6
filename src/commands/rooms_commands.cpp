#include "commands/rooms_commands.hpp"

#include "services/rooms/rooms.hpp"
#include "services/rooms/server_settings.hpp"
#include "services/transport/room_directory.hpp"

namespace tavix::rooms_commands {
namespace {

using commands::Call;
using commands::CommandReply;

CommandReply rooms_error(const rooms::RoomsError& error) { return unexpected(error.to_json()); }

CommandReply record_reply(const expected<rooms::RoomRecord, rooms::RoomsError>& result) {
  if (!result) return rooms_error(result.error());
  return rooms::to_json(*result);
}

// The shell's answer when a body needs a state object that start-up never
// registered; it names the parameter and the command.
std::string state_missing(std::string_view command) {
  return "state not managed for field `rooms` on command `" + std::string(command) +
         "`; it must be managed before the command is used";
}

class ProcessBackendService final : public services::Backend {
 public:
  void init_server_settings(const std::filesystem::path& dir) override { server_settings::process_store().init(dir); }
  void load_rooms(const std::filesystem::path& dir, shell::ManagedState& state) override {
    state.manage(std::shared_ptr<rooms::RoomsState>(rooms::load(dir)));
  }
};

}  // namespace

void register_commands(commands::Dispatcher& d, transport::backend_http::Backend* backend) {
  if (backend == nullptr) backend = &transport::backend_http::process_backend();

  d.set_sync("list_rooms", [](const Call& call) -> CommandReply {
    auto state = call.shell->state().get<rooms::RoomsState>();
    if (!state) return commands::reply_error(state_missing(call.name));
    json::OrderedJson out = json::OrderedJson::array();
    for (const auto& room : rooms::list(*state)) out.push_back(rooms::to_json(room));
    return out;
  });

  d.set_sync("create_room", [](const Call& call) -> CommandReply {
    auto state = call.shell->state().get<rooms::RoomsState>();
    if (!state) return commands::reply_error(state_missing(call.name));
    auto args = call.arguments();
    TAVIX_ARG(name, args.required<std::string>("name"));
    TAVIX_ARG(open, args.required<bool>("open"));
    TAVIX_ARG(display_name, args.optional<std::string>("displayName"));
    std::optional<std::string_view> display;
    if (display_name) display = *display_name;
    return record_reply(rooms::create_room_entry(*state, name, open, display));
  });

  d.set_sync("rename_room", [](const Call& call) -> CommandReply {
    auto state = call.shell->state().get<rooms::RoomsState>();
    if (!state) return commands::reply_error(state_missing(call.name));
    auto args = call.arguments();
    TAVIX_ARG(id_or_code, args.required<std::string>("idOrCode"));
    TAVIX_ARG(display_name, args.optional<std::string>("displayName"));
    std::optional<std::string_view> display;
    if (display_name) display = *display_name;
    return record_reply(rooms::rename_room_entry(*state, id_or_code, display));
  });

  d.set_sync("forget_room", [](const Call& call) -> CommandReply {
    auto state = call.shell->state().get<rooms::RoomsState>();
    if (!state) return commands::reply_error(state_missing(call.name));
    auto args = call.arguments();
    TAVIX_ARG(id_or_code, args.required<std::string>("idOrCode"));
    return record_reply(rooms::forget(*state, id_or_code));
  });

  d.set_sync("reset_local_rooms", [](const Call& call) -> CommandReply {
    auto state = call.shell->state().get<rooms::RoomsState>();
    if (!state) return commands::reply_error(state_missing(call.name));
    auto reset = rooms::reset_local(*state);
    if (!reset) return rooms_error(reset.error());
    return commands::reply_null();
  });

  // The room list is copied before the request, so rooms created or
  // forgotten while it waits on the backend do not show in this reply.
  d.set_async("list_room_occupancy", [backend](Call call) -> Task<CommandReply> {
    auto state = call.shell->state().get<rooms::RoomsState>();
    if (!state) co_return commands::reply_error(state_missing(call.name));
    auto entries = co_await transport::room_directory::list_room_occupancy(*backend, *state);
    co_return transport::room_directory::entries_to_json(entries);
  });

  d.set_sync("server_settings", [backend](const Call&) -> CommandReply { return backend->settings_view().to_json(); });

  d.set_sync("set_server_settings", [backend](const Call& call) -> CommandReply {
    auto args = call.arguments();
    TAVIX_ARG(backend_url, args.optional<std::string>("backendUrl"));
    TAVIX_ARG(invite_origin, args.optional<std::string>("inviteOrigin"));
    server_settings::Store* store = backend->options().settings;
    if (store == nullptr) return commands::reply_error("settings not initialized");
    auto saved = store->save(backend_url, invite_origin);
    if (!saved) return commands::reply_error(saved.error());
    auto view = backend->settings_view().to_json();
    call.shell->emit_all("server-settings-changed", view);
    return view;
  });
}

std::shared_ptr<services::Backend> make_backend_service() { return std::make_shared<ProcessBackendService>(); }

}  // namespace tavix::rooms_commands
