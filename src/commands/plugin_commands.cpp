/*
 * Binds the plug-in command names to the plug-in bus, the installed store and the registry. A
 * handler reads its arguments in order, replies with the error of the first one that fails, and
 * otherwise turns the callee's result into a reply. Publishing and state changes also receive a
 * callable that looks up the session when the bus calls it, so the handlers hold no room of their
 * own. Fetching the registry index and installing from it run as blocking jobs that the coroutine
 * awaits.
 */
#include "commands/plugin_commands.hpp"

#include "plugins/bus.hpp"
#include "plugins/registry.hpp"
#include "plugins/store.hpp"
#include "session/state/session_state.hpp"

namespace tavix::plugin_commands {
namespace {

using commands::Call;
using commands::CommandReply;

class StoreService final : public services::Plugins {
 public:
  void load_store(const std::filesystem::path& dir) override { plugins::store::load(dir); }
};

// There are two levels of absence. With no session state registered the callable itself is empty,
// while a callable that was handed out returns a null view if the session is gone by the time it
// runs. It keeps a raw shell pointer, so the shell must outlive it.
plugins::bus::CurrentRoom current_room(shell::Shell* shell) {
  if (!shell->state().get<session::SessionState>()) return {};
  return [shell]() -> std::shared_ptr<room::RoomView> {
    auto session = shell->state().get<session::SessionState>();
    if (!session) return nullptr;
    return session->joined_view();
  };
}

// Works like `current_room`, but yields what a metadata write needs. An empty callable means there
// was no session state, and an empty optional means there is no session or no joined connection at
// the time of the call.
plugins::bus::CurrentStateTarget state_target(shell::Shell* shell) {
  if (!shell->state().get<session::SessionState>()) return {};
  return [shell]() -> std::optional<plugins::bus::StateTarget> {
    auto session = shell->state().get<session::SessionState>();
    if (!session) return std::nullopt;
    std::shared_ptr<room_connection::RoomConnection> connection = session->joined_connection();
    if (!connection) return std::nullopt;
    // The metadata state lives in the connection; the pointer keeps it alive.
    std::shared_ptr<publisher::SourceMetadata> metadata(connection, &connection->metadata);
    // The metadata and the sender come from the same `connection`, so a write can't mix one room's
    // state with another room's participant if the session moves on in between.
    return plugins::bus::StateTarget{std::move(metadata),
                                     publisher::room_metadata_sender(connection->room().local_participant())};
  };
}

// A successful `Result<void>` carries no value, so the caller gets an explicit null.
CommandReply void_reply(const Result<void>& r) {
  if (!r) return commands::reply_error(r.error());
  return commands::reply_null();
}

}  // namespace

std::shared_ptr<services::Plugins> make_plugins_service() { return std::make_shared<StoreService>(); }

void register_commands(commands::Dispatcher& d) {
  // The asynchronous handlers take `Call` by value because a coroutine's reference parameter could
  // dangle after the first suspension. The synchronous ones finish before returning and can take
  // it by reference.
  d.set_async("plugin_publish_data", [](Call call) -> Task<CommandReply> {
    auto args = call.arguments();
    TAVIX_CO_ARG(plugin_id, args.required<std::string>("pluginId"));
    TAVIX_CO_ARG(sub, args.optional<std::string>("sub"));
    TAVIX_CO_ARG(payload, args.required<std::string>("payloadBase64"));
    TAVIX_CO_ARG(reliable, args.required<bool>("reliable"));
    TAVIX_CO_ARG(destinations, args.optional<std::vector<std::string>>("destinationIdentities"));
    // The strings and the destination list are moved into the request, so the locals must not be
    // read after this.
    plugins::bus::PublishRequest request{std::move(plugin_id), std::move(sub), std::move(payload), reliable,
                                         std::move(destinations)};
    auto sent = co_await plugins::bus::publish_data(std::move(request), current_room(call.shell), system_clocks());
    co_return void_reply(sent);
  });

  d.set_sync("plugin_host_log", [](const Call& call) -> CommandReply {
    auto args = call.arguments();
    auto level = args.required<std::string>("level");
    if (!level) return commands::reply_error(level.error());
    auto line = args.required<std::string>("line");
    if (!line) return commands::reply_error(line.error());
    return void_reply(plugins::bus::host_log(*level, *line, system_clocks()));
  });

  d.set_async("plugin_set_state", [](Call call) -> Task<CommandReply> {
    auto args = call.arguments();
    TAVIX_CO_ARG(plugin_id, args.required<std::string>("pluginId"));
    // A missing `entry` is not an error here. It reaches the bus as an empty optional.
    TAVIX_CO_ARG(entry, args.optional<json::Json>("entry"));
    auto set = co_await plugins::bus::set_state(std::move(plugin_id), std::move(entry), state_target(call.shell),
                                                system_clocks());
    co_return void_reply(set);
  });

  d.set_sync("plugin_state_snapshot", [](const Call&) -> CommandReply { return plugins::bus::state_snapshot(); });

  d.set_sync("plugin_list_installed", [](const Call&) -> CommandReply {
    auto listed = plugins::store::list_installed();
    if (!listed) return commands::reply_error(listed.error());
    return *listed;
  });

  d.set_sync("plugin_set_installed_enabled", [](const Call& call) -> CommandReply {
    auto args = call.arguments();
    auto plugin_id = args.required<std::string>("pluginId");
    if (!plugin_id) return commands::reply_error(plugin_id.error());
    auto enabled = args.required<bool>("enabled");
    if (!enabled) return commands::reply_error(enabled.error());
    return void_reply(plugins::store::set_enabled(*plugin_id, *enabled));
  });

  d.set_sync("plugin_uninstall", [](const Call& call) -> CommandReply {
    auto plugin_id = call.arguments().required<std::string>("pluginId");
    if (!plugin_id) return commands::reply_error(plugin_id.error());
    return void_reply(plugins::store::uninstall(*plugin_id));
  });

  d.set_sync("plugin_read_bundle", [](const Call& call) -> CommandReply {
    auto plugin_id = call.arguments().required<std::string>("pluginId");
    if (!plugin_id) return commands::reply_error(plugin_id.error());
    auto text = plugins::store::read_bundle(*plugin_id);
    if (!text) return commands::reply_error(text.error());
    // The text is wrapped as one JSON string value and is not parsed, whatever it contains.
    return json::OrderedJson(std::move(*text));
  });

  // The registry's downloads block, so they run on the blocking pool.
  d.set_sync("plugin_registry_status", [](const Call&) -> CommandReply {
    // The configuration is passed on unchecked, because its absence is itself a status to report.
    return plugins::registry::registry_status(plugins::registry::built_in_config());
  });

  d.set_async("plugin_registry_index", [](Call) -> Task<CommandReply> {
    auto config = plugins::registry::built_in_config();
    // This check must come before the job is built, since `fetch_index` is given the dereferenced
    // configuration.
    if (!config) co_return commands::reply_error(std::string(plugins::registry::kNotConfigured));
    // Blocking jobs capture by reference only (what they use lives in this
    // frame while they run): this compiler destroys a blocking job's captured
    // objects twice.
    auto fetch = [&config] { return plugins::registry::fetch_index(*config); };
    auto view = co_await run_blocking(process_runtime(), std::move(fetch));
    if (!view) co_return commands::reply_error(view.error());
    co_return plugins::registry::to_json(*view);
  });

  d.set_async("plugin_install_from_registry", [](Call call) -> Task<CommandReply> {
    auto args = call.arguments();
    TAVIX_CO_ARG(plugin_id, args.required<std::string>("pluginId"));
    TAVIX_CO_ARG(version, args.required<std::string>("version"));
    // Captures by reference for the same reason as the index command: `plugin_id` and `version`
    // stay in this suspended frame until the job ends, so they must not be moved from before the
    // await. The configuration is read inside the job and handed over without a check here.
    auto install = [&plugin_id, &version] {
      return plugins::registry::install_from_registry(plugins::registry::built_in_config(), plugin_id, version);
    };
    auto record = co_await run_blocking(process_runtime(), std::move(install));
    if (!record) co_return commands::reply_error(record.error());
    co_return plugins::store::install_result(*record);
  });
}

}  // namespace tavix::plugin_commands
