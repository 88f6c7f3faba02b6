#pragma once
// The two servers every meeting of the end-to-end tests runs through: the
// test media server, and the backend stand-in over it that hands the members
// their rooms and tokens. A fixture holds one and starts it where its own
// start-up puts the servers (after its X server and sound servers, inside
// its network namespace); a member is given `url()`, a test speaks to the
// media server itself through `sfu()`.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tests/rtc/rtc_engine/sfu_fixture.hpp"
#include "tests/services/transport/node_backend.hpp"

namespace tavix::test {

class MeetingServers {
 public:
  // Asks for the media server at once, on 127.0.0.1, where the fixture
  // makes its members: before the fixture's SetUp, which then starts the
  // backend.
  static constexpr struct MediaNow {
  } media_now{};

  MeetingServers() = default;
  explicit MeetingServers(MediaNow) : sfu_(std::in_place) {}
  MeetingServers(const MeetingServers&) = delete;
  MeetingServers& operator=(const MeetingServers&) = delete;

  // Starts what of the two is not running yet: the media server on `host`
  // (inside the network namespace whose file is `netns`, when one is
  // named), then the backend over it. A fatal failure when the backend does
  // not come up; the media server throws when it does not.
  void start(const std::string& host = "127.0.0.1", const std::string& netns = {}) {
    if (!sfu_) sfu_.emplace(host, 0, netns);
    if (backend_) return;
    backend_ = std::make_unique<NodeBackend>(NodeBackend::Media{sfu_->url(), kApiKey, kApiSecret});
    ASSERT_TRUE(backend_->ok()) << backend_->error();
  }

  SfuServer& sfu() { return *sfu_; }
  // The backend's address, which a member is launched against.
  const std::string& url() const { return backend_->url(); }

  // The media server's name for the room that the participant `who` is in;
  // empty while it is in none.
  std::string media_room_of(const std::string& who) {
    const auto state = sfu_->state();
    for (const auto& room : state["rooms"])
      for (const auto& p : room["participants"])
        if (p["identity"] == who) return room["name"].get<std::string>();
    return "";
  }

 private:
  // Declared first, so that the backend ends before the server it points at.
  std::optional<SfuServer> sfu_;
  std::unique_ptr<NodeBackend> backend_;
};

}  // namespace tavix::test
