#pragma once
// The recording test client (input_client_main.cpp) in a process of its own,
// driven over its stdin and read from its stdout.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tavix_test/child_process.hpp"

// Xlib's macros come after every other header.
#include <X11/Xlib.h>

namespace tavix::platform::input {

using namespace std::chrono_literals;

// One line the client printed about an event.
struct Event {
  std::string kind;  // "button" or "key"
  bool press = false;
  unsigned detail = 0;  // button or keycode
  int x = 0, y = 0;     // buttons
  unsigned state = 0;   // keys
  unsigned long keysym = 0;
  bool sent = false;  // XSendEvent
  unsigned long window = 0;
  // "pasted": the length and bytes the client read from CLIPBOARD (the
  // bytes only up to 4 KiB); "copied": nothing.
  std::size_t length = 0;
  std::string text;
};

class InputClient {
 public:
  InputClient(int x, int y, int w, int h, const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> args = prefix;
    args.push_back(TAVIX_TEST_INPUT_CLIENT);
    for (int v : {x, y, w, h}) args.push_back(std::to_string(v));
    tavix::test::ChildOptions options;
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    if (!process_.start(args, std::move(options))) return;
    pid_ = process_.pid();
    stdin_ = process_.in();
    stdout_ = process_.out();
    auto line = wait_line("window ", 10s);
    if (line) std::sscanf(line->c_str(), "window %lu %lu", &window_, &child_);
    if (window_ != 0) wait_managed();
  }
  ~InputClient() { process_.stop(); }
  bool ok() const { return window_ != 0; }
  unsigned long window() const { return window_; }
  unsigned long child() const { return child_; }
  pid_t pid() const { return pid_; }

  // Sends a command and waits for its answer.
  std::string command(const std::string& c) {
    const std::string line = c + "\n";
    (void)!write(stdin_, line.data(), line.size());
    return wait_line("ok " + c, 5s).value_or("");
  }

  // The events the client recorded: at least `count` of them (the window
  // manager's passive grabs replay a click to the client a little later), or
  // for none expected, what came within 200 ms.
  std::vector<Event> events(std::size_t count = 0) {
    if (count == 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    command("sync");
    while (events_.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      command("sync");
    }
    auto out = std::move(events_);
    events_.clear();
    return out;
  }

 private:
  std::optional<std::string> wait_line(const std::string& prefix, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::size_t nl;
      while ((nl = buffer_.find('\n')) != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (line.rfind(prefix, 0) == 0) return line;
        record(line);
      }
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        char buf[4096];
        const ssize_t n = read(stdout_, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        buffer_.append(buf, static_cast<std::size_t>(n));
      }
    }
    return std::nullopt;
  }
  // The window manager has taken the window (WM_STATE) and placed it:
  // its position no longer changes.
  void wait_managed() {
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return;
    const Atom wm_state = XInternAtom(d, "WM_STATE", False);
    {
      // Without a window manager there is nothing to wait for.
      Atom actual = 0;
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False), 0, 1, False,
                         AnyPropertyType, &actual, &format, &n, &after, &data);
      if (data != nullptr) XFree(data);
      if (actual == None) {
        XCloseDisplay(d);
        return;
      }
    }
    int last_x = -1, last_y = -1, stable = 0;
    for (int i = 0; i < 200 && stable < 3; ++i) {
      Atom actual = 0;
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      XGetWindowProperty(d, window_, wm_state, 0, 2, False, AnyPropertyType, &actual, &format, &n, &after, &data);
      if (data != nullptr) XFree(data);
      int x = 0, y = 0;
      Window child = 0;
      XTranslateCoordinates(d, window_, DefaultRootWindow(d), 0, 0, &x, &y, &child);
      if (actual != None && x == last_x && y == last_y) ++stable;
      else stable = 0;
      last_x = x;
      last_y = y;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    XCloseDisplay(d);
  }

  void record(const std::string& line) {
    std::istringstream in(line);
    Event e;
    std::string dir;
    in >> e.kind >> dir;
    e.press = dir == "press";
    if (e.kind == "button") {
      in >> e.detail >> e.x >> e.y >> e.window;
    } else if (e.kind == "key") {
      int sent = 0;
      in >> e.detail >> e.state >> e.keysym >> sent >> e.window;
      e.sent = sent != 0;
    } else if (e.kind == "pasted") {
      e.length = std::stoul(dir);
      std::string hex;
      in >> hex;
      for (std::size_t i = 0; hex != "-" && i + 1 < hex.size(); i += 2)
        e.text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    } else if (e.kind != "copied") {
      return;
    }
    events_.push_back(e);
  }

  tavix::test::ChildProcess process_;
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;  // the process's own, closed by it
  unsigned long window_ = 0, child_ = 0;
  std::string buffer_;
  std::vector<Event> events_;
};

}  // namespace tavix::platform::input
