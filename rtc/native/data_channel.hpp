#pragma once
// One engine data channel. The core registers one observer context; its
// events arrive on the engine's signaling thread (the engine never calls a
// data-channel observer on the network thread). A second registration
// replaces the first, whose context is released at once.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/scoped_refptr.h"
#include "rtc/native/bridge.hpp"

namespace webrtc {
class DataChannelInterface;
struct DataChannelInit;
}  // namespace webrtc

namespace livekit_ffi {

class RtcRuntime;

// Channel states as the engine numbers them.
enum class DataChannelState : int32_t { Connecting = 0, Open = 1, Closing = 2, Closed = 3 };

// 0 very low, 1 low, 2 medium, 3 high.
enum class Priority : int32_t { VeryLow = 0, Low = 1, Medium = 2, High = 3 };

struct DataChannelInit {
  bool ordered = true;
  std::optional<int32_t> max_retransmit_time;  // ms
  std::optional<int32_t> max_retransmits;
  std::string protocol;
  bool negotiated = false;
  int32_t id = -1;
  std::optional<Priority> priority;
};

// The engine's init for `init`; absent optionals stay absent.
webrtc::DataChannelInit to_native_data_channel_init(const DataChannelInit& init);

// The core's observer context. Destroying it is its release; that happens
// exactly once, when it is replaced or the channel is destroyed.
class DataChannelObserverWrapper {
 public:
  virtual ~DataChannelObserverWrapper() = default;
  // `state` is read from the engine channel when the event is delivered.
  virtual void on_state_change(int32_t state) = 0;
  // `data` points into the engine's buffer and is valid during the call only.
  virtual void on_message(std::string_view data, bool binary) = 0;
  virtual void on_buffered_amount_change(uint64_t sent_data_size) = 0;
};

class NativeDataChannelObserver;

class DataChannel {
 public:
  static constexpr const char* kTypeName = "DataChannel";

  DataChannel(std::shared_ptr<RtcRuntime> runtime, rtc::scoped_refptr<webrtc::DataChannelInterface> channel);
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  void register_observer(std::unique_ptr<DataChannelObserverWrapper> observer);
  // Copies the bytes once into an engine buffer; the engine's answer.
  bool send(std::string_view data, bool binary);
  int32_t id() const;
  std::string label() const;
  int32_t state() const;
  uint64_t buffered_amount() const;

 private:
  std::mutex mutex_;  // guards observer_ and the engine registration
  std::shared_ptr<RtcRuntime> runtime_;
  rtc::scoped_refptr<webrtc::DataChannelInterface> channel_;
  std::unique_ptr<NativeDataChannelObserver> observer_;
};

}  // namespace livekit_ffi
