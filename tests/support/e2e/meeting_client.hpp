#pragma once
// A member of the meeting-page suites that run in a private network
// namespace of their own: it knows the name and colour it onboards with,
// joins by typing the meeting's code in the home view, and is asked about
// its main page directly. A suite's own questions derive from it. The
// suites' fixture, `PrivateNetnsMeetingTest`, starts the servers they meet
// through and names the media server's room a member is in
// (`media_room_of`).

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

#include "tests/support/e2e/meeting_servers.hpp"
#include "tests/support/e2e/page_helpers.hpp"
#include "tests/support/e2e/private_netns.hpp"
#include "tests/support/e2e/tavix_member.hpp"

namespace tavix::test {

struct MeetingClient : TavixMember {
  MeetingClient(std::string name_, std::string colour_) : name(std::move(name_)), colour(std::move(colour_)) {}
  std::string name;
  std::string colour;

  // Starts it on `display`, onboarded as its name in its colour.
  void launch_onboarded(const std::string& display, const std::string& backend_url) {
    TavixMember::launch_onboarded(display, backend_url, name, colour);
  }

  // Whether `expression` comes to hold on its main page within `limit`.
  using TavixMember::shows;
  bool shows(const std::string& expression, std::chrono::milliseconds limit) {
    return page_shows(*page, expression, limit);
  }
  // Its main page's visible text, quoted, for a failure message.
  std::string page_text() { return test::page_text(*page); }

  // Types the meeting's code in the home view's field and presses its
  // button.
  void join_from_home() {
    test::join_from_home(*page, kMeetingCode, [&] { return read_log(log); });
  }
  // Clicks a control in the meeting page's bar.
  void press(const std::string& control) {
    auto pressed = page->click("button[data-control=\"" + control + "\"]");
    ASSERT_TRUE(pressed) << control << ": " << pressed.error();
  }
};

// Fixture: `PrivateNetnsXvfbTest` with the test media server and the
// backend stand-in over it, started inside the namespace once the X server
// is up and `before_servers` (what a suite needs first: sound servers,
// another display) went well. The media server listens on the namespace's
// address unless a suite names another host in `media_host_`.
class PrivateNetnsMeetingTest : public PrivateNetnsXvfbTest {
 protected:
  void SetUp() override {
    PrivateNetnsXvfbTest::SetUp();
    if (!inside()) return;
    before_servers();
    if (IsSkipped() || HasFatalFailure()) return;
    servers_.start(media_host_.empty() ? host_ : media_host_);
  }

  // A suite's own set-up before the servers; it skips or fails the test
  // as a SetUp does.
  virtual void before_servers() {}

  // The media server's name for the room `who` is in.
  std::string media_room_of(const std::string& who) { return servers_.media_room_of(who); }

  std::string media_host_;
  MeetingServers servers_;
};

}  // namespace tavix::test
