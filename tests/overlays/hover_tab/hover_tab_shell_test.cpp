// The hover tab in the real Qt shell under Xvfb with openbox and picom: the
// tracker attaches it beside the window under the pointer, the sharer
// overlays' tracker places it there (read back on a connection of our own),
// right above the window's frame; it stays for eight ticks in the gap beside
// the window and hides over the desktop; a drag moves it along the edge and
// saves the place, a reconciliation during the drag moves nothing, and a
// drag loop against a busy tracker ends.

#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "overlays/hover_tab/tracker.hpp"
#include "overlays/hover_tab/x_tab_windows.hpp"
#include "overlays/registry/registry.hpp"
#include "overlays/sharer_overlay/tracker.hpp"
#include "platform/pointer/pointer_query.hpp"
#include "share/capture/capture_target.hpp"
#include "shell/desktop_shell.hpp"
#include "tavix_test/precondition.hpp"
#include "tavix_test/temp_dir.hpp"
#include "tavix_test/x_test_client.hpp"
#include "tavix_test/xvfb.hpp"

namespace tavix::hover_tab {
namespace {

using namespace std::chrono_literals;

// Calls f about every 20 ms until it returns true, so f may also do work on each round, such as
// ticking the tracker. One true answer is enough; use it for states that stay, not for proving
// that something never happens.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Moves the pointer to absolute root coordinates, since the root is the destination window and no
// source window is given. It uses a connection of its own, so it shares no state with the clients
// under test.
void warp(std::int32_t x, std::int32_t y) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_warp_pointer(c, XCB_NONE, s->root, 0, 0, 0, 0, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y));
  // Waiting for a reply makes sure the server has handled the warp before the connection closes.
  // The reply belongs to the caller, hence the free.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
}

// Atomic because the GUI thread's drags write the place while the scenario's tracker reads it.
struct Store {
  std::atomic<double> current{0.375};
  std::atomic<double> saved{0.375};
};

// The environment keeps references to the shell, the windows and the store, so all three must
// outlive it. Called twice, it gives the GUI thread and the scenario thread each an environment
// over one common store.
TabEnv env_for(shell::Shell& shell, TabWindows& windows, Store& store) {
  TabEnv env{windows};
  env.events = &shell;
  env.is_shared = [](std::uint32_t) { return false; };
  env.wake_overlay_tracker = [] { overlays::registry::wake_tracker(); };
  env.perimeter = [&store] { return store.current.load(); };
  // Changes the current place only; saved moves in save_perimeter alone, which lets the test tell
  // a drag's update from its commit.
  env.set_perimeter = [&store](double p) -> Result<double> { return store.current = normalize_perimeter(p); };
  env.save_perimeter = [&store](double p) -> Result<double> {
    store.saved = normalize_perimeter(p);
    return store.current = store.saved.load();
  };
  return env;
}

class HoverTabShell : public test::XvfbTest {};

