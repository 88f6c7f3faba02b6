/*
 * Registers the commands that serve a meeting page's room data, chat, gallery credentials and
 * application updates. Room commands read the session state held by the shell, and answer with
 * null or an empty array when there is nothing joined. Chat and gallery commands await their
 * service and turn its error into the reply. The update commands share one process-wide object and
 * run it through run_blocking, so their handlers suspend while the work is done.
 */
#include "commands/room_services_commands.hpp"

#include <unistd.h>

#include <filesystem>

#include "base/executable.hpp"
#include "commands/app_info.hpp"
#include "context/configuration.hpp"
#include "logging/log.hpp"
#include "services/chat/chat.hpp"
#include "services/presence/presence.hpp"
#include "services/transport/token.hpp"
#include "services/updater/updater.hpp"
#include "session/state/session_state.hpp"

namespace tavix::room_services_commands {
namespace {

using commands::Call;
using commands::CommandReply;

// A missing session gives a null pointer, the same type of answer as the view itself, so
// chat_publish can call this at any moment.
std::shared_ptr<room::RoomView> joined_room(shell::Shell& shell) {
  auto session = shell.state().get<session::SessionState>();
  if (!session) return nullptr;
  return session->joined_view();
}

// The one set of update commands of the process, made on first use from the
// build's configuration. No environment variable reaches the trust anchor.
updater::UpdateCommands& update_commands() {
  // A function-local static is built once even if several threads arrive together, which matters
  // because the update commands call this from blocking tasks.
  static updater::UpdateCommands commands = [] {
    auto config = context::build_configuration();
    nlohmann::json plugin_settings = nlohmann::json::object();
    // With no updater entry the settings stay an empty object, and endpoints_configured decides on
    // that.
    if (auto it = config.services.find("updater"); it != config.services.end()) plugin_settings["updater"] = it->second;
    bool configured = updater::endpoints_configured(plugin_settings);
    // Handed over as a function, so no updater is created here. It captures nothing and can be
    // called after this initializer has returned.
    auto build = []() {
      return updater::make_http_updater({std::string(context::updater_endpoint()),
                                         std::string(context::updater_pubkey()), std::string(app_info::kVersion),
                                         installed_executable()});
    };
    return updater::UpdateCommands(configured, build);
  }();
  return commands;
}

CommandReply status_reply(const updater::UpdateStatus& status) { return updater::status_to_json(status); }

}  // namespace

void register_commands(commands::Dispatcher& d) {
  d.set_sync("current_room", [](const Call& call) -> CommandReply {
    auto session = call.shell->state().get<session::SessionState>();
    if (!session) return json::OrderedJson(nullptr);
    auto name = session->current_room_name();
    // No session and no current room name both read as null, so the page has one empty case to
    // handle.
    if (!name) return json::OrderedJson(nullptr);
    return json::OrderedJson(*name);
  });

  d.set_sync("room_presence", [](const Call& call) -> CommandReply {
    auto session = call.shell->state().get<session::SessionState>();
    if (!session) return json::OrderedJson::array();
    return session->read_joined([](const session::JoinedRoom* joined) {
      // No joined room and a room without a participant list both give an empty array, never null,
      // so the page can always iterate over the reply.
      if (!joined || !joined->participants) return json::OrderedJson::array();
      return presence::to_json(joined->participants->snapshot());
    });
  });

  d.set_async("chat_publish", [](Call call) -> Task<CommandReply> {
    auto args = call.arguments();
    TAVIX_CO_ARG(payload, args.required<std::string>("payloadBase64"));
    TAVIX_CO_ARG(destinations, args.optional<std::vector<std::string>>("destinationIdentities"));
    shell::Shell* shell = call.shell;
    std::function<std::shared_ptr<room::RoomView>()> current;
    // The function looks the room up when it is called, so a room joined or left in the meantime
    // is seen. It holds the shell as a raw pointer, which has to stay valid during the publish.
    // Without a session it stays empty.
    if (shell->state().get<session::SessionState>()) current = [shell] { return joined_room(*shell); };
    auto sent = co_await chat::chat_publish(std::move(payload), std::move(destinations), current, system_clocks());
    if (!sent) co_return commands::reply_error(sent.error());
    co_return commands::reply_null();
  });

  // Credentials of the meeting page's hidden, subscribe-only participant for
  // its camera gallery.
  d.set_async("gallery_bridge_config", [](Call call) -> Task<CommandReply> {
    auto args = call.arguments();
    TAVIX_CO_ARG(room_name, args.required<std::string>("roomName"));
    TAVIX_CO_ARG(identity, args.required<std::string>("identity"));
    auto token = co_await transport::token::fetch_gallery_token(transport::backend_http::process_backend(),
                                                                std::move(room_name), std::move(identity));
    if (!token) co_return commands::reply_error(token.error().display());
    // The fetched token is turned into the page's configuration here; a failed fetch has already
    // ended the command with its displayed error.
    co_return transport::token::GalleryBridgeConfig::from(*token).to_json();
  });

  d.set_async("run_launch_update_check", [](Call) -> Task<CommandReply> {
    // The lambda captures nothing, so the blocking task depends on no data of this call.
    auto r = co_await run_blocking(process_runtime(), [] { return update_commands().run_launch_update_check(); });
    if (!r) co_return commands::reply_error(r.error());
    // Three outcomes are kept apart: an error reply when the check failed, null when it succeeded
    // without a status, and otherwise the status.
    if (!*r) co_return commands::reply_null();
    co_return status_reply(**r);
  });
  d.set_async("check_compatible_update_available", [](Call) -> Task<CommandReply> {
    // Unlike the launch check, success here always carries a status, so there is no null reply.
    auto r = co_await run_blocking(process_runtime(),
                                   [] { return update_commands().check_compatible_update_available(); });
    if (!r) co_return commands::reply_error(r.error());
    co_return status_reply(*r);
  });
  d.set_async("download_and_install_compatible_update", [](Call) -> Task<CommandReply> {
    // The coroutine is suspended for the whole of this call and replies once, at the end, with the
    // resulting status or the error.
    auto r = co_await run_blocking(process_runtime(),
                                   [] { return update_commands().download_and_install_compatible_update(); });
    if (!r) co_return commands::reply_error(r.error());
    co_return status_reply(*r);
  });
}

}  // namespace tavix::room_services_commands
