#include "session/room_connection/room_connection.hpp"

#include "logging/log.hpp"
#include "logging/redact.hpp"
#include "rtc/rtc_engine/lk_runtime.hpp"
#include "session/room_connection/native_subscription.hpp"

namespace tavix::room_connection {

struct ConnectionAccess {
  static void fill(RoomConnection& c, EventReceiver compositor, EventReceiver resilience) {
    c.compositor_events_ = std::move(compositor);
    c.resilience_events_ = std::move(resilience);
  }
};

namespace {

using room::RoomEvent;

// Forwards to a receiver while its consumer (or its untaken slot) still
// holds it; once it is gone, nothing more is sent to it.
bool forward(std::weak_ptr<UnboundedChannel<RoomEvent>>& sender, const RoomEvent& event) {
  auto channel = sender.lock();
  if (!channel) {
    sender.reset();
    return false;
  }
  if (!channel->send(event)) sender.reset();
  return true;
}

Task<void> run_event_loop(room::RoomEventReceiver stream, room::Room room,
                          std::weak_ptr<UnboundedChannel<RoomEvent>> compositor,
                          std::weak_ptr<UnboundedChannel<RoomEvent>> resilience) {
  while (auto event = co_await stream->receive()) {
    if (auto* published = std::get_if<room::room_event::TrackPublished>(&*event)) {
      native_subscription::apply_policy(published->publication);
    } else if (std::holds_alternative<room::room_event::Reconnected>(*event)) {
      native_subscription::apply_policy_to_all(room);
    }
    forward(compositor, *event);
    forward(resilience, *event);
  }
  // The room closed: each consumer sees its channel end.
  if (auto c = compositor.lock()) c->close();
  if (auto r = resilience.lock()) r->close();
}

}  // namespace

bool is_loopback_url(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view rest = url.substr(scheme + 3);
  std::string_view host;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(1, close - 1);
  } else {
    host = rest.substr(0, rest.find_first_of(":/?#"));
  }
  return host == "localhost" || host == "::1" || host.substr(0, 4) == "127.";
}

room::RoomOptions connection_options() {
  room::RoomOptions options;
  options.auto_subscribe = false;
  return options;
}

Task<room::RoomResult<std::shared_ptr<RoomConnection>>> RoomConnection::connect(Executor executor, std::string url,
                                                                                std::string token) {
  // The engine leaves loopback out of its candidates unless its factory is
  // made to allow it, and a media server on this machine (the local
  // servers of a meeting on one machine) is reached only that way.
  if (is_loopback_url(url)) rtc_engine::LkRuntime::set_factory_options({.allow_loopback = true});
  // Named before the wait: this compiler destroys a temporary made inside a
  // co_await expression twice.
  const auto options = connection_options();
  auto connected = co_await room::Room::connect(executor, std::move(url), std::move(token), options);
  if (!connected) co_return unexpected(std::move(connected.error()));
  auto connection = std::make_shared<RoomConnection>(connected->room);
  const auto& room = connection->room();
  TAVIX_INFO(kLogTarget, "RoomConnection connected: room='{}' sid={}", logging::neutralize_quotes(room.name()),
             room.sid().value_or("pending"));
  native_subscription::apply_policy_to_all(room);
  auto compositor = std::make_shared<UnboundedChannel<RoomEvent>>(executor);
  auto resilience = std::make_shared<UnboundedChannel<RoomEvent>>(executor);
  ConnectionAccess::fill(*connection, compositor, resilience);
  asio::co_spawn(executor, run_event_loop(connected->events, room, compositor, resilience), asio::detached);
  co_return connection;
}

EventReceiver RoomConnection::take_compositor_events() {
  std::lock_guard lock(compositor_mutex_);
  return std::exchange(compositor_events_, nullptr);
}

EventReceiver RoomConnection::take_resilience_events() {
  std::lock_guard lock(resilience_mutex_);
  return std::exchange(resilience_events_, nullptr);
}

}  // namespace tavix::room_connection
