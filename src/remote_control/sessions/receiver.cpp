#include "remote_control/sessions/receiver.hpp"

#include "logging/log.hpp"

namespace tavix::remote_control::sessions {

namespace {
constexpr std::string_view kTarget = "desktop_lib::remote_control";
}

Task<void> receive_loop(ReceiverContext ctx, room::RoomEventReceiver events) {
  for (;;) {
    auto next = co_await events->receive();
    if (!next) co_return;
    if (ctx.generation && ctx.generation->load() != ctx.join_generation) {
      TAVIX_DEBUG(kTarget, "remote-control: receiver exiting for stale room generation");
      co_return;
    }
    if (auto* data = std::get_if<room::room_event::DataReceived>(&*next)) {
      if (!data->topic || !data->payload) continue;
      std::optional<std::string> sender;
      std::string session;
      if (data->participant) {
        sender = data->participant->identity();
        session = data->participant->sid();
      }
      ctx.dispatcher->handle_data(*data->topic, sender, *data->payload, session);
    } else if (auto* opened = std::get_if<room::room_event::ByteStreamOpened>(&*next)) {
      if (opened->topic != kClipboardTopic || !ctx.clipboard_stream) continue;
      if (auto reader = opened->reader.take()) ctx.clipboard_stream(opened->participant_identity, std::move(*reader));
    } else if (auto* came = std::get_if<room::room_event::ParticipantConnected>(&*next)) {
      ctx.dispatcher->handle_arrival(came->participant.identity(), came->participant.sid());
    } else if (auto* gone = std::get_if<room::room_event::ParticipantDisconnected>(&*next)) {
      ctx.dispatcher->handle_departure(gone->participant.identity(), gone->participant.sid());
    }
    ctx.dispatcher->event_handled();
  }
}

void start_receiver(Runtime& runtime, room::RoomView& room, ReceiverContext context) {
  runtime.spawn("remote-control receiver", receive_loop(std::move(context), room.subscribe()));
}

}  // namespace tavix::remote_control::sessions
