#pragma once
// What other threads send the compositor thread: the fourteen commands, the
// bounded queue of 16 that carries them, and the senders shaped for each
// kind of caller. The first use of the process's queue starts the thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/runtime.hpp"
#include "view/compositor/types.hpp"

namespace tavix::compositor {

// A reply slot that takes one value. A slot whose sender side is dropped
// without a value counts as closed.
template <class T>
class OneSlot {
 public:
  void put(T value) {
    std::lock_guard lock(mutex_);
    if (!value_) value_ = std::move(value);
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  std::optional<T> try_take() {
    std::lock_guard lock(mutex_);
    auto out = std::move(value_);
    value_.reset();
    return out;
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
  bool closed_ = false;
};

// The sender half: closes the slot when the last copy goes unanswered.
template <class T>
class Reply {
 public:
  Reply() = default;
  explicit Reply(std::shared_ptr<OneSlot<T>> slot) : guard_(std::make_shared<Guard>(std::move(slot))) {}
  void send(T value) const {
    if (guard_) guard_->slot->put(std::move(value));
  }
  explicit operator bool() const { return guard_ != nullptr; }

 private:
  struct Guard {
    explicit Guard(std::shared_ptr<OneSlot<T>> s) : slot(std::move(s)) {}
    ~Guard() { slot->close(); }
    std::shared_ptr<OneSlot<T>> slot;
  };
  std::shared_ptr<Guard> guard_;
};

namespace command {
struct Create {
  WindowKey key;
  std::string title;
  std::optional<std::string> share_instance_id;
  NativeWindow surface = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> source_size;
  publisher::ShareKind source_kind = publisher::ShareKind::window;
};
struct UpdateMetadata {
  WindowKey key;
  std::string title;
  std::optional<std::string> share_instance_id;
  publisher::ShareKind source_kind = publisher::ShareKind::window;
};
struct UpdateCanonicalSourceSize {
  WindowKey key;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct SetHidden {
  WindowKey key;
  bool hidden = false;
};
struct Activate {
  WindowKey key;
};
struct ResizeWebview {
  WindowKey key;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct RevealWebview {
  WindowKey key;
};
// The surface's client size in physical pixels.
struct RepositionVideo {
  WindowKey key;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct SyncPointerOverlay {
  Reply<bool> reply;  // may be empty
  WindowKey key;
};
struct SnapshotContentFrames {
  Reply<std::vector<ContentFrame>> reply;
};
struct Remove {
  WindowKey key;
};
struct RemoveAllFor {
  std::string owner_identity;
};
struct RemoveAll {};
struct Shutdown {};
}  // namespace command

using CompositorCommand = std::variant<
    command::Create, command::UpdateMetadata, command::UpdateCanonicalSourceSize, command::SetHidden, command::Activate,
    command::ResizeWebview, command::RevealWebview, command::RepositionVideo, command::SyncPointerOverlay,
    command::SnapshotContentFrames, command::Remove, command::RemoveAllFor, command::RemoveAll, command::Shutdown>;

// "Create", "UpdateMetadata", … as log lines name them.
const char* command_name(const CompositorCommand& command);

enum class SendOutcome { enqueued, full, closed };

// Many senders, one receiver. A refused command stays with the sender.
class CommandQueue {
 public:
  static constexpr std::size_t kCapacity = 16;
  explicit CommandQueue(std::size_t capacity = kCapacity) : capacity_(capacity) {}

  SendOutcome try_send(CompositorCommand& command);
  // Everything queued, in arrival order.
  std::vector<CompositorCommand> drain();
  // The receiver has ended: every later send sees a closed queue.
  void close();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<CompositorCommand> items_;
  std::size_t capacity_;
  bool closed_ = false;
};

// The process's queue; its first use starts the compositor thread.
CommandQueue& command_queue();
// Tests: the senders use `queue` instead (no thread is started); null
// restores the process's queue.
void set_command_queue_for_test(CommandQueue* queue);

// For callers that may block a few seconds at worst (page commands on the
// GUI thread, overlay creation): up to 5000 tries 1 ms apart, then a WARN
// and the command is dropped. A closed queue drops it silently.
void send_command(CompositorCommand command);
// For tasks: waits 1 ms on the runtime's timer between tries, as long as
// the queue stays full (logged at the first retry and every thousandth).
Task<void> send_command_async(CompositorCommand command);
// For the GUI thread's move and resize events: records the key as pending
// geometry, then one try; a full queue drops the command (the compositor
// refits every pending key after its next tick).
void send_geometry_command(CompositorCommand command);
// For the telepointer thread: one try, then at most 150 ms of waiting.
std::vector<ContentFrame> snapshot_content_frames();

// The same senders on a given queue with injected waits, for tests.
using SleepFn = std::function<void(std::chrono::milliseconds)>;
void send_command_on(CommandQueue& queue, CompositorCommand command, const SleepFn& sleep);
using AsyncWaitFn = std::function<Task<void>()>;
Task<void> send_command_async_on(CommandQueue& queue, CompositorCommand command, AsyncWaitFn wait);
void send_geometry_command_on(CommandQueue& queue, CompositorCommand command);
std::vector<ContentFrame> snapshot_content_frames_on(CommandQueue& queue, std::chrono::milliseconds limit);

}  // namespace tavix::compositor
