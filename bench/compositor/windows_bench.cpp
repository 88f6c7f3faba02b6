// Several changing 1080p windows through the compositor thread alone, on a
// 3840 x 2400 desktop that picom composes, as a viewer of a share sees it:
// the real compositor thread (its own connection, ticks, overlay jobs) gets
// a new frame for every window 30 times a second through the frame inbox,
// each window has its two overlays (test windows, which the compositor
// places and stacks as it does the real ones), and a reader finds each
// frame's number again on the screen (the root, through picom). Nothing of
// the sender, the network or the decoder runs, so what it prints is the
// viewer's own share of the glass: frames a second each window reaches the
// screen, and the time from the frame's arrival in the inbox to the screen.
//
//   tavix_compositor_windows_bench [--windows 1,2,4] [--seconds 10] [--no-picom]
//                                  [--overlays unpainted|transparent|withdrawn|none]
//                                  [--surface opaque|transparent]
//
// --no-picom leaves the compositing manager out: what the X server alone
// takes of the same puts. --overlays: mapped and transparent with the
// opacity 0 the app gives an overlay that draws nothing (the default, as a
// window's overlays are while nobody points or draws), the same without it
// (as while a pointer shows), never mapped, or none at all. --surface: an
// opaque test window (the default), or a transparent one as the app's is,
// which picom blends whole.
//
// On a quiet machine (load about 2), p50 / p99 ms and fps, two runs each:
// unpainted overlays 1 window 7.4-8.6 / 8.6-11 at 30, 4 windows 20-24 /
// 26-28 at 30; transparent 11.5-11.8 / 12.5-15 and 27 / 55-57 at 30; none
// 7.9-8.4 / 9-10 and 21-22 / 26-28 at 30. With unpainted overlays, a
// transparent surface against an opaque one: 1 window 7.8 / 10 against
// 5.8-7.1 / 7-10, 4 windows 22-24 / 28-35 against 17-18 / 23-24, all at
// 30 fps. The figures below are earlier runs with withdrawn overlays on a
// loaded machine.
//
// Each frame is noise with its number as a bar code in its first rows, so
// every row changes from one frame to the next (no partial puts).
//
// Two runs on the shared build machine (load 16 to 27), p50 / p99 ms from
// the inbox to the screen and frames a second a window: 1 window 10.8 / 21
// and 9.9 / 19 at 30 fps; 2 windows 15.9 / 28 and 17.2 / 30 at 30; 4 windows
// 48 / 75 at 25.9 and 50 / 86 at 25.2 (42 / 81 at 27.6 and 50 / 78 at 25.7
// in two more). Without picom 4 windows keep 30 fps at 11 / 19 and 13 / 26:
// the compositor thread keeps up with four, and what holds them below 30 is
// the X server composing for picom. Xvfb then uses about 0.8 of a core, 71 %
// of it in pixman (picom's XRender composing) and 23 % in memmove (the puts
// and the copies to the screen). Puts sent without waiting for the server,
// each window waiting only for its own last one, kept 30 fps without picom
// as well and gave 22.3 to 25.6 fps with it, most likely because a server
// that cannot compose every put then reads puts it never shows, where a
// wait on each put paces them to what it composes.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tavix_test/x_test_client.hpp"
#include "tavix_test/xvfb.hpp"
#include "view/compositor/commands.hpp"
#include "view/compositor/compositor.hpp"
#include "view/compositor/frame_inbox.hpp"
#include "view/compositor/registry.hpp"

// Last: Xlib's macros would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace tavix;
using namespace tavix::compositor;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kWidth = 1920, kHeight = 1080, kHeader = 44;
constexpr int kBits = 24, kBitWidth = 32, kBarRows = 16;
constexpr int kFrames = 6;  // noise pictures a window cycles through

std::vector<int> split(const std::string& list) {
  std::vector<int> out;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');) out.push_back(std::atoi(item.c_str()));
  return out;
}

DecodedFrame noise(std::mt19937& rng) {
  DecodedFrame f;
  f.width = kWidth;
  f.height = kHeight;
  f.stride_y = kWidth;
  f.stride_u = f.stride_v = kWidth / 2;
  f.y.resize(std::size_t{kWidth} * kHeight);
  f.u.assign(std::size_t{kWidth / 2} * (kHeight / 2), 128);
  f.v.assign(f.u.size(), 128);
  for (auto& b : f.y) b = static_cast<std::uint8_t>(rng());
  return f;
}

void stamp(DecodedFrame& f, std::uint32_t n) {
  for (int row = 0; row < kBarRows; ++row)
    for (int bit = 0; bit < kBits; ++bit)
      std::memset(f.y.data() + row * f.stride_y + bit * kBitWidth, ((n >> bit) & 1) != 0 ? 235 : 16, kBitWidth);
  // Grey under the bar code: the chroma of its rows neutral.
  for (int row = 0; row < kBarRows / 2; ++row) {
    std::memset(f.u.data() + row * f.stride_u, 128, kBits * kBitWidth / 2);
    std::memset(f.v.data() + row * f.stride_v, 128, kBits * kBitWidth / 2);
  }
}

