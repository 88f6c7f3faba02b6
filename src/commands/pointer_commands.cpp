/*
 * Connects the drawing, hover-tab and sharer-overlay commands to the overlay modules, and supplies
 * the service through which set-up starts the overlay threads and creates the hover-tab window.
 * The handlers keep no state: they read the session from the shell and the drawing state from the
 * overlay registry on each call.
 */
#include "commands/pointer_commands.hpp"

#include "commands/hover_tab_commands.hpp"
#include "logging/log.hpp"
#include "overlays/draw/draw.hpp"
#include "overlays/hover_tab/hover_core.hpp"
#include "overlays/registry/registry.hpp"
#include "overlays/sharer_overlay/presentation.hpp"
#include "overlays/sharer_overlay/tracker.hpp"
#include "overlays/telepointer/sender.hpp"
#include "session/state/session_state.hpp"
#include "share/capture/region_view_options.hpp"

namespace tavix::pointer_commands {

using commands::Call;
using commands::CommandReply;

namespace {

// A stateless adapter, so set-up depends on the service interface and not on the overlay modules.
class OverlayService final : public services::Overlays {
 public:
  void create_hover_tab_window(shell::Shell& shell) override { hover_tab_commands::create_window(shell); }
  // The sharer overlays' tracker, then the hover tracker.
  void start_tracker(shell::Shell& shell) override { hover_tab_commands::start_tracker(shell); }
  void start_telepointer_thread(shell::Shell& shell) override { telepointer::start_worker_thread(shell); }
};

}  // namespace

std::shared_ptr<services::Overlays> make_overlay_service() { return std::make_shared<OverlayService>(); }

void register_commands(commands::Dispatcher& d) {
  d.set_async("draw_send", [](Call call) -> Task<CommandReply> {
    auto args = call.arguments();
    // This accepts any JSON value. Its shape is checked by `decode_draft`, whose failure is then
    // worded as an error of the `draft` argument.
    TAVIX_CO_ARG(value, args.required<json::Json>("draft"));
    auto draft = draw::decode_draft(value);
    if (!draft) co_return commands::reply_error(args.error_text("draft", draft.error()));
    auto sent = co_await draw::draw_send(*call.shell, std::move(*draft));
    if (!sent) co_return commands::reply_error(sent.error());
    co_return commands::reply_null();
  });

  d.set_sync("hover_tab_page_mounted", [](const Call&) -> CommandReply {
    TAVIX_INFO("desktop_lib::hover_tab", "hover_tab: page mounted (webview loaded, IPC bridge live)");
    auto presented = hover_tab::current_presentation();
    // Nothing being presented is a normal answer and gives null. Otherwise a page that mounts
    // after the presentation began still receives it.
    if (!presented) return commands::reply_null();
    return hover_tab::to_json(*presented);
  });

  d.set_sync("share_overlay_set_draw_active", [](const Call& call) -> CommandReply {
    auto args = call.arguments();
    TAVIX_ARG(window_id, args.required<std::uint32_t>("windowId"));
    TAVIX_ARG(active, args.required<bool>("active"));
    auto session = call.shell->state().get<session::SessionState>();
    // Without a session state the window counts as not shared. The overlay code gets this as a
    // plain flag and needs no access to the session.
    const bool shared = session && session->is_window_shared(window_id);
    auto applied = sharer_overlay::set_draw_active(*call.shell, shared, window_id, active);
    // A refused change returns here, before the view options are emitted, so no update is sent for
    // a state that was not applied.
    if (!applied) return commands::reply_error(applied.error());
    // A region's own window shows its drawing state too.
    capture::emit_view_options(*call.shell, window_id);
    return commands::reply_null();
  });

  d.set_sync("share_overlay_draw_active", [](const Call& call) -> CommandReply {
    auto args = call.arguments();
    TAVIX_ARG(window_id, args.required<std::uint32_t>("windowId"));
    // Answers from the overlay registry alone, without checking that the window is still shared.
    return json::OrderedJson(overlays::registry::draw_active(window_id));
  });
}

}  // namespace tavix::pointer_commands
