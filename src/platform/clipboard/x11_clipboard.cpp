/*
 * Reads and writes the X CLIPBOARD selection over two separate connections, so that a read waiting
 * for its answer does not hold up the thread that answers other clients. Reads run on the caller's
 * thread and go through convert, which asks for a conversion, waits for the notify and collects
 * the property. Writes leave their text in to_write, wake the owner thread and wait on cv until
 * take_ownership has counted them as done. The windows and atoms are made before that thread
 * starts, and the destructor joins it before it destroys them.
 */
#include "platform/clipboard/x11_clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "logging/log.hpp"
#include "platform/wake_thread/wake_thread.hpp"
#include "platform/x11_errors/x11_errors.hpp"

namespace tavix::platform::clipboard {
namespace {

constexpr const char* kTarget = "desktop_lib::remote_clipboard";
// What one read takes at most; a larger text is cut here, which still tells
// the caller that it is over any limit below this.
constexpr long kReadCapBytes = 16L * 1024 * 1024;

using Clock = std::chrono::steady_clock;

// Milliseconds left, rounded down and never negative, since poll would take a negative timeout as
// waiting without end. With 0.6 ms left the result is already 0, which callers treat as the
// deadline having passed.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

struct X11Clipboard::Impl {
  // The reading side: its own connection and requestor window.
  std::mutex read_mutex;
  Display* reader = nullptr;
  Window read_window = 0;

  // The owning side: a thread answers requests on its own connection.
  Display* owner = nullptr;
  Window owner_window = 0;
  WakeThread thread;
  // Guards the fields below down to `stopped`. It is not held across requests to the X server, so
  // a slow server does not block writers or owns().
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::string text;                     // what we offer while we own
  std::optional<std::string> to_write;  // handed to the thread
  // Tickets: a write is finished once writes_done reaches the number it drew from writes_asked.
  // Two quick writes may draw 1 and 2 while the second text replaces the first in to_write; one
  // take then sets writes_done to 2 and releases both.
  std::uint64_t writes_asked = 0, writes_done = 0;
  bool write_ok = false;
  bool owned = false;
  // Set by the destructor to end the thread, and by the thread itself when it leaves, so that
  // writers stop waiting for it.
  bool stopped = false;

  Atom a_clipboard = 0, a_targets = 0, a_utf8 = 0, a_text = 0, a_incr = 0, a_multiple = 0, a_timestamp = 0;

  // Atoms belong to the server and not to a connection, so interning them on the reader serves the
  // owner's connection too.
  void intern(Display* d) {
    a_clipboard = XInternAtom(d, "CLIPBOARD", False);
    a_targets = XInternAtom(d, "TARGETS", False);
    a_utf8 = XInternAtom(d, "UTF8_STRING", False);
    a_text = XInternAtom(d, "TEXT", False);
    a_incr = XInternAtom(d, "INCR", False);
    a_multiple = XInternAtom(d, "MULTIPLE", False);
    a_timestamp = XInternAtom(d, "TIMESTAMP", False);
  }

  // --- owning ---

  void answer(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    // Obsolete clients leave the property out: the target names it then.
    const Atom property = req.property == None ? req.target : req.property;
    reply.property = property;
    std::string offered;
    {
      std::lock_guard lk(mutex);
      if (!owned || req.selection != a_clipboard) reply.property = None;
      else offered = text;
    }
    // Request sizes are counted in units of 4 bytes, and 1024 bytes are kept back for the
    // request's own fields: 65535 units leave 261116 bytes. The extended size is 0 when the server
    // has no large requests.
    const long max_bytes = XExtendedMaxRequestSize(owner) > 0 ? XExtendedMaxRequestSize(owner) * 4 - 1024
                                                              : XMaxRequestSize(owner) * 4 - 1024;
    // Refused already: no data is written, but the reply below still goes out, or the requestor
    // would wait for its own timeout.
    if (reply.property == None) {
    } else if (req.target == a_targets) {
      // Xlib takes format 32 data as an array of long, whatever its width on the wire, and Atom
      // has that size. The 5 below must match the array's length.
      const Atom targets[] = {a_targets, a_utf8, XA_STRING, a_text, a_timestamp};
      XChangeProperty(owner, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(targets), 5);
    } else if ((req.target == a_utf8 || req.target == XA_STRING || req.target == a_text) &&
               static_cast<long>(offered.size()) <= max_bytes) {
      // TEXT leaves the encoding to the owner, so the property states the one really used.
      const Atom type = req.target == a_text ? a_utf8 : req.target;
      XChangeProperty(owner, req.requestor, property, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered.data()), static_cast<int>(offered.size()));
    } else {
      reply.property = None;
    }
    // The property was written earlier on the same connection, so the requestor finds the data
    // once it sees this event.
    XSendEvent(owner, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(owner);
  }

