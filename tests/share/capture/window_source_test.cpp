// The window list against a real X server with test clients.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "base/base64.hpp"
#include "share/capture/window_source.hpp"
#include "tavix_test/eventually.hpp"
#include "tavix_test/x_test_client.hpp"
#include "tavix_test/xvfb.hpp"

namespace tavix::capture {
namespace {

using namespace std::chrono_literals;
using platform::window_info::WindowFrame;
using platform::window_info::WindowInfo;
using test::XTestClient;

// Each row takes an acceptable foreign window, owned by process 200 while ours is 100, and applies
// the change its name describes, so a different answer is down to that change.
TEST(ClassifyWindow, RulesInOrder) {
  WindowInfo base;
  base.process_id = 200;
  base.own_process_id = 100;
  base.visible = true;
  base.frame = WindowFrame{0, 0, 800, 600};
  auto with = [&](auto change) {
    WindowInfo w = base;
    change(w);
    return w;
  };
  // The first flag says the window may be offered, the second that it is one of our region
  // selectors.
  const Classification shareable{true, false}, excluded{false, false}, selector{true, true};
  const struct {
    const char* name;
    WindowInfo info;
    Classification result;
  } cases[] = {
      {"an ordinary window", base, shareable},
      {"no owner process", with([](WindowInfo& w) { w.process_id = 0; }), excluded},
      {"hidden", with([](WindowInfo& w) { w.visible = false; }), excluded},
      {"minimized", with([](WindowInfo& w) { w.minimized = true; }), excluded},
      {"39 wide", with([](WindowInfo& w) { w.frame->width = 39; }), excluded},
      {"40 x 40", with([](WindowInfo& w) {
         // 40 is accepted, so the limit is inclusive; the row before keeps the height of 600 and
         // fails on its width of 39 alone.
         w.frame = WindowFrame{0, 0, 40, 40};
       }),
       shareable},
      {"no frame", with([](WindowInfo& w) { w.frame.reset(); }), excluded},
      {"own window", with([](WindowInfo& w) {
         w.process_id = 100;
         w.is_own_window = true;
       }),
       excluded},
      {"own region selector, minimized and tiny", with([](WindowInfo& w) {
         // Minimized, hidden and 1 by 1 would each exclude an ordinary window, but the view flag
         // together with our own process id outranks them. The next row has the flag but process
         // 200, and is treated as an ordinary window.
         w.process_id = 100;
         w.is_view_window = true;
         w.minimized = true;
         w.visible = false;
         w.frame = WindowFrame{0, 0, 1, 1};
       }),
       selector},
      {"another process's 'Tavix View'", with([](WindowInfo& w) { w.is_view_window = true; }), shareable},
      {"dock or desktop", with([](WindowInfo& w) { w.system_window = true; }), excluded},
      {"tool window", with([](WindowInfo& w) { w.tool_window = true; }), excluded},
      {"transient dialog", with([](WindowInfo& w) { w.has_owner = true; }), excluded},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_window(c.info), c.result) << c.name;
}

class WindowSourceTest : public test::XvfbTest {
 protected:
  // Hands out raw pointers to the fixture's members, so an environment must not be used after its
  // test ends. It is returned by value: a test can set own_pid on its copy without affecting later
  // calls.
  WindowSourceEnvironment env() {
    WindowSourceEnvironment e;
    e.registry = &registry;
    e.catalog = &catalog;
    e.clocks = &clocks;
    // A prewarm thread would outlive this fixture's registry; the prewarm
    // has tests of its own.
    e.prewarm = false;
    return e;
  }
  // Shared by the listings within one test, which is what lets a window keep its token from one
  // listing to the next. googletest builds a new fixture, and so a new registry, per test.
  CaptureTargetRegistry registry;
  TargetCatalog catalog;
  ManualClocks clocks;
};

// Gives the first entry with that title, or null. The pointer leads into list, so it is good only
// while that vector lives unchanged.
const ShareableWindow* find(const std::vector<ShareableWindow>& list, const std::string& title) {
  auto it = std::find_if(list.begin(), list.end(), [&](const ShareableWindow& w) { return w.title == title; });
  return it == list.end() ? nullptr : &*it;
}

TEST_F(WindowSourceTest, ListsDisplaysThenShareableWindowsWithStableTokens) {
  XTestClient big(300, 200, 10, 10, "big");
  XTestClient small(39, 80, 400, 10, "small");
  XTestClient square(40, 40, 500, 10, "square");
  XTestClient own(200, 200, 600, 10, "settings");
  XTestClient selector(200, 200, 800, 10, "Tavix View: Ann #4");
  ASSERT_TRUE(big.ok() && small.ok() && square.ok() && own.ok() && selector.ok());

  // The test plays the part of the process that owns "settings": its
  // windows are ours; the selector belongs to another client and is an
  // ordinary window.
  auto e = env();
  e.own_pid = static_cast<std::uint32_t>(own.pid());
  auto list = list_windows(e);
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_GE(list->size(), 1u);
  EXPECT_EQ((*list)[0].kind, "display");
  EXPECT_EQ((*list)[0].title, "Screen 1");
  EXPECT_EQ((*list)[0].app_name, "Display");
  // Compares the serialized text as a whole, so key order, the empty bundle id, the zero pid and
  // the null icon of a display are all fixed.
  EXPECT_EQ(to_json((*list)[0]).dump(),
            "{\"windowId\":" + std::to_string((*list)[0].window_id) +
                ",\"title\":\"Screen 1\",\"appName\":\"Display\",\"appBundleId\":\"\",\"appPid\":0,"
                "\"appIconBase64\":null,\"kind\":\"display\"}");
  EXPECT_EQ(find(*list, "small"), nullptr);
  EXPECT_EQ(find(*list, "settings"), nullptr);
  ASSERT_NE(find(*list, "square"), nullptr);
  const auto* b = find(*list, "big");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->app_name, "tavix_test_x_client");
  EXPECT_EQ(b->app_bundle_id, "tavix_test_x_client");
  EXPECT_EQ(b->app_pid, big.pid());
  EXPECT_EQ(b->kind, "window");
  ASSERT_TRUE(b->app_icon_base64);
  const std::string prefix = "data:image/png;base64,";
  // Searching backwards from position 0 can match only at the start, so this is a starts-with
  // test.
  ASSERT_EQ(b->app_icon_base64->rfind(prefix, 0), 0u);
  auto png = base64_decode(b->app_icon_base64->substr(prefix.size()));
  ASSERT_TRUE(png);
  // The PNG signature starts with a non-ASCII byte, followed by the letters PNG.
  EXPECT_EQ(png->substr(1, 3), "PNG");
  EXPECT_EQ(registry.resolve(b->window_id)->key.handle, big.window());
  // Top of the stack first: the last client mapped comes before the first.
  const auto pos = [&](const char* t) { return find(*list, t) - list->data(); };
  EXPECT_LT(pos("Tavix View: Ann #4"), pos("big"));

