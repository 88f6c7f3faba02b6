// The compositor's page commands and web-view requests against a shell
// without a display; the compositor's queue is a test queue, answered by
// hand where a reply is awaited.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "fake_shell.hpp"
#include "shell/shell.hpp"
#include "tavix_test/log_capture.hpp"
#include "view/compositor/commands.hpp"
#include "view/compositor/labels.hpp"
#include "view/compositor/page_commands.hpp"
#include "view/compositor/page_state.hpp"
#include "view/compositor/registry.hpp"
#include "view/compositor/web_views.hpp"

namespace tavix::compositor {
namespace {

using namespace std::chrono_literals;

// The registry, the stream tokens and the command queue pointer are shared by the whole process,
// so each test starts and ends with them reset. Requests to the shell are checked through
// shell.ops, commands to the compositor through queued().
class PageCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_tables_for_test();
    set_command_queue_for_test(&queue);
  }
  void TearDown() override {
    // The shared pointer refers to a member of this fixture, so it must be cleared before the
    // fixture is destroyed.
    set_command_queue_for_test(nullptr);
    reset_tables_for_test();
  }
  // Makes a window known on both sides: a surface in the shell and an entry in the registry. The
  // registry is replaced as a whole, so the current list is read, extended and written back. The
  // owner's identity also serves as the display name.
  void open(const WindowKey& key, const std::string& title = "T") {
    shell.add(remote_window_label(key));
    auto list = list_windows();
    list.push_back(RemoteWindowEntry{key.window_id, key.owner_identity, key.owner_identity, title});
    replace_registry(list);
  }
  // Empties the queue and gives each command as its name and, where it has a key, the window id,
  // such as "Activate 7". A second call therefore shows only what was queued since the first. The
  // owner is not part of the text.
  std::vector<std::string> queued() {
    std::vector<std::string> out;
    for (auto& c : queue.drain()) {
      std::string key;
      std::visit(
          [&](const auto& v) {
            // Commands such as RemoveAll carry no key; the requires test lets one visitor compile
            // for both sorts.
            if constexpr (requires { v.key; }) key = " " + std::to_string(v.key.window_id);
          },
          c);
      out.push_back(command_name(c) + key);
    }
    return out;
  }
  // Runs the task to its end on this thread: io.run() returns once no work is left. With
  // asio::detached an exception from the task is dropped, so the tests judge a task by its
  // effects.
  void run(Task<void> task) {
    asio::io_context io;
    asio::co_spawn(io, std::move(task), asio::detached);
    io.run();
  }

  CommandQueue queue;
  test::FakeShell shell;
  const WindowKey a{"ann", 7};
};

TEST_F(PageCommandsTest, ResizeKeepsTheAspectAndMovesTheOppositeEdgeOnly) {
  open(a);
  record_canonical_source_size(a, 1600, 1200);
  const auto label = remote_window_label(a);
  // The frame is 44 taller than the content, so 644 stands for 600. Pulling East by 200 gives
  // width 1000; at 1600 to 1200 that needs a content height of 750, and 750 + 44 = 794. The left
  // and top edges stay at 10,20.
  ASSERT_TRUE(resize_window(shell, {7, "ann", "East", {10, 20, 800, 644}, 200, 0}));
  EXPECT_EQ(shell.ops, (std::vector<std::string>{"size 1000x794 " + label, "move 10,20 " + label}));
  shell.ops.clear();
  // Pulling the top edge down by 100 leaves 544, thus a content height of 500 and a width of 500 *
  // 4 / 3, rounded to 667. The bottom edge must stay put, so y goes from 20 to 120. Without an
  // owner the window is found by its id.
  ASSERT_TRUE(resize_window(shell, {7, std::nullopt, "North", {10, 20, 800, 644}, 0, 100}));
  EXPECT_EQ(shell.ops, (std::vector<std::string>{"size 667x544 " + label, "move 10,120 " + label}));

  struct Case {
    ResizeRequest request;
    const char* error;
  };
  // Directions are case sensitive, and naming bob does not fall back to ann's window with the same
  // id.
  const Case errors[] = {
      {{7, "ann", "east", {}, 0, 0}, "invalid resize direction 'east'"},
      {{8, std::nullopt, "East", {}, 0, 0}, "remote window 8 is not open"},
      {{7, "bob", "East", {}, 0, 0}, "remote window 7 is not open"},
  };
  for (const auto& e : errors) {
    auto r = resize_window(shell, e.request);
    ASSERT_FALSE(r) << e.error;
    EXPECT_EQ(r.error(), e.error);
  }
}

