// The sharer overlay and its tracker in the real Qt shell under Xvfb with
// openbox and picom: presented exactly over a shared window, click-through,
// put back right above its source after the source is raised, following a
// resize and a move, hidden with a minimised source and shown again on
// restore, closed on removal; one that draws the border asks for the capture's once its
// window is gone; a display's covers its monitor and stays out of captures;
// one whose border page does not load, or whose source is gone, fails and
// leaves nothing behind; drawing mode takes the pointer while on and is
// refused off a shared window, over another user's or an unreadable
// process, and once the capture shows its own border.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>

#include "overlays/registry/placement.hpp"
#include "overlays/registry/registry.hpp"
#include "overlays/sharer_overlay/presentation.hpp"
#include "platform/pointer/pointer_query.hpp"
#include "share/capture/capture_target.hpp"
#include "share/capture/desktop.hpp"
#include "share/capture/exclusion.hpp"
#include "shell/desktop_shell.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/precondition.hpp"
#include "tavix_test/temp_dir.hpp"
#include "tavix_test/x_test_client.hpp"
#include "tavix_test/xvfb.hpp"

namespace tavix::sharer_overlay {
namespace {

using namespace std::chrono_literals;

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A process of the user nobody while it lives (only root can start one).
class NobodysProcess {
 public:
  NobodysProcess() {
    int ready[2];
    if (::geteuid() != 0 || ::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
      (void)::write(ready[1], "x", 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    switched_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~NobodysProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  NobodysProcess(const NobodysProcess&) = delete;
  NobodysProcess& operator=(const NobodysProcess&) = delete;
  // Started, as nobody.
  bool ok() const { return switched_; }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  pid_t pid_ = -1;
  bool switched_ = false;
};

// What makes a source passive: another user's process, or one that cannot
// be read.
TEST(SharerOverlaySource, AnotherUsersOrAnUnreadableProcessIsPassive) {
  EXPECT_FALSE(source_runs_as_other_user(0)) << "no known process";
  EXPECT_FALSE(source_runs_as_other_user(0x7ffffff0)) << "a process that is gone";
  auto own = source_runs_as_other_user(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(own) << own.error();
  EXPECT_FALSE(*own);
  if (::geteuid() != 0) return;  // only root can start another user's process here
  NobodysProcess nobody;
  ASSERT_TRUE(nobody.ok()) << "the child could not become nobody";
  auto other = source_runs_as_other_user(nobody.pid());
  ASSERT_TRUE(other) << other.error();
  EXPECT_TRUE(*other);
}

class SharerOverlayShell : public test::XvfbTest {};

TEST_F(SharerOverlayShell, FollowsItsSourceAndLetsThePointerThrough) {
  if (IsSkipped() || HasFatalFailure()) return;
  // Mapped before the window manager starts, which then adopts it.
  test::XTestClient source(300, 200, 100, 100, "shared notes");
  ASSERT_TRUE(source.ok());
  if (!xvfb_->start_window_manager()) TAVIX_PRECONDITION_MISSING("openbox is not installed");
  if (!xvfb_->start_compositor()) TAVIX_PRECONDITION_MISSING("picom is not installed or did not start");
  test::TempDir home;
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", home.path().c_str(), 1);
  if (::getuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);

  auto token = capture::capture_targets().register_window(source.window(), static_cast<std::uint32_t>(source.pid()));
  ASSERT_TRUE(token);
  const std::uint32_t id = *token;

  shell::AppContext context;
  context.identifier = "com.tavix.sharer-overlay-test";
  // While set, the overlay's page is missing: its load fails.
  std::atomic<bool> missing_page{false};
  context.assets = [&missing_page](std::string_view path) -> std::optional<shell::Asset> {
    if (missing_page && path.find("pointer.html") != std::string_view::npos) return std::nullopt;
    return shell::Asset{"text/html; charset=utf-8",
                        "<!doctype html><html><body style=\"margin:0;background:transparent\"></body></html>"};
  };
  shell::WindowSpec engine;
  engine.label = "engine";
  engine.page = "index.html";
  context.windows.push_back(engine);

  test::LogCapture logs(logging::LevelFilter::info);
  std::atomic<bool> finished{false};
  std::vector<std::string> failures;
  std::thread scenario;
  shell::DesktopShellBuilder builder;
  builder.setup([&](shell::Shell& shell) {
    scenario = std::thread([&, sh = &shell] {
      auto fail = [&](std::string what) { failures.push_back(std::move(what)); };
      struct ExitAtEnd {
        shell::Shell* shell;
        ~ExitAtEnd() { shell->exit(0); }
      } exit_at_end{sh};
      auto x = platform::pointer::PointerQuery::open();
      if (!x) return fail("no X connection");
      std::optional<platform::pointer::Rect> src;
      if (!eventually([&] {
            return (src = x->client_rect(source.window())) && x->frame_of(source.window()) &&
                   *x->frame_of(source.window()) != source.window();
          }))
        return fail("the window manager did not frame the source");

      auto shown = present_overlay(*sh, {id, "ann b", false, false, false, std::nullopt});
      if (!shown) return fail("present: " + shown.error());
      if (!(*shown == overlays::registry::OverlayReadiness{true, true, false})) fail("readiness");
      const auto overlay = overlays::registry::overlay_hwnd(id);
      if (!overlay) return fail("no overlay handle registered");
      if (overlays::registry::overlay_labels(id) !=
          std::vector<std::string>{"tavix-sharer-pointer-" + std::to_string(id)})
        fail("label");
      if (!eventually([&] { return x->client_rect(*overlay) == src; })) fail("the overlay does not cover its source");
      const auto frame = x->frame_of(source.window());
      if (!x->directly_above(*overlay, *frame)) fail("the overlay is not right above its source");
      // Click-through: the window under the middle is the source.
      if (x->client_at(src->x + 150, src->y + 100) != source.window()) fail("the overlay takes the pointer");

      // Drawing mode: refused for a window that is not shared; on, the
      // overlay takes the pointer; off, it is click-through again.
      const auto mid = [&] { return x->client_at(src->x + 150, src->y + 100); };
      if (auto r = set_draw_active(*sh, false, id, true); r) fail("drawing on a window that is not shared");
      else if (r.error() != fmt::format("window {} is not actively shared", id)) fail("not shared: " + r.error());
      if (overlays::registry::draw_active(id) || mid() != source.window())
        fail("a refused draw request changed the overlay");
      if (auto r = set_draw_active(*sh, true, id, true); !r) fail("drawing on: " + r.error());
      if (!overlays::registry::draw_active(id)) fail("drawing is not recorded as on");
      if (!eventually([&] { return mid() != source.window(); })) fail("the drawing overlay takes no pointer");
      if (auto r = set_draw_active(*sh, true, id, false); !r) fail("drawing off: " + r.error());
      if (overlays::registry::draw_active(id)) fail("drawing is still recorded as on");
      if (!eventually([&] { return mid() == source.window(); })) fail("click-through did not come back");
      // Turning drawing on checks the source's process first: an unreadable
      // one, another user's.
      NobodysProcess nobody;
      struct Refusal {
        std::uint32_t pid;
        std::string text;
      };
      std::vector<Refusal> refusals{{0, "the window's process is unknown"}};
      if (nobody.ok())
        refusals.push_back({nobody.pid(), "Draw is unavailable for windows running with higher privileges than Tavix"});
      for (const auto& [pid, text] : refusals) {
        auto other = capture::capture_targets().register_window(source.window(), pid);
        if (!other) return fail("no token for the same window under another process");
        auto r = apply_draw_active(*sh, *other, true);
        if (r || r.error() != text) fail(fmt::format("process {}: {}", pid, r ? "drawing on" : r.error()));
        capture::capture_targets().release(*other);
      }
      // Once the capture shows its own border, drawing stays off; turning
      // it off skips that check.
      overlays::registry::set_indicator_off(id, true);
      if (auto r = apply_draw_active(*sh, id, true);
          r || r.error() != fmt::format("share overlay for window {} is using the system capture indicator", id))
        fail("with the system indicator: " + (r ? std::string("drawing on") : r.error()));
      if (auto r = apply_draw_active(*sh, id, false); !r) fail("drawing off with the system indicator: " + r.error());
      overlays::registry::set_indicator_off(id, false);

      // From here on the tracker keeps the overlay on its source. A raise of
      // the source leaves the overlay below it until the tracker's next pass.
      x->restack_above(*frame, std::nullopt);
      if (!eventually([&] { return x->directly_above(*overlay, *frame); })) fail("not put back above its source");
      if (x->client_at(src->x + 150, src->y + 100) != source.window()) fail("the overlay takes the pointer");

      source.send("resize 400 250");
      if (!eventually([&] {
            auto r = x->client_rect(*overlay);
            return r && r->width == 400 && r->height == 250;
          }))
        fail("the overlay did not follow the resize");

      // A move alone moves the overlay and leaves its size.
      source.send("move 500 320");
      std::optional<platform::pointer::Rect> moved;
      if (!eventually([&] {
            moved = x->client_rect(source.window());
            return moved && moved->x != src->x && x->client_rect(*overlay) == moved;
          }))
        fail("the overlay did not follow the move");
      if (moved && (moved->width != 400 || moved->height != 250)) fail("the move changed the source's size");

      source.send("iconify");
      if (!eventually([&] {
            auto v = sh->is_visible(overlays::registry::overlay_label(id));
            return v && !*v;
          }))
        fail("not hidden with its minimised source");
      source.send("restore");
      if (!eventually([&] {
            auto v = sh->is_visible(overlays::registry::overlay_label(id));
            return v && *v;
          }))
        fail("not shown again on restore");

      remove_overlay(*sh, id);
      if (!overlays::registry::overlay_labels(id).empty()) fail("still registered");
      if (!eventually([&] { return !sh->has_window(overlays::registry::overlay_label(id)); }))
        fail("the overlay stayed open");

      // Presented directly with the custom indicator allowed (shares here
      // never allow it), the overlay draws the border; once its window is
      // destroyed each pass asks for the capture's border, which no capture
      // runs to take here.
      const auto bordering = std::chrono::steady_clock::now();
      auto bordered = present_overlay(*sh, {id, "ann b", false, true, false, std::string("#00ff00")});
      std::printf("presenting with the border (its page loaded first): %lld ms\n",
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - bordering)
                                             .count()));
      if (!bordered) return fail("present with the border: " + bordered.error());
      if (!(*bordered == overlays::registry::OverlayReadiness{true, true, true})) fail("readiness with the border");
      const std::string ask = fmt::format("requested system indicator fallback window={} queued=false", id);
      (void)sh->close(overlays::registry::overlay_label(id));
      if (!eventually([&] { return logs.count(ask) >= 3; })) fail("no fallback asked each pass once destroyed");
      if (!logs.contains("ordinary sharer overlay HWND was destroyed")) fail("the reason of the fallback");
      if (!overlays::registry::readiness(id) || !overlays::registry::readiness(id)->custom)
        fail("the border was switched off unasked");
      remove_overlay(*sh, id);

      // A display's overlay covers its monitor, topmost, and is left out of
      // captures until it is removed.
      const auto monitors = capture::x11_desktop().monitors();
      if (monitors.empty()) return fail("no monitor");
      auto display = capture::capture_targets().register_display(monitors.front().handle);
      if (!display) return fail("no display token");
      auto on_display = present_overlay(*sh, {*display, "ann b", false, false, false, std::nullopt});
      if (!on_display) return fail("present on the display: " + on_display.error());
      const auto cover = overlays::registry::overlay_hwnd(*display);
      if (!cover) return fail("no display overlay handle");
      const platform::pointer::Rect whole{monitors.front().rect.x, monitors.front().rect.y,
                                          static_cast<std::int32_t>(monitors.front().rect.width),
                                          static_cast<std::int32_t>(monitors.front().rect.height)};
      if (!eventually([&] { return x->client_rect(*cover) == whole; })) fail("the display overlay is not its monitor");
      if (!x->topmost(*cover)) fail("the display overlay is not on top");
      const auto left_out = capture::capture_exclusions().windows();
      if (std::find(left_out.begin(), left_out.end(), *cover) == left_out.end())
        fail("the display overlay is in the capture");
      remove_overlay(*sh, *display);
      const auto after = capture::capture_exclusions().windows();
      if (std::find(after.begin(), after.end(), *cover) != after.end()) fail("still left out after removal");

      // A presentation that fails leaves no window and no registration.
      auto left_nothing = [&](const char* what) {
        if (!overlays::registry::overlay_labels(id).empty() || overlays::registry::overlay_hwnd(id))
          fail(std::string(what) + ": registered");
        if (!eventually([&] { return !sh->has_window(overlays::registry::overlay_label(id)); }))
          fail(std::string(what) + ": the window stayed open");
      };
      // Only an overlay that draws the border waits for its page, and gives
      // up on one that does not load after 5 s.
      missing_page = true;
      if (auto plain = present_overlay(*sh, {id, "ann b", false, false, false, std::nullopt}); !plain)
        fail("present without the border waited for its page: " + plain.error());
      remove_overlay(*sh, id);
      left_nothing("removed");
      const auto asked = std::chrono::steady_clock::now();
      auto unloaded = present_overlay(*sh, {id, "ann b", false, true, false, std::string("#00ff00")});
      const auto waited = std::chrono::steady_clock::now() - asked;
      missing_page = false;
      if (unloaded) fail("a border page that did not load was shown");
      else if (unloaded.error() != fmt::format("sharer overlay for window {} did not finish loading", id))
        fail("unloaded page: " + unloaded.error());
      if (waited < 4900ms) fail("gave up on the page before 5 s");
      left_nothing("unloaded page");
      // A source that is gone has no frame to stand above.
      source.send("destroy");
      if (!eventually([&] { return !x->client_rect(source.window()); })) return fail("the source was not destroyed");
      auto orphan = present_overlay(*sh, {id, "ann b", false, false, false, std::nullopt});
      if (orphan) fail("an overlay was presented over a destroyed source");
      else if (orphan.error() != fmt::format("sharer overlay for window {} was not owned by its source", id))
        fail("destroyed source: " + orphan.error());
      left_nothing("destroyed source");
      finished = true;
    });
  });
  char name[] = "tavix_sharer_overlay_shell_tests";
  char* argv[] = {name, nullptr};
  const int rc = builder.run(1, argv, std::move(context));
  if (scenario.joinable()) scenario.join();
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(finished);
  for (const auto& f : failures) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace tavix::sharer_overlay