  auto again = list_windows(e);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), list->size());
  for (std::size_t i = 0; i < list->size(); ++i) EXPECT_EQ((*again)[i].window_id, (*list)[i].window_id);

  // Seen from the selector's own process, it is a region selector: offered,
  // and recorded in the catalog.
  e.own_pid = static_cast<std::uint32_t>(selector.pid());
  auto mine = list_windows(e);
  ASSERT_TRUE(mine);
  const auto* s = find(*mine, "Tavix View: Ann #4");
  ASSERT_NE(s, nullptr);
  auto rec = catalog.get(s->window_id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->frame.x, 800);
  EXPECT_EQ(rec->frame.width, 200);
  // The number after # in the title, 4, is the one in the label, and the token stored with it is
  // the one just listed.
  EXPECT_EQ(catalog.find_by_selector_label("region-window-4").second, s->window_id);
}

TEST_F(WindowSourceTest, CacheServesForTwoAndAHalfSeconds) {
  // The cached list is not part of the fixture, so one left by an earlier test could be served
  // here instead of a new enumeration.
  invalidate_list_cache();
  XTestClient first(100, 100, 10, 10, "first");
  ASSERT_TRUE(first.ok());
  auto a = list_cached(env());
  ASSERT_TRUE(a);
  XTestClient second(100, 100, 200, 10, "second");
  ASSERT_TRUE(second.ok());
  clocks.advance(2400ms);
  auto b = list_cached(env());
  ASSERT_TRUE(b);
  EXPECT_EQ(find(*b, "second"), nullptr) << "served from the cache";
  // 2400 + 200 = 2600 ms since the list was stored, past the 2500 ms limit. Serving it at 2400 ms
  // did not extend its life.
  clocks.advance(200ms);
  auto c = list_cached(env());
  ASSERT_TRUE(c);
  EXPECT_NE(find(*c, "second"), nullptr) << "2.6 s: enumerated again";

  XTestClient third(100, 100, 400, 10, "third");
  ASSERT_TRUE(third.ok());
  // The clock has not moved since the last enumeration, so that list is still fresh and lacks the
  // new window. The temporary result lives until the statement ends, long enough for the pointer
  // comparison.
  EXPECT_EQ(find(*list_cached(env()), "third"), nullptr);
  invalidate_list_cache();
  EXPECT_NE(find(*list_cached(env()), "third"), nullptr);
}

using test::eventually;

TEST_F(WindowSourceTest, TheShareRecheckLooksAtTheWindowAsItIsNow) {
  XTestClient client(300, 200, 10, 10, "recheck");
  ASSERT_TRUE(client.ok());
  const auto other = static_cast<std::uint32_t>(client.pid()) + 1;
  EXPECT_EQ(window_still_shareable(0, other), Classification{}) << "a null window";
  EXPECT_EQ(window_still_shareable(client.window(), other), (Classification{true, false}));
  EXPECT_EQ(window_still_shareable(client.window(), static_cast<std::uint32_t>(client.pid())), Classification{})
      << "our own window";
  client.send("iconify");
  // The client acts on the command in its own time, so the answer is polled for.
  EXPECT_TRUE(eventually([&] { return window_still_shareable(client.window(), other) == Classification{}; }))
      << "no longer viewable";
  client.send("destroy");
  EXPECT_TRUE(eventually([&] { return window_still_shareable(client.window(), other) == Classification{}; }));
}

}  // namespace
}  // namespace tavix::capture
