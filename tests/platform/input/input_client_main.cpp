// A test X client for input injection: one top-level window with a child
// window in its lower right quarter, recording every pointer button, wheel
// click and key that reaches either.
//
//   tavix_test_input_client X Y WIDTH HEIGHT [TITLE]
//
// Its `_NET_WM_PID` claims pid 1 (the injector must not believe it). It
// prints "window <top> <child>" once the window is mapped, then one line per
// event:
//   "button <press|release> <button> <x> <y> <window>"   (x, y in the window)
//   "key <press|release> <keycode> <state> <keysym> <sent> <window>"
// and "ok <command>" after each command on stdin: "grab" (holds a keyboard
// grab), "ungrab", "iconify", "focus" (asks the manager to activate it), "above" (asks to stay on top), "own-clipboard
// text" or "own-clipboard files" (takes CLIPBOARD, offering text or a file list), "copy-text TEXT" or "copy-size N"
// (the text it offers: TEXT, or N bytes of 'x'), "copy-on-ctrl-c" (Ctrl+C takes CLIPBOARD, offering what
// "own-clipboard" last chose, and prints "copied"), "paste-on-ctrl-v" (Ctrl+V reads CLIPBOARD and prints "pasted
// <length> <hex bytes>", "-" for more than 4 KiB), "sync" (answers once every earlier event was printed), "quit".

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

Display* d = nullptr;
Window top = 0, child = 0;
bool announced = false;

// Holds CLIPBOARD offering text, or a file list as well.
bool clipboard_files = false;
std::string clipboard_text = "copied text";
bool copy_on_ctrl_c = false;
bool paste_on_ctrl_v = false;

void print_pasted(const XSelectionEvent& ev) {
  std::string text;
  if (ev.property != None) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, top, ev.property, 0, 16L * 1024 * 1024, True, AnyPropertyType, &actual, &format, &count,
                       &after, &data);
    if (data != nullptr) {
      if (format == 8) text.assign(reinterpret_cast<const char*>(data), count);
      XFree(data);
    }
  }
  std::string hex;
  if (text.size() <= 4096) {
    static const char* digits = "0123456789abcdef";
    for (unsigned char c : text) {
      hex += digits[c >> 4];
      hex += digits[c & 15];
    }
  } else {
    hex = "-";
  }
  if (hex.empty()) hex = "-";
  std::printf("pasted %zu %s\n", text.size(), hex.c_str());
}

// What the shortcuts do when asked to.
void shortcut(const XKeyEvent& key, KeySym ks) {
  if ((key.state & ControlMask) == 0) return;
  if (ks == XK_c && copy_on_ctrl_c) {
    XSetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False), top, CurrentTime);
    XFlush(d);
    std::printf("copied\n");
  } else if (ks == XK_v && paste_on_ctrl_v) {
    XConvertSelection(d, XInternAtom(d, "CLIPBOARD", False), XInternAtom(d, "UTF8_STRING", False),
                      XInternAtom(d, "TAVIX_TEST_PASTE", False), top, CurrentTime);
    XFlush(d);
  }
}

