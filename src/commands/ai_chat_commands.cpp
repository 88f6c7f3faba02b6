/*
 * Exposes the AI assistant to the pages as named commands and supplies what its session needs from
 * the rest of the process. Commands about the local session act on it, its settings, the panel or
 * the control takeover directly, while the request commands are published to the room for the
 * window's owner. A start gathers its checks, model access and callbacks into a StartEnvironment;
 * the hooks used when a session ends are installed earlier, when the panel window is created. The
 * topic commands module adds its own hooks to both sets and calls back here for a start
 * environment when a participant asks for one.
 */
#include "commands/ai_chat_commands.hpp"

#include <cstdlib>

#include "ai_chat/ax_reader.hpp"
#include "ai_chat/live_session.hpp"
#include "ai_chat/panel.hpp"
#include "ai_chat/session.hpp"
#include "ai_chat/settings.hpp"
#include "ai_chat/takeover.hpp"
#include "ai_chat/tool_calls.hpp"
#include "ai_chat/topic_message.hpp"
#include "commands/ai_chat_topic_commands.hpp"
#include "commands/region_commands.hpp"
#include "logging/log.hpp"
#include "services/transport/backend_http.hpp"
#include "session/state/session_state.hpp"
#include "share/capture/region_view_options.hpp"
#include "share/capture/thumbnails.hpp"

