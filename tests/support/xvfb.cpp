#include "tavix_test/xvfb.hpp"

#include "tavix_test/precondition.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace tavix::test {
namespace {

// Its output goes nowhere; DISPLAY names `display` when one is given.
bool start_quiet(ChildProcess& child, const std::vector<std::string>& argv, const std::string& display = "",
                 const std::string& output = "/dev/null") {
  ChildOptions options;
  options.output = output;
  if (!display.empty()) options.extra_env = {"DISPLAY=" + display};
  return child.start(argv, std::move(options)) && child.running();
}

// Every X server a test starts takes a display number that no other test's
// server holds, machine-wide. A server in a private network namespace has
// the abstract socket of every number to itself, so "-displayfd" alone gave
// each such server :0, beside the root namespace's own :0; servers of one
// number compile their keymap into one file, and of 24 started at once
// about one in seven died setting up its keyboard. An exclusive lock on a
// file of that number's keeps the number ours until the server has ended
// (the kernel drops it however the test ends).
constexpr int kFirstDisplay = 100;
constexpr int kLastDisplay = 999;

std::mutex g_display_locks_mutex;
std::map<std::string, int> g_display_locks;  // ":N" -> the locked file

// The next number from `from` on whose lock we hold (its file in `fd`).
std::optional<int> lock_display(int from, int& fd) {
  for (int n = from; n <= kLastDisplay; ++n) {
    const std::string path = "/tmp/tavix-test-display-" + std::to_string(n) + ".lock";
    fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return n;
    ::close(fd);
  }
  fd = -1;
  return std::nullopt;
}

}  // namespace

Xvfb::Xvfb(int width, int height) {
  const std::string geometry = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // A number held by a server outside the tests (or a stale socket it cannot
  // replace) makes the server end at once: the next number is tried.
  int next = kFirstDisplay;
  for (int attempt = 0; attempt < 8 && display_.empty(); ++attempt) {
    int lock = -1;
    const auto n = lock_display(next, lock);
    if (!n) {
      error_ = "no free display number between " + std::to_string(kFirstDisplay) + " and " +
               std::to_string(kLastDisplay);
      return;
    }
    next = *n + 1;
    int fds[2];
    if (::pipe(fds) != 0) {
      ::close(lock);
      error_ = "pipe failed";
      return;
    }
    // The write end reaches the server across its exec (the pipe is not
    // close-on-exec); a missing program exits at once, its end closing.
    const std::string display = ":" + std::to_string(*n);
    const bool started = start_quiet(server_, {"Xvfb", display, "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                               geometry, "-nolisten", "tcp", "-noreset"});
    ::close(fds[1]);
    if (!started) {
      ::close(fds[0]);
      ::close(lock);
      error_ = "Xvfb is not installed";
      return;
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 10'000) > 0) {
      char c;
      if (::read(fds[0], &c, 1) != 1) break;
      if (c == '\n') break;
      number.push_back(c);
    }
    ::close(fds[0]);
    if (number.empty()) {
      error_ = server_.running() ? "Xvfb did not report a display" : "Xvfb is not installed or ended at once";
      server_.stop(std::chrono::seconds(2));
      ::close(lock);
      continue;
    }
    error_.clear();
    display_ = ":" + number;
    std::lock_guard guard(g_display_locks_mutex);
    g_display_locks[display_] = lock;
  }
}

Xvfb::~Xvfb() {
  compositor_.stop(std::chrono::seconds(2));
  window_manager_.stop(std::chrono::seconds(2));
  server_.stop(std::chrono::seconds(2));
  // The number is free for another test's server once this one has ended.
  std::lock_guard guard(g_display_locks_mutex);
  if (auto it = g_display_locks.find(display_); it != g_display_locks.end()) {
    ::close(it->second);
    g_display_locks.erase(it);
  }
}

bool Xvfb::start_window_manager() {
  if (!ok()) return false;
  ::setenv("DISPLAY", display_.c_str(), 1);
  if (!start_quiet(window_manager_, {"openbox"}, display_)) return false;
  // Ready once it owns the window-manager selection of screen 0 and has
  // published its client list: windows made from now on are managed from
  // the start (a manager that took over later would adopt them midway).
  xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
  bool ready = false;
  if (xcb_connection_has_error(c) == 0) {
    auto intern = [&](const char* name) {
      auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(strlen(name)), name),
                                      nullptr);
      xcb_atom_t a = XCB_ATOM_NONE;
      if (r != nullptr) a = r->atom;
      free(r);
      return a;
    };
    const xcb_atom_t selection = intern("WM_S0"), check = intern("_NET_SUPPORTING_WM_CHECK");
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    for (int i = 0; i < 200 && !ready; ++i) {
      auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
      auto* prop = xcb_get_property_reply(c, xcb_get_property(c, 0, root, check, XCB_ATOM_WINDOW, 0, 1), nullptr);
      ready = owner != nullptr && owner->owner != XCB_NONE && prop != nullptr && prop->value_len > 0;
      free(owner);
      free(prop);
      if (!ready) ::usleep(25'000);
    }
  }
  xcb_disconnect(c);
  // It finishes its start-up (menus, the first configuration) just after.
  ::usleep(300'000);
  return ready;
}

bool Xvfb::start_compositor(const std::string& log) {
  if (!ok()) return false;
  ::setenv("DISPLAY", display_.c_str(), 1);
  if (!start_quiet(compositor_, {"picom", "--config", "/dev/null", "--backend", "xrender", "--no-fading-openclose"},
                   display_, log))
    return false;
  // Ready once it owns the compositing-manager selection of screen 0.
  xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
  bool owned = false;
  if (xcb_connection_has_error(c) == 0) {
    const char name[] = "_NET_WM_CM_S0";
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof(name) - 1, name), nullptr);
    for (int i = 0; atom != nullptr && i < 200 && !owned; ++i) {
      auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
      owned = owner != nullptr && owner->owner != XCB_NONE;
      free(owner);
      if (!owned) ::usleep(25'000);
    }
    free(atom);
  }
  xcb_disconnect(c);
  if (!owned) compositor_.stop(std::chrono::seconds(2));
  return owned;
}

void Xvfb::stop_compositor() {
  compositor_.stop(std::chrono::seconds(2));
  if (!ok()) return;
  xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
  if (xcb_connection_has_error(c) == 0) {
    const char name[] = "_NET_WM_CM_S0";
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof(name) - 1, name), nullptr);
    bool owned = atom != nullptr;
    for (int i = 0; owned && i < 200; ++i) {
      auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
      owned = owner != nullptr && owner->owner != XCB_NONE;
      free(owner);
      if (owned) ::usleep(25'000);
    }
    free(atom);
  }
  xcb_disconnect(c);
}

Xvfb* XvfbTest::xvfb_ = nullptr;

void XvfbTest::SetUpTestSuite() { start_server(1600, 1000); }

void XvfbTest::start_server(int width, int height) {
  xvfb_ = new Xvfb(width, height);
  if (xvfb_->ok()) ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
}

void XvfbTest::TearDownTestSuite() {
  delete xvfb_;
  xvfb_ = nullptr;
}

void XvfbTest::SetUp() {
  if (!xvfb_ || !xvfb_->ok()) TAVIX_PRECONDITION_MISSING("no X server: " + (xvfb_ ? xvfb_->error() : "not started"));
}

}  // namespace tavix::test