TEST_F(PageCommandsTest, BeginResizeAndFitToSource) {
  open(a);
  auto frame = begin_resize(shell, 7, std::nullopt);
  ASSERT_TRUE(frame);
  EXPECT_EQ(json::dump(*frame), R"({"x":0.0,"y":0.0,"width":800.0,"height":644.0})");
  EXPECT_EQ(begin_resize(shell, 9, std::nullopt).error(), "remote window 9 is not open");
  // With no source size recorded there is nothing to fit to, so the call must leave the window
  // alone.
  fit_to_source(shell, 7, std::nullopt);
  EXPECT_TRUE(shell.ops.empty()) << "no known source size";
  record_canonical_source_size(a, 1280, 720);
  // The window takes the source's own size plus the 44 of extra height: 720 + 44 = 764.
  fit_to_source(shell, 7, std::nullopt);
  EXPECT_EQ(shell.ops, std::vector<std::string>{"size 1280x764 " + remote_window_label(a)});
}

TEST_F(PageCommandsTest, HideAndActivateQueueTheirCommandEvenWithoutTheSurface) {
  // Only the registry knows this window; the shell has no surface for it, so the commands cannot
  // depend on a successful show or hide.
  replace_registry({RemoteWindowEntry{7, "ann", "ann", "T"}});
  hide_window(shell, 7, std::nullopt);
  activate_window(shell, 7, std::nullopt);
  hide_window(shell, 8, std::nullopt);  // no such window: nothing
  EXPECT_EQ(queued(), (std::vector<std::string>{"SetHidden 7", "Activate 7"}));
  open(a);
  activate_window(shell, 7, "ann");
  const auto label = remote_window_label(a);
  // The earlier hide and activate left no entry because the fake shell logs these requests only
  // for a window it has.
  EXPECT_EQ(shell.ops, (std::vector<std::string>{"show " + label, "focus " + label}));
}

TEST_F(PageCommandsTest, DrawAndRemoteControlSwitchesReachTheControlOverlay) {
  open(a);
  // The surface is open but its control overlay is not, which gives a different error from an
  // unknown window.
  EXPECT_EQ(set_draw_active(shell, 7, std::nullopt, true).error(), "control overlay for window 7 is not open");
  EXPECT_EQ(set_pending_remote_control_active(shell, 9, std::nullopt, true).error(), "remote window 9 is not open");
  shell.add(control_overlay_label(a));
  ASSERT_TRUE(set_draw_active(shell, 7, std::nullopt, true));
  ASSERT_TRUE(set_pending_remote_control_active(shell, 7, "ann", false));
  const auto control = control_overlay_label(a);
  EXPECT_EQ(shell.ops, (std::vector<std::string>{
                           "eval window.__tavixDrawSetActive?.(true); " + control,
                           "eval window.__tavixPendingRemoteControlActive = false; "
                           "window.__tavixRemoteControlSetActive?.(false); " +
                               control,
                       }));
  // Exactly two entries: the calls that failed above must not have queued a pointer overlay sync.
  EXPECT_EQ(queued(), (std::vector<std::string>{"SyncPointerOverlay 7", "SyncPointerOverlay 7"}));
}

