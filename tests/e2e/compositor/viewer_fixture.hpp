#pragma once
// The viewer suites' fixture, shared by their source files: the real
// viewing tavix under a 1920 x 1080 X server with openbox and picom, joined
// to a room through the backend stand-in and the test media server, and a
// C++ sharer in the same room that publishes synthetic patterns (four flat
// quadrants and a moving bar) as window shares with their metadata.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "remote_control/protocol/message.hpp"
#include "remote_control/protocol/packet.hpp"
#include "share/publisher/frame_push.hpp"
#include "share/publisher/publication.hpp"
#include "share/publisher/source_metadata.hpp"
#include "tavix_test/eventually.hpp"
#include "tavix_test/precondition.hpp"
#include "tavix_test/x_screen.hpp"
#include "tavix_test/xvfb.hpp"
#include "tests/support/e2e/meeting_servers.hpp"
#include "tests/support/e2e/room_fixture.hpp"
#include "tests/support/e2e/scripted_share.hpp"
#include "tests/support/e2e/tavix_member.hpp"

namespace tavix::test {

inline constexpr std::uint32_t kWidth = 800, kHeight = 600;

// Four flat quadrants whose colours depend on `seed`, and a moving bar at
// the bottom so the encoder always has work.
inline std::array<Rgb, 4> quadrant_colours(std::uint32_t seed) {
  const std::array<Rgb, 6> palette = {
      {{220, 40, 40}, {40, 200, 60}, {40, 60, 220}, {200, 200, 200}, {230, 180, 30}, {120, 30, 160}}};
  return {palette[seed % 6], palette[(seed + 1) % 6], palette[(seed + 2) % 6], palette[(seed + 3) % 6]};
}

inline std::vector<std::uint8_t> pattern(std::uint32_t seed, std::uint32_t n) {
  const auto q = quadrant_colours(seed);
  std::vector<std::uint8_t> px(std::size_t(kWidth) * kHeight * 4);
  for (std::uint32_t y = 0; y < kHeight; ++y)
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      Rgb rgb = q[(y < kHeight / 2 ? 0 : 2) + (x < kWidth / 2 ? 0 : 1)];
      if (y >= kHeight - 20 && x / 20 == n % (kWidth / 20)) rgb = {255, 255, 255};
      std::uint8_t* p = &px[(std::size_t(y) * kWidth + x) * 4];
      p[0] = std::uint8_t(rgb[2]);
      p[1] = std::uint8_t(rgb[1]);
      p[2] = std::uint8_t(rgb[0]);
      p[3] = 255;
    }
  return px;
}

inline std::uint64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The C++ sharer: its room, its metadata document, and one frame pump per
// published window.
class Sharer {
 public:
  explicit Sharer(room::Room room)
      : room_(std::move(room)), send_(publisher::room_metadata_sender(room_.local_participant())) {}
  ~Sharer() {
    for (auto& [id, s] : shares_) s->stop = true;
    for (auto& [id, s] : shares_) s->pump.join();
  }

  // Describes the window in the metadata, publishes its track and starts
  // pushing its pattern at 30 fps.
  std::string share(std::uint32_t window_id, const std::string& title) {
    room::test::block(metadata_.publish_share_entries(send_, window_id, publisher::ShareEntries{.title = title}));
    auto published = publish_scripted_window(room_, window_id, kWidth, kHeight, 30);
    if (!published) return published.error();
    auto s = std::make_unique<Share>();
    s->video.emplace(std::move(*published));
    s->pump = std::thread([raw = s.get(), window_id] {
      for (std::uint32_t n = 0; !raw->stop; ++n) {
        if (raw->resting) {
          std::this_thread::sleep_for(std::chrono::milliseconds(33));
          continue;
        }
        const auto pixels = pattern(window_id, n);
        publisher::ShareFrame frame;
        frame.width = kWidth;
        frame.height = kHeight;
        frame.payload = publisher::BgraPayload{pixels, kWidth * 4};
        (void)publisher::push_frame(*raw->video->push, frame, now_us());
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
      }
    });
    shares_[window_id] = std::move(s);
    return "";
  }
  // The window rests (no frame is pushed while it does) or changes again,
  // its track published all the while.
  void rest(std::uint32_t window_id, bool resting) {
    if (auto it = shares_.find(window_id); it != shares_.end()) it->second->resting = resting;
  }
  // Stops the pump, unpublishes and clears the window's metadata.
  void unshare(std::uint32_t window_id) {
    auto it = shares_.find(window_id);
    if (it == shares_.end()) return;
    it->second->stop = true;
    it->second->pump.join();
    unpublish_scripted_window(*it->second->video);
    room::test::block(metadata_.clear_share(send_, window_id));
    shares_.erase(it);
  }
  // Tells `viewer` what became of its control of the window, as the
  // sharer's side of the remote-control protocol does ("active", "stopped").
  bool tell_control(std::uint32_t window_id, const std::string& viewer, const std::string& status) {
    remote_control::protocol::RemoteControlMessage m;
    m.kind = remote_control::protocol::RemoteControlType::status;
    m.target_user_id = viewer;
    m.controller_id = room_.local_participant().identity();
    m.window_id = window_id;
    m.seq = now_us() / 1000;
    m.status = status;
    m.message = status == "active" ? "Remote control active" : "Remote control stopped";
    room::DataPacket packet;
    packet.payload = m.serialize();
    packet.topic = std::string(remote_control::protocol::kRemoteControlTopic);
    packet.destination_identities = {viewer};
    return room::test::block_result(room_.local_participant().publish_data(std::move(packet))).has_value();
  }
  // Points at the window (fractions of it) or takes the pointer away, as the
  // telepointer of a participant's app sends it.
  bool point(std::uint32_t window_id, double x, double y, bool visible) {
    const std::string me = room_.local_participant().identity();
    room::DataPacket packet;
    packet.payload = "{\"windowId\":" + std::to_string(window_id) + ",\"userId\":\"" + me +
                     "\",\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) +
                     ",\"visible\":" + (visible ? "true" : "false") + ",\"surfaceOwnerId\":\"" + me + "\"}";
    packet.topic = "tavix.telepointer";
    return room::test::block_result(room_.local_participant().publish_data(std::move(packet))).has_value();
  }
  void leave() {
    for (auto& [id, s] : shares_) s->stop = true;
    for (auto& [id, s] : shares_) s->pump.join();
    shares_.clear();
    (void)room::test::runtime().block_on(room_.close());
  }

