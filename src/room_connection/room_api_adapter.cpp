/*
 * Presents a joined room-model room through the room::Room interface by copying its participants,
 * publications and events into plain values. Each subscription starts a coroutine that reads the
 * model's event receiver, converts what it can and sends the result on an unbounded channel held
 * by the subscriber. The coroutine keeps only a weak reference to that channel, so the
 * subscriber's hold on it decides how long events are forwarded. Publishing runs the other way:
 * the packet is translated and awaited on the local participant, and a failure comes back as its
 * display text.
 */
#include "room_connection/room_api_adapter.hpp"

#include "rtc/rtc_engine/events.hpp"

namespace tavix::room_connection {
namespace {

namespace rm = room_model;
namespace re = room_model::room_event;

// The source crosses over by numeric value, so both TrackSource enums must give the same meaning
// to the same number; renumbering one would silently relabel tracks.
room::Publication publication_of(const std::string& sid, const std::string& name, rm::TrackSource source, bool muted) {
  room::Publication out;
  out.sid = sid;
  out.name = name;
  out.source = static_cast<room::TrackSource>(static_cast<int>(source));
  out.muted = muted;
  return out;
}

template <class P>
room::Publication publication_of(const P& p) {
  return publication_of(p.sid(), p.name(), p.source(), p.is_muted());
}

// The aggregate is filled by position, with false here and true in the local overload as the only
// difference, so a change to the field order of room::Participant has to be repeated in both.
room::Participant snapshot(const rm::RemoteParticipant& p) {
  room::Participant out{p.sid(), p.identity(), p.name(), p.metadata(), p.is_speaking(), false, {}};
  for (const auto& [sid, publication] : p.track_publications()) out.publications.push_back(publication_of(publication));
  return out;
}

room::Participant snapshot(const rm::LocalParticipant& p) {
  room::Participant out{p.sid(), p.identity(), p.name(), p.metadata(), p.is_speaking(), true, {}};
  for (const auto& [sid, publication] : p.track_publications()) out.publications.push_back(publication_of(publication));
  return out;
}

// Must stay below the two overloads above: the call inside the generic lambda finds them by
// ordinary lookup at this point, not through the namespace of the argument types.
room::Participant snapshot(const rm::Participant& p) {
  return std::visit([](const auto& x) { return snapshot(x); }, p);
}

room::Publication snapshot(const rm::TrackPublication& p) {
  return std::visit([](const auto& x) { return publication_of(x); }, p);
}

// Tries the known alternatives one by one; an event kind without a branch here gives nullopt,
// which pump skips.
std::optional<room::RoomEvent> convert(const rm::RoomEvent& event) {
  if (auto* e = std::get_if<re::ParticipantConnected>(&event))
    return room::event::ParticipantConnected{snapshot(e->participant)};
  if (auto* e = std::get_if<re::ParticipantDisconnected>(&event))
    return room::event::ParticipantDisconnected{snapshot(e->participant)};
  if (auto* e = std::get_if<re::TrackPublished>(&event))
    return room::event::TrackPublished{snapshot(e->participant), publication_of(e->publication)};
  if (auto* e = std::get_if<re::TrackUnpublished>(&event))
    return room::event::TrackUnpublished{snapshot(e->participant), publication_of(e->publication)};
  // The mute events carry variants for participant and publication, so both go through the
  // visiting overloads, unlike the publish events above, whose publication is read directly.
  if (auto* e = std::get_if<re::TrackMuted>(&event))
    return room::event::TrackMuted{snapshot(e->participant), snapshot(e->publication)};
  if (auto* e = std::get_if<re::TrackUnmuted>(&event))
    return room::event::TrackUnmuted{snapshot(e->participant), snapshot(e->publication)};
  if (auto* e = std::get_if<re::ParticipantMetadataChanged>(&event))
    return room::event::ParticipantMetadataChanged{snapshot(e->participant), e->old_metadata, e->metadata};
  if (auto* e = std::get_if<re::ParticipantNameChanged>(&event))
    return room::event::ParticipantNameChanged{snapshot(e->participant), e->old_name, e->name};
  if (auto* e = std::get_if<re::ActiveSpeakersChanged>(&event)) {
    room::event::ActiveSpeakersChanged out;
    for (const auto& p : e->speakers) out.speakers.push_back(snapshot(p));
    return out;
  }
  if (auto* e = std::get_if<re::DataReceived>(&event)) {
    room::event::DataReceived out;
    out.payload = e->payload;
    out.topic = e->topic;
    out.kind = e->kind == rm::DataPacketKind::Lossy ? room::DataPacketKind::Lossy : room::DataPacketKind::Reliable;
    // Stays unset when the event names no sender, so a consumer has to test it.
    if (e->participant) out.participant = snapshot(*e->participant);
    return out;
  }
  if (auto* e = std::get_if<re::Disconnected>(&event))
    return room::event::Disconnected{rtc_engine::disconnect_reason_name(e->reason)};
  return std::nullopt;
}

class RoomApi final : public room::Room {
 public:
  RoomApi(rm::Room room, Executor executor) : room_(std::move(room)), executor_(std::move(executor)) {}

  room::RoomEventReceiver subscribe() override {
    auto out = std::make_shared<UnboundedChannel<room::RoomEvent>>(executor_);
    // The model's subscription is taken here, before the coroutine first runs, so events raised in
    // between are not lost to a late start. pump is static and receives all it needs as arguments,
    // so it does not depend on this object staying alive.
    asio::co_spawn(executor_, pump(room_.subscribe(), out), asio::detached);
    return out;
  }
  std::map<std::string, room::Participant> remote_participants() override {
    std::map<std::string, room::Participant> out;
    // Keyed by the participant's identity, whatever key the model's own map uses; emplace keeps
    // the first entry if an identity repeats.
    for (const auto& [key, p] : room_.remote_participants()) out.emplace(p.identity(), snapshot(p));
    return out;
  }
  room::Participant local_participant() override { return snapshot(room_.local_participant()); }
  Task<Result<void>> publish_data(room::DataPacket packet) override {
    rm::DataPacket out;
    out.payload = std::move(packet.payload);
    out.topic = std::move(packet.topic);
    out.kind = packet.reliable ? rm::DataPacketKind::Reliable : rm::DataPacketKind::Lossy;
    out.destination_identities = std::move(packet.destination_identities);
    auto local = room_.local_participant();  // named: see the note in room_connection.cpp
    auto sent = co_await local.publish_data(std::move(out));
    if (!sent) co_return fail(sent.error().display());
    co_return Result<void>{};
  }

 private:
  // Ends the service's channel when the room's does, or stops reading once
  // the service has let go of its channel.
  static Task<void> pump(rm::RoomEventReceiver from, std::weak_ptr<UnboundedChannel<room::RoomEvent>> to) {
    while (auto event = co_await from->receive()) {
      // Locked only after an event has arrived and released at the end of the pass. A strong
      // reference held across the wait would keep an abandoned channel alive; as it is, the loop
      // notices the loss at the next event.
      auto target = to.lock();
      if (!target) co_return;
      if (auto converted = convert(*event)) target->send(std::move(*converted));
    }
    if (auto target = to.lock()) target->close();
  }

  rm::Room room_;
  Executor executor_;
};

}  // namespace

std::shared_ptr<room::Room> make_room_api(room_model::Room room, Executor executor) {
  return std::make_shared<RoomApi>(std::move(room), std::move(executor));
}

}  // namespace tavix::room_connection
