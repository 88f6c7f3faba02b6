// join_room_command's work to "joined": remember the room, close the last
// one, ask the backend stand-in for a token, connect to the test media server
// with automatic subscription off, publish the identity colour, commit and
// start the room's tasks. Ten joins of a fresh room each (a leave between
// them), on loopback; prints the median, the fastest and the slowest.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "meeting/close.hpp"
#include "meeting/join.hpp"
#include "rooms/rooms.hpp"
#include "rooms/server_settings.hpp"
#include "rtc/rtc_engine/rtc_session.hpp"
#include "tests/backend/node_backend.hpp"
#include "tests/rtc_engine/sfu_fixture.hpp"

using namespace tavix;
using namespace std::chrono_literals;

int main() {
  constexpr int kJoins = 10;
  test::SfuServer sfu;
  test::NodeBackend backend({sfu.url(), test::kApiKey, test::kApiSecret});
  if (!backend.ok()) {
    std::fprintf(stderr, "backend: %s\n", backend.error().c_str());
    return 1;
  }
  auto dir = std::filesystem::temp_directory_path() / ("tavix-meeting-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Runtime runtime(Runtime::Options{4, 2, "meeting-bench"});
  server_settings::Store settings;
  settings.init(dir);
  backend_http::Options options;
  const std::string url = backend.url();
  options.env = [&url](std::string_view name) -> std::optional<std::string> {
    if (name == "TAVIX_BACKEND_URL") return url;
    return std::nullopt;
  };
  options.settings = &settings;
  options.runtime = &runtime;
  backend_http::Backend client(std::move(options));
  std::shared_ptr<rooms::RoomsState> rooms(rooms::load(dir));
  auto session = std::make_shared<session::SessionState>(runtime.executor());
  meeting::MeetingApp app;
  app.runtime = &runtime;
  app.backend = &client;

  std::vector<double> ms;
  for (int i = 0; i <= kJoins; ++i) {
    meeting::JoinRequest request{"bench-" + std::to_string(i), "bench-client", "Bench", false, std::nullopt, 1};
    auto start = std::chrono::steady_clock::now();
    auto joined = runtime.block_on(meeting::join_room(app, rooms, session, std::move(request)));
    auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!joined) {
      std::fprintf(stderr, "join %d failed: %s\n", i, joined.error().message.c_str());
      return 1;
    }
    if (i > 0) ms.push_back(took);  // the first join also starts the engine's factory
    runtime.block_on(meeting::leave_room(app, *session));
  }
  std::sort(ms.begin(), ms.end());
  std::printf("join_room to joined, loopback, n=%d: p50 %.1f ms, min %.1f ms, max %.1f ms\n", kJoins,
              (ms[kJoins / 2 - 1] + ms[kJoins / 2]) / 2, ms.front(), ms.back());
  std::filesystem::remove_all(dir);
  return 0;
}