  // Claims the selection for the newest waiting text and reports the outcome to the writers;
  // without a waiting text it does nothing.
  void take_ownership() {
    std::optional<std::string> next;
    std::uint64_t asked = 0;
    {
      // Text and ticket are taken in one step. A write that comes later leaves its own text and a
      // higher ticket, and its wake brings the thread back here.
      std::lock_guard lk(mutex);
      next = std::exchange(to_write, std::nullopt);
      asked = writes_asked;
    }
    if (!next) return;
    {
      std::lock_guard lk(mutex);
      text = std::move(*next);
      owned = true;
    }
    XSetSelectionOwner(owner, a_clipboard, owner_window, CurrentTime);
    // XSetSelectionOwner reports no outcome, so the server is asked who owns the selection now.
    const bool ok = XGetSelectionOwner(owner, a_clipboard) == owner_window;
    std::lock_guard lk(mutex);
    owned = ok;
    write_ok = ok;
    writes_done = asked;
    cv.notify_all();
  }

  void run() {
    const int fd = ConnectionNumber(owner);
    while (true) {
      // Emptied before sleeping: Xlib may already have read events into its own queue, and the
      // socket would then show nothing to wake for.
      while (XPending(owner) > 0) {
        XEvent ev;
        XNextEvent(owner, &ev);
        if (ev.type == SelectionRequest) {
          answer(ev.xselectionrequest);
        } else if (ev.type == SelectionClear && ev.xselectionclear.selection == a_clipboard) {
          // A write asked for just after another client took the clipboard
          // can be served before that client's clear is read here: the
          // clear then tells of an ownership we have already taken back.
          // Only a clear while another client owns it ends ours.
          if (XGetSelectionOwner(owner, a_clipboard) == owner_window) continue;
          std::lock_guard lk(mutex);
          owned = false;
          text.clear();
        }
      }
      const auto waited = thread.wait(fd, 500);
      if (waited.failed) break;
      if (waited.woken) {
        {
          // A wake means a write or the end; the end is looked at first, so no selection is taken
          // during shutdown.
          std::lock_guard lk(mutex);
          if (stopped) break;
        }
        take_ownership();
      }
      if (waited.closed || x11_errors::is_broken(owner)) break;
    }
    // However the loop ended, waiting writers and later ones must fail at once instead of waiting
    // out their two seconds.
    std::lock_guard lk(mutex);
    stopped = true;
    owned = false;
    cv.notify_all();
  }

  // --- reading ---

  // The SelectionNotify for our window, or none by the deadline.
  std::optional<XSelectionEvent> wait_notify(Clock::time_point deadline) {
    while (true) {
      // Other events are dropped here, among them the property change for an INCR marker that came
      // before the notify, so wait_new_value later sees the pieces and not the marker.
      while (XPending(reader) > 0) {
        XEvent ev;
        XNextEvent(reader, &ev);
        if (ev.type == SelectionNotify && ev.xselection.requestor == read_window) return ev.xselection;
      }
      const int left = remaining_ms(deadline);
      if (left == 0 || x11_errors::is_broken(reader)) return std::nullopt;
      pollfd p{ConnectionNumber(reader), POLLIN, 0};
      // Slices of at most 50 ms let a broken connection be noticed before the deadline.
      poll(&p, 1, std::min(left, 50));
    }
  }

