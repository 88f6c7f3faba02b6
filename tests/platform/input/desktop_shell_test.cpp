// The consent panel and the clipboard access in the real Qt shell under Xvfb
// and openbox: the panel is shown above the shared window while the focused
// client keeps the focus, and the clipboard's text and file lists are read
// and written from a worker thread, with the owner seen by XFixes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "input_client.hpp"
#include "platform/clipboard/clipboard_watch.hpp"
#include "remote_control/consent/consent_panel.hpp"
#include "shell/desktop_shell.hpp"
#include "shell/shell.hpp"
#include "tavix_test/accessibility_bus.hpp"
#include "tavix_test/eventually.hpp"
#include "tavix_test/precondition.hpp"
#include "tavix_test/temp_dir.hpp"
#include "tavix_test/xvfb.hpp"

namespace tavix::platform::input {
namespace {

using test::eventually;

unsigned long active_window(Display* d) {
  Atom actual = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), 0, 1, False, AnyPropertyType,
                     &actual, &format, &n, &after, &data);
  const unsigned long w = data != nullptr && n == 1 ? reinterpret_cast<unsigned long*>(data)[0] : 0;
  if (data != nullptr) XFree(data);
  return w;
}

// The root child holding `w`, and its place in the stacking order (higher is
// nearer the top); -1 when not found.
int stacking_index(Display* d, Window w) {
  for (int depth = 0; depth < 16; ++depth) {
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    if (XQueryTree(d, w, &root, &parent, &kids, &n) == 0) return -1;
    if (kids != nullptr) XFree(kids);
    if (parent == root) break;
    w = parent;
  }
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned n = 0;
  XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n);
  int index = -1;
  for (unsigned i = 0; i < n; ++i)
    if (kids[i] == w) index = static_cast<int>(i);
  if (kids != nullptr) XFree(kids);
  return index;
}

class DesktopShellTest : public test::XvfbTest {};

TEST_F(DesktopShellTest, ConsentPanelAndClipboardInTheRealShell) {
  if (IsSkipped() || HasFatalFailure()) return;
  if (!xvfb_->start_window_manager()) TAVIX_PRECONDITION_MISSING("openbox is not installed");
  test::TempDir home;
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", home.path().c_str(), 1);
  if (::getuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  // A session bus of the test's own. Without one, Qt's accessibility bridge
  // has the bus started for the fresh X display when the event loop starts,
  // and on a loaded machine that held the GUI thread for over a minute, so
  // every call the scenario made into the shell timed out.
  test::PrivateSessionBus bus(home.path(), false);
  if (!bus.ok()) TAVIX_PRECONDITION_MISSING("dbus-daemon could not run a private session bus");

  shell::AppContext context;
  context.identifier = "com.tavix.input-shell-test";
  context.assets = [](std::string_view) -> std::optional<shell::Asset> {
    return shell::Asset{"text/html; charset=utf-8", "<!doctype html><html><body>Allow?</body></html>"};
  };

  std::vector<std::string> failures;
  std::atomic<bool> finished{false};
  std::thread scenario;
  shell::DesktopShellBuilder builder;
  builder.clipboard();
  builder.setup([&](shell::Shell& shell) {
    scenario = std::thread([&, sh = &shell] {
      auto fail = [&](std::string what) { failures.push_back(std::move(what)); };
      struct ExitAtEnd {
        shell::Shell* shell;
        ~ExitAtEnd() { shell->exit(0); }
      } exit_at_end{sh};
      Display* d = XOpenDisplay(nullptr);
      if (d == nullptr) return fail("no display");

      // The shared window, focused.
      InputClient shared(300, 300, 600, 400);
      if (!shared.ok()) return fail("no test client");
      shared.command("focus");
      if (!eventually([&] { return active_window(d) == shared.window(); })) return fail("client not focused");

      auto& panel = remote_control::consent::panel();
      panel.create_panel(*sh);
      // The window is made on the GUI thread; a loaded machine gives it its
      // X id a moment later.
      auto id = sh->x_window_id(remote_control::consent::kLabel);
      eventually([&] {
        id = sh->x_window_id(remote_control::consent::kLabel);
        return id.has_value();
      });
      if (!id) return fail("no X id for the panel");
      if (sh->is_visible(remote_control::consent::kLabel).value_or(true))
        fail("the panel is visible before presenting");
      if (auto r = panel.present(*sh, 200); !r) return fail("present: " + r.error());
      if (!eventually([&] { return sh->is_visible(remote_control::consent::kLabel).value_or(false); }))
        return fail("the panel was not shown");
      std::this_thread::sleep_for(300ms);
      if (active_window(d) != shared.window()) fail("the panel took the focus");
      if (!(stacking_index(d, *id) > stacking_index(d, shared.window()))) fail("the panel is not above the client");
      // At the top of the monitor under the cursor (96 logical pixels down).
      Window child = 0;
      int px = 0, py = 0;
      XTranslateCoordinates(d, *id, DefaultRootWindow(d), 0, 0, &px, &py, &child);
      if (py < 96 - 2 || py > 96 + 60) fail("the panel is not near the top: y=" + std::to_string(py));

      std::atomic<bool> hidden{false};
      panel.dismiss(*sh, [&] { hidden = true; });
      if (!eventually([&] { return hidden.load() && !sh->is_visible(remote_control::consent::kLabel).value_or(true); }))
        fail("the panel was not hidden");
      if (active_window(d) != shared.window()) fail("the client lost the focus");

      // The clipboard, read and written from this worker thread.
      auto watch = platform::clipboard::ClipboardWatch::open();
      if (!watch) return fail("no clipboard watch");
      shared.command("own-clipboard files");
      if (!eventually([&] { return watch->owner().window == shared.window(); })) return fail("owner not seen");
      auto files = sh->read_clipboard_text();
      if (!files || !files->files || !files->text.empty()) fail("a file list was not seen as files");
      shared.command("own-clipboard text");
      if (!eventually([&] { return watch->sequence() >= 2; })) return fail("second owner change not seen");
      // The owner count can run ahead of the client's text offer, so the
      // read waits for the text itself.
      std::optional<decltype(sh->read_clipboard_text())> text;
      eventually([&] {
        text = sh->read_clipboard_text();
        return *text && !(*text)->files;
      });
      if (!*text || (*text)->files || (*text)->text != "copied text")
        fail("text read: " + (*text ? (*text)->text : text->error()));
      if (auto w = sh->write_clipboard_text("from the sharer"); !w) fail("write: " + w.error());
      if (!eventually([&] { return watch->held_by(static_cast<std::uint32_t>(getpid())); }))
        fail("our own copy is not ours");
      if (watch->held_by(static_cast<std::uint32_t>(shared.pid()))) fail("the client still counts as the owner");
      auto back = sh->read_clipboard_text();
      if (!back || back->text != "from the sharer") fail("our text did not read back");
      XCloseDisplay(d);
      finished = true;
    });
  });
  char name[] = "tavix_input_shell_tests";
  char* argv[] = {name, nullptr};
  const int rc = builder.run(1, argv, std::move(context));
  if (scenario.joinable()) scenario.join();
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(finished);
  for (const auto& f : failures) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace tavix::platform::input
