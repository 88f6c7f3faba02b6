#pragma once
// The hostile-room suite's fixture, shared by its source files: Ann's tavix
// on an X server of her own with openbox, joined to a room of the test media
// server through the backend stand-in, where the cases bring participants of
// our own signalling client; and one such participant who shares many small
// windows at once. Includes Xlib (through the recording client): include it
// after every other header.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "share/publisher/frame_push.hpp"
#include "share/publisher/publication.hpp"
#include "share/publisher/source_metadata.hpp"
#include "tavix_test/precondition.hpp"
#include "tavix_test/xvfb.hpp"
#include "tests/platform/input/input_client.hpp"
#include "tests/support/e2e/meeting_servers.hpp"
#include "tests/support/e2e/room_fixture.hpp"
#include "tests/support/e2e/scripted_share.hpp"
#include "tests/support/e2e/tavix_member.hpp"

namespace tavix::test {

inline constexpr const char* kClientTitle = "tavix input client";
// Ann's participant id, as the app gave it to her at first start; the
// fixture's SetUp sets it once she is onboarded (a new one for each test).
inline std::string& ann_identity() {
  static std::string identity;
  return identity;
}

class HostileRoom : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sharer_ = new Xvfb(1280, 800); }
  static void TearDownTestSuite() {
    delete sharer_;
    sharer_ = nullptr;
  }
  void SetUp() override {
    if (!sharer_->ok()) TAVIX_PRECONDITION_MISSING("no X server: " + sharer_->error());
    static bool desktop = sharer_->start_window_manager();
    if (!desktop) TAVIX_PRECONDITION_MISSING("openbox is not installed or did not start");
    servers_.start();
    if (HasFatalFailure()) return;
    ann_.launch(sharer_->display(), servers_.url());
    if (HasFatalFailure()) return;
    ann_.join("Ann", 0, true);
    ann_identity() = ann_.identity;
  }
  void TearDown() override { ann_.stop(); }

  // The media server's name of the meeting's room, as the backend derives
  // it from the access code: "tavix-room-room-" and FNV-1a-128 of the code.
  static std::string meeting_room() {
    __extension__ typedef unsigned __int128 u128;
    u128 h = (u128{0x6c62272e07bb0142ULL} << 64) | 0x62b821756295c58dULL;
    const u128 prime = (u128{1} << 88) + 0x13b;
    for (unsigned char c : std::string_view(kMeetingCode)) {
      h ^= c;
      h *= prime;
    }
    char hex[33];
    std::snprintf(hex, sizeof hex, "%016llx%016llx", static_cast<unsigned long long>(h >> 64),
                  static_cast<unsigned long long>(h));
    return std::string("tavix-room-room-") + hex;
  }

  // Viv's tavix on `display`, an X server of hers, joined to the meeting;
  // skips or fails the test, as a SetUp does, where it cannot be.
  void join_viv(const Xvfb& display, TavixMember& viv) {
    if (!display.ok()) TAVIX_PRECONDITION_MISSING("no X server: " + display.error());
    viv.launch(display.display(), servers_.url());
    if (HasFatalFailure()) return;
    viv.join("Viv", 1);
  }

  // Ann's recording client, focused and shared in full control: its
  // window's token in `window`.
  void share_focused_client(platform::input::InputClient& client, std::uint32_t& window) {
    ASSERT_TRUE(client.ok());
    client.command("focus");
    const auto token = ann_.token_of(kClientTitle);
    ASSERT_TRUE(token) << ann_.report();
    window = *token;
    auto shared = ann_.share_in_full_control(window);
    ASSERT_TRUE(shared) << shared.error() << ann_.report();
  }

  static inline Xvfb* sharer_ = nullptr;
  MeetingServers servers_{MeetingServers::media_now};
  TavixMember ann_;
};

// A participant of our own signalling client who shares many small windows
// at once: each one declared in its metadata and published as a window
// share, 160 x 90 at 5 frames a second, all fed from one thread.
class WindowHoarder {
 public:
  static constexpr std::uint32_t kWidth = 160, kHeight = 90;

  explicit WindowHoarder(room::Room room)
      : room_(std::move(room)), send_(publisher::room_metadata_sender(room_.local_participant())) {
    pump_ = std::thread([this] {
      std::vector<std::uint8_t> pixels(std::size_t{kWidth} * kHeight * 4);
      for (std::uint32_t n = 0; !stop_; ++n) {
        {
          std::lock_guard lock(mutex_);
          for (auto& [id, video] : shares_) {
            for (std::size_t i = 0; i < pixels.size(); i += 4) {
              const auto x = static_cast<std::uint32_t>(i / 4 % kWidth);
              const std::uint8_t bar = x / 10 == n % (kWidth / 10) ? 255 : 0;
              pixels[i] = static_cast<std::uint8_t>(id * 37) | bar;
              pixels[i + 1] = static_cast<std::uint8_t>(id * 91) | bar;
              pixels[i + 2] = static_cast<std::uint8_t>(id * 53) | bar;
              pixels[i + 3] = 255;
            }
            publisher::ShareFrame frame;
            frame.width = kWidth;
            frame.height = kHeight;
            frame.payload = publisher::BgraPayload{pixels, kWidth * 4};
            (void)publisher::push_frame(*video.push, frame, now_us());
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }
  ~WindowHoarder() {
    stop_ = true;
    pump_.join();
  }

  // Declares the window in the metadata, under `title` ("Hoarded <id>"
  // when empty), and publishes its track.
  std::string share(std::uint32_t window_id, const std::string& title = {}) {
    room::test::block(metadata_.publish_share_entries(
        send_, window_id,
        publisher::ShareEntries{.title = title.empty() ? "Hoarded " + std::to_string(window_id) : title}));
    auto published = publish_scripted_window(room_, window_id, kWidth, kHeight, 5);
    if (!published) return published.error();
    std::lock_guard lock(mutex_);
    shares_.emplace(window_id, std::move(*published));
    return "";
  }
  // Unpublishes every window and clears its metadata, the last shared
  // first.
  void unshare_all() {
    std::map<std::uint32_t, publisher::PublishedVideo> shares;
    {
      std::lock_guard lock(mutex_);
      shares.swap(shares_);
    }
    for (auto it = shares.rbegin(); it != shares.rend(); ++it) {
      auto& [id, video] = *it;
      unpublish_scripted_window(video);
      room::test::block(metadata_.clear_share(send_, id));
    }
  }
  void leave() {
    unshare_all();
    (void)room::test::runtime().block_on(room_.close());
  }

 private:
  static std::uint64_t now_us() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  }

  room::Room room_;
  publisher::MetadataSender send_;
  publisher::SourceMetadata metadata_;
  std::mutex mutex_;
  std::map<std::uint32_t, publisher::PublishedVideo> shares_;  // under mutex_
  std::atomic<bool> stop_{false};
  std::thread pump_;
};

}  // namespace tavix::test
