#include "commands/pointer_commands.hpp"

#include "draw/draw.hpp"
#include "overlays/registry.hpp"

namespace tavix::pointer_commands {

using commands::Call;
using commands::CommandReply;

void register_commands(commands::Dispatcher& d) {
  d.set_async("draw_send", [](Call call) -> Task<CommandReply> {
    auto args = call.arguments();
    TAVIX_CO_ARG(value, args.required<json::Json>("draft"));
    auto draft = draw::decode_draft(value);
    if (!draft) co_return commands::reply_error(args.error_text("draft", draft.error()));
    auto sent = co_await draw::draw_send(*call.shell, std::move(*draft));
    if (!sent) co_return commands::reply_error(sent.error());
    co_return commands::reply_null();
  });

  d.set_sync("share_overlay_draw_active", [](const Call& call) -> CommandReply {
    auto args = call.arguments();
    TAVIX_ARG(window_id, args.required<std::uint32_t>("windowId"));
    return json::OrderedJson(overlays::draw_active(window_id));
  });
}

}  // namespace tavix::pointer_commands
