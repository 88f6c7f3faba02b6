#pragma once
// The joined room as the snapshot interface of the per-room services
// (presence, chat) sees it, over the room model. Participants are copied
// when an event is raised, so a service never holds a lock of the room.

#include <memory>

#include "rtc/room/room.hpp"
#include "rtc/room/room_api.hpp"

namespace tavix::room_connection {

std::shared_ptr<room::Room> make_room_api(room_model::Room room, Executor executor);

}  // namespace tavix::room_connection
