// The C++ side of the join benchmark against the LiveKit browser SDK
// (browser_join.ts drives it, inside the media server's network namespace).
//
//   tavix_room_browser_join_peer publish URL ROOM
//     joins as "native", publishes a 320x180 synthetic camera, prints
//     {"event":"published","ok","error"} and stays until stdin ends or reads
//     "quit";
//   tavix_room_browser_join_peer receive URL ROOM JOINS PUBLISHER
//     joins JOINS times (subscribing to everything), each timed from the
//     connect call to the first decoded frame of PUBLISHER's video; prints
//     {"event":"join","ms"} (or {"event":"join","error"}) for each, then
//     {"event":"done"}.
//
// Tokens are made here with the media-server key of the C++ tests.

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/e2e/room_fixture.hpp"

namespace {

using namespace tavix;
using namespace tavix::room;
using namespace tavix::room::test;
using Clock = std::chrono::steady_clock;

void emit(const nlohmann::json& j) {
  const auto line = j.dump();
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

RoomResult<Room::Connected> connect(const std::string& url, const std::string& identity, const std::string& room) {
  auto options = test_options(true);
  options.join_retries = 1;
  return block_result(
      Room::connect(runtime().executor(), url, token_with(identity, room, nlohmann::json::object()), options));
}

int publish(const std::string& url, const std::string& room) {
  auto connected = connect(url, "native", room);
  if (!connected) {
    emit({{"event", "published"}, {"ok", false}, {"error", connected.error().display()}});
    return 1;
  }
  SyntheticVideo camera("camera", 320, 180);
  TrackPublishOptions options;
  options.simulcast = false;
  auto pub = block_result(connected->room.local_participant().publish_track(camera.track(), options));
  emit({{"event", "published"}, {"ok", pub.has_value()}, {"error", pub ? "" : pub.error().display()}});
  for (std::string line; std::getline(std::cin, line) && line.find("quit") == std::string::npos;) {
  }
  block_result(connected->room.close());
  return pub ? 0 : 1;
}

int receive(const std::string& url, const std::string& room, int joins, const std::string& publisher) {
  for (int i = 0; i < joins; ++i) {
    const auto start = Clock::now();
    auto connected = connect(url, "native-" + std::to_string(i), room);
    if (!connected) {
      emit({{"event", "join"}, {"error", connected.error().display()}});
      continue;
    }
    Listener events(connected->events);
    auto subscribed = events.take<room_event::TrackSubscribed>(
        [&](const auto& e) { return e.participant.identity() == publisher && e.track.kind() == MediaKind::Video; },
        20s);
    std::optional<double> ms;
    if (subscribed) {
      FrameCounter frames(subscribed->track);
      const auto deadline = Clock::now() + 20s;
      while (frames.total() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
      if (frames.total() > 0) ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    if (ms) emit({{"event", "join"}, {"ms", *ms}});
    else emit({{"event", "join"}, {"error", subscribed ? "no frame within 20 s" : "no video subscribed within 20 s"}});
    block_result(connected->room.close());
  }
  emit({{"event", "done"}});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  allow_loopback();
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "publish" && argc == 4) return publish(argv[2], argv[3]);
  if (mode == "receive" && argc == 6) return receive(argv[2], argv[3], std::stoi(argv[4]), argv[5]);
  std::fprintf(stderr, "usage: %s publish URL ROOM | receive URL ROOM JOINS PUBLISHER\n", argv[0]);
  return 2;
}