void answer_selection(const XSelectionRequestEvent& req) {
  const Atom targets = XInternAtom(d, "TARGETS", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  const Atom uris = XInternAtom(d, "text/uri-list", False);
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.requestor = req.requestor;
  reply.selection = req.selection;
  reply.target = req.target;
  reply.time = req.time;
  reply.property = req.property;
  if (req.target == targets) {
    std::vector<Atom> offered = {targets, utf8};
    if (clipboard_files) offered.push_back(uris);
    XChangeProperty(d, req.requestor, req.property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(offered.data()), static_cast<int>(offered.size()));
  } else if (req.target == utf8 || (clipboard_files && req.target == uris)) {
    const std::string text = clipboard_files ? "file:///tmp/a.txt\r\n" : clipboard_text;
    XChangeProperty(d, req.requestor, req.property, req.target, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  } else {
    reply.property = None;
  }
  XSendEvent(d, req.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
  XFlush(d);
}

void drain() {
  while (XPending(d) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
    switch (ev.type) {
      case Expose:
        if (!announced && ev.xexpose.window == top) {
          announced = true;
          std::printf("window %lu %lu\n", top, child);
        }
        break;
      case ButtonPress:
      case ButtonRelease:
        std::printf("button %s %u %d %d %lu\n", ev.type == ButtonPress ? "press" : "release", ev.xbutton.button,
                    ev.xbutton.x, ev.xbutton.y, ev.xbutton.window);
        break;
      case KeyPress:
      case KeyRelease: {
        char buf[16];
        KeySym ks = NoSymbol;
        XLookupString(&ev.xkey, buf, sizeof buf, &ks, nullptr);
        std::printf("key %s %u %u %lu %d %lu\n", ev.type == KeyPress ? "press" : "release", ev.xkey.keycode,
                    ev.xkey.state, ks, ev.xkey.send_event ? 1 : 0, ev.xkey.window);
        if (ev.type == KeyPress) shortcut(ev.xkey, ks);
        break;
      }
      case MappingNotify: XRefreshKeyboardMapping(&ev.xmapping); break;
      case SelectionRequest: answer_selection(ev.xselectionrequest); break;
      case SelectionNotify:
        if (ev.xselection.requestor == top) print_pasted(ev.xselection);
        break;
      default: break;
    }
    std::fflush(stdout);
  }
}

void command(const std::string& line) {
  if (line == "grab") {
    const int st = XGrabKeyboard(d, top, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    XSync(d, False);
    std::printf("ok grab %d\n", st);
  } else if (line == "ungrab") {
    XUngrabKeyboard(d, CurrentTime);
    XSync(d, False);
    std::printf("ok ungrab\n");
  } else if (line == "iconify") {
    XIconifyWindow(d, top, DefaultScreen(d));
    XSync(d, False);
    std::printf("ok iconify\n");
  } else if (line == "focus") {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = top;
    ev.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XSync(d, False);
    std::printf("ok focus\n");
  } else if (line == "above") {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = top;
    ev.xclient.message_type = XInternAtom(d, "_NET_WM_STATE", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 1;  // add
    ev.xclient.data.l[1] = static_cast<long>(XInternAtom(d, "_NET_WM_STATE_ABOVE", False));
    ev.xclient.data.l[3] = 2;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XSync(d, False);
    std::printf("ok above\n");
  } else if (line == "own-clipboard text" || line == "own-clipboard files") {
    clipboard_files = line == "own-clipboard files";
    XSetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False), top, CurrentTime);
    XSync(d, False);
    std::printf("ok %s\n", line.c_str());
  } else if (line.rfind("copy-text", 0) == 0) {
    clipboard_text = line.size() > 10 ? line.substr(10) : "";
    std::printf("ok %s\n", line.c_str());
  } else if (line.rfind("copy-size ", 0) == 0) {
    clipboard_text.assign(std::strtoul(line.c_str() + 10, nullptr, 10), 'x');
    std::printf("ok %s\n", line.c_str());
  } else if (line == "copy-on-ctrl-c" || line == "paste-on-ctrl-v") {
    (line == "copy-on-ctrl-c" ? copy_on_ctrl_c : paste_on_ctrl_v) = true;
    std::printf("ok %s\n", line.c_str());
  } else if (line == "sync") {
    // Everything the server sent before this point is printed first.
    XSync(d, False);
    drain();
    std::printf("ok sync\n");
  } else if (line == "quit") {
    std::printf("ok quit\n");
    std::fflush(stdout);
    std::exit(0);
  } else {
    std::printf("unknown %s\n", line.c_str());
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  const int x = std::atoi(argv[1]), y = std::atoi(argv[2]);
  const unsigned w = static_cast<unsigned>(std::atoi(argv[3])), h = static_cast<unsigned>(std::atoi(argv[4]));
  const char* title = argc > 5 ? argv[5] : "tavix input client";
  d = XOpenDisplay(nullptr);
  if (d == nullptr) return 3;
  const long mask = ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask | ExposureMask |
                    StructureNotifyMask | FocusChangeMask;
  XSetWindowAttributes attrs{};
  attrs.background_pixel = 0x336699;
  attrs.event_mask = mask;
  top = XCreateWindow(d, DefaultRootWindow(d), x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                      CWBackPixel | CWEventMask, &attrs);
  attrs.background_pixel = 0x996633;
  child = XCreateWindow(d, top, static_cast<int>(w / 2), static_cast<int>(h / 2), w / 2, h / 2, 0, CopyFromParent,
                        InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attrs);
  XStoreName(d, top, title);
  const long fake_pid = 1;
  XChangeProperty(d, top, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&fake_pid), 1);
  XSizeHints hints{};
  hints.flags = USPosition | PPosition;
  hints.x = x;
  hints.y = y;
  XSetWMNormalHints(d, top, &hints);
  XWMHints wm{};
  wm.flags = InputHint;
  wm.input = True;
  XSetWMHints(d, top, &wm);
  XMapWindow(d, child);
  XMapWindow(d, top);
  XFlush(d);

  std::string pending;
  while (true) {
    drain();
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {0, POLLIN, 0}};
    if (poll(fds, 2, 100) < 0) continue;
    if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      char buf[256];
      const ssize_t n = read(0, buf, sizeof buf);
      if (n <= 0) return 0;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        command(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
    }
  }
}