struct Window_ {
  WindowKey key;
  std::unique_ptr<test::XTestClient> surface;
  Window transparent_surface = 0;  // instead, with --surface transparent
  Window surface_window() const { return surface ? surface->window() : transparent_surface; }
  Window control = 0, pointer = 0;
  int x = 0, y = 0;  // the video's top left on the root
  std::vector<DecodedFrame> pictures;
  std::map<std::uint32_t, Clock::time_point> sent;  // frame number -> put in the inbox
  std::vector<double> latencies;
  std::uint32_t last_seen = 0;
  int seen = 0;
};

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

enum class Overlays { unpainted, transparent, withdrawn, none };

Display* g_overlay_display = nullptr;

// An overlay as the real ones are while they draw nothing: a top-level
// window of a 32-bit visual, fully transparent, that the compositor places
// over the video, with the opacity 0 the app's shell gives a window whose
// page says it draws nothing (picom leaves it out); `painted`: the same
// without (picom blends it over the video, as it does while the page draws a
// pointer); or one that is never mapped (the compositor places and stacks it
// all the same, and picom has nothing of it to compose).
Window transparent_window(bool mapped, bool painted, int x = 0, int y = 0, unsigned width = 64, unsigned height = 64) {
  Display* d = g_overlay_display;
  XVisualInfo vi{};
  if (XMatchVisualInfo(d, DefaultScreen(d), 32, TrueColor, &vi) == 0) return 0;
  XSetWindowAttributes a{};
  a.colormap = XCreateColormap(d, DefaultRootWindow(d), vi.visual, AllocNone);
  a.background_pixel = 0;
  a.border_pixel = 0;
  const Window w = XCreateWindow(d, DefaultRootWindow(d), x, y, width, height, 0, 32, InputOutput, vi.visual,
                                 CWColormap | CWBackPixel | CWBorderPixel, &a);
  // Undecorated, as a frameless toolkit window asks.
  const Atom motif = XInternAtom(d, "_MOTIF_WM_HINTS", False);
  const long hints[5] = {2, 0, 0, 0, 0};  // decorations given: none
  XChangeProperty(d, w, motif, motif, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(hints), 5);
  if (!painted) {
    const Atom opacity = XInternAtom(d, "_NET_WM_WINDOW_OPACITY", False);
    const unsigned long none = 0;
    XChangeProperty(d, w, opacity, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&none), 1);
  }
  if (mapped) XMapWindow(d, w);
  XSync(d, False);
  return w;
}

Overlays g_overlays = Overlays::unpainted;
// The surface as the app builds it: a transparent window (its header page
// draws on a transparent background), which picom blends whole.
bool g_transparent_surface = false;

