// The meeting core's join as a participant a test drives over its standard
// streams, for meetings with the browser SDK.
//
//   tavix_meeting_peer BACKEND_URL ROOM IDENTITY PALETTE
//
// Joins ROOM through the backend with the identity colour PALETTE and prints
// {"event":"joined","livekitRoom","name"}, or {"event":"failed","kind",
// "message"}. Reads one command a line: {"cmd":"quit"} leaves, prints
// {"event":"closed"} and ends.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "meeting/close.hpp"
#include "meeting/join.hpp"
#include "services/rooms/rooms.hpp"
#include "services/rooms/server_settings.hpp"

using namespace tavix;

namespace {

void emit(const nlohmann::json& j) {
  std::string line = j.dump();
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s BACKEND_URL ROOM IDENTITY PALETTE\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  auto dir = std::filesystem::temp_directory_path() / ("tavix-meeting-peer-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Runtime runtime(Runtime::Options{4, 2, "meeting-peer"});
  server_settings::Store settings;
  settings.init(dir);
  transport::backend_http::Options options;
  options.env = [&url](std::string_view name) -> std::optional<std::string> {
    if (name == "TAVIX_BACKEND_URL") return url;
    return std::nullopt;
  };
  options.settings = &settings;
  options.runtime = &runtime;
  transport::backend_http::Backend backend(std::move(options));
  std::shared_ptr<rooms::RoomsState> rooms(rooms::load(dir));
  auto session = std::make_shared<session::SessionState>(runtime.executor());
  meeting::MeetingApp app;
  app.runtime = &runtime;
  app.backend = &backend;

  meeting::JoinRequest request{argv[2], argv[3],      argv[3],
                               false,   std::nullopt, static_cast<std::uint8_t>(std::stoi(argv[4]))};
  auto joined = runtime.block_on(meeting::join_room(app, rooms, session, std::move(request)));
  if (!joined) {
    emit({{"event", "failed"}, {"kind", joined.error().kind_name()}, {"message", joined.error().message}});
  } else {
    auto current = session->current_room();
    emit({{"event", "joined"}, {"livekitRoom", current ? current->room.name() : ""}, {"name", joined->name}});
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    auto cmd = nlohmann::json::parse(line, nullptr, false);
    if (!cmd.is_discarded() && cmd.value("cmd", "") == "quit") break;
  }
  runtime.block_on(meeting::leave_room(app, *session));
  emit({{"event", "closed"}});
  std::filesystem::remove_all(dir);
  return 0;
}