TEST_F(PageCommandsTest, RaiseGoesByWindowIdAndCountsEveryWindow) {
  tavix::test::LogCapture log;
  // Opened out of order on purpose, so that the expected 3 before 9 shows sorting by id and not
  // the order of opening.
  for (std::uint32_t id : {9u, 3u, 5u}) open({"ann", id});
  // Window 5 stays in the registry but loses its surface. It gets a warning and no Activate
  // command, yet it is still counted among the 3 raised windows in the info line.
  shell.windows.erase(remote_window_label({"ann", 5}));
  raise_participant_windows(shell, "ann");
  EXPECT_EQ(queued(), (std::vector<std::string>{"Activate 3", "Activate 9"}));
  const auto warns = log.messages(logging::Level::warn);
  EXPECT_NE(
      std::find(warns.begin(), warns.end(), "windows compositor: raise-participant-windows missing window 5 for 'ann'"),
      warns.end());
  const auto infos = log.messages(logging::Level::info);
  ASSERT_FALSE(infos.empty());
  EXPECT_EQ(infos.back(), "windows compositor: raised 3 window(s) for participant 'ann' (no focus steal)");
  raise_participant_windows(shell, "nobody");
  EXPECT_EQ(log.messages(logging::Level::info).back(),
            "windows compositor: raise-participant-windows requested for 'nobody' with no windows");
}

TEST_F(PageCommandsTest, DebugStats) {
  // An unknown window gives JSON null, not an error and not an object with empty fields.
  EXPECT_TRUE(window_debug_stats(shell, 7, std::nullopt).is_null());
  open(a, "Notes");
  auto entries = list_windows();
  entries[0].share_instance_id = "s1";
  replace_registry(entries);
  auto j = window_debug_stats(shell, 7, std::nullopt);
  EXPECT_EQ(j["sourceTitle"], "Notes");
  // The width comes from the shell's record, where add put 800 by default.
  EXPECT_EQ(j["contentWidth"], 800);
  EXPECT_EQ(j["remoteControlAvailable"], true);
  record_canonical_source_size(a, 1280, 720);
  // Once a source size is recorded the display pixels follow it, 720 here, and not the height of
  // the window.
  EXPECT_EQ(window_debug_stats(shell, 7, "ann")["displayPixelHeight"], 720);
}

TEST_F(PageCommandsTest, InitialSurfaceSizeAndCropHeight) {
  const auto label = remote_window_label(a);
  shell.add(label);
  // Fits on the 1920 by 1080 monitor, so only the 44 is added to the height.
  apply_initial_surface_size(shell, label, 800, 600);
  // Too large for the monitor: the height is held to 864, which is 80 percent of 1080. That leaves
  // 820 for the content, and 820 * 16 / 9 rounds to a width of 1458.
  apply_initial_surface_size(shell, label, 3840, 2160);
  shell.monitor.reset();
  // Zero sizes are raised to 1 by 1, giving 1 by 45 with the extra height, and a missing monitor
  // must not stop the request.
  apply_initial_surface_size(shell, label, 0, 0);
  EXPECT_EQ(shell.ops,
            (std::vector<std::string>{"size 800x644 " + label, "size 1458x864 " + label, "size 1x45 " + label}));
  shell.ops.clear();
  shell.windows[label].width = 1000;
  // The width of 1000 is kept and only the height follows the crop: 1000 * 800 / 1920 rounds to
  // 417, and 417 + 44 = 461.
  fit_surface_height(shell, label, 1920, 800);
  EXPECT_EQ(shell.ops, std::vector<std::string>{"size 1000x461 " + label});
}

