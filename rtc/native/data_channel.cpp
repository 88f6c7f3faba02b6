/*
 * Wraps one engine data channel: calls pass straight through to it, and its events come back
 * through NativeDataChannelObserver to the core's context. Registration and destruction both hold
 * mutex_ and unregister from the engine before the current observer is destroyed, so the engine is
 * not left with a pointer to a dead one.
 */
#include "rtc/native/data_channel.hpp"

#include <api/data_channel_interface.h>
#include <rtc_base/copy_on_write_buffer.h>
#include <rtc_base/logging.h>

namespace livekit_ffi {

// Forwards the engine's events to the core's context. The engine delivers
// data-channel events on its signaling thread.
class NativeDataChannelObserver final : public webrtc::DataChannelObserver {
 public:
  NativeDataChannelObserver(std::unique_ptr<DataChannelObserverWrapper> observer, DataChannel* channel)
      : observer_(std::move(observer)), channel_(channel) {}
  ~NativeDataChannelObserver() override = default;

  // The engine's event carries no state, so it is read from the channel through the owner.
  void OnStateChange() override { observer_->on_state_change(channel_->state()); }
  void OnMessage(const webrtc::DataBuffer& buffer) override {
    observer_->on_message(std::string_view(reinterpret_cast<const char*>(buffer.data.cdata()), buffer.data.size()),
                          buffer.binary);
  }
  void OnBufferedAmountChange(uint64_t sent_data_size) override {
    observer_->on_buffered_amount_change(sent_data_size);
  }

 private:
  std::unique_ptr<DataChannelObserverWrapper> observer_;
  DataChannel* channel_;  // the owner; outlives this observer
};

webrtc::DataChannelInit to_native_data_channel_init(const DataChannelInit& init) {
  webrtc::DataChannelInit out;
  out.reliable = false;
  out.ordered = init.ordered;
  if (init.max_retransmit_time) out.maxRetransmitTime = *init.max_retransmit_time;
  if (init.max_retransmits) out.maxRetransmits = *init.max_retransmits;
  out.protocol = init.protocol;
  out.negotiated = init.negotiated;
  out.id = init.id;
  // The cast relies on both enums using the same numbers, 0 to 3.
  if (init.priority) out.priority = static_cast<webrtc::Priority>(*init.priority);
  return out;
}

DataChannel::DataChannel(std::shared_ptr<RtcRuntime> runtime, rtc::scoped_refptr<webrtc::DataChannelInterface> channel)
    : runtime_(std::move(runtime)), channel_(std::move(channel)) {
  RTC_LOG(LS_VERBOSE) << "DataChannel::DataChannel()";
}

DataChannel::~DataChannel() {
  RTC_LOG(LS_VERBOSE) << "DataChannel::~DataChannel()";
  {
    std::lock_guard lock(mutex_);
    // The engine holds a raw pointer to the observer, and the observer reads channel_ through this
    // object. So it is unregistered first, then destroyed, and only then is channel_ cleared.
    channel_->UnregisterObserver();
    observer_.reset();
  }
  channel_ = nullptr;
  // Released after the channel, so the runtime is still held while this object's reference to the
  // channel goes.
  runtime_.reset();
}

void DataChannel::register_observer(std::unique_ptr<DataChannelObserverWrapper> observer) {
  std::lock_guard lock(mutex_);
  channel_->UnregisterObserver();
  auto replacement = std::make_unique<NativeDataChannelObserver>(std::move(observer), this);
  observer_ = std::move(replacement);  // the previous context is released here
  // Registered last: an event may arrive as soon as the engine knows the observer, which by then
  // is complete and owned by observer_.
  channel_->RegisterObserver(observer_.get());
}

bool DataChannel::send(std::string_view data, bool binary) {
  rtc::CopyOnWriteBuffer buffer(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  return channel_->Send(webrtc::DataBuffer(buffer, binary));
}

int32_t DataChannel::id() const { return channel_->id(); }
std::string DataChannel::label() const { return channel_->label(); }
int32_t DataChannel::state() const { return static_cast<int32_t>(channel_->state()); }
uint64_t DataChannel::buffered_amount() const { return channel_->buffered_amount(); }

}  // namespace livekit_ffi
