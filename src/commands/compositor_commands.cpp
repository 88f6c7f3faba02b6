/*
 * Binds the compositor's command names to the functions that do the work on its windows. A handler
 * decodes its arguments from the call, passes them on with the call's shell where the function
 * needs it, and turns the outcome into a reply: a value, null or an error. Nothing is kept here
 * between calls. Most commands address a window by windowId together with an optional
 * ownerIdentity.
 */
#include "commands/compositor_commands.hpp"

#include "view/compositor/page_commands.hpp"
#include "view/compositor/registry.hpp"

namespace tavix::compositor_commands {
namespace {

using commands::Call;
using commands::CommandReply;

// For functions that yield no value: success becomes a null reply, failure an error reply with the
// function's own error.
CommandReply done(const Result<void>& r) {
  if (!r) return commands::reply_error(r.error());
  return commands::reply_null();
}

}  // namespace

void register_commands(commands::Dispatcher& d) {
  // Replies with the frame that begin_resize returns, whereas compositor_resize_window below
  // replies with null.
  d.set_sync("compositor_begin_resize", [](const Call& call) -> CommandReply {
    auto args = call.arguments();
    TAVIX_ARG(id, args.required<std::uint32_t>("windowId"));
    TAVIX_ARG(owner, args.optional<std::string>("ownerIdentity"));
    auto frame = compositor::begin_resize(*call.shell, id, owner);
    if (!frame) return commands::reply_error(frame.error());
    return *frame;
  });
  d.set_sync("compositor_resize_window", [](const Call& call) -> CommandReply {
    auto args = call.arguments();
    compositor::ResizeRequest r;
    TAVIX_ARG(id, args.required<std::uint32_t>("windowId"));
    TAVIX_ARG(owner, args.optional<std::string>("ownerIdentity"));
    TAVIX_ARG(direction, args.required<std::string>("direction"));
    TAVIX_ARG(x, args.required<double>("startX"));
    TAVIX_ARG(y, args.required<double>("startY"));
    TAVIX_ARG(w, args.required<double>("startWidth"));
    TAVIX_ARG(h, args.required<double>("startHeight"));
    TAVIX_ARG(dx, args.required<double>("deltaX"));
    TAVIX_ARG(dy, args.required<double>("deltaY"));
    TAVIX_ARG(finalize, args.optional<bool>("finalize"));
    (void)finalize;
    // The request carries the starting outer frame along with the delta, so this handler keeps no
    // resize state between calls.
    r.window_id = id;
    r.owner = std::move(owner);
    r.direction = std::move(direction);
    r.start = compositor::OuterFrame{x, y, w, h};
    r.dx = dx;
    r.dy = dy;
    return done(compositor::resize_window(*call.shell, r));
  });
  // Registers a command whose function takes a window and returns nothing, so the reply is null
  // once the arguments are decoded. The outer lambda may hold d by reference because it is used
  // only inside this function. The inner one is handed to the dispatcher, so it copies the
  // function pointer and refers to nothing local.
  auto window_body = [&d](const char* name,
                          void (*body)(shell::Shell&, std::uint32_t, const std::optional<std::string>&)) {
    d.set_sync(name, [body](const Call& call) -> CommandReply {
      auto args = call.arguments();
      TAVIX_ARG(id, args.required<std::uint32_t>("windowId"));
      TAVIX_ARG(owner, args.optional<std::string>("ownerIdentity"));
      body(*call.shell, id, owner);
      return commands::reply_null();
    });
  };
  window_body("compositor_fit_to_source", &compositor::fit_to_source);
  window_body("compositor_start_drag", &compositor::start_drag);
  window_body("compositor_hide_window", &compositor::hide_window);
  window_body("compositor_activate_window", &compositor::activate_window);
  d.set_sync("compositor_set_draw_active", [](const Call& call) -> CommandReply {
    auto args = call.arguments();
    TAVIX_ARG(id, args.required<std::uint32_t>("windowId"));
    TAVIX_ARG(owner, args.optional<std::string>("ownerIdentity"));
    TAVIX_ARG(active, args.required<bool>("active"));
    return done(compositor::set_draw_active(*call.shell, id, owner, active));
  });
  // Addresses a participant instead of one window, so the owner is required here and there is no
  // windowId.
  d.set_sync("compositor_raise_participant_windows", [](const Call& call) -> CommandReply {
    TAVIX_ARG(owner, call.arguments().required<std::string>("ownerIdentity"));
    compositor::raise_participant_windows(*call.shell, owner);
    return commands::reply_null();
  });
  d.set_sync("compositor_toggle_debug_panel", [](const Call& call) -> CommandReply {
    auto args = call.arguments();
    TAVIX_ARG(id, args.required<std::uint32_t>("windowId"));
    TAVIX_ARG(owner, args.optional<std::string>("ownerIdentity"));
    compositor::toggle_debug_panel(id, owner);
    return commands::reply_null();
  });
  // The call is taken by value so that the coroutine frame owns it; a reference could dangle once
  // the caller has returned.
  d.set_async("compositor_window_debug_stats", [](Call call) -> Task<CommandReply> {
    auto args = call.arguments();
    TAVIX_CO_ARG(id, args.required<std::uint32_t>("windowId"));
    TAVIX_CO_ARG(owner, args.optional<std::string>("ownerIdentity"));
    co_return compositor::window_debug_stats(*call.shell, id, owner);
  });
  d.set_async("compositor_list_windows", [](Call) -> Task<CommandReply> {
    // Starts as an array so that having no windows gives [] and not null.
    json::OrderedJson list = json::OrderedJson::array();
    for (const auto& e : compositor::list_windows()) list.push_back(compositor::entry_json(e));
    co_return list;
  });
}

}  // namespace tavix::compositor_commands