TEST_F(PageCommandsTest, OverlaysAreBuiltOnceHiddenAndClosedWhenTheCompositorHasNoWindow) {
  // These ids must be in place before the overlays are created, so that overlay_handle can later
  // give back 501.
  shell.x_ids[control_overlay_label(a)] = 501;
  shell.x_ids[pointer_overlay_label(a)] = 502;
  // The compositor's side: holds window a only.
  std::atomic<bool> stop{false};
  // Creating a pointer overlay waits for the compositor's answer, so another thread has to drain
  // the queue and reply meanwhile. That thread touches only the queue and the stop flag; the shell
  // stays with the test thread.
  std::thread compositor([&] {
    while (!stop) {
      for (auto& c : queue.drain())
        if (auto* s = std::get_if<command::SyncPointerOverlay>(&c)) s->reply.send(s->key == a);
      std::this_thread::sleep_for(1ms);
    }
  });
  create_control_overlay(shell, a);
  // The repeated call must find the existing overlay and create nothing, which the count of 1
  // below checks.
  create_control_overlay(shell, a);
  create_pointer_overlay(shell, a);
  const WindowKey gone{"bob", 2};
  // The answering thread says no for this key, so the overlay must not be left behind.
  create_pointer_overlay(shell, gone);
  stop = true;
  // Joined before the assertions, since a fatal one would leave the test early and destroying a
  // running std::thread ends the process.
  compositor.join();
  const auto& control = shell.windows.at(control_overlay_label(a)).spec;
  const auto& pointer = shell.windows.at(pointer_overlay_label(a)).spec;
  EXPECT_EQ(std::count(shell.ops.begin(), shell.ops.end(), "create " + control_overlay_label(a)), 1);
  EXPECT_TRUE(control.transparent && !control.visible && !control.click_through && control.show_without_activating);
  // Clicks must pass through the pointer overlay to what lies below, while the control overlay has
  // to receive them.
  EXPECT_TRUE(pointer.transparent && pointer.click_through);
  EXPECT_EQ(pointer.page, "compositor/pointer?windowId=7&ownerIdentity=ann");
  EXPECT_EQ(control.page, "compositor/control.html?windowId=7&owner=ann&sourceWidth=0&sourceHeight=0");
  EXPECT_EQ(overlay_handle(Overlay::control, a), 501u);
  EXPECT_FALSE(shell.has_window(pointer_overlay_label(gone))) << "closed after the compositor said no";
}

TEST_F(PageCommandsTest, RemovalClosesTheWebViewsAndQueuesTheCompositorsHalf) {
  tavix::test::LogCapture log;
  auto token = register_stream_task(a);
  record_frame_arrival(a);
  // Only the pointer overlay is added, not the surface, so the removal also has to get past a web
  // view that is missing.
  shell.add(pointer_overlay_label(a));
  // What else holds state about the window is told first, while the
  // window's page is still there.
  std::vector<std::string> told;
  // The listener looks the overlay up at the moment it is called, so the text it stores proves the
  // order: told first, closed afterwards.
  set_window_removed_listener([&](const WindowKey& key) {
    told.push_back(format_key(key) + (shell.has_window(pointer_overlay_label(a)) ? " with its overlay" : ""));
  });
  run(remove_window(shell, a));
  // The listener captures locals of this test by reference, so it must be taken out before they
  // go.
  set_window_removed_listener({});
  EXPECT_EQ(told, std::vector<std::string>{format_key(a) + " with its overlay"});
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_FALSE(last_frame_instant(a));
  EXPECT_EQ(queued(), std::vector<std::string>{"Remove 7"});
  EXPECT_EQ(log.messages(logging::Level::warn),
            std::vector<std::string>{"windows compositor: remove_window: webview tavix-remote-ann-7 not found — close "
                                     "SKIPPED (video child will clear while the window survives)"});
  EXPECT_FALSE(shell.has_window(pointer_overlay_label(a)));

  // This window has a stream token and a frame time but no registry entry or surface; removing all
  // must clear such leftovers too. The compositor gets a single RemoveAll, not one command for
  // each window.
  const WindowKey b{"bob", 2};
  auto t1 = register_stream_task(b);
  record_frame_arrival(b);
  run(remove_all_windows(shell));
  EXPECT_TRUE(t1.is_cancelled());
  EXPECT_TRUE(last_frame_snapshot().empty());
  EXPECT_EQ(queued(), std::vector<std::string>{"RemoveAll"});

  // Now with a surface and an overlay present, to show that removing all closes the web views as
  // well.
  open(a);
  shell.add(control_overlay_label(a));
  run(remove_all_windows(shell));
  EXPECT_FALSE(shell.has_window(remote_window_label(a)));
  EXPECT_FALSE(shell.has_window(control_overlay_label(a)));
}

