#include "remote_control/sessions/publish.hpp"

#include "logging/log.hpp"
#include "remote_control/sessions/dispatch.hpp"

namespace tavix::remote_control::sessions {

namespace {
constexpr std::string_view kTarget = "desktop_lib::remote_control";

std::optional<std::uint64_t> held_ms(std::optional<MonoTime> since, Clocks& clocks) {
  if (!since) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        remote_control::protocol::elapsed_since(*since, clocks.mono_now()))
                                        .count());
}
}  // namespace

room::DataPacket to_room_packet(remote_control::protocol::DataPacket p) {
  return room::DataPacket{std::move(p.payload), std::move(p.topic), p.lane, std::move(p.destination_identities)};
}

Task<Result<void>> encode_and_publish(RemoteControlCore& core, std::shared_ptr<room::RoomView> room,
                                      RemoteControlMessage message) {
  auto packet = to_room_packet(remote_control::protocol::encode_packet(core.packet_tables(), message));
  auto sent = co_await room->publish_data(std::move(packet));
  if (!sent) co_return fail("publish remote-control data: " + sent.error().display());
  co_return Result<void>{};
}

Task<Result<void>> publish_bundle(std::shared_ptr<room::RoomView> room, InputBundle bundle, std::string destination) {
  auto packet = to_room_packet(remote_control::protocol::encode_bundle(bundle, destination));
  auto sent = co_await room->publish_data(std::move(packet));
  if (!sent) co_return fail("publish remote-control input bundle: " + sent.error().display());
  co_return Result<void>{};
}

Task<Result<void>> publish_with_retry(RemoteControlCore& core, std::shared_ptr<room::RoomView> room,
                                      RemoteControlMessage message, int attempts, std::chrono::milliseconds pause) {
  const auto summary = packet_summary(message);
  std::string last;
  for (int n = 1; n <= attempts; ++n) {
    auto sent = co_await encode_and_publish(core, room, message);
    if (sent) {
      if (n > 1)
        TAVIX_INFO(kTarget, "remote-control: publish succeeded on retry attempt {}/{}: {}", n, attempts, summary);
      co_return Result<void>{};
    }
    last = sent.error();
    TAVIX_WARN(kTarget, "remote-control: publish attempt {}/{} failed for {}: {}", n, attempts, summary, last);
    if (n < attempts) co_await sleep_for(pause);
  }
  co_return fail(last);
}

Task<void> publish_result(RemoteControlCore& core, std::shared_ptr<room::RoomView> room, RemoteControlMessage result,
                          std::optional<MonoTime> admitted_at, Clocks& clocks) {
  const auto summary = packet_summary(result);
  result.host_hold_ms = held_ms(admitted_at, clocks);
  auto sent = co_await encode_and_publish(core, room, result);
  if (sent) {
    TAVIX_DEBUG(kTarget, "remote-control: published terminal result {}", summary);
    co_return;
  }
  TAVIX_WARN(kTarget, "remote-control: result publish failed for {}; retrying once: {}", summary, sent.error());
  co_await sleep_for(kResultRetryPause);
  result.host_hold_ms = held_ms(admitted_at, clocks);
  auto again = co_await encode_and_publish(core, room, result);
  if (!again) TAVIX_WARN(kTarget, "remote-control: result publish recovery failed for {}: {}", summary, again.error());
}

void StatusLanes::push(const std::string& controller, RemoteControlMessage status, std::shared_ptr<room::RoomView> room,
                       bool loud) {
  bool fresh = false;
  {
    std::lock_guard lock(mutex_);
    auto [it, created] = lanes_.try_emplace(controller);
    it->second.push_back(Item{std::move(status), std::move(room), loud});
    fresh = created;
  }
  // Started outside the lock: the runtime may run the worker's first steps
  // on this very thread, and they take the lock.
  if (fresh) runtime_.spawn("remote-control status lane", drain(controller));
}

std::size_t StatusLanes::lane_count() const {
  std::lock_guard lock(mutex_);
  return lanes_.size();
}

Task<void> StatusLanes::drain(std::string controller) {
  for (;;) {
    std::optional<Item> item;
    {
      // Taking under the table's lock closes the race with `push`: a status
      // either lands in a lane this worker still sees, or starts a new one.
      std::lock_guard lock(mutex_);
      auto it = lanes_.find(controller);
      if (it == lanes_.end()) co_return;
      if (it->second.empty()) {
        lanes_.erase(it);
        co_return;
      }
      item = std::move(it->second.front());
      it->second.pop_front();
    }
    const auto summary = packet_summary(item->message);
    auto sent = co_await encode_and_publish(core_, item->room, std::move(item->message));
    if (sent)
      TAVIX_LOG(item->loud ? logging::Level::info : logging::Level::debug, kTarget,
                "remote-control: published host status {}", summary);
    else TAVIX_WARN(kTarget, "remote-control: status publish failed for {}: {}", summary, sent.error());
  }
}

}  // namespace tavix::remote_control::sessions
