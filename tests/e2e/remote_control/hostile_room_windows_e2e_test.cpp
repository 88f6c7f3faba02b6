// Many participants' windows at once against Ann's real tavix: each of
// three shares eight windows, within what one participant may open, and
// together they would cover her meeting window three times over.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Xlib's macros come after every other header.
#include "tests/e2e/remote_control/hostile_room_fixture.hpp"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;

// How many times `needle` is in `text`.
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Three participants share eight windows each, the third once Ann has the
// first two's open: she opens sixteen, holds the third's back, and says so
// once on her screen.
TEST_F(HostileRoom, ThreeParticipantsWithEightWindowsEachOpenNoMoreThanSixteenAtTheViewer) {
  if (IsSkipped() || HasFatalFailure()) return;
  constexpr std::uint32_t kEach = 8;
  constexpr long kRoomLimit = 16;
  const std::string notice = "More than 16 windows are shared in this meeting; only 16 are shown";
  // Every toast text that names a limit, as the main page puts it up.
  ASSERT_TRUE(ann_.page->evaluate(R"JS((() => {
    window.__limitToasts = [];
    new MutationObserver(() => {
      for (const el of document.querySelectorAll('body *')) {
        const t = el.childElementCount === 0 ? el.textContent.trim() : '';
        if (t.includes('windows; only') || t.includes('meeting; only'))
          if (!window.__limitToasts.includes(t)) window.__limitToasts.push(t);
      }
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
    return true;
  })())JS"));
  const auto toasts = [&] {
    auto v = ann_.page->evaluate("window.__limitToasts.slice()");
    return v && v->is_array() ? *v : json::Json::array();
  };
  // Ann's remote windows, by owner; -1 when the list does not come.
  const auto windows_of = [&](const std::string& owner) -> long {
    // A read of the remote windows the core keeps, held back ones among them, which no page lists.
    auto list = ann_.invoke("compositor_list_windows", json::Json::object(), 10000);
    if (!list || !list->is_array()) return -1;
    return std::count_if(list->begin(), list->end(),
                         [&](const json::Json& w) { return owner.empty() || w.value("ownerIdentity", "") == owner; });
  };
  const auto held_lines = [&] { return occurrences(ann_.report(), "is held back ("); };

  const auto start = std::chrono::steady_clock::now();
  const std::vector<std::string> names = {"hoarder-a", "hoarder-b", "hoarder-c"};
  std::vector<std::unique_ptr<room::test::Joined>> joined;
  std::vector<std::unique_ptr<WindowHoarder>> hoarders;
  for (const auto& name : names) {
    joined.push_back(std::make_unique<room::test::Joined>(room::test::join(
        servers_.sfu(), name, meeting_room(), room::test::test_options(), {{"canUpdateOwnMetadata", true}})));
    hoarders.push_back(std::make_unique<WindowHoarder>(joined.back()->room));
    for (std::uint32_t id = 1; id <= kEach; ++id) ASSERT_EQ(hoarders.back()->share(id), "") << name << " " << id;
    if (name != names.back()) {
      ASSERT_TRUE(eventually([&] { return windows_of(name) == static_cast<long>(kEach); }, 60s))
          << name << ": " << windows_of(name) << " windows" << ann_.report();
    }
  }
  // Once each of the third's tracks has reached Ann it is held back, one
  // log line each, and none of them opens.
  EXPECT_TRUE(eventually([&] { return held_lines() >= kEach; }, 60s)) << held_lines() << " held back" << ann_.report();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(windows_of(""), kRoomLimit) << ann_.report();
  EXPECT_EQ(windows_of("hoarder-c"), 0);
  EXPECT_EQ(held_lines(), kEach);
  EXPECT_EQ(toasts(), json::Json::array({notice})) << "said once, on her screen";

  std::printf("three participants' 24 windows: 16 open and 8 held back in %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  for (auto& h : hoarders)
    if (h) h->leave();
  EXPECT_FALSE(ann_.aborted()) << ann_.report();
}

}  // namespace
}  // namespace tavix::test
