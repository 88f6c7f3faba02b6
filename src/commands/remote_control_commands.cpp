/*
 * Registers the commands through which pages drive remote control, on both sides of a shared
 * window. A controller command resolves a window id and an optional owner to a room and two
 * identities, builds a message and publishes it; sharer commands answer prompts, revoke grants and
 * read or change the policy. That policy lives in two session atomics, the sharer's choice and the
 * value in effect, and a share can carry a flag of its own besides. Handlers look up the Service
 * and the session anew on each call, since either may be absent. install_remote_windows supplies
 * the compositor callbacks that the controller side works with.
 */
#include "commands/remote_control_commands.hpp"

#include <fmt/format.h>

#include <limits>

#include "commands/meeting_commands.hpp"
#include "logging/log.hpp"
#include "logging/redact.hpp"
#include "meeting/share_control_mode.hpp"
#include "remote_control/consent/consent_panel.hpp"
#include "remote_control/protocol/controller.hpp"
#include "remote_control/sessions/controller_grants.hpp"
#include "remote_control/sessions/controller_send.hpp"
#include "remote_control/sessions/dispatch.hpp"
#include "remote_control/sessions/latency_probes.hpp"
#include "remote_control/sessions/publish.hpp"
#include "remote_control/sessions/remote_clipboard.hpp"
#include "remote_control/sessions/service.hpp"
#include "session/state/session_state.hpp"
#include "share/publisher/source_metadata.hpp"
#include "view/compositor/page_commands.hpp"
#include "view/compositor/registry.hpp"
#include "view/compositor/web_views.hpp"