TEST_F(PageCommandsTest, MetadataRefreshCarriesTheQueryAsAStringLiteral) {
  const auto label = remote_window_label(a);
  refresh_surface_metadata(shell, a, "windowId=7");
  EXPECT_TRUE(shell.ops.empty()) << "no surface, nothing";
  shell.add(label);
  // The quotation mark would end the script's string early if it were not escaped; the apostrophe
  // and the closing tag come through unchanged inside the double quotes.
  refresh_surface_metadata(shell, a, "title=a\"b'</script>&controlMode=fullControl");
  ASSERT_EQ(shell.ops.size(), 1u);
  const auto& op = shell.ops[0];
  // rfind with position 0 matches only at the start, so a result of 0 means the script begins with
  // this text.
  EXPECT_EQ(op.rfind("eval (() => { const nextSearch = \"?title=a\\\"b'</script>&controlMode=fullControl\";", 0), 0u)
      << op;
  EXPECT_NE(op.find("window.__tavixRemoteControlMode(nextMode === 'fullControl' ? 'fullControl' : "
                    "'cursorPreserving');"),
            std::string::npos);
}

// A page loaded anew starts from its address alone: it is given what the
// core last told the page before, the header its address first (a change
// beyond the control mode loads it again), then control before drawing.
TEST_F(PageCommandsTest, APageLoadedAnewIsGivenTheStateTheCoreLastGave) {
  // Starts with nothing remembered, so the first restore below has nothing to send.
  forget_all_page_state();
  open(a);
  const auto header = remote_window_label(a), control = control_overlay_label(a);
  shell.add(control);
  restore_page_state(shell, StatePage::surface, a, header);
  EXPECT_TRUE(shell.ops.empty()) << "nothing told yet, nothing to give";
  // Draw is switched on and then off so that the restore can show that only the last value is
  // kept, and that false is sent too rather than left out.
  ASSERT_TRUE(set_draw_active(shell, 7, std::nullopt, true));
  ASSERT_TRUE(set_draw_active(shell, 7, std::nullopt, false));
  ASSERT_TRUE(set_pending_remote_control_active(shell, 7, std::nullopt, true));
  refresh_surface_metadata(shell, a, "windowId=7&controlMode=fullControl");
  // The calls above sent scripts of their own; they are dropped so that only the restore is
  // checked.
  shell.ops.clear();
  (void)queue.drain();

  restore_page_state(shell, StatePage::surface, a, header);
  ASSERT_EQ(shell.ops.size(), 3u);
  EXPECT_EQ(shell.ops[0].rfind("eval (() => { const nextSearch = \"?windowId=7&controlMode=fullControl\";", 0), 0u)
      << shell.ops[0];
  EXPECT_EQ(shell.ops[1], "eval window.__tavixRemoteControlHeaderActive?.(true); " + header);
  EXPECT_EQ(shell.ops[2], "eval window.__tavixRemoteWindowDrawActive?.(false); " + header);
  shell.ops.clear();
  // The same remembered values reach the control overlay through other script functions than those
  // used for the header.
  restore_page_state(shell, StatePage::control, a, control);
  EXPECT_EQ(shell.ops, (std::vector<std::string>{"eval window.__tavixPendingRemoteControlActive = true; "
                                                 "window.__tavixRemoteControlSetActive?.(true); " +
                                                     control,
                                                 "eval window.__tavixDrawSetActive?.(false); " + control}));

  // A window that goes takes its state with it.
  run(remove_window(shell, a));
  shell.ops.clear();
  // The page must exist again, otherwise an empty ops could merely mean that the shell refused the
  // script for an unknown window.
  shell.add(control);
  restore_page_state(shell, StatePage::control, a, control);
  EXPECT_TRUE(shell.ops.empty());
}

