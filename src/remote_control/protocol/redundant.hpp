#pragma once
// Redundant input streams: inputs that must not be lost (clicks, drags,
// wheel steps, keys, text) travel on the lossy lane in bundles that repeat up
// to three recent inputs, so the inputs of a lost bundle arrive with the next
// one. The host puts the numbered inputs back in order, drops copies it has
// seen, waits 60 ms for a missing number and then gives it up.
//
// Both halves are here as state and pure steps over an injected instant; the
// tasks that publish, pace, send trailing copies and run the gap timer are
// the sessions layer's and call into `RedundantStreamTables`.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "remote_control/protocol/input_bundle.hpp"
#include "remote_control/protocol/message.hpp"
#include "remote_control/protocol/packet.hpp"

namespace tavix::remote_control::protocol {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::size_t kBundleMaxNew = 48;
inline constexpr std::size_t kBundleMaxRepeats = 3;
inline constexpr std::chrono::milliseconds kBundlePacing{8};
inline constexpr std::chrono::milliseconds kRepeatMaxAge{500};
inline constexpr std::size_t kRepeatByteBudget = 1200;
inline constexpr std::chrono::milliseconds kGapHold{60};
inline constexpr std::size_t kReceiverMaxBuffered = 64;
inline constexpr std::size_t kRetiredStreamIds = 8;
inline constexpr std::chrono::milliseconds kTrailingFirst{30};
inline constexpr std::chrono::milliseconds kTrailingSecond{100};

struct QueuedInput {
  RemoteControlMessage message;
  Instant queued_at;
  std::uint64_t number = 0;
  // Length of the message's JSON text.
  std::size_t size = 0;
};

struct RedundantInputStream {
  std::string stream_id;
  std::deque<QueuedInput> queue;
  std::optional<Instant> last_bundle_at;
  std::uint64_t next_number = 1;
  std::uint64_t pending = 0;
  std::uint64_t bundle_number = 0;
  std::uint64_t last_new_count = 0;
  std::uint32_t window_id = 0;
  bool paced = false;
};

struct SendNow {
  InputBundle bundle;
  std::uint64_t bundle_number = 0;
};
struct SendAfter {
  std::chrono::nanoseconds delay{};  // under 8 ms
};
struct AlreadyScheduled {};
using EnqueueOutcome = std::variant<SendNow, SendAfter, AlreadyScheduled>;

struct PacedBundle {
  InputBundle bundle;
  std::uint64_t bundle_number = 0;
};

namespace redundant {

// A new stream for `window_id` with a fresh 16-hex-digit id.
RedundantInputStream open_stream(std::uint32_t window_id);
EnqueueOutcome enqueue_input(RedundantInputStream& stream, const RemoteControlMessage& message, Instant now);
std::optional<PacedBundle> take_paced(RedundantInputStream& stream, Instant now);
// The newest `new_count` (clamped to 1..queue length) plus up to three older
// ones within 500 ms and the 1200-byte budget; the queue must not be empty.
InputBundle build_bundle(const RedundantInputStream& stream, Instant now, std::uint64_t new_count);
// The queued inputs such a bundle holds, oldest first.
std::vector<const QueuedInput*> collect_recent_inputs(const RedundantInputStream& stream, Instant now,
                                                      std::uint64_t new_count);

}  // namespace redundant

struct RedundantStreamReceiver {
  std::deque<std::string> retired_stream_ids;
  std::optional<std::string> current_stream_id;
  std::optional<Instant> gap_since;
  std::uint64_t next_expected = 1;
  std::map<std::uint64_t, RemoteControlMessage> buffer;
};

struct StreamDelivery {
  std::vector<RemoteControlMessage> ready;
  std::optional<std::size_t> gap_position;
  std::uint64_t earlier_slot_count = 0;
  std::uint64_t duplicate_count = 0;
  std::uint64_t skipped_count = 0;
  bool arm_gap_timer = false;
  bool retired = false;
};

namespace redundant {

StreamDelivery receive_bundle(RedundantStreamReceiver& receiver, const InputBundle& bundle, Instant now);
// Gives up the numbers below the lowest buffered one and delivers in order.
void skip_gap(RedundantStreamReceiver& receiver, StreamDelivery& delivery);
// The gap hold: nothing before 60 ms (the timer re-armed), then the skip.
StreamDelivery gap_check(RedundantStreamReceiver& receiver, Instant now);

}  // namespace redundant

// `RemoteControlCore::encode_bundle`: always lossy, to the host alone (every
// participant when the identity is empty).
DataPacket encode_bundle(const InputBundle& bundle, std::string_view host_identity);

// The two tables of the remote-control state that hold streams, each behind
// its own lock, held only for the operation's own work and never while
// publishing or dispatching.
class RedundantStreamTables {
 public:
  // Controller side.
  void open_controller_stream(std::uint32_t window_id, const std::string& host_identity,
                              const std::optional<std::string>& grant_token);
  std::optional<std::pair<std::string, EnqueueOutcome>> queue_stream_input(const RemoteControlMessage& message,
                                                                           Instant now);
  std::optional<PacedBundle> paced_bundle(std::uint32_t window_id, const std::string& host_identity,
                                          std::string_view stream_id, Instant now);
  std::optional<InputBundle> trailing_bundle(std::uint32_t window_id, const std::string& host_identity,
                                             std::string_view stream_id, std::uint64_t bundle_number, Instant now);
  // The stream id of (window, host), if one is open.
  std::optional<std::string> controller_stream_id(std::uint32_t window_id, const std::string& host_identity) const;

  // Host side.
  StreamDelivery accept_bundle(const std::string& sender_identity, const InputBundle& bundle, Instant now);
  StreamDelivery stream_receiver_gap_check(const std::string& sender_identity, std::uint32_t window_id, Instant now);
  // A revoked sender's receivers go, so the table holds only granted pairs.
  void forget_stream_receiver(const std::string& sender_identity, std::uint32_t window_id);
  void forget_stream_receivers_of_sender(std::string_view sender_identity);
  void forget_stream_receivers_of_window(std::uint32_t window_id);
  void clear_stream_receivers();
  std::size_t stream_receiver_count();

 private:
  struct ControllerStream {
    RedundantInputStream stream;
    std::string grant_token;
  };
  mutable std::mutex controller_streams_mutex_;
  std::map<std::pair<std::uint32_t, std::string>, ControllerStream, std::less<>> controller_streams_;
  std::mutex stream_receivers_mutex_;
  std::map<std::pair<std::string, std::uint32_t>, RedundantStreamReceiver, std::less<>> stream_receivers_;
};

}  // namespace tavix::remote_control::protocol