  // Waits for the sender's next piece. Our own deletions raise property events too, but with the
  // state PropertyDelete, so they do not count as a piece.
  bool wait_new_value(Atom property, Clock::time_point deadline) {
    while (true) {
      while (XPending(reader) > 0) {
        XEvent ev;
        XNextEvent(reader, &ev);
        if (ev.type == PropertyNotify && ev.xproperty.window == read_window && ev.xproperty.atom == property &&
            ev.xproperty.state == PropertyNewValue)
          return true;
      }
      const int left = remaining_ms(deadline);
      if (left == 0 || x11_errors::is_broken(reader)) return false;
      pollfd p{ConnectionNumber(reader), POLLIN, 0};
      poll(&p, 1, std::min(left, 50));
    }
  }

  struct Property {
    Atom type = None;
    int format = 0;
    std::string bytes;
  };
  // Reads and deletes the property (which tells an incremental sender to go
  // on).
  Property take_property(Atom property, long cap) {
    Property out;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length is in units of 4 bytes: a cap of 16777216 gives 4194305 units, just over the cap.
    // The True deletes the property, but the server does so only when it was read to its end.
    if (XGetWindowProperty(reader, read_window, property, 0, cap / 4 + 1, True, AnyPropertyType, &out.type, &out.format,
                           &count, &after, &data) == Success &&
        data != nullptr) {
      // Xlib hands format 32 items over as long, so three atoms take 24 bytes where long has 8. A
      // missing property has format 0 and gives no bytes.
      const std::size_t unit = out.format == 32 ? sizeof(long) : static_cast<std::size_t>(out.format / 8);
      out.bytes.assign(reinterpret_cast<const char*>(data), count * unit);
    }
    if (data != nullptr) XFree(data);
    // A property longer than the cap survived the read; left in place, it would keep an
    // incremental sender waiting.
    if (after > 0) XDeleteProperty(reader, read_window, property);
    return out;
  }

  // The converted value of `target`, incremental transfers followed; none
  // when the owner refused or did not answer in time.
  std::optional<Property> convert(Atom target, Atom property, Clock::time_point deadline) {
    // A leftover of an earlier read that timed out must not be taken for this answer.
    XDeleteProperty(reader, read_window, property);
    XConvertSelection(reader, a_clipboard, target, property, read_window, CurrentTime);
    XFlush(reader);
    const auto notify = wait_notify(deadline);
    if (!notify || notify->property == None) return std::nullopt;
    auto value = take_property(property, kReadCapBytes);
    // The type INCR announces a transfer in pieces. Taking the marker has deleted it, which asks
    // the sender for the first piece.
    if (value.type != a_incr) return value;
    Property whole;
    XFlush(reader);
    while (true) {
      // All pieces share the one deadline; when it passes, what has arrived so far is dropped.
      if (!wait_new_value(property, deadline)) return std::nullopt;
      auto piece = take_property(property, kReadCapBytes);
      XFlush(reader);
      // An empty piece is the sender's end mark.
      if (piece.bytes.empty()) break;
      whole.type = piece.type;
      whole.format = piece.format;
      // Past the cap pieces are still taken but thrown away, so that the sender reaches its end.
      if (static_cast<long>(whole.bytes.size()) < kReadCapBytes) whole.bytes += piece.bytes;
    }
    return whole;
  }

  // The thread uses the owner connection until it is joined, so the windows and connections go
  // after that. The null tests cover an open that gave up halfway.
  ~Impl() {
    {
      std::lock_guard lk(mutex);
      stopped = true;
    }
    thread.join();
    if (reader != nullptr && read_window != 0) XDestroyWindow(reader, read_window);
    if (owner != nullptr && owner_window != 0) XDestroyWindow(owner, owner_window);
    x11_errors::disconnect(reader);
    x11_errors::disconnect(owner);
  }
};

std::unique_ptr<X11Clipboard> X11Clipboard::open(const char* display) {
  auto impl = std::make_unique<Impl>();
  impl->reader = x11_errors::connect(display);
  impl->owner = x11_errors::connect(display);
  if (impl->reader == nullptr || impl->owner == nullptr) {
    TAVIX_WARN(kTarget, "remote-control: no X display for the clipboard");
    return nullptr;
  }
  impl->intern(impl->reader);
  XSetWindowAttributes attrs{};
  attrs.event_mask = PropertyChangeMask;
  // This window is not mapped; it receives properties. PropertyChangeMask is what lets
  // wait_new_value see the pieces of a large text.
  impl->read_window = XCreateWindow(impl->reader, DefaultRootWindow(impl->reader), -10, -10, 1, 1, 0, CopyFromParent,
                                    InputOnly, CopyFromParent, CWEventMask, &attrs);
  impl->owner_window = XCreateSimpleWindow(impl->owner, DefaultRootWindow(impl->owner), -10, -10, 1, 1, 0, 0, 0);
  XSync(impl->reader, False);
  XSync(impl->owner, False);
  if (!impl->thread.open()) return nullptr;
  // The raw pointer stays good: moving the unique_ptr does not move the Impl, and ~Impl joins the
  // thread.
  Impl* raw = impl.get();
  impl->thread.start("tavix-clip-own", [raw] { raw->run(); });
  return std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(impl)));
}