TEST_F(PageCommandsTest, SurfaceEventsNeverWaitAndCoalesce) {
  // Fills the queue to its capacity with nobody draining it; a handler that waited for room would
  // hang here.
  for (std::uint32_t i = 0; i < CommandQueue::kCapacity; ++i) {
    CompositorCommand c = command::Shutdown{};
    queue.try_send(c);
  }
  const auto label = remote_window_label(a);
  on_surface_window_event(a, label, shell::WindowEvent{shell::WindowEvent::Kind::resized, 0, 0, 900, 700});
  // A move reports its size as 0 by 0. Taking that over would lose the 900 by 700 still pending,
  // so the two events must merge into one entry with that size.
  on_surface_window_event(a, label, shell::WindowEvent{shell::WindowEvent::Kind::moved, 5, 5, 0, 0});
  EXPECT_EQ(take_pending_geometry(), (std::vector<PendingGeometry>{{a, std::make_pair(900u, 700u)}}))
      << "the move keeps the size the resize reported";
}

TEST(StreamTokens, ASecondRegistrationCancelsTheFirst) {
  reset_tables_for_test();
  const WindowKey k{"ann", 1};
  // Both registrations use the same key, and a window has one current stream task: the newer takes
  // the place of the older, whose token is cancelled.
  auto first = register_stream_task(k);
  auto second = register_stream_task(k);
  EXPECT_TRUE(first.is_cancelled());
  EXPECT_FALSE(second.is_cancelled());
  // Cancelling by owner reaches the token registered last, without naming the window.
  cancel_owner_stream_tasks("ann");
  EXPECT_TRUE(second.is_cancelled());
}

TEST(RegistryReaders, HiddenEntriesAndOwners) {
  reset_tables_for_test();
  // Two owners share window id 7, and ann's entry is hidden while bob's is not, so each reader
  // below shows whether it heeds the hidden flag.
  replace_registry({RemoteWindowEntry{7, "ann", "ann", "A", true, publisher::ShareKind::window, ""},
                    RemoteWindowEntry{7, "bob", "bob", "B", false, publisher::ShareKind::display, "s2"}});
  EXPECT_EQ(resolve_window_key(7, std::nullopt), (WindowKey{"ann", 7})) << "the first entry, hidden or not";
  // No entry exists for this pair, so a resolved key is no proof that the window is open;
  // has_window answers that.
  EXPECT_EQ(resolve_window_key(9, "cy"), (WindowKey{"cy", 9})) << "an explicit owner is taken as it is";
  EXPECT_FALSE(resolve_window_key(9, std::nullopt));
  EXPECT_TRUE(has_window({"ann", 7}));
  EXPECT_FALSE(is_window_shown(7, "ann"));
  // Without an owner one visible entry is enough, and bob's is visible.
  EXPECT_TRUE(is_window_shown(7, std::nullopt));
  // Hidden entries are passed over here, so the target is bob's display and not ann's window,
  // although ann comes first.
  auto target = window_share_target(7, std::nullopt);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->owner_identity, "bob");
  EXPECT_TRUE(target->is_display);
  replace_registry({RemoteWindowEntry{7, "ann", "ann", "A", false, publisher::ShareKind::window, ""}});
  EXPECT_FALSE(window_share_target(7, std::nullopt)->share_instance_id) << "an empty id is none";
  EXPECT_EQ(json::dump(entry_json(list_windows()[0])),
            R"({"windowId":7,"ownerIdentity":"ann","ownerDisplayName":"ann","sourceTitle":"A","hidden":false,)"
            R"("sourceKind":"window","shareInstanceId":"","contentCrop":null})");
  EXPECT_EQ(pointer_overlay_labels("ann", 7), std::vector<std::string>{"tavix-pointer-ann-7"});
  auto e = list_windows()[0];
  // JSON has no NaN, so it is written as null, while the whole number 0 appears as 0.0 because the
  // crop holds floating-point values.
  e.content_crop = ContentCrop{0.05, 0, 0.5, std::nan("")};
  EXPECT_EQ(entry_json(e)["contentCrop"].dump(), "[0.05,0.0,0.5,null]");
}

}  // namespace
}  // namespace tavix::compositor
