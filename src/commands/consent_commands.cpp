/*
 * Connects the consent panel to the command dispatcher and to the set-up code. Both commands and
 * the service act on the one panel returned by remote_control::consent::panel(). Showing it
 * replies at once, while dismissing it waits for a bounded time until the panel reports that it is
 * hidden.
 */
#include "commands/consent_commands.hpp"

#include <atomic>
#include <chrono>

#include "base/runtime.hpp"
#include "logging/log.hpp"
#include "remote_control/consent/consent_panel.hpp"

namespace tavix::consent_commands {
namespace {

constexpr const char* kTarget = "desktop_lib::control_consent";

class PanelService final : public services::Consent {
 public:
  void create_panel(shell::Shell& shell) override { remote_control::consent::panel().create_panel(shell); }
};

}  // namespace

void register_commands(commands::Dispatcher& d) {
  d.set_sync("control_consent_present", [](const commands::Call& call) -> commands::CommandReply {
    TAVIX_ARG(height, call.arguments().required<double>("height"));
    if (auto r = remote_control::consent::panel().present(*call.shell, height); !r)
      return commands::reply_error(r.error());
    return commands::reply_null();
  });
  d.set_async("control_consent_dismiss", [](commands::Call call) -> Task<commands::CommandReply> {
    // Shared with the callback, which may still run after this coroutine has timed out and gone.
    // It is atomic because the callback sets it on another thread.
    auto hidden = std::make_shared<std::atomic<bool>>(false);
    // Asked before the dismissal, so the answer describes the window as it was. Without a window
    // the handler replies at once instead of waiting out the two seconds.
    const bool exists = call.shell->has_window(remote_control::consent::kLabel);
    remote_control::consent::panel().dismiss(*call.shell, [hidden] { hidden->store(true); });
    if (!exists) co_return commands::reply_null();
    // The acknowledgement comes from the GUI thread; a later presentation
    // that came first means none comes, which the time-out covers.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Polls every 5 ms, so the reply follows the hiding closely. A time-out is logged but still
    // answered with null.
    while (!hidden->load() && std::chrono::steady_clock::now() < deadline)
      co_await sleep_for(std::chrono::milliseconds(5));
    if (!hidden->load()) TAVIX_WARN(kTarget, "control_consent: dismiss acknowledgement timed out");
    co_return commands::reply_null();
  });
}

std::shared_ptr<services::Consent> make_consent_service() { return std::make_shared<PanelService>(); }

}  // namespace tavix::consent_commands
