#include "commands/remote_control_commands.hpp"

#include "control_consent/consent_panel.hpp"
#include "logging/log.hpp"
#include "logging/redact.hpp"
#include "remote_control/service.hpp"

namespace tavix::remote_control_commands {

namespace {
constexpr std::string_view kTarget = "desktop_lib::remote_control";
}

void register_commands(commands::Dispatcher& d) {
  d.set_sync("remote_control_answer_consent", [](const commands::Call& call) -> commands::CommandReply {
    TAVIX_ARG(window_id, call.arguments().required<std::uint32_t>("windowId"));
    TAVIX_ARG(controller, call.arguments().required<std::string>("controllerId"));
    TAVIX_ARG(approve, call.arguments().required<bool>("approve"));
    // Only the consent panel answers: any other page of ours may show text
    // another participant wrote, and must not be able to approve.
    if (call.label != control_consent::kLabel) {
      TAVIX_WARN(kTarget, "remote-control: consent answer from window '{}' refused", logging::neutralize(call.label));
      return commands::reply_error("consent answers come from the consent panel only");
    }
    auto service = remote_control::Service::current();
    if (!service) return json::OrderedJson(false);
    return json::OrderedJson(service->answer_consent(window_id, controller, approve));
  });
  d.set_sync("remote_control_revoke", [](const commands::Call& call) -> commands::CommandReply {
    TAVIX_ARG(window_id, call.arguments().required<std::uint32_t>("windowId"));
    TAVIX_ARG(controller, call.arguments().required<std::string>("controllerId"));
    if (auto service = remote_control::Service::current()) service->revoke_command(window_id, controller);
    return commands::reply_null();
  });
}

}  // namespace tavix::remote_control_commands
