#include "rtc/bindings/data_channel.hpp"

#include "base/unicode.hpp"
#include "rtc/bindings/enums.hpp"

namespace tavix::rtc {

namespace {
DataChannelState state_from_engine(int32_t value) {
  return enum_from_engine<DataChannelState>(value, 3, "unknown data channel state");
}
}  // namespace

struct DataChannel::Observer {
  std::mutex state_mutex;
  StateHandler state;
  std::mutex message_mutex;
  MessageHandler message;
  std::mutex buffered_mutex;
  BufferedAmountHandler buffered;
};

namespace {
// The box the native channel holds: one more reference to the block.
class ObserverWrapper final : public livekit_ffi::DataChannelObserverWrapper {
 public:
  explicit ObserverWrapper(std::shared_ptr<DataChannel::Observer> observer) : observer_(std::move(observer)) {}

  void on_state_change(int32_t state) override {
    std::lock_guard lock(observer_->state_mutex);
    if (observer_->state) observer_->state(state_from_engine(state));
  }
  void on_message(std::string_view data, bool binary) override {
    std::lock_guard lock(observer_->message_mutex);
    if (observer_->message) observer_->message(DataBuffer{data, binary});
  }
  void on_buffered_amount_change(uint64_t amount) override {
    std::lock_guard lock(observer_->buffered_mutex);
    if (observer_->buffered) observer_->buffered(amount);
  }

 private:
  std::shared_ptr<DataChannel::Observer> observer_;
};
}  // namespace

std::string_view data_channel_state_name(DataChannelState state) {
  switch (state) {
    case DataChannelState::Connecting: return "Connecting";
    case DataChannelState::Open: return "Open";
    case DataChannelState::Closing: return "Closing";
    case DataChannelState::Closed: return "Closed";
    case DataChannelState::Unknown: break;
  }
  return "Unknown";
}

std::string DataChannelError::to_string() const {
  if (kind == Kind::Utf8) return "only utf8 strings can be sent";
  return "failed to send data, dc not open? send buffer is full ?";
}

DataChannel DataChannel::wrap(SharedHandle<livekit_ffi::DataChannel> channel) {
  auto observer = std::make_shared<Observer>();
  channel.deref().register_observer(std::make_unique<ObserverWrapper>(observer));
  return DataChannel(std::move(channel), std::move(observer));
}

int32_t DataChannel::id() const { return channel_.deref().id(); }
std::string DataChannel::label() const { return channel_.deref().label(); }
DataChannelState DataChannel::state() const { return state_from_engine(channel_.deref().state()); }
uint64_t DataChannel::buffered_amount() const { return channel_.deref().buffered_amount(); }

tavix::expected<void, DataChannelError> DataChannel::send(std::string_view data, bool binary) {
  auto& channel = channel_.deref();
  if (!binary) {
    std::size_t pos = 0;
    while (pos < data.size()) {
      if (!tavix::decode_utf8(data, pos)) {
        return tavix::unexpected(DataChannelError{DataChannelError::Kind::Utf8, pos});
      }
    }
  }
  if (!channel.send(data, binary)) return tavix::unexpected(DataChannelError{DataChannelError::Kind::Send, 0});
  return {};
}

void DataChannel::on_state_change(StateHandler handler) {
  StateHandler old;
  std::lock_guard lock(observer_->state_mutex);
  old = std::exchange(observer_->state, std::move(handler));
}

void DataChannel::on_message(MessageHandler handler) {
  MessageHandler old;
  std::lock_guard lock(observer_->message_mutex);
  old = std::exchange(observer_->message, std::move(handler));
}

void DataChannel::on_buffered_amount_change(BufferedAmountHandler handler) {
  BufferedAmountHandler old;
  std::lock_guard lock(observer_->buffered_mutex);
  old = std::exchange(observer_->buffered, std::move(handler));
}

std::string DataChannel::debug_string() const {
  return "DataChannel { id: " + std::to_string(id()) + ", label: \"" + label() +
         "\", state: " + std::string(data_channel_state_name(state())) + " }";
}

}  // namespace tavix::rtc
