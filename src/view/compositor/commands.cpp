/*
 * Carries commands from other threads to the compositor thread and defines how each kind of sender
 * meets a full queue. The senders all rest on `try_send`, which never waits for room: one sleeps
 * and retries, one suspends its task, one gives up at once because the geometry is also recorded
 * elsewhere, and one waits a limited time for an answer. The functions ending in `_on` hold the
 * logic; the others supply the process's queue and real waits.
 */
#include "view/compositor/commands.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <thread>

#include "view/compositor/log.hpp"
#include "view/compositor/registry.hpp"

namespace tavix::compositor {

// The names are looked up by variant index, so they must stand in the order of the alternatives in
// `CompositorCommand`. The assertion checks only their number; a swapped pair would compile and
// log wrong names.
const char* command_name(const CompositorCommand& command) {
  static constexpr const char* kNames[] = {"Create",
                                           "UpdateMetadata",
                                           "UpdateCanonicalSourceSize",
                                           "SetHidden",
                                           "Activate",
                                           "ResizeWebview",
                                           "RevealWebview",
                                           "RepositionVideo",
                                           "SyncPointerOverlay",
                                           "SnapshotContentFrames",
                                           "Remove",
                                           "RemoveAllFor",
                                           "RemoveAll",
                                           "Shutdown"};
  static_assert(std::size(kNames) == std::variant_size_v<CompositorCommand>);
  return kNames[command.index()];
}

// Moves from `command` only when it is queued. The retry loops depend on this: after `full` they
// pass the same object again, and may still log its name.
SendOutcome CommandQueue::try_send(CompositorCommand& command) {
  std::lock_guard lock(mutex_);
  if (closed_) return SendOutcome::closed;
  if (items_.size() >= capacity_) return SendOutcome::full;
  items_.push_back(std::move(command));
  return SendOutcome::enqueued;
}

std::vector<CompositorCommand> CommandQueue::drain() {
  std::vector<CompositorCommand> out;
  // Reserved before locking, so that senders do not wait for the allocation.
  out.reserve(kCapacity);
  std::lock_guard lock(mutex_);
  while (!items_.empty()) {
    out.push_back(std::move(items_.front()));
    items_.pop_front();
  }
  return out;
}

void CommandQueue::close() {
  // Declared outside the locked block so that the commands are destroyed after the mutex is
  // released. Destroying an unanswered `Reply` closes its slot, which ends the wait in
  // `snapshot_content_frames_on`.
  std::deque<CompositorCommand> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(items_);
  }
  // Unanswered replies close as the commands go.
}

std::size_t CommandQueue::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

void send_command_on(CommandQueue& queue, CompositorCommand command, const SleepFn& sleep) {
  for (int attempt = 0; attempt < 5000; ++attempt) {
    switch (queue.try_send(command)) {
      case SendOutcome::enqueued:
      case SendOutcome::closed: return;
      // The `break` leaves only the switch; the loop then tries again.
      case SendOutcome::full: sleep(std::chrono::milliseconds(1)); break;
    }
  }
  TAVIX_WARN(kLogTarget, "windows compositor: command queue stayed full; dropping command");
}

// The command and the wait function are taken by value, so they live in the coroutine across
// suspensions; the queue is held by reference and must outlive the task.
Task<void> send_command_async_on(CommandQueue& queue, CompositorCommand command, AsyncWaitFn wait) {
  std::uint32_t retries = 0;
  for (;;) {
    switch (queue.try_send(command)) {
      case SendOutcome::enqueued:
        if (retries > 0)
          TAVIX_WARN(kLogTarget, "windows compositor: send_command_async queue was full for {} retries before sending",
                     retries);
        co_return;
      case SendOutcome::closed:
        TAVIX_ERROR(kLogTarget, "windows compositor: send_command_async queue DISCONNECTED (compositor thread died)");
        co_return;
      case SendOutcome::full:
        ++retries;
        // Logs at retries 1, 1000, 2000 and so on, so a stalled compositor does not flood the log.
        if (retries == 1 || retries % 1000 == 0)
          TAVIX_WARN(kLogTarget,
                     "windows compositor: send_command_async command queue FULL at retry {} (compositor thread may "
                     "be stalled) — {}",
                     retries, command_name(command));
        co_await wait();
        break;
    }
  }
}

// The geometry is recorded before the try, so a refused command loses nothing: if a 1920x1080
// `RepositionVideo` meets a full queue, `refit_pending_geometry` still finds that size. A
// `SyncPointerOverlay` records its key without a size.
void send_geometry_command_on(CommandQueue& queue, CompositorCommand command) {
  if (const auto* r = std::get_if<command::RepositionVideo>(&command))
    add_pending_geometry(r->key, std::make_pair(r->width, r->height));
  else if (const auto* s = std::get_if<command::SyncPointerOverlay>(&command)) add_pending_geometry(s->key);
  if (queue.try_send(command) == SendOutcome::full)
    TAVIX_DEBUG(kLogTarget, "windows compositor: geometry command coalesced (queue full)");
}

// An empty result can mean no visible windows, a full or closed queue, or no answer in time; the
// caller cannot tell which.
std::vector<ContentFrame> snapshot_content_frames_on(CommandQueue& queue, std::chrono::milliseconds limit) {
  auto slot = std::make_shared<OneSlot<std::vector<ContentFrame>>>();
  // Once queued, the command holds the only `Reply`, so the slot closes if the command is
  // destroyed unanswered. The slot itself is shared, so an answer after the limit still has
  // somewhere to go.
  CompositorCommand cmd = command::SnapshotContentFrames{Reply<std::vector<ContentFrame>>(slot)};
  const auto sent = std::chrono::steady_clock::now();
  if (queue.try_send(cmd) != SendOutcome::enqueued) return {};
  for (;;) {
    if (auto answer = slot->try_take()) return std::move(*answer);
    if (slot->closed() || std::chrono::steady_clock::now() - sent >= limit) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void send_command(CompositorCommand command) {
  send_command_on(command_queue(), std::move(command), [](auto d) { std::this_thread::sleep_for(d); });
}

Task<void> send_command_async(CompositorCommand command) {
  auto ex = co_await asio::this_coro::executor;
  // The closure owns the executor that its coroutine reads after suspending, so it must outlive
  // each wait; `send_command_async_on` keeps it as a parameter.
  AsyncWaitFn wait = [ex]() -> Task<void> {
    asio::steady_timer timer(ex, std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  };
  co_await send_command_async_on(command_queue(), std::move(command), std::move(wait));
}

void send_geometry_command(CompositorCommand command) { send_geometry_command_on(command_queue(), std::move(command)); }

std::vector<ContentFrame> snapshot_content_frames() {
  return snapshot_content_frames_on(command_queue(), std::chrono::milliseconds(150));
}

}  // namespace tavix::compositor