// Three threads matter here: the test's own thread runs the Qt loop, the scenario thread plays the
// user and ticks the hover tracker by hand, and the overlays' tracker thread places the tab.
// Ticking by hand makes the grace period countable.
TEST_F(HoverTabShell, AttachesBesideTheWindowUnderThePointerAndDragsAlongItsEdge) {
  if (IsSkipped() || HasFatalFailure()) return;
  test::XTestClient source(300, 200, 400, 300, "notes");
  ASSERT_TRUE(source.ok());
  if (!xvfb_->start_window_manager()) TAVIX_PRECONDITION_MISSING("openbox is not installed");
  if (!xvfb_->start_compositor()) TAVIX_PRECONDITION_MISSING("picom is not installed or did not start");
  test::TempDir home;
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", home.path().c_str(), 1);
  // Chromium's sandbox refuses to start for root, as in many containers.
  if (::getuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);

  shell::AppContext context;
  context.identifier = "com.tavix.hover-tab-test";
  context.assets = [](std::string_view) -> std::optional<shell::Asset> {
    return shell::Asset{"text/html; charset=utf-8",
                        "<!doctype html><html><body style=\"margin:0;background:#39c\"></body></html>"};
  };
  shell::WindowSpec engine;
  engine.label = "engine";
  engine.page = "index.html";
  context.windows.push_back(engine);

  Store store;
  std::atomic<bool> finished{false};
  // Needs no lock: setup writes it before the scenario thread starts, then only that thread does,
  // and it is read after the join.
  std::vector<std::string> failures;
  std::thread scenario;
  shell::DesktopShellBuilder builder;
  builder.setup([&](shell::Shell& shell) {
    if (auto made = create_hover_tab_window(shell); !made) failures.push_back("create: " + made.error());
    // The GUI thread's side: the reconciliation and the drag.
    auto* gui_windows = new XTabWindows(shell, [&shell] { return shell_monitors(shell); });
    auto* gui_env = new TabEnv(env_for(shell, *gui_windows, store));
    // The three hooks measure a window, hand a task to the GUI thread, and reconcile the tab there
    // with the measured frame. They are set before the tracker thread starts, so that its first
    // pass already finds them.
    set_overlay_pass_hooks({
        [&shell](NativeWindow w) -> std::optional<WindowFrame> {
          // One instance for each calling thread, built on its first call and reused on later
          // passes.
          thread_local XTabWindows measuring(shell, [] { return std::vector<MonitorRect>{{{0, 0, 1600, 1000}, 1.0}}; });
          return measuring.frame(w);
        },
        [&shell](std::function<void()> task) { shell.post_to_gui(std::move(task)); },
        [gui_env](NativeWindow w, std::optional<WindowFrame> f) { (void)reconcile_native_tab(*gui_env, w, f); },
    });
    sharer_overlay::ensure_tracker_thread(shell);
    // The shell's address and gui_env are captured by value because they are locals of the setup
    // callback, which returns while this thread runs. The rest is captured by reference and lives
    // in the test body, which joins the thread.
    scenario = std::thread([&, sh = &shell, gui_env] {
      auto fail = [&](std::string what) { failures.push_back(std::move(what)); };
      // Runs on each return, so a scenario that gives up early still ends the Qt loop and the test
      // does not hang in run(). Declared before the trackers and windows below, it is destroyed
      // after them.
      struct ExitAtEnd {
        shell::Shell* shell;
        ~ExitAtEnd() {
          // The tracker outlives the shell: it must stop reaching it first.
          sharer_overlay::stop_tracker();
          shell->exit(0);
        }
      } exit_at_end{sh};
      // Runs f on the GUI thread and waits for its result. Capturing f and the promise by
      // reference works only because of that wait. Called on the GUI thread itself it would wait
      // for a task that can never start.
      auto on_gui = [sh](auto f) {
        std::promise<decltype(f())> p;
        auto done = p.get_future();
        sh->post_to_gui([&] { p.set_value(f()); });
        return done.get();
      };
      auto x = platform::pointer::PointerQuery::open();
      if (!x) return fail("no X connection");
      // Until the window manager has put the source into a frame, frame_of may answer with the
      // source itself; a different window means the framing is done.
      if (!eventually([&] { return x->frame_of(source.window()) && *x->frame_of(source.window()) != source.window(); }))
        return fail("the window manager did not frame the source");
      const auto frame_window = *x->frame_of(source.window());
      const std::vector<MonitorRect> monitors{{{0, 0, 1600, 1000}, 1.0}};
      XTabWindows windows(*sh, [&] { return monitors; });
      XTrackerWindows tracker_windows(windows, [&] { return monitors; });
      auto env = env_for(*sh, windows, store);
      TrackerHooks hooks;
      hooks.in_room = [] { return true; };
      hooks.own_tab_windows = [&] {
        auto tab = windows.tab_window();
        return tab ? std::vector<NativeWindow>{*tab} : std::vector<NativeWindow>{};
      };
      hooks.reset = [] { (void)reset_hover_tab(nullptr); };
      // The generation is compared when the task runs, not when it is posted: if the tab was
      // presented anew in between, the numbers differ and the late hide is dropped.
      hooks.hide_window_if_current = [sh](std::uint64_t g) {
        sh->post_to_gui([sh, g] {
          if (generation() == g) (void)sh->hide(kTabLabel);
        });
      };
      HoverTracker tracker(env, tracker_windows, hooks);
      auto tab = windows.tab_window();
      if (!tab) return fail("no tab window");

      // Where the tab belongs: beside the window's outer frame.
      auto expected = [&](double p) -> std::optional<WindowFrame> {
        auto outer = x->client_rect(frame_window);
        if (!outer) return std::nullopt;
        auto placed = physical_tab_placement({outer->x, outer->y, outer->width, outer->height}, {0, 0, 1600, 1000}, 1.0,
                                             p);
        if (!placed) return std::nullopt;
        return WindowFrame{placed->x, placed->y, placed->width, placed->height};
      };
      // Asks the X server and wants an exact match of position and size on a viewable tab. Without
      // an expected rectangle it is false, so a failed measurement cannot pass.
      auto tab_at = [&](const std::optional<WindowFrame>& want) {
        auto r = x->client_rect(*tab);
        return want && x->viewable(*tab) && r && r->x == want->x && r->y == want->y && r->width == want->width &&
               r->height == want->height;
      };

      warp(450, 350);
      if (!eventually([&] {
            tracker.tick();
            return current_presentation() && attachment_snapshot();
          }))
        return fail("the tracker did not present the window under the pointer");
      // The attachment names the client window, while the stacking checks below use its frame.
      if (attachment_snapshot()->source_window != source.window()) fail("attached to another window");
      if (!eventually([&] { return tab_at(expected(0.375)); })) {
        auto r = x->client_rect(*tab);
        fail("the tab is not beside the window's right edge" +
             (r ? " (at " + std::to_string(r->x) + "," + std::to_string(r->y) + ")" : std::string()));
      }
      if (!eventually([&] { return x->directly_above(*tab, frame_window); }))
        fail("the tab is not right above the window's frame");
      // A raise of the window leaves the tab below it until the next pass.
      x->restack_above(frame_window, std::nullopt);
      if (!eventually([&] { return x->directly_above(*tab, frame_window); }))
        fail("the tab was not put back above the raised window");
      if (x->client_at(expected(0.375)->x + 20, expected(0.375)->y + 20) != *tab) fail("the tab takes no pointer");

      // In the gap beside the window, inside the grace zone, the tab stays
      // for eight ticks and hides on the ninth.
      const auto outer = x->client_rect(frame_window);
      if (!outer) return fail("no frame geometry");
      // Four pixels left of the frame at half its height: a frame at x 300 puts the pointer at
      // 296. The tab sits at the right edge, so the pointer is over neither.
      warp(outer->x - 4, outer->y + outer->height / 2);
      // No other thread ticks this tracker yet, so exactly eight ticks pass.
      for (int i = 0; i < 8; ++i) tracker.tick();
      if (!current_presentation() || !x->viewable(*tab)) fail("the tab did not survive the grace zone");
      tracker.tick();
      if (current_presentation()) fail("still presented after eight ticks of grace");
      // The presentation is gone as soon as the tick returns, but the window is hidden by another
      // thread a little later, so this is polled.
      if (!eventually([&] { return !x->viewable(*tab); })) fail("the tab stayed shown after its grace");
      warp(450, 350);
      if (!eventually([&] {
            tracker.tick();
            return current_presentation() && tab_at(expected(0.375));
          }))
        return fail("not presented again after the grace zone");

      // Over the bare desktop it hides at once.
      warp(40, 900);
      // A single tick must do: the pointer is far from the window and no grace applies.
      tracker.tick();
      if (current_presentation()) fail("still presented over the desktop");
      if (!eventually([&] { return !x->viewable(*tab); })) fail("the tab stayed shown over the desktop");

      warp(450, 350);
      if (!eventually([&] {
            tracker.tick();
            return current_presentation() && tab_at(expected(0.375));
          }))
        return fail("not presented again");
      const auto id = current_presentation()->window_id;

      // A drag: begin, an update along the bottom, then a window move that
      // the overlays' tracker sees but must not act on, then the commit.
      auto drag = [&](HoverTabDragPhase phase, std::optional<std::uint64_t> t, double p) {
        return on_gui([&] { return drag_hover_tab(*gui_env, phase, id, t, p); });
      };
      // Begin passes 0 and still gets 0.375 back: it answers with the current place, not with the
      // one handed in.
      if (auto r = drag(HoverTabDragPhase::begin, 11, 0); !r || *r != 0.375) fail("begin");
      if (auto r = drag(HoverTabDragPhase::update, 11, 0.625); !r || *r != 0.625) fail("update");
      // Checked without polling, since the update has to move the tab before it returns.
      if (!tab_at(expected(0.625))) fail("the tab did not move to the bottom edge");
      const auto during = x->client_rect(*tab);
      source.send("resize 300 200");
      std::this_thread::sleep_for(700ms);  // more than two passes of the overlays' tracker
      // The frame is smaller by now, so a reconciliation would have moved the tab; an unchanged
      // rectangle shows that the drag held it off.
      if (x->client_rect(*tab) != during) fail("a reconciliation moved the tab during the drag");
      if (auto r = drag(HoverTabDragPhase::commit, 11, 0.625); !r || *r != 0.625)
        fail("commit: " + (r ? std::to_string(*r) : r.error()));
      if (store.saved != 0.625) fail("the place was not saved");
      // The same place on a smaller frame is a different rectangle, so the tab has to move once
      // more, now that no drag holds it.
      if (!eventually([&] { return tab_at(expected(0.625)); }))
        fail("the tab did not follow the resize after the drag");

      // A drag loop while the tracker ticks beside it: it ends.
      std::atomic<bool> busy{true};
      // From here on only this thread ticks the tracker. It is joined before the scenario returns,
      // because it uses the tracker and busy by reference.
      std::thread ticking([&] {
        while (busy) {
          tracker.tick();
          std::this_thread::sleep_for(1ms);
        }
      });
      const auto started = std::chrono::steady_clock::now();
      std::atomic<bool> loop_done{false};
      std::thread loop([&] {
        // Tokens 100 to 159 make 60 drags of five updates each, from 0 to 0.2. Odd tokens cancel
        // and even ones commit, so both endings meet the ticking tracker. Single results are
        // ignored; what counts is that each call returns.
        for (std::uint64_t t = 100; t < 160; ++t) {
          (void)drag(HoverTabDragPhase::begin, t, 0);
          for (int i = 0; i < 5; ++i) (void)drag(HoverTabDragPhase::update, t, 0.05 * i);
          (void)drag(t % 2 ? HoverTabDragPhase::cancel : HoverTabDragPhase::commit, t, 0.2);
        }
        loop_done = true;
      });
      // Waits on a flag with a limit, as a plain join would hang the test if a drag got stuck.
      const bool ended = eventually([&] { return loop_done.load(); }, 60s);
      busy = false;
      ticking.join();
      if (!ended) {
        fail("the drag loop did not end within 60 s");
        loop.detach();
        return;
      }
      loop.join();
      if (drag_active() || drag_in_progress()) fail("a drag was left registered");
      std::printf("drag loop: 60 drags in %lld ms\n",
                  static_cast<long long>(
                      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                          .count()));
      // Reached only when the scenario ran to its end, so an early return is noticed by the check
      // after the run.
      finished = true;
    });
  });
  char name[] = "tavix_hover_tab_shell_tests";
  char* argv[] = {name, nullptr};
  // Blocks until the scenario's end calls exit(0), which is the code expected below.
  const int rc = builder.run(1, argv, std::move(context));
  // Not joinable if the setup callback never started the scenario. The join has to come before
  // finished and failures are read.
  if (scenario.joinable()) scenario.join();
  sharer_overlay::stop_tracker();
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(finished);
  for (const auto& f : failures) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace tavix::hover_tab
