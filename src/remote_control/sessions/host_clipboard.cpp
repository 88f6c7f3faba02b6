/*
 * Builds a set of clipboard closures that share one lazily opened state object. The first use of
 * any closure opens the clipboard connection and the change watch together; later uses find them
 * open, or find the null left by a failed open. Reading and writing depend on the clipboard alone,
 * the sequence number and holder check on the watch alone, so one pair can work while the other
 * reports failure.
 */
#include "remote_control/sessions/host_clipboard.hpp"

#include <memory>
#include <mutex>
#include <string>

#include "platform/clipboard/clipboard_watch.hpp"
#include "platform/clipboard/x11_clipboard.hpp"

namespace tavix::remote_control::sessions {

namespace {

namespace clip = platform::clipboard;

struct HostClipboard {
  std::string display;
  // Keeps a null display apart from an empty string, since only null is passed on as null.
  bool has_display = false;
  std::once_flag once;
  std::unique_ptr<clip::X11Clipboard> clipboard;
  std::unique_ptr<clip::ClipboardWatch> watch;

  void open() {
    // Closures may race here: one opens while the others wait. A null result is final, as the flag
    // is spent.
    std::call_once(once, [this] {
      const char* d = has_display ? display.c_str() : nullptr;
      clipboard = clip::X11Clipboard::open(d);
      watch = clip::ClipboardWatch::open(d);
    });
  }
};

}  // namespace

ClipboardAccess host_clipboard_access(const char* display) {
  auto host = std::make_shared<HostClipboard>();
  if (display != nullptr) {
    host->display = display;
    host->has_display = true;
  }
  ClipboardAccess access;
  access.read = [host]() -> Result<ClipboardContent> {
    host->open();
    if (!host->clipboard) return fail("clipboard unavailable");
    auto reading = host->clipboard->read();
    if (!reading) return fail("clipboard unavailable");
    return ClipboardContent{std::move(reading->text), reading->files};
  };
  access.write = [host](const std::string& text) -> Result<void> {
    host->open();
    if (!host->clipboard) return fail("clipboard unavailable");
    if (auto written = host->clipboard->write(text); !written) return fail("clipboard write failed");
    return {};
  };
  access.sequence = [host]() -> std::uint32_t {
    host->open();
    if (!host->watch) return 0;
    // Never 0, which means "cannot be followed".
    return static_cast<std::uint32_t>(host->watch->sequence() % 0xFFFFFFFFu) + 1;
  };
  access.held_by = [host](std::uint32_t pid) {
    host->open();
    return host->watch && host->watch->held_by(pid);
  };
  return access;
}

}  // namespace tavix::remote_control::sessions