bool run_round(int count, double seconds) {
  const Overlays overlays = g_overlays;
  std::vector<std::unique_ptr<Window_>> windows;
  std::mt19937 rng(7);
  for (int i = 0; i < count; ++i) {
    auto w = std::make_unique<Window_>();
    w->key = WindowKey{"ann", static_cast<std::uint32_t>(100 + i)};
    const int x = (i % 2) * static_cast<int>(kWidth), y = (i / 2) * static_cast<int>(kHeight + kHeader + 40);
    if (g_transparent_surface) {
      w->transparent_surface = transparent_window(true, true, x, y, kWidth, kHeight + kHeader);
    } else {
      w->surface = std::make_unique<test::XTestClient>(kWidth, kHeight + kHeader, x, y, "surface");
    }
    if (g_transparent_surface ? w->transparent_surface == 0 : !w->surface->ok()) {
      std::fprintf(stderr, "the test windows did not start\n");
      return false;
    }
    if (overlays != Overlays::none) {
      const bool mapped = overlays != Overlays::withdrawn, painted = overlays == Overlays::transparent;
      w->control = transparent_window(mapped, painted);
      w->pointer = transparent_window(mapped, painted);
      static auto loaded = std::make_shared<std::atomic<bool>>(true);
      set_overlay_handle(Overlay::control, w->key, static_cast<NativeWindow>(w->control), loaded);
      set_overlay_handle(Overlay::pointer, w->key, static_cast<NativeWindow>(w->pointer), loaded);
    }
    for (int k = 0; k < kFrames; ++k) w->pictures.push_back(noise(rng));
    send_command(command::Create{w->key, "Noise", std::nullopt, static_cast<NativeWindow>(w->surface_window()),
                                 std::make_pair(kWidth, kHeight), publisher::ShareKind::window});
    send_command(command::RepositionVideo{w->key, kWidth, kHeight + kHeader});
    windows.push_back(std::move(w));
  }
  std::mutex mutex;
  std::atomic<bool> stop{false};
  // The feeder: every window's next frame each 33.3 ms, as a decoder hands
  // them over.
  std::thread feeder([&] {
    std::uint32_t n = 1;
    auto next = Clock::now();
    while (!stop) {
      for (auto& w : windows) {
        DecodedFrame f = w->pictures[n % kFrames];
        stamp(f, n);
        {
          std::lock_guard lock(mutex);
          w->sent[n] = Clock::now();
        }
        frame_inbox().put(w->key, std::move(f));
      }
      ++n;
      next += std::chrono::microseconds(33'333);
      std::this_thread::sleep_until(next);
    }
  });
  // The reader: each window's bar code on the root, as the screen shows it.
  Display* d = XOpenDisplay(nullptr);
  const Window root = DefaultRootWindow(d);
  std::this_thread::sleep_for(2s);  // the windows settle and the first frames arrive
  for (auto& w : windows) {
    // Where the manager placed it: the video below the surface's header.
    Window ignored = 0;
    XTranslateCoordinates(d, w->surface_window(), root, 0, kHeader, &w->x, &w->y, &ignored);
  }
  {
    std::lock_guard lock(mutex);
    for (auto& w : windows) {
      w->latencies.clear();
      w->seen = 0;
    }
  }
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < std::chrono::duration<double>(seconds)) {
    for (auto& w : windows) {
      XImage* img = XGetImage(d, root, w->x, w->y + kBarRows / 2, kBits * kBitWidth, 1, AllPlanes, ZPixmap);
      const auto at = Clock::now();
      if (img == nullptr) continue;
      std::uint32_t n = 0;
      for (int bit = 0; bit < kBits; ++bit)
        if ((XGetPixel(img, bit * kBitWidth + kBitWidth / 2, 0) & 0xFF) > 128) n |= 1u << bit;
      XDestroyImage(img);
      std::lock_guard lock(mutex);
      if (n == w->last_seen) continue;
      w->last_seen = n;
      auto it = w->sent.find(n);
      if (it == w->sent.end()) continue;
      w->latencies.push_back(std::chrono::duration<double, std::milli>(at - it->second).count());
      ++w->seen;
      w->sent.erase(w->sent.begin(), it);
    }
    std::this_thread::sleep_for(1ms);
  }
  stop = true;
  feeder.join();
  XCloseDisplay(d);
  std::vector<double> all;
  int seen = 0;
  for (auto& w : windows) {
    all.insert(all.end(), w->latencies.begin(), w->latencies.end());
    seen += w->seen;
    send_command(command::Remove{w->key});
    for (Window o : {w->control, w->pointer})
      if (o != 0) XDestroyWindow(g_overlay_display, o);
  }
  XSync(g_overlay_display, False);
  std::printf("%d window%s  inbox to screen p50 %6.1f  p99 %6.1f ms  %5.1f fps a window (slowest %5.1f)\n", count,
              count == 1 ? " " : "s", pct(all, 0.5), pct(all, 0.99), seen / seconds / count,
              std::min_element(windows.begin(), windows.end(), [](auto& a, auto& b) { return a->seen < b->seen; })
                      ->get()
                      ->seen /
                  seconds);
  std::fflush(stdout);
  std::this_thread::sleep_for(500ms);  // the removals
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string counts = "1,2,4";
  double seconds = 10;
  bool picom = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--windows" && i + 1 < argc) counts = argv[++i];
    else if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
    else if (a == "--no-picom") picom = false;
    else if (a == "--surface" && i + 1 < argc) g_transparent_surface = std::string(argv[++i]) == "transparent";
    else if (a == "--overlays" && i + 1 < argc) {
      const std::string o = argv[++i];
      g_overlays = o == "none"          ? Overlays::none
                   : o == "withdrawn"   ? Overlays::withdrawn
                   : o == "transparent" ? Overlays::transparent
                                        : Overlays::unpainted;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--windows 1,2,4] [--seconds 10] [--no-picom] [--overlays "
                   "unpainted|transparent|withdrawn|none] [--surface opaque|transparent]\n",
                   argv[0]);
      return 2;
    }
  }
  test::Xvfb xvfb(3840, 2400);
  if (!xvfb.ok()) {
    std::fprintf(stderr, "Xvfb: %s\n", xvfb.error().c_str());
    return 1;
  }
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  if (!xvfb.start_window_manager() || (picom && !xvfb.start_compositor())) {
    std::fprintf(stderr, "openbox and picom are needed\n");
    return 1;
  }
  g_overlay_display = XOpenDisplay(nullptr);
  for (int count : split(counts))
    if (!run_round(count, seconds)) return 1;
  return 0;
}
