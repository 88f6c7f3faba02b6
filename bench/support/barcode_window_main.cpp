// A window for the glass-to-glass benchmarks: it paints, 30 times a second
// on a fixed grid, the wall-clock time of each paint as a barcode across its
// top (bench/support/barcode.hpp), over content that is either flat (one
// grey; only the barcode changes) or changing (a field of 8 x 8 noise
// blocks shifted 16 pixels a frame, as the browser peer's canvas draws it).
//
//   tavix_bench_barcode_window WIDTH HEIGHT X Y TITLE flat|changing
//
// Pictures go up through MIT-SHM (XPutImage without it), each followed by a
// round trip, so a barcode's time is when its pixels were handed to the X
// server. It prints "window <id>" once its window is first exposed, and
// ends when its standard input closes or reads "quit".

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/support/barcode.hpp"

namespace {

using namespace tavix::bench;

constexpr long kFrameNs = 33'333'333;

// Whether standard input asks the painter to end.
bool told_to_end() {
  pollfd p{0, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char buf[64];
  const ssize_t n = ::read(0, buf, sizeof buf);
  return n <= 0 || std::string(buf, static_cast<std::size_t>(n)).find("quit") != std::string::npos;
}

void add_ns(timespec& t, long ns) {
  t.tv_nsec += ns;
  while (t.tv_nsec >= 1'000'000'000) {
    t.tv_nsec -= 1'000'000'000;
    ++t.tv_sec;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s WIDTH HEIGHT X Y TITLE flat|changing\n", argv[0]);
    return 2;
  }
  const int w = std::atoi(argv[1]), h = std::atoi(argv[2]), x = std::atoi(argv[3]), y = std::atoi(argv[4]);
  const std::string title = argv[5];
  const bool changing = std::string(argv[6]) == "changing";
  if (w < int(barcode::kBars) || h < int(barcode::kRows) || w > 8192 || h > 8192) {
    std::fprintf(stderr, "a size between %ux%u and 8192x8192\n", barcode::kBars, barcode::kRows);
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  const int screen = DefaultScreen(d);
  Visual* visual = DefaultVisual(d, screen);
  if (DefaultDepth(d, screen) != 24 && DefaultDepth(d, screen) != 32) {
    std::fprintf(stderr, "a 24-bit display is needed\n");
    return 1;
  }
  XSetWindowAttributes attrs{};
  attrs.background_pixel = 0;
  attrs.event_mask = ExposureMask | StructureNotifyMask;
  const Window win = XCreateWindow(d, RootWindow(d, screen), x, y, unsigned(w), unsigned(h), 0, CopyFromParent,
                                   InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attrs);
  XStoreName(d, win, title.c_str());
  XChangeProperty(d, win, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()), int(title.size()));
  XSizeHints hints{};
  hints.flags = USPosition | PPosition;
  hints.x = x;
  hints.y = y;
  XSetWMNormalHints(d, win, &hints);
  const GC gc = XCreateGC(d, win, 0, nullptr);

  // The picture, in shared memory when the server offers it.
  XShmSegmentInfo shm{};
  XImage* image = nullptr;
  const bool use_shm = XShmQueryExtension(d) != 0;
  if (use_shm) {
    image = XShmCreateImage(d, visual, unsigned(DefaultDepth(d, screen)), ZPixmap, nullptr, &shm, unsigned(w),
                            unsigned(h));
    shm.shmid = shmget(IPC_PRIVATE, std::size_t(image->bytes_per_line) * unsigned(h), IPC_CREAT | 0600);
    shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    shm.readOnly = False;
    XShmAttach(d, &shm);
    XSync(d, False);
    shmctl(shm.shmid, IPC_RMID, nullptr);
  } else {
    auto* data = static_cast<char*>(std::malloc(std::size_t(w) * unsigned(h) * 4));
    image = XCreateImage(d, visual, unsigned(DefaultDepth(d, screen)), ZPixmap, 0, data, unsigned(w), unsigned(h), 32,
                         0);
  }
  auto* px = reinterpret_cast<std::uint8_t*>(image->data);
  const std::size_t pitch = std::size_t(image->bytes_per_line);
  for (int row = 0; row < h; ++row)
    for (int col = 0; col < w; ++col) std::memset(px + row * pitch + std::size_t(col) * 4, 128, 4);

  // Noise blocks of 8 x 8 pixels over twice the width, shifted as it goes.
  const int bw = (w + 7) / 8 * 2, bh = (h + 7) / 8;
  std::vector<std::uint32_t> noise(std::size_t(bw) * bh);
  std::minstd_rand rng(7);
  for (auto& n : noise) {
    const std::uint32_t v = rng() & 0xFF;
    n = (v << 16) | (((v * 7) & 0xFF) << 8) | (255 - v);
  }

  XMapWindow(d, win);
  for (XEvent e;;) {
    XNextEvent(d, &e);
    if (e.type == Expose) break;
  }
  std::printf("window %lu\n", static_cast<unsigned long>(win));
  std::fflush(stdout);

  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (std::uint32_t n = 0;; ++n) {
    if (told_to_end()) break;
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
    }
    if (changing) {
      const int shift = int((n * 16) % std::uint32_t(w));
      for (int row = int(barcode::kRows); row < h; ++row) {
        auto* out = reinterpret_cast<std::uint32_t*>(px + std::size_t(row) * pitch);
        const std::uint32_t* in = &noise[std::size_t(row / 8) * bw];
        for (int col = 0; col < w; ++col) out[col] = in[(col + shift) / 8];
      }
    }
    const std::uint64_t bars = barcode::bars_of(barcode::ms_of(barcode::now_us()));
    for (int row = 0; row < int(barcode::kRows); ++row) {
      auto* out = reinterpret_cast<std::uint32_t*>(px + std::size_t(row) * pitch);
      for (int col = 0; col < w; ++col) {
        const std::uint32_t bar = std::uint32_t(col) * barcode::kBars / std::uint32_t(w);
        const std::uint32_t v = (bars >> bar) & 1 ? barcode::kWhite : barcode::kBlack;
        out[col] = (v << 16) | (v << 8) | v;
      }
    }
    const unsigned rows = changing ? unsigned(h) : barcode::kRows;
    if (use_shm) XShmPutImage(d, win, gc, image, 0, 0, 0, 0, unsigned(w), rows, False);
    else XPutImage(d, win, gc, image, 0, 0, 0, 0, unsigned(w), rows);
    XSync(d, False);
    add_ns(next, kFrameNs);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // A painter that fell more than a frame behind starts a new grid.
    if (now.tv_sec > next.tv_sec + 1 ||
        (now.tv_sec - next.tv_sec) * 1'000'000'000 + now.tv_nsec - next.tv_nsec > kFrameNs)
      next = now;
    else clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  if (use_shm) {
    XShmDetach(d, &shm);
    shmdt(shm.shmaddr);
    image->data = nullptr;
  }
  XDestroyImage(image);
  XCloseDisplay(d);
  return 0;
}
