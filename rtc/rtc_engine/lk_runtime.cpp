/*
 * Hands out one shared peer-connection factory, held here only through a weak reference: it dies
 * with its last holder, and the next request builds another from the options stored by then.
 */
#include "rtc/rtc_engine/lk_runtime.hpp"

#include <mutex>

#include "logging/log.hpp"

namespace tavix::rtc_engine {

namespace {
constexpr const char* kRuntimeTarget = "livekit::rtc_engine::lk_runtime";

std::mutex g_runtime_mutex;  // every connect, from any thread, asks for the runtime
std::weak_ptr<LkRuntime> g_runtime;
rtc::PeerConnectionFactoryOptions g_factory_options;
}  // namespace

void LkRuntime::set_factory_options(rtc::PeerConnectionFactoryOptions options) {
  std::lock_guard lock(g_runtime_mutex);
  g_factory_options = options;
}

std::shared_ptr<LkRuntime> LkRuntime::get() {
  std::lock_guard lock(g_runtime_mutex);
  // Lookup and creation share one lock, so two simultaneous first calls cannot build two
  // factories.
  if (auto live = g_runtime.lock()) return live;
  TAVIX_DEBUG(kRuntimeTarget, "LkRuntime::new()");
  auto factory = rtc::PeerConnectionFactory::create(g_factory_options);
  if (!factory) {
    TAVIX_ERROR(kRuntimeTarget, "failed to create the peer connection factory: {}", factory.error().message);
    // `g_runtime` is untouched, so the next call tries again; callers must handle null.
    return nullptr;
  }
  auto rt = std::shared_ptr<LkRuntime>(new LkRuntime(std::move(*factory)));
  g_runtime = rt;
  return rt;
}

}  // namespace tavix::rtc_engine
