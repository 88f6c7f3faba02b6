#pragma once
// A member of the meeting-page suites that run in a private network
// namespace of their own: it knows the name and colour it onboards with,
// joins by typing the meeting's code in the home view, and is asked about
// its main page directly. A suite's own questions derive from it; the media
// server's name for the room a member is in comes from `media_room_of`.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

#include "tests/rtc/rtc_engine/sfu_fixture.hpp"
#include "tests/support/e2e/page_helpers.hpp"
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

// The media server's name for the room that the participant `who` is in;
// empty while it is in none.
inline std::string media_room_of(SfuServer& sfu, const std::string& who) {
  const auto state = sfu.state();
  for (const auto& room : state["rooms"])
    for (const auto& p : room["participants"])
      if (p["identity"] == who) return room["name"].get<std::string>();
  return "";
}

}  // namespace tavix::test
