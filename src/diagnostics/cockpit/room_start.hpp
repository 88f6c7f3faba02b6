#pragma once
// The start of diagnostics for a joined room: a new generation, the per-room
// items reset, the first journal line, and the two per-room tasks (the event
// journal loop and the statistics poller).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/cockpit/host.hpp"
#include "rtc/room/room.hpp"

namespace tavix::diagnostics {

// The host part of a media-server URL ("sfu.example.com:7880" for
// "wss://sfu.example.com:7880/rtc?x"); none without "://" or when empty.
std::optional<std::string> server_host_of(std::string_view url);

// Called by the meeting core after each successful join. Never fails.
void start_for_room(const DiagnosticsApp& app, std::shared_ptr<room::RoomView> room, std::string room_name,
                    std::string server_url, std::string local_identity);

}  // namespace tavix::diagnostics
