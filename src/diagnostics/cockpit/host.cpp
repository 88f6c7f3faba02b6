/*
 * Puts the runtime's coroutine timer behind the Sleeper interface.
 */
#include "diagnostics/cockpit/host.hpp"

namespace tavix::diagnostics {

namespace {
class RuntimeSleeper final : public Sleeper {
 public:
  // The tavix:: prefix matters: unqualified, the name would find this member itself.
  Task<void> sleep_for(std::chrono::milliseconds d) override { co_await tavix::sleep_for(d); }
};
}  // namespace

std::shared_ptr<Sleeper> runtime_sleeper() { return std::make_shared<RuntimeSleeper>(); }

}  // namespace tavix::diagnostics