namespace tavix::remote_control_commands {

namespace {
// Log target for the lines written here, save the closing line of
// set_share_remote_control_allowed, which goes under the meeting session's target.
constexpr std::string_view kTarget = "desktop_lib::remote_control";
// Declared ahead because register_commands calls these four before their definitions. Unnamed
// namespace blocks in one source file are the same namespace, so the later definitions match these
// declarations.
void register_controller_commands(commands::Dispatcher& d);
void register_policy_commands(commands::Dispatcher& d);
void register_share_commands(commands::Dispatcher& d, std::function<meeting::MeetingApp(shell::Shell&)> make_app);
void register_clipboard_commands(commands::Dispatcher& d);
}  // namespace

// Handlers run later, from the dispatcher, so they capture nothing from this call except make_app,
// which the escalation answer copies into its closure.
void register_commands(commands::Dispatcher& d, std::function<meeting::MeetingApp(shell::Shell&)> make_app) {
  d.set_sync("remote_control_answer_consent", [](const commands::Call& call) -> commands::CommandReply {
    TAVIX_ARG(window_id, call.arguments().required<std::uint32_t>("windowId"));
    TAVIX_ARG(controller, call.arguments().required<std::string>("controllerId"));
    TAVIX_ARG(approve, call.arguments().required<bool>("approve"));
    // Only the consent panel answers: any other page of ours may show text
    // another participant wrote, and must not be able to approve.
    if (call.label != remote_control::consent::kLabel) {
      // The label is neutralized because at this point it is known to be some window's other than
      // the panel's, and it goes straight into the log text.
      TAVIX_WARN(kTarget, "remote-control: consent answer from window '{}' refused", logging::neutralize(call.label));
      return commands::reply_error("consent answers come from the consent panel only");
    }
    auto service = remote_control::sessions::Service::current();
    // Without a service there is no request to answer, so the reply is a plain false and not an
    // error. A true can come from answer_consent only.
    if (!service) return json::OrderedJson(false);
    return json::OrderedJson(service->answer_consent(window_id, controller, approve));
  });
  d.set_sync("control_consent_pending", [](const commands::Call& call) -> commands::CommandReply {
    // A reloaded panel (its renderer died) shows again what is still open;
    // only the panel may read who asked.
    if (call.label != remote_control::consent::kLabel)
      return commands::reply_error("open consent requests go to the consent panel only");
    // Each prompt is serialized and parsed again to become an array element. One that does not
    // parse is left out and the others still reach the panel; with no service the reply is an
    // empty array.
    auto list = json::OrderedJson::array();
    if (auto service = remote_control::sessions::Service::current())
      for (const auto& prompt : service->open_consent_prompts())
        if (auto j = json::parse_strict_ordered(prompt.serialize())) list.push_back(std::move(*j));
    return list;
  });
  d.set_sync("remote_control_revoke", [](const commands::Call& call) -> commands::CommandReply {
    TAVIX_ARG(window_id, call.arguments().required<std::uint32_t>("windowId"));
    TAVIX_ARG(controller, call.arguments().required<std::string>("controllerId"));
    // The reply is null whether or not a service was running, so a page cannot tell from it that a
    // grant was really removed.
    if (auto service = remote_control::sessions::Service::current()) service->revoke_command(window_id, controller);
    return commands::reply_null();
  });
  register_controller_commands(d);
  register_policy_commands(d);
  // The share commands are the one group that needs make_app, so it is moved on here and must not
  // be used after this line.
  register_share_commands(d, std::move(make_app));
  register_clipboard_commands(d);
}

// ---- the controller's commands ----

namespace {

using remote_control::protocol::RemoteControlAction;
using remote_control::protocol::RemoteControlType;
using remote_control::sessions::RemoteWindows;

// Milliseconds since 1970 for the latency log; readings from two machines compare only as well as
// their clocks agree. A clock set before 1970 gives a negative count, which becomes 0, where a
// bare cast would turn -1 into 18446744073709551615.
std::uint64_t wall_ms_now() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The pages may send an empty owner for "whoever shares this window".
std::optional<std::string> owner_hint(const std::optional<std::string>& owner) {
  // An absent owner and an empty one both leave here as nullopt, so later code has one case to
  // test. A non-empty identity passes unchanged.
  if (owner && owner->empty()) return std::nullopt;
  return owner;
}

// The shared pointer keeps the session alive in a coroutine's frame across its awaits. Null stands
// for no shell or no session state, and callers either check for it or pass the null on.
std::shared_ptr<session::SessionState> session_of(const commands::Call& call) {
  return call.shell ? call.shell->state().get<session::SessionState>() : nullptr;
}

// High-rate inputs are logged once in 120.
bool logs_publishing(const remote_control::protocol::RemoteControlMessage& m) {
  // Thinning applies to pointer moves alone: a move with seq 240 is logged, 241 to 359 are not,
  // 360 is again. Other pointer actions, keys, text and wheel messages pass whatever their seq.
  return !(m.kind == RemoteControlType::pointer && m.action == RemoteControlAction::move) || m.seq % 120 == 0;
}

// Decided apart from logs_publishing, and stricter: wheel messages are thinned here like pointer
// moves, so a wheel message with seq 121 gets its publishing line but no latency line. Kinds not
// named in the switch get none.
bool logs_latency(const remote_control::protocol::RemoteControlMessage& m) {
  switch (m.kind) {
    case RemoteControlType::key:
    case RemoteControlType::text: return true;
    case RemoteControlType::pointer: return m.action != RemoteControlAction::move || m.seq % 120 == 0;
    case RemoteControlType::wheel: return m.seq % 120 == 0;
    default: return false;
  }
}

// One message (a whole input or a text piece): the grant, then the wire.
Task<Result<void>> prepare_and_send(Runtime& runtime, std::shared_ptr<room::RoomView> room,
                                    remote_control::protocol::RemoteControlMessage message) {
  // Room and message are parameters by value, so the coroutine's frame owns them while the send is
  // suspended. The runtime is a reference and has to outlive the send.
  auto& core = remote_control::protocol::RemoteControlCore::instance();
  // When this refuses, nothing is recorded or sent and the caller gets one fixed error. It runs
  // once per message, so each piece of a split text is checked anew and a refusal midway stops the
  // rest.
  if (!remote_control::protocol::prepare_draft(core, remote_control::protocol::ControllerOperations::instance(),
                                               message, std::chrono::steady_clock::now()))
    co_return fail(std::string(remote_control::protocol::kDraftUnsupportedError));
  // Recorded before the send, because the next step moves the message away.
  rc_latency_telemetry::record_controller_send(message, std::chrono::steady_clock::now());
  auto send = remote_control::sessions::send_draft(runtime, core, std::move(room), std::move(message));
  co_return co_await std::move(send);
}

}  // namespace

// Links two directions: remote control reaches the compositor through three callbacks, and the
// compositor reports a removed window through the listener. Only set_overlay keeps the shell, as a
// raw pointer, so the shell has to outlive the installed callbacks.
void install_remote_windows(shell::Shell& shell) {
  shell::Shell* sh = &shell;
  RemoteWindows windows;
  // Passes on the owner, the share instance and the display flag of the compositor's target. When
  // the compositor has no target for this id and owner, the answer is nullopt.
  windows.share_target =
      [](std::uint32_t window_id,
         const std::optional<std::string>& owner) -> std::optional<remote_control::sessions::RemoteShare> {
    auto target = compositor::window_share_target(window_id, owner);
    if (!target) return std::nullopt;
    return remote_control::sessions::RemoteShare{target->owner_identity, target->share_instance_id, target->is_display};
  };
  // Id and owner must both match: with window 7 open from one owner, asking for window 7 under
  // another owner gives false.
  windows.listed = [](std::uint32_t window_id, std::string_view owner) {
    for (const auto& e : compositor::list_windows())
      if (e.window_id == window_id && e.owner_identity == owner) return true;
    return false;
  };
  windows.set_overlay = [sh](std::uint32_t window_id, const std::optional<std::string>& owner, bool active) {
    return compositor::set_pending_remote_control_active(*sh, window_id, owner, active);
  };
  remote_control::sessions::install_remote_windows(std::move(windows));
  // A remote window that goes takes its grant and pending inputs with it.
  compositor::set_window_removed_listener([](const compositor::WindowKey& key) {
    // Both halves of the key are passed, since an id alone does not tell two owners' windows with
    // the same number apart.
    remote_control::sessions::forget_window(remote_control::protocol::RemoteControlCore::instance(),
                                            remote_control::protocol::ControllerOperations::instance(), key.window_id,
                                            key.owner_identity);
  });
}

namespace {
void register_controller_commands(commands::Dispatcher& d) {
  // Activation takes the overlay step first and then sends its request; deactivation gives up the
  // local side first and tells the host last. Both begin by resolving the window, and a failure
  // there ends the command before a message is built.
  d.set_async("remote_control_set_active", [](commands::Call call) -> Task<commands::CommandReply> {
    auto args = call.arguments();
    TAVIX_CO_ARG(window_id, args.required<std::uint32_t>("windowId"));
    TAVIX_CO_ARG(owner_arg, args.optional<std::string>("ownerIdentity"));
    TAVIX_CO_ARG(active, args.required<bool>("active"));
    const std::string_view what = active ? "activation" : "deactivation";
    const auto windows = remote_control::sessions::remote_windows();
    auto session = session_of(call);
    auto target = remote_control::sessions::resolve_remote_window(session.get(), windows, window_id,
                                                                  owner_hint(owner_arg));
    if (!target) {
      TAVIX_WARN(kTarget, "remote-control: {} for window {} (owner {}) not sent: {}", what, window_id,
                 logging::neutralize(owner_arg.value_or("")), target.error());
      co_return commands::reply_error(target.error());
    }
    auto message = remote_control::sessions::control_message(window_id, target->owner_identity, target->local_identity,
                                                             active, false, std::chrono::system_clock::now());
    if (active) {
      // The page may have left the owner out. The resolved one then takes its place, so the
      // overlay step always gets a concrete owner.
      const auto owner = owner_hint(owner_arg).value_or(target->owner_identity);
      // A failure here ends the command, so no activation goes out for a window whose overlay step
      // did not succeed. The step is handed the message itself, so the summary is built after it.
      if (auto stamped = remote_control::sessions::apply_overlay_step(windows, message, window_id, owner); !stamped) {
        TAVIX_WARN(kTarget, "remote-control: activation for window {} not sent: {}", window_id, stamped.error());
        co_return commands::reply_error(stamped.error());
      }
    }
    // Kept as text because the message is moved into the publish, while the failure lines further
    // down still have to name it.
    const auto summary = remote_control::sessions::packet_summary(message);
    TAVIX_INFO(kTarget, "remote-control: {} requested for window {}: {}", what, window_id, summary);
    auto& core = remote_control::protocol::RemoteControlCore::instance();
    if (active) {
      auto publish = remote_control::sessions::publish_with_retry(core, target->room, std::move(message));
      auto sent = co_await std::move(publish);
      if (sent) {
        TAVIX_INFO(kTarget, "remote-control: activation request published for window {}; waiting for host status",
                   window_id);
        // False even though the publish succeeded: the request has merely been sent, and the
        // host's status has yet to arrive.
        co_return json::OrderedJson(false);
      }
      TAVIX_WARN(kTarget, "remote-control: activation publish failed for {}: {}", summary, sent.error());
      // The failure is reported twice, as a status event and as the command's error reply, so a
      // listener that follows status events alone also learns that the request ended.
      remote_control::sessions::RemoteControlStatusEvent event;
      event.window_id = window_id;
      // The event names the owner as the page gave it. If the page sent none, or an empty one, the
      // field keeps its default and is not filled with the resolved owner.
      if (owner_arg && !owner_arg->empty()) event.owner_identity = *owner_arg;
      event.controller_id = target->local_identity;
      event.status = "requestFailed";
      event.message = "Remote control request could not be sent: " + sent.error();
      remote_control::sessions::emit_status_event(*call.shell, event);
      co_return commands::reply_error(sent.error());
    }
    // Deactivation: the clipboard grant first, then the overlay; the release
    // goes out only once the overlay is off.
    if (auto service = remote_control::sessions::Service::current())
      service->forget_clipboard_grant(window_id, target->owner_identity);
    // The callback can be empty when no remote windows were installed, and calling an empty one
    // would throw. The command stops here instead, and the release is not sent.
    if (!windows.set_overlay)
      co_return commands::reply_error(fmt::format("control overlay for window {} is not open", window_id));
    // By now the clipboard grant has been forgotten, and it stays forgotten if this step or the
    // publish after it fails.
    if (auto off = windows.set_overlay(window_id, owner_hint(owner_arg), false); !off)
      co_return commands::reply_error(off.error());
    auto publish = remote_control::sessions::publish_with_retry(core, target->room, std::move(message));
    auto sent = co_await std::move(publish);
    // The overlay is already off at this point, so a failed release does not bring local control
    // back. Unlike a failed activation it emits no status event; the error reply alone reports it.
    if (!sent) {
      TAVIX_WARN(kTarget, "remote-control: deactivation publish failed for {}: {}", summary, sent.error());
      co_return commands::reply_error(sent.error());
    }
    co_return json::OrderedJson(false);
  });

  // Follows the path of an activation, but a failed publish is told by the error reply alone,
  // without a status event. A null reply means that the request was sent and says nothing of the
  // sharer's decision.
  d.set_async("remote_control_request_escalation", [](commands::Call call) -> Task<commands::CommandReply> {
    auto args = call.arguments();
    TAVIX_CO_ARG(window_id, args.required<std::uint32_t>("windowId"));
    TAVIX_CO_ARG(owner_arg, args.optional<std::string>("ownerIdentity"));
    const auto windows = remote_control::sessions::remote_windows();
    auto session = session_of(call);
    auto target = remote_control::sessions::resolve_remote_window(session.get(), windows, window_id,
                                                                  owner_hint(owner_arg));
    if (!target) co_return commands::reply_error(target.error());
    // Both flags are true: the message asks for active control and for the escalation, where
    // remote_control_set_active passes false for the second.
    auto message = remote_control::sessions::control_message(window_id, target->owner_identity, target->local_identity,
                                                             true, true, std::chrono::system_clock::now());
    const auto owner = owner_hint(owner_arg).value_or(target->owner_identity);
    // The step's own error is replaced by one fixed text, so the page reads the same message
    // whatever made the step fail.
    if (!remote_control::sessions::apply_overlay_step(windows, message, window_id, owner))
      co_return commands::reply_error(fmt::format("remote window {} is not open", window_id));
    TAVIX_INFO(kTarget, "remote-control: escalation requested by '{}' for window {}",
               logging::neutralize(target->local_identity), window_id);
    auto publish = remote_control::sessions::publish_with_retry(remote_control::protocol::RemoteControlCore::instance(),
                                                                target->room, std::move(message));
    auto sent = co_await std::move(publish);
    if (!sent) co_return commands::reply_error("escalation request could not be sent: " + sent.error());
    co_return commands::reply_null();
  });

  // No await is needed here, so the command is synchronous. A missing session is not caught in
  // this handler but handed on as a null pointer, and an error from controller_status_timeout
  // becomes the reply.
  d.set_sync("remote_control_request_timed_out", [](const commands::Call& call) -> commands::CommandReply {
    auto args = call.arguments();
    TAVIX_ARG(window_id, args.required<std::uint32_t>("windowId"));
    TAVIX_ARG(owner_arg, args.optional<std::string>("ownerIdentity"));
    auto session = session_of(call);
    auto done = remote_control::sessions::controller_status_timeout(
        session.get(), remote_control::sessions::remote_windows(), *call.shell, window_id, owner_hint(owner_arg));
    if (!done) return commands::reply_error(done.error());
    return commands::reply_null();
  });

  // A draft is parsed, its window resolved, a message built from both, and that message prepared
  // and sent. A failed parse, resolve or send ends the command with that step's error.
  d.set_async("remote_control_send", [](commands::Call call) -> Task<commands::CommandReply> {
    static const json::Json kNoArgs = json::Json::object();
    // A call without arguments is parsed as an empty object, so it meets the same checks as a
    // draft with its fields missing and no null pointer is read.
    auto draft = remote_control::protocol::RemoteControlDraft::parse(call.name, call.args ? *call.args : kNoArgs);
    if (!draft) co_return commands::reply_error(draft.error());
    auto session = session_of(call);
    auto target = remote_control::sessions::resolve_remote_window(session.get(),
                                                                  remote_control::sessions::remote_windows(),
                                                                  draft->window_id, owner_hint(draft->target_owner_id));
    if (!target) co_return commands::reply_error(target.error());
    // Both identities come from the resolved target. The owner in the draft serves to find the
    // window and is not what gets passed on here.
    auto message = remote_control::sessions::message_from_draft(*draft, target->local_identity, target->owner_identity);
    const auto summary = remote_control::sessions::packet_summary(message);
    if (logs_publishing(message)) TAVIX_INFO(kTarget, "remote-control: publishing {}", summary);
    if (logs_latency(message))
      TAVIX_INFO(kTarget, "remote-control-latency: controller send_ts_ms={} {}", wall_ms_now(), summary);
    Runtime& runtime = call.shell->runtime();

    // Only text is split. Text that yields one piece, or none, drops through to the single send
    // below with the message unchanged, so an empty text still goes out once.
    if (message.kind == RemoteControlType::text) {
      const auto text = message.text.value_or("");
      const auto pieces = remote_control::sessions::split_text_chunks(text);
      if (pieces.size() > 1) {
        TAVIX_INFO(kTarget,
                   "remote-control: chunking oversized text replay for window {} into {} chunks ({} chars, cap {} "
                   "chars)",
                   message.window_id, pieces.size(), remote_control::sessions::char_count(text),
                   remote_control::sessions::kTextChunkChars);
        // Pieces go one after the other, each awaited before the next starts, which keeps the text
        // in order. A failure stops the loop and fails the whole command, though the pieces before
        // it have already been sent.
        for (std::size_t i = 0; i < pieces.size(); ++i) {
          auto piece = message;
          piece.text = pieces[i];
          // Pieces count up from the draft's seq, so seq 40 with three pieces gives 40, 41 and 42.
          // The test is made before the addition, so the sum cannot wrap to a small number:
          // starting one below the maximum, the third piece gets the maximum, like the second.
          piece.seq = message.seq > std::numeric_limits<std::uint64_t>::max() - i
                          ? std::numeric_limits<std::uint64_t>::max()
                          : message.seq + i;
          // Made for each piece before it is moved away, so a warning names the piece that failed
          // and not the whole text.
          const auto piece_summary = remote_control::sessions::packet_summary(piece);
          auto send = prepare_and_send(runtime, target->room, std::move(piece));
          auto sent = co_await std::move(send);
          if (!sent) {
            TAVIX_WARN(kTarget, "remote-control: chunked text publish failed for {}: {}", piece_summary, sent.error());
            co_return commands::reply_error(sent.error());
          }
        }
        co_return commands::reply_null();
      }
    }
    // Reached by the other kinds and by text that needed no split, so exactly one message goes out
    // here.
    auto send = prepare_and_send(runtime, target->room, std::move(message));
    auto sent = co_await std::move(send);
    if (!sent) {
      TAVIX_WARN(kTarget, "remote-control: publish failed for {}: {}", summary, sent.error());
      co_return commands::reply_error(sent.error());
    }
    co_return commands::reply_null();
  });
}
}  // namespace

// ---- the controller's clipboard ----

namespace {

// Both commands take an optional grant token and pass it on as it came. Neither handler looks at
// it, and an error from the session call becomes the reply.
void register_clipboard_commands(commands::Dispatcher& d) {
  d.set_async("remote_clipboard_paste", [](commands::Call call) -> Task<commands::CommandReply> {
    auto args = call.arguments();
    TAVIX_CO_ARG(window_id, args.required<std::uint32_t>("windowId"));
    TAVIX_CO_ARG(owner, args.optional<std::string>("ownerIdentity"));
    TAVIX_CO_ARG(token, args.optional<std::string>("grantToken"));
    auto send = remote_control::sessions::send_clipboard_text(call.shell->runtime(), session_of(call),
                                                              remote_control::sessions::remote_windows(), window_id,
                                                              owner_hint(owner), token);
    auto sent = co_await std::move(send);
    if (!sent) {
      // Built from the window id and the error; the grant token is left out of the log line, here
      // as in the copy command.
      TAVIX_WARN(kTarget, "remote-control: clipboard paste into window {} failed: {}", window_id, sent.error());
      co_return commands::reply_error(sent.error());
    }
    co_return commands::reply_null();
  });
  d.set_async("remote_clipboard_copy", [](commands::Call call) -> Task<commands::CommandReply> {
    auto args = call.arguments();
    TAVIX_CO_ARG(window_id, args.required<std::uint32_t>("windowId"));
    TAVIX_CO_ARG(owner, args.optional<std::string>("ownerIdentity"));
    TAVIX_CO_ARG(token, args.optional<std::string>("grantToken"));
    // The time is a steady-clock reading, which changes to the system time do not affect. It can
    // be compared with readings of the same clock only, not with wall time.
    auto request = remote_control::sessions::request_clipboard_copy(
        session_of(call), remote_control::sessions::remote_windows(), window_id, owner_hint(owner), token,
        std::chrono::steady_clock::now());
    auto sent = co_await std::move(request);
    if (!sent) {
      TAVIX_WARN(kTarget, "remote-control: clipboard copy from window {} failed: {}", window_id, sent.error());
      co_return commands::reply_error(sent.error());
    }
    co_return commands::reply_null();
  });
}

}  // namespace

// ---- the sharer's policy ----

namespace {

using session::RemoteControlPolicy;

// Gives the names that pages see, where automatic is spelled "auto". A byte that matches no
// enumerator reads as "ask", so an unexpected value is never reported as automatic approval.
std::string_view policy_name(std::uint8_t byte) {
  switch (static_cast<RemoteControlPolicy>(byte)) {
    case RemoteControlPolicy::off: return "off";
    case RemoteControlPolicy::automatic: return "auto";
    default: return "ask";
  }
}

// With no service running there is nobody to revoke, so the call does nothing.
void revoke_all_control() {
  if (auto service = remote_control::sessions::Service::current()) service->revoke_all();
}

// These commands work on two stored values. The chosen policy remembers what the sharer picked;
// the effective one is what the two reading commands report, and it can be off while the choice is
// something else.
void register_policy_commands(commands::Dispatcher& d) {
  d.set_sync("set_remote_control_policy", [](const commands::Call& call) -> commands::CommandReply {
    static const json::Json kNoArgs = json::Json::object();
    TAVIX_ARG(chosen, remote_control::protocol::policy_from_command_arg(call.name, call.args ? *call.args : kNoArgs));
    auto session = session_of(call);
    if (!session) return commands::reply_error("session state is not available");
    const auto policy = static_cast<std::uint8_t>(chosen);  // the two enumerations share their numbering
    session->remote_control_chosen_policy.store(policy);
    // While control is switched off, a new choice waits for it to be on.
    const bool off = chosen == remote_control::protocol::RemoteControlPolicy::off;
    // Example: with effective off, choosing automatic stores the choice but leaves effective off
    // until set_remote_control_allowed turns control on. With effective at ask, the same choice
    // takes effect at once. Choosing off always does.
    if (off || session->remote_control_effective_policy.load() != static_cast<std::uint8_t>(RemoteControlPolicy::off))
      session->remote_control_effective_policy.store(policy);
    // The policy is stored before the grants are dropped, so the session already reads off while
    // controllers are being removed.
    if (off) revoke_all_control();
    // Names the choice and not the effective policy: the reply can be "auto" while
    // remote_control_policy still answers "off".
    return json::OrderedJson(std::string(policy_name(policy)));
  });
  d.set_sync("remote_control_policy", [](const commands::Call& call) -> commands::CommandReply {
    auto session = session_of(call);
    if (!session) return commands::reply_error("session state is not available");
    return json::OrderedJson(std::string(policy_name(session->remote_control_effective_policy.load())));
  });
  d.set_sync("set_remote_control_allowed", [](const commands::Call& call) -> commands::CommandReply {
    TAVIX_ARG(allowed, call.arguments().required<bool>("allowed"));
    auto session = session_of(call);
    if (!session) return commands::reply_error("session state is not available");
    const auto chosen = static_cast<RemoteControlPolicy>(session->remote_control_chosen_policy.load());
    // The chosen value is read but never written here, so switching control off and on again
    // brings automatic back. Any other choice, off included, comes back as ask, because allowing
    // control has to leave it on.
    const auto effective = !allowed                                   ? RemoteControlPolicy::off
                           : chosen == RemoteControlPolicy::automatic ? RemoteControlPolicy::automatic
                                                                      : RemoteControlPolicy::ask;
    session->remote_control_effective_policy.store(static_cast<std::uint8_t>(effective));
    if (!allowed) revoke_all_control();
    return json::OrderedJson(allowed);
  });
  d.set_sync("remote_control_allowed", [](const commands::Call& call) -> commands::CommandReply {
    auto session = session_of(call);
    if (!session) return commands::reply_error("session state is not available");
    // Ask and automatic both count as allowed; whether a controller must first be approved is not
    // part of this answer.
    return json::OrderedJson(session->remote_control_effective_policy.load() !=
                             static_cast<std::uint8_t>(RemoteControlPolicy::off));
  });
  // Answers for one share, whatever the session-wide policy says. Unlike the policy commands it
  // treats a missing session as false and not as an error, the same as an unknown window or no
  // joined room.
  d.set_sync("share_remote_control_allowed", [](const commands::Call& call) -> commands::CommandReply {
    TAVIX_ARG(window_id, call.arguments().required<std::uint32_t>("windowId"));
    auto session = session_of(call);
    if (!session) return json::OrderedJson(false);
    return session->read_joined([&](const session::JoinedRoom* joined) {
      if (!joined) return json::OrderedJson(false);
      for (const auto& share : joined->shares)
        if (share.window_id == window_id)
          return json::OrderedJson(share.remote_control_allowed && share.remote_control_allowed->load() != 0);
      return json::OrderedJson(false);
    });
  });
}

}  // namespace

// ---- the sharer's per-share switches ----

namespace {

using remote_control::protocol::ShareControlMode;

// The approval of a full-control escalation still stands: the window is
// shared, control is on, the controller is another participant still in the
// room holding a grant on the window, and the share is cursor-preserving.
bool escalation_still_stands(remote_control::sessions::Service& service, std::uint32_t window_id,
                             const std::string& controller) {
  // Asked after the sharer has said yes, because the share, the policy and the grant may have
  // changed while the prompt was open. One failed condition is enough to make the approval stale.
  if (!service.window_is_shared(window_id)) return false;
  if (service.policy() == remote_control::protocol::RemoteControlPolicy::off) return false;
  if (!service.is_remote_participant(controller) || service.local_identity() == controller) return false;
  if (service.core().grant_keys_of_window_controller(window_id, controller).empty()) return false;
  // A share already in full control fails this test too, so a late second approval does not start
  // another mode change.
  return service.window_control_mode(window_id) == ShareControlMode::cursorPreserving;
}

void register_share_commands(commands::Dispatcher& d, std::function<meeting::MeetingApp(shell::Shell&)> make_app) {
  // Filled in before the handler copies it, so the handler can call make_app without testing for
  // an empty function.
  if (!make_app) make_app = meeting_commands::basic_app;

  // The captured make_app lives in the closure and not in the coroutine's frame, so the registered
  // handler has to outlive a running call.
  d.set_async("remote_control_answer_escalation", [make_app](commands::Call call) -> Task<commands::CommandReply> {
    auto args = call.arguments();
    TAVIX_CO_ARG(window_id, args.required<std::uint32_t>("windowId"));
    TAVIX_CO_ARG(controller, args.required<std::string>("controllerId"));
    TAVIX_CO_ARG(approve, args.required<bool>("approve"));
    // For log lines only; the service is asked with the controller id as it was received, since a
    // changed id might not match.
    const auto who = logging::neutralize(controller);
    // As for a consent answer: only the consent panel, never a page that
    // may show what another participant wrote.
    if (call.label != remote_control::consent::kLabel) {
      TAVIX_WARN(kTarget, "remote-control: escalation answer from window '{}' refused",
                 logging::neutralize(call.label));
      co_return commands::reply_error("escalation answers come from the consent panel only");
    }
    auto service = remote_control::sessions::Service::current();
    // Asked before looking at approve, so yes and no are treated alike: when nothing fresh was
    // pending, the reply is false whichever the sharer chose.
    if (!service || !service->answer_escalation(window_id, controller)) {
      TAVIX_INFO(kTarget, "remote-control: escalation answer for '{}' on window {} was stale", who, window_id);
      co_return json::OrderedJson(false);
    }
    // True says here that the answer was accepted, not that control was widened; a denial leaves
    // the share's mode as it is.
    if (!approve) {
      TAVIX_INFO(kTarget, "remote-control: sharer denied full-control escalation for '{}' on window {}", who,
                 window_id);
      co_return json::OrderedJson(true);
    }
    auto session = session_of(call);
    if (!session || !escalation_still_stands(*service, window_id, controller)) {
      TAVIX_WARN(kTarget, "remote-control: rejecting stale full-control escalation approval for '{}' on window {}", who,
                 window_id);
      co_return json::OrderedJson(false);
    }
    // Held by a shared pointer, so the mode change can share ownership of the application view
    // while it is suspended.
    auto app = std::make_shared<const meeting::MeetingApp>(make_app(*call.shell));
    auto change = meeting::change_share_control_mode(app, session, window_id, ShareControlMode::fullControl);
    auto changed = co_await std::move(change);
    // A failed mode change is logged in full but reaches the panel as false, the same reply as for
    // a stale answer.
    if (!changed) {
      TAVIX_WARN(kTarget, "remote-control: full-control escalation approval failed for '{}' on window {}: {}", who,
                 window_id, changed.error().display());
      co_return json::OrderedJson(false);
    }
    TAVIX_INFO(kTarget, "remote-control: full-control escalation approved for '{}' on window {}", who, window_id);
    co_return json::OrderedJson(true);
  });

  // Runs in three steps: swap the flag inside read_joined, revoke controllers if the share is now
  // locked, then publish the new permission to the room. The reply is the share's flag, or false
  // if the share was not found.
  d.set_async("set_share_remote_control_allowed", [](commands::Call call) -> Task<commands::CommandReply> {
    auto args = call.arguments();
    TAVIX_CO_ARG(window_id, args.required<std::uint32_t>("windowId"));
    TAVIX_CO_ARG(allowed, args.required<bool>("allowed"));
    auto session = session_of(call);
    if (!session) co_return json::OrderedJson(false);
    // Empty means that no matching share with a flag was found, which is different from a share
    // that was found and had been locked.
    std::optional<bool> previous;
    std::shared_ptr<session::RoomConnection> room;
    // Inside the callback the flag is swapped and the room pointer copied, nothing more. Revoking
    // and the awaited publish come after it returns, and the copied pointer keeps the room alive
    // for them.
    session->read_joined([&](const session::JoinedRoom* joined) {
      if (!joined) return;
      for (const auto& share : joined->shares)
        if (share.window_id == window_id && share.remote_control_allowed) {
          // The exchange writes the new value and returns the old one in a single step, so of two
          // equal calls that race, just one sees a change. Locking an open share gives previous
          // true; locking it again gives false.
          previous = share.remote_control_allowed->exchange(allowed ? 1 : 0) != 0;
          room = joined->room;
          break;
        }
    });
    if (!previous) co_return json::OrderedJson(false);
    // The flag already had this value, so nothing is revoked, published or logged a second time.
    if (*previous == allowed) co_return json::OrderedJson(allowed);
    // The controllers go before viewers learn of the lock.
    if (!allowed)
      if (auto service = remote_control::sessions::Service::current())
        service->revoke_window(window_id, "share-remote-control-locked");
    // The room can be null even when the share was found; the flag and the revocation then stand,
    // and the publish is skipped.
    if (room) {
      auto send = publisher::room_metadata_sender(room->room().local_participant());
      auto publish = room->metadata.publish_remote_control_permission(send, window_id, allowed);
      co_await std::move(publish);
    }
    TAVIX_INFO(meeting::kSessionTarget, "windows session: share {} remote control {} by the sharer", window_id,
               allowed ? "ALLOWED" : "LOCKED");
    co_return json::OrderedJson(allowed);
  });
}

}  // namespace

}  // namespace tavix::remote_control_commands
