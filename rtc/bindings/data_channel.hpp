#pragma once
// A data channel as the core sees it. Its three event handlers live in an
// observer block shared with the native observer; events arrive on the
// engine's signalling thread, and an event that finds its slot empty is
// dropped, never queued. A handler runs with its own slot locked: it must
// not set or clear its own slot (it may set the other two, send and read).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "rtc/bindings/handle.hpp"
#include "rtc/native/data_channel.hpp"
#include "rtc/native/data_channel_state.hpp"

namespace tavix::rtc {

struct DataChannelInit {
  std::string protocol;
  std::optional<int32_t> max_retransmit_time;  // ms
  std::optional<int32_t> max_retransmits;
  int32_t id = -1;
  bool ordered = true;
  bool negotiated = false;
};

std::string_view data_channel_state_name(DataChannelState state);

struct DataBuffer {
  std::string_view data;  // valid during the handler call only
  bool binary = false;
};

struct DataChannelError {
  enum class Kind { Send, Utf8 } kind = Kind::Send;
  std::size_t utf8_position = 0;  // Utf8 only: where the invalid sequence starts

  // "failed to send data, dc not open? send buffer is full ?" or
  // "only utf8 strings can be sent"
  std::string to_string() const;
};

class DataChannel {
 public:
  using StateHandler = std::function<void(DataChannelState)>;
  using MessageHandler = std::function<void(const DataBuffer&)>;
  using BufferedAmountHandler = std::function<void(uint64_t)>;

  // Registers the observer with the native channel at once.
  static DataChannel wrap(SharedHandle<livekit_ffi::DataChannel> channel);

  int32_t id() const;
  std::string label() const;
  DataChannelState state() const;
  uint64_t buffered_amount() const;
  // Text must be valid UTF-8 (else Utf8, nothing sent); the engine's refusal
  // (not open, send buffer full) is Send. No queue, no retry.
  tavix::expected<void, DataChannelError> send(std::string_view data, bool binary);

  void on_state_change(StateHandler handler);
  void on_message(MessageHandler handler);
  void on_buffered_amount_change(BufferedAmountHandler handler);

  // "DataChannel { id: 1, label: \"chat\", state: Open }"
  std::string debug_string() const;

  struct Observer;

 private:
  DataChannel(SharedHandle<livekit_ffi::DataChannel> channel, std::shared_ptr<Observer> observer)
      : channel_(std::move(channel)), observer_(std::move(observer)) {}

  SharedHandle<livekit_ffi::DataChannel> channel_;
  std::shared_ptr<Observer> observer_;
};

}  // namespace tavix::rtc