 private:
  struct Share {
    std::optional<publisher::PublishedVideo> video;
    std::atomic<bool> stop{false};
    std::atomic<bool> resting{false};
    std::thread pump;
  };
  room::Room room_;
  publisher::MetadataSender send_;
  publisher::SourceMetadata metadata_;
  std::map<std::uint32_t, std::unique_ptr<Share>> shares_;
};

// The real viewing tavix on `xvfb`, joined through the backend stand-in of
// `servers` (started here, what of them is not yet) to a room of their media
// server, and the media room the server put it in.
class Viewer {
 public:
  void start(MeetingServers& servers, Xvfb& xvfb) {
    servers.start();
    if (::testing::Test::HasFatalFailure()) return;
    viv_.launch(xvfb.display(), servers.url());
    if (::testing::Test::HasFatalFailure()) return;
    viv_.join("Viv", 1);
    if (::testing::Test::HasFatalFailure()) return;
    // The media room the backend put the viewer in (its log names it only
    // redacted), from the server's own state.
    media_room_ = servers.media_room_of(viv_.identity);
    ASSERT_FALSE(media_room_.empty()) << servers.sfu().state().dump();
  }

  const std::string& media_room() const { return media_room_; }
  // A scripted participant `identity` of `sfu` in the viewer's media room,
  // allowed to change its own metadata as a sharer does.
  std::unique_ptr<Sharer> sharer(SfuServer& sfu, const std::string& identity) const {
    auto joined = room::test::join(sfu, identity, media_room_, room::test::test_options(),
                                   {{"canUpdateOwnMetadata", true}});
    return std::make_unique<Sharer>(joined.room);
  }
  const std::filesystem::path& log() const { return viv_.log; }
  std::string report() const { return viv_.report(); }
  TavixMember& member() { return viv_; }

 private:
  TavixMember viv_;
  std::string media_room_;
};

// A remote window on the viewer's screen: its surface (the one top-level
// window of that title) and the surface's video child.
struct RemoteWindowOnScreen {
  XScreen::WindowId surface = 0;
  XScreen::WindowId video = 0;
};
// Once there is exactly one surface titled `title` (within 30 s) and it has
// its video child (within 20 s more); a zero for what never came.
inline RemoteWindowOnScreen remote_window_on(XScreen& screen, const std::string& title) {
  RemoteWindowOnScreen out;
  std::vector<XScreen::WindowId> surfaces;
  if (!eventually([&] { return (surfaces = screen.windows_titled(title)).size() == 1; }, std::chrono::seconds(30)))
    return out;
  out.surface = surfaces[0];
  eventually([&] { return (out.video = screen.video_child(out.surface)) != 0; }, std::chrono::seconds(20));
  return out;
}

// Fixture: the real viewer on a 1920 x 1080 X server that each suite keeps
// for all its tests, with openbox and, `WithPicom`, picom.
template <bool WithPicom>
class ViewerOnDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new Xvfb(1920, 1080);
    desktop_.reset();
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }

  void SetUp() override {
    if (!xvfb_->ok()) TAVIX_PRECONDITION_MISSING("no X server: " + xvfb_->error());
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    // Once for each suite's X server: another suite, of this source file or
    // another, may share the fixture.
    if (!desktop_) desktop_ = xvfb_->start_window_manager() && (!WithPicom || xvfb_->start_compositor());
    if (!*desktop_)
      TAVIX_PRECONDITION_MISSING(WithPicom ? "openbox or picom is not installed or did not start"
                                           : "openbox is not installed or did not start");
    viewer_.start(servers_, *xvfb_);
  }

  std::unique_ptr<Sharer> sharer(const std::string& identity) { return viewer_.sharer(servers_.sfu(), identity); }
  std::string report() { return viewer_.report(); }

  static inline Xvfb* xvfb_ = nullptr;
  static inline std::optional<bool> desktop_;
  MeetingServers servers_{MeetingServers::media_now};
  Viewer viewer_;
};

// The viewer on a desktop with picom, and its log and media room at hand.
class ViewerEndToEnd : public ViewerOnDesktop<true> {
 protected:
  void SetUp() override {
    ViewerOnDesktop::SetUp();
    media_room_ = viewer_.media_room();
    log_ = viewer_.log();
  }

  std::filesystem::path log_;
  std::string media_room_;
};

}  // namespace tavix::test