namespace tavix::ai_chat_commands {
namespace {

constexpr const char* kTarget = "desktop_lib::ai_chat::commands";

using commands::Call;
using commands::CommandReply;

// Shared by the settings commands that write: the stored status as JSON, or the store's error as
// the reply.
CommandReply status_reply(const Result<ai_chat::AiChatSettingsStatus>& status) {
  if (!status) return commands::reply_error(status.error());
  return ai_chat::to_json(*status);
}

// The joined room and the local identity, or none.
std::optional<std::pair<std::shared_ptr<room::RoomView>, std::string>> joined_room(shell::Shell& shell) {
  auto session = shell.state().get<session::SessionState>();
  if (!session) return std::nullopt;
  return session->view_and_identity();
}

// The room and packet are taken by value so that they live in the coroutine's frame, since the
// caller has returned long before sending ends. A failed send is only logged.
Task<void> publish_task(std::shared_ptr<room::RoomView> room, room::DataPacket packet) {
  auto sent = co_await room->publish_data(std::move(packet));
  if (!sent) TAVIX_DEBUG(kTarget, "ai_chat: publish_data failed: {}", sent.error().display());
}

// Every message of the topic: reliable, to everyone, on a task of its own.
void publish(shell::Shell& shell, std::shared_ptr<room::RoomView> room, const ai_chat::topic::AiChatTopicMessage& m) {
  // The empty last field names no particular recipients, and so the message goes to everyone in
  // the room.
  room::DataPacket packet{
      ai_chat::topic::encode(m), std::string(ai_chat::topic::kTopic), room::DataPacketKind::Reliable, {}};
  shell.runtime().spawn("ai-chat publish", publish_task(std::move(room), std::move(packet)));
}

// Success means that a room was joined and the message handed to a task. It does not mean the
// message was delivered, because publish_task reports its failure to the log alone.
Result<void> send_request(shell::Shell& shell, std::uint32_t window_id, std::string owner, ai_chat::topic::Body body) {
  auto joined = joined_room(shell);
  if (!joined) return fail("not in a room");
  // The body travels with the window id and the owner's identity, which together say whose session
  // is meant, as the packet itself goes to everyone.
  publish(shell, joined->first, {1, {window_id, std::move(owner)}, std::move(body)});
  return {};
}

// What ending a session asks of the parts built so far.
ai_chat::SessionHooks process_hooks(shell::Shell& shell) {
  // Installed once by create_panel_window. The topic module fills in the audio and announcement
  // hooks, which need the shell.
  ai_chat::SessionHooks h;
  h.reset_control = [] { ai_chat::control_takeover().reset_control(); };
  h.capture_frame = [](std::uint32_t window_id) {
    return capture::capture_thumbnail(window_id, ai_chat::kStillImageEdge);
  };
  ai_chat_topic_commands::add_session_hooks(h, shell);
  return h;
}

// What a start needs of this process: its session state, the backend,
// the settings' key, the accessibility bus and the control standing.
ai_chat::StartEnvironment start_environment(shell::Shell& shell) {
  // Built anew for each start. The closures capture the session state by value and look up its
  // contents when called, so they see the room and the shares as they are at that moment.
  ai_chat::StartEnvironment env;
  env.executor = shell.runtime().executor();
  auto session = shell.state().get<session::SessionState>();
  // Without session state these two callbacks stay unset, while the closures further down are
  // installed anyway and test for a null session themselves.
  if (session) {
    env.is_window_shared = [session](std::uint32_t w) { return session->is_window_shared(w); };
    env.local_identity = [session]() -> std::optional<std::string> { return session->joined_identity(); };
  }
  // A coroutine lambda keeps its captures in the lambda object, not in the coroutine frame, and
  // takes the settings by reference. Both must stay alive until the body has read them.
  env.model_access =
      [session](const ai_chat::AiChatSettings& settings) -> Task<expected<ai_chat::ModelAccess, ai_chat::EndReason>> {
    ai_chat::ModelAccessInputs in;
    in.backend_origin = transport::backend_http::resolve_backend_url().origin;
    if (session) {
      // Room name and identity are copied inside a single read so that they belong to the same
      // joined room. When no room is joined both stay empty and the request for access is still
      // made.
      session->read_joined([&](const session::JoinedRoom* joined) {
        if (!joined) return;
        in.room_name = joined->record.name;
        in.identity = joined->identity;
      });
    }
    in.room_credential = transport::backend_http::room_credential();
    in.user_key = settings.api_key;
    co_return co_await ai_chat::obtain_model_access(std::move(in));
  };
  env.tree_reader = ai_chat::accessibility_bus_reader();
  env.begin_control_session = [] { return ai_chat::control_takeover().begin_control_session(); };
  // The checks are passed along as functions rather than as results, so each gives the answer that
  // holds when it is called, not the one from the session's start.
  env.hooks.queue_tool_calls = [session](std::uint32_t window_id, std::vector<ai_chat::protocol::FunctionCall> calls) {
    ai_chat::ToolCallEnvironment checks;
    checks.armed = [] {
      // An unset variable is passed on as no value, which keeps it distinct from one that is set
      // but empty.
      const char* v = std::getenv("TAVIX_AI_CONTROL");
      return ai_chat::control_armed(v ? std::optional<std::string>(v) : std::nullopt);
    };
    checks.assistant_enabled = [] { return ai_chat::settings::snapshot().enabled; };
    // The meeting's permission, as `remote_control_allowed` reports it.
    checks.remote_control_allowed = [session] {
      // Having no session counts as not allowed. Otherwise any policy except off permits control
      // here.
      return session && session->remote_control_effective_policy.load() !=
                            static_cast<std::uint8_t>(session::RemoteControlPolicy::off);
    };
    ai_chat::queue_tool_calls(ai_chat::process_slot(), window_id, std::move(calls), checks);
  };
  ai_chat_topic_commands::add_live_hooks(env.hooks, shell);
  return env;
}

// The set-up half of the assistant, called through the services interface: settings are loaded
// from a directory, and the session slot is wired as the panel window is created.
class AiChatService final : public services::AiChat {
 public:
  void load_settings(const std::filesystem::path& dir) override { ai_chat::settings::load(dir); }
  bool create_panel_window(shell::Shell& shell) override {
    // The shell outlives every session: the pages hear the assistant from
    // here on.
    ai_chat::process_slot().set_events(&shell);
    // Events and hooks are both in place before the panel window is created, so a page that loads
    // in it finds the slot already wired.
    ai_chat::process_slot().set_hooks(process_hooks(shell));
    TAVIX_DEBUG(kTarget, "ai_chat: session events go to every window");
    return ai_chat::panel::create_window(shell);
  }
};

// The panel's view of the shared window; tests put a lookup of their own.
ai_chat::panel::OwnerLookup& owner_lookup() {
  // Made on first use and returned by reference, which is what lets the testing setter replace it
  // for later panel calls.
  static ai_chat::panel::OwnerLookup lookup = ai_chat::panel::x11_owner_lookup();
  return lookup;
}

}  // namespace

// An empty lookup restores the X11 one, so a test can undo its own override.
void set_panel_owner_lookup_for_testing(ai_chat::panel::OwnerLookup lookup) {
  owner_lookup() = lookup ? std::move(lookup) : ai_chat::panel::x11_owner_lookup();
}

// Registers the topic module's commands first, then the ones here, and last connects the assistant
// to the region view. Handlers take the shell from each call, so none has to be captured at
// registration.
void register_commands(commands::Dispatcher& d) {
  ai_chat_topic_commands::register_commands(d);
  // Stops whichever session is running; no window id is asked for.
  d.set_sync("ai_chat_stop", [](const Call&) -> CommandReply {
    ai_chat::session::stop(ai_chat::EndReason::stopped);
    return commands::reply_null();
  });
  // Answers for the one window asked about: with a session on window 7, asking for 7 gives true
  // and asking for 8 gives false.
  d.set_sync("ai_chat_is_active", [](const Call& call) -> CommandReply {
    TAVIX_ARG(window_id, call.arguments().required<std::uint32_t>("windowId"));
    return json::OrderedJson(ai_chat::session::active_window() == window_id);
  });
  // Replies with the status derived from the settings, not the settings themselves, so the page
  // learns whether a key exists without receiving it.
  d.set_sync("ai_chat_settings", [](const Call&) -> CommandReply {
    return ai_chat::to_json(ai_chat::status_of(ai_chat::settings::snapshot()));
  });
  d.set_sync("ai_chat_set_enabled", [](const Call& call) -> CommandReply {
    TAVIX_ARG(enabled, call.arguments().required<bool>("enabled"));
    // The store comes first because its result decides whether the session may be stopped.
    auto status = ai_chat::settings_store().store_enabled(enabled);
    // Switching the assistant off ends the session it runs; a failed store
    // stops nothing.
    if (status && !enabled) ai_chat::session::stop(ai_chat::EndReason::disabled);
    return status_reply(status);
  });
  // The key is optional, and its absence is handed to the store as no value instead of being
  // rejected.
  d.set_sync("ai_chat_set_api_key", [](const Call& call) -> CommandReply {
    TAVIX_ARG(key, call.arguments().optional<std::string>("key"));
    return status_reply(ai_chat::settings_store().store_api_key(std::move(key)));
  });

  // A refused start is an ordinary reply carrying a reason, not a command error. The last argument
  // names the participant who asked for the start; a local start has none.
  d.set_async("ai_chat_start", [](Call call) -> Task<CommandReply> {
    TAVIX_CO_ARG(window_id, call.arguments().required<std::uint32_t>("windowId"));
    auto result = co_await ai_chat::start_session(start_environment(*call.shell), window_id, std::nullopt);
    co_return ai_chat::to_json(result);
  });
  // Starts the assistant on a region, which the page knows by its window label. The label is first
  // turned into a share token, and that token then serves as the window id.
  d.set_async("region_ai_chat_start", [](Call call) -> Task<CommandReply> {
    TAVIX_CO_ARG(label, call.arguments().required<std::string>("windowLabel"));
    auto token = region_window::register_selector(*call.shell, label);
    if (!token) co_return commands::reply_error(token.error());
    auto session = call.shell->state().get<session::SessionState>();
    // Checked here so that the region page gets a readable error text; from this point on a
    // refusal arrives as a reason in the result.
    if (!session || !session->is_window_shared(*token))
      co_return commands::reply_error("Tavix View must be actively shared before AI Chat can start");
    auto result = co_await ai_chat::start_session(start_environment(*call.shell), *token, std::nullopt);
    // The region page shows the assistant's new state whatever the answer.
    capture::emit_view_options(*call.shell, *token);
    co_return ai_chat::to_json(result);
  });
  // These four requests differ only in the message body, which has no fields to fill in, so one
  // handler serves them all. For example, "ai_chat_request_ptt_end" publishes a PttEnd.
  for (const auto& [name, body] : std::vector<std::pair<const char*, ai_chat::topic::Body>>{
           {"ai_chat_request_start", ai_chat::topic::body::StartRequest{}},
           {"ai_chat_request_stop", ai_chat::topic::body::StopRequest{}},
           {"ai_chat_request_ptt_start", ai_chat::topic::body::PttStart{}},
           {"ai_chat_request_ptt_end", ai_chat::topic::body::PttEnd{}}}) {
    // An init-capture: clang 14 (the tidy check's parser) cannot capture a
    // structured binding.
    d.set_sync(name, [body = body](const Call& call) -> CommandReply {
      auto args = call.arguments();
      TAVIX_ARG(window_id, args.required<std::uint32_t>("windowId"));
      TAVIX_ARG(owner, args.required<std::string>("ownerIdentity"));
      // The body is copied on each call, since the handler keeps its own for the next one.
      if (auto sent = send_request(*call.shell, window_id, std::move(owner), body); !sent)
        return commands::reply_error(sent.error());
      return commands::reply_null();
    });
  }
  // Kept apart from the four requests above because its body is built from an argument.
  d.set_sync("ai_chat_request_send_text", [](const Call& call) -> CommandReply {
    auto args = call.arguments();
    TAVIX_ARG(window_id, args.required<std::uint32_t>("windowId"));
    TAVIX_ARG(owner, args.required<std::string>("ownerIdentity"));
    TAVIX_ARG(text, args.required<std::string>("text"));
    // The text is checked before anything is published, so a rejected text is reported to the
    // sender and does not reach the room.
    if (auto checked = ai_chat::topic::check_send_text(text); !checked) return commands::reply_error(checked.error());
    if (auto sent = send_request(*call.shell, window_id, std::move(owner), ai_chat::topic::body::SendText{text}); !sent)
      return commands::reply_error(sent.error());
    return commands::reply_null();
  });
  // Looks up the owner of the shared window through owner_lookup, so a lookup set by a test
  // applies here as well.
  d.set_sync("ai_chat_panel_present", [](const Call& call) -> CommandReply {
    TAVIX_ARG(window_id, call.arguments().required<std::uint32_t>("windowId"));
    auto shown = ai_chat::panel::present(*call.shell, window_id, owner_lookup());
    if (!shown) return commands::reply_error(shown.error());
    return ai_chat::panel::serialize(*shown);
  });
  // Takes no window id, as there is a single panel to dismiss.
  d.set_sync("ai_chat_panel_dismiss", [](const Call& call) -> CommandReply {
    ai_chat::panel::dismiss(*call.shell);
    return commands::reply_null();
  });
  d.set_sync("ai_chat_control_status", [](const Call&) -> CommandReply { return ai_chat::control_status_reply(); });
  d.set_sync("ai_chat_control_approve", [](const Call& call) -> CommandReply {
    auto args = call.arguments();
    TAVIX_ARG(session_id, args.required<std::uint64_t>("sessionId"));
    TAVIX_ARG(request_id, args.required<std::string>("requestId"));
    TAVIX_ARG(session_scope, args.required<bool>("sessionScope"));
    (void)session_id;
    (void)session_scope;
    return json::OrderedJson(ai_chat::approve_control(request_id));
  });
  // Refusal and resumption name the control session they are meant for, and the takeover's boolean
  // is returned as it is.
  d.set_sync("ai_chat_control_reject", [](const Call& call) -> CommandReply {
    TAVIX_ARG(session_id, call.arguments().required<std::uint64_t>("sessionId"));
    return json::OrderedJson(ai_chat::control_takeover().mark_refused(session_id));
  });
  d.set_sync("ai_chat_control_resume", [](const Call& call) -> CommandReply {
    TAVIX_ARG(session_id, call.arguments().required<std::uint64_t>("sessionId"));
    return json::OrderedJson(ai_chat::control_takeover().resume_control(session_id));
  });

  // Lets the region view read the assistant's state through functions instead of depending on the
  // assistant's code. They are evaluated when the view asks, so no state is copied at
  // registration.
  capture::region_view_sources().update([](capture::RegionViewSources& s) {
    s.ai_chat_enabled = []() -> std::optional<bool> {
      // No value means that the settings have not been loaded yet, which the view can tell apart
      // from an assistant switched off.
      if (!ai_chat::settings_store().loaded()) return std::nullopt;
      return ai_chat::settings::snapshot().enabled;
    };
    s.ai_chat_active_window = [] { return ai_chat::session::active_window(); };
    // Ends the session with the same reason as the ai_chat_stop command.
    s.ai_chat_stop = [] { ai_chat::session::stop(ai_chat::EndReason::stopped); };
  });
}

std::shared_ptr<services::AiChat> make_ai_chat_service() { return std::make_shared<AiChatService>(); }

// Gives the topic module access to the environment builder, so a start requested through the room
// passes the same checks as a local one.
ai_chat::StartEnvironment session_start_environment(shell::Shell& shell) { return start_environment(shell); }

}  // namespace tavix::ai_chat_commands
