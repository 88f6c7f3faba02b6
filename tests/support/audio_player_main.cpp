// A program that plays a sine through the sound server (PULSE_SERVER), for
// the tests and benchmarks of window and system audio:
//
//   tavix_test_audio_player [--frequency HZ] [--amplitude A] [--child]
//                           [--window TITLE] [--clicks] [--sink NAME]
//
// --child plays from a forked child instead of the program itself (the
// child ends with its parent). --window also maps an X window with that
// title whose _NET_WM_PID is this program's pid. --clicks plays silence and
// one 10 ms full-scale burst of the sine for every line read on stdin.
// --sink plays into that sink instead of the default one (a test's
// microphone is a sink whose monitor is remapped into a source).
// Prints "playing <pid>" (this program's pid) once the sound server took the
// first samples, then plays until killed.

#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<int> pending_clicks{0};

int play(double frequency, double amplitude, bool clicks, pid_t announce, const char* sink) {
  pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  // Clicks stay prompt 20 ms ahead; a steady tone keeps the server's own
  // buffering.
  attr.tlength = clicks ? 48000 * 4 / 50 : static_cast<uint32_t>(-1);
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(-1);
  int error = 0;
  pa_simple* s = pa_simple_new(nullptr, "tavix test player", PA_STREAM_PLAYBACK, sink, "sine", &spec, nullptr, &attr,
                               &error);
  if (!s) {
    std::fprintf(stderr, "player: %s\n", pa_strerror(error));
    return 1;
  }
  if (clicks) {
    std::thread([] {
      char line[64];
      while (std::fgets(line, sizeof line, stdin)) pending_clicks.fetch_add(1);
    }).detach();
  }
  constexpr int kFrames = 480;  // 10 ms
  std::vector<int16_t> block(kFrames * 2);
  double phase = 0;
  const double step = 2 * M_PI * frequency / 48000.0;
  bool announced = false;
  for (;;) {
    bool loud = !clicks;
    if (clicks && pending_clicks.load() > 0) {
      pending_clicks.fetch_sub(1);
      loud = true;
    }
    for (int i = 0; i < kFrames; ++i) {
      const double value = loud ? std::sin(phase) * (clicks ? 0.9 : amplitude) : 0.0;
      phase += step;
      if (phase > 2 * M_PI) phase -= 2 * M_PI;
      const auto sample = static_cast<int16_t>(std::lround(value * 32767));
      block[2 * i] = sample;
      block[2 * i + 1] = sample;
    }
    if (pa_simple_write(s, block.data(), block.size() * sizeof(int16_t), &error) < 0) {
      std::fprintf(stderr, "player: %s\n", pa_strerror(error));
      return 1;
    }
    if (!announced) {
      std::printf("playing %d\n", static_cast<int>(announce));
      std::fflush(stdout);
      announced = true;
    }
  }
}

void map_window(const std::string& title) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "player: no display\n");
    std::exit(1);
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t window = xcb_generate_id(c);
  const uint32_t values[] = {static_cast<uint32_t>(screen->white_pixel)};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 40, 40, 320, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL, values);
  auto atom = [&](const char* name) {
    auto reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return a;
  };
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, title.size(),
                      title.data());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, title.size(),
                      title.data());
  xcb_map_window(c, window);
  xcb_flush(c);
  // The connection stays open for the life of the program.
}

}  // namespace

int main(int argc, char** argv) {
  double frequency = 1000;
  double amplitude = 0.3;
  bool child = false;
  bool clicks = false;
  std::string window;
  std::string sink;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "player: %s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--frequency") {
      frequency = std::atof(value().c_str());
    } else if (arg == "--amplitude") {
      amplitude = std::atof(value().c_str());
    } else if (arg == "--child") {
      child = true;
    } else if (arg == "--window") {
      window = value();
    } else if (arg == "--clicks") {
      clicks = true;
    } else if (arg == "--sink") {
      sink = value();
    } else {
      std::fprintf(stderr, "player: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  if (!window.empty()) map_window(window);
  const pid_t self = ::getpid();
  const char* device = sink.empty() ? nullptr : sink.c_str();
  if (!child) return play(frequency, amplitude, clicks, self, device);
  const pid_t forked = ::fork();
  if (forked < 0) return 1;
  if (forked == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != self) _exit(0);
    _exit(play(frequency, amplitude, clicks, self, device));
  }
  int status = 0;
  ::waitpid(forked, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