X11Clipboard::X11Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Clipboard::~X11Clipboard() = default;

Result<ClipboardReading> X11Clipboard::read(int timeout_ms) {
  // Held for the whole read, since two reads at once would take each other's events and share one
  // property.
  std::lock_guard lk(impl_->read_mutex);
  Display* d = impl_->reader;
  if (x11_errors::is_broken(d)) return fail("the X connection is gone");
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  ClipboardReading out;
  if (XGetSelectionOwner(d, impl_->a_clipboard) == None) return out;
  const Atom property = XInternAtom(d, "TAVIX_CLIPBOARD_READ", False);
  const Atom uris = XInternAtom(d, "text/uri-list", False);
  const Atom gnome_files = XInternAtom(d, "x-special/gnome-copied-files", False);
  std::vector<Atom> offered;
  // The format is tested before the bytes are read as longs. A refusal with time left is no error:
  // the list stays empty and UTF8_STRING is tried below.
  if (auto targets = impl_->convert(impl_->a_targets, property, deadline); targets && targets->format == 32) {
    const auto* atoms = reinterpret_cast<const unsigned long*>(targets->bytes.data());
    offered.assign(atoms, atoms + targets->bytes.size() / sizeof(unsigned long));
  } else if (remaining_ms(deadline) == 0) {
    return fail("the clipboard owner did not answer");
  }
  const auto has = [&](Atom a) { return std::find(offered.begin(), offered.end(), a) != offered.end(); };
  // Files win: an owner that offers text beside them is reported without its text.
  if (has(uris) || has(gnome_files)) {
    out.files = true;
    return out;
  }
  // An owner that lists no targets may still convert.
  const Atom target = has(impl_->a_utf8) || offered.empty() ? impl_->a_utf8 : has(XA_STRING) ? XA_STRING : None;
  if (target == None) return out;
  auto value = impl_->convert(target, property, deadline);
  if (!value) {
    if (remaining_ms(deadline) == 0) return fail("the clipboard owner did not answer");
    return out;
  }
  if (value->format != 8) return out;
  out.text = std::move(value->bytes);
  return out;
}

// Hands the text to the owner thread and waits for its verdict. The lock is held from the store
// until the wait begins, so the thread cannot report this ticket unseen.
Result<void> X11Clipboard::write(std::string text) {
  std::unique_lock lk(impl_->mutex);
  if (impl_->stopped) return fail("the X connection is gone");
  impl_->to_write = std::move(text);
  const auto ticket = ++impl_->writes_asked;
  if (!impl_->thread.wake()) return fail("the clipboard thread is not reachable");
  // `stopped` is part of the condition so that a thread ending meanwhile releases the writer at
  // once. A timeout does not withdraw the text; the thread may still take the selection with it
  // later.
  if (!impl_->cv.wait_for(lk, std::chrono::seconds(2), [&] { return impl_->writes_done >= ticket || impl_->stopped; }))
    return fail("the clipboard thread did not answer");
  if (impl_->stopped || !impl_->write_ok) return fail("the clipboard could not be taken");
  return {};
}

bool X11Clipboard::owns() const {
  std::lock_guard lk(impl_->mutex);
  return impl_->owned;
}

}  // namespace tavix::platform::clipboard
