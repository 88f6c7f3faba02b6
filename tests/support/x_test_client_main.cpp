// A test X client: one window painted in four coloured quadrants (red top
// left, green top right, blue bottom left, yellow bottom right) with a frame
// counter drawn as 16 black-or-white cells along the top-left edge, redrawn
// every 33 ms so that the server keeps reporting damage.
//
//   tavix_test_x_client WIDTH HEIGHT [X Y [TITLE]]
//
// Its title is "tavix test client" unless given; its _NET_WM_ICON is one
// 64 × 64 image of opaque magenta.
// It prints "window <id>" once its window is first exposed, then follows
// one command per line on stdin: "resize W H", "move X Y", "iconify", "restore",
// "destroy" (the window goes, the process stays), "raise" (asks to be put
// above its siblings), "windows N MS" (maps N more
// plain 100 × 100 windows, one every MS milliseconds), "still" (the counter
// stops, so the window stops changing), "animate" (it runs again), "bars"
// (every redraw also sweeps a bar and a band across the whole window, so
// all of it changes as a moving picture does), "noise", "burst GAP_US" and
// "quit".
//
// "text GAP_US" turns the window into a terminal's page: it clears it to a
// dark background and writes a page of text, one 6 x 13 line at a time, each
// line put to the server and flushed GAP_US microseconds after the one
// before (the glyphs are made of strokes, lines have a terminal's varying
// lengths, light grey on near black); every "text" writes the next page.
// Once the page has reached the server it prints "painted N", N counting
// the pages. "undecorate" asks the window manager for no frame (Motif
// hints), "maximize" to maximise the window (EWMH), which it then sizes;
// the page is written again at the new size.
//
// "burst GAP_US" paints the quadrants again in the next colours of a
// six-colour rotation (red, green, blue, yellow, magenta, cyan: the first
// four are the colours above), one fill request each, flushed to the server
// one at a time GAP_US microseconds apart: a window that changes in steps.
// With "still" the window then rests.
//
// "noise" turns the window into changing content that costs an encoder
// real bits every frame: a field of noise that shifts a few pixels a frame,
// with a band of it drawn afresh each time, painted every 33 ms through
// MIT-SHM (or plain PutImage where the server lacks it). The counter cells
// stay on top.

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

xcb_connection_t* c = nullptr;
xcb_screen_t* screen = nullptr;
xcb_window_t win = 0;
xcb_gcontext_t gc = 0;
std::uint16_t width = 0, height = 0;
std::uint32_t counter = 0;
bool alive = true;
bool still = false;
bool bars = false;
// The window shows a page of text ("text"), which a redraw keeps.
bool text_page = false;
// How far the quadrants' colours are rotated (one step per "burst").
std::uint32_t rotation = 0;
constexpr std::uint32_t kRotation[6] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0xFF00FF, 0x00FFFF};

// The noise field: a picture larger than the window by kNoiseMargin on each
// axis, of which a window-sized part is shown, at an offset that moves.
constexpr std::uint16_t kNoiseMargin = 64;
struct Noise {
  bool on = false;
  std::uint16_t w = 0, h = 0;  // the field's size
  std::uint8_t* pixels = nullptr;
  std::vector<std::uint8_t> own;  // without MIT-SHM
  xcb_shm_seg_t seg = 0;
  std::uint32_t frame = 0;
  std::uint32_t rng = 0x9e3779b9;
  std::chrono::steady_clock::time_point next{};
} noise;

std::uint32_t next_random() {
  noise.rng ^= noise.rng << 13, noise.rng ^= noise.rng >> 17, noise.rng ^= noise.rng << 5;
  return noise.rng;
}

void fill_noise_rows(std::uint32_t from, std::uint32_t rows) {
  const std::size_t row = std::size_t(noise.w) * 4;
  for (std::uint32_t r = from; r < std::min<std::uint32_t>(from + rows, noise.h); ++r) {
    std::uint8_t* p = noise.pixels + r * row;
    for (std::size_t i = 0; i < row; i += 4) {
      const std::uint32_t v = next_random();
      p[i] = std::uint8_t(64 + (v & 127)), p[i + 1] = std::uint8_t(64 + ((v >> 8) & 127));
      p[i + 2] = std::uint8_t(64 + ((v >> 16) & 127)), p[i + 3] = 255;
    }
  }
}

// Makes the field once, in a shared segment when the server has MIT-SHM.
bool start_noise() {
  noise.w = static_cast<std::uint16_t>(width + kNoiseMargin);
  noise.h = static_cast<std::uint16_t>(height + kNoiseMargin);
  const std::size_t bytes = std::size_t(noise.w) * noise.h * 4;
  auto* shm = xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr);
  const bool have_shm = shm != nullptr;
  std::free(shm);
  if (have_shm) {
    const int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    void* at = id >= 0 ? ::shmat(id, nullptr, 0) : reinterpret_cast<void*>(-1);
    if (at != reinterpret_cast<void*>(-1)) {
      noise.seg = xcb_generate_id(c);
      auto* err = xcb_request_check(c, xcb_shm_attach_checked(c, noise.seg, static_cast<std::uint32_t>(id), 0));
      ::shmctl(id, IPC_RMID, nullptr);  // goes once both sides detach
      if (err == nullptr) noise.pixels = static_cast<std::uint8_t*>(at);
      else ::shmdt(at), noise.seg = 0;
      std::free(err);
    }
  }
  if (!noise.pixels) {
    noise.own.resize(bytes);
    noise.pixels = noise.own.data();
  }
  fill_noise_rows(0, noise.h);
  noise.on = true;
  noise.next = std::chrono::steady_clock::now();
  return true;
}

void draw_noise() {
  if (!alive || !noise.on) return;
  const std::uint32_t n = noise.frame++;
  // A fresh band an eighth of the field high, further down each frame.
  const std::uint32_t band = noise.h / 8;
  fill_noise_rows((n * band) % noise.h, band);
  const auto ox = static_cast<std::uint16_t>((n * 5) % kNoiseMargin);
  const auto oy = static_cast<std::uint16_t>((n * 3) % kNoiseMargin);
  const std::uint16_t w = std::min<std::uint16_t>(width, static_cast<std::uint16_t>(noise.w - ox));
  const std::uint16_t h = std::min<std::uint16_t>(height, static_cast<std::uint16_t>(noise.h - oy));
  if (noise.seg != 0) {
    xcb_shm_put_image(c, win, gc, noise.w, noise.h, ox, oy, w, h, 0, 0, screen->root_depth, XCB_IMAGE_FORMAT_Z_PIXMAP,
                      0, noise.seg, 0);
    return;
  }
  // Strips that each fit in one request.
  const std::size_t row = std::size_t(w) * 4;
  const auto strip = static_cast<std::uint16_t>(std::max<std::size_t>(1, (256 * 1024) / row));
  std::vector<std::uint8_t> part;
  for (std::uint16_t y = 0; y < h; y = static_cast<std::uint16_t>(y + strip)) {
    const auto rows = std::min<std::uint16_t>(strip, static_cast<std::uint16_t>(h - y));
    part.resize(row * rows);
    for (std::uint16_t r = 0; r < rows; ++r)
      std::memcpy(part.data() + r * row, noise.pixels + (std::size_t(oy + y + r) * noise.w + ox) * 4, row);
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, win, gc, w, rows, 0, static_cast<std::int16_t>(y), 0,
                  screen->root_depth, static_cast<std::uint32_t>(part.size()), part.data());
  }
}

xcb_atom_t atom(const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                  nullptr);
  xcb_atom_t a = r != nullptr ? r->atom : 0;
  std::free(r);
  return a;
}

void fill(std::uint32_t rgb, std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h) {
  xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &rgb);
  xcb_rectangle_t r{x, y, w, h};
  xcb_poly_fill_rectangle(c, win, gc, 1, &r);
}

// Quadrant `q` (0 top left, 1 top right, 2 bottom left, 3 bottom right) in
// its colour of the current rotation.
void draw_quadrant(int q) {
  const auto hw = static_cast<std::uint16_t>(width / 2), hh = static_cast<std::uint16_t>(height / 2);
  const bool right = q % 2 == 1, bottom = q >= 2;
  fill(kRotation[(rotation + std::uint32_t(q)) % 6], right ? static_cast<std::int16_t>(hw) : 0,
       bottom ? static_cast<std::int16_t>(hh) : 0, right ? static_cast<std::uint16_t>(width - hw) : hw,
       bottom ? static_cast<std::uint16_t>(height - hh) : hh);
}

// The terminal's page: lines of 6 x 13 cells, each glyph three or four of
// ten strokes in a 5 x 9 box, light grey on near black: the colours of a
// terminal, which carry next to no chroma, so what a viewer's picture
// loses is the codec's, not the chroma subsampling's.
constexpr std::uint32_t kTextBackground = 0x101418;
std::uint32_t pages = 0;

std::uint32_t mix(std::uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return x;
}

void text_line(std::vector<std::uint8_t>& strip, std::uint32_t seed) {
  static constexpr int kStrokes[10][4] = {{0, 2, 0, 7}, {4, 2, 4, 7}, {2, 0, 2, 7}, {1, 1, 3, 1}, {0, 4, 4, 4},
                                          {1, 7, 3, 7}, {0, 0, 0, 2}, {4, 7, 4, 9}, {1, 2, 3, 6}, {3, 2, 1, 6}};
  const auto put = [&](int x, int y, std::uint32_t rgb) {
    if (x < 0 || x >= width || y < 0 || y >= 13) return;
    std::uint8_t* p = strip.data() + (std::size_t(y) * width + std::size_t(x)) * 4;
    p[0] = std::uint8_t(rgb), p[1] = std::uint8_t(rgb >> 8), p[2] = std::uint8_t(rgb >> 16), p[3] = 255;
  };
  for (int y = 0; y < 13; ++y)
    for (int x = 0; x < width; ++x) put(x, y, kTextBackground);
  const int cols = width / 6;
  if (cols < 9) return;
  constexpr std::uint32_t ink = 0xD0D4D8;
  const int length = 8 + int(mix(seed ^ 0x51ed27u) % std::uint32_t(cols - 8));
  for (int c = 0; c < length; ++c) {
    const std::uint32_t r = mix(seed * 7919u + std::uint32_t(c));
    if (r % 6 == 0) continue;  // a space
    std::uint32_t strokes = 0;
    for (int k = 0; k < 3 + int(r % 2); ++k) strokes |= 1u << (mix(r + std::uint32_t(k)) % 10);
    for (int s = 0; s < 10; ++s) {
      if (!((strokes >> s) & 1)) continue;
      const auto& k = kStrokes[s];
      const int n = std::max(std::abs(k[2] - k[0]), std::abs(k[3] - k[1]));
      for (int i = 0; i <= n; ++i)
        put(c * 6 + k[0] + (n ? (k[2] - k[0]) * i / n : 0), 2 + k[1] + (n ? (k[3] - k[1]) * i / n : 0), ink);
    }
  }
}

// Writes page `pages` again, or (`next`) the next page, one line a request,
// `gap_us` apart; the next page is announced once it has reached the server.
void write_page(unsigned gap_us, bool next) {
  if (next) ++pages;
  std::vector<std::uint8_t> strip(std::size_t(width) * 13 * 4);
  const int rows = height / 13;
  for (int row = 0; row < rows; ++row) {
    if (row > 0) ::usleep(gap_us);
    text_line(strip, pages * 1000u + std::uint32_t(row));
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, win, gc, width, 13, 0, static_cast<std::int16_t>(row * 13), 0,
                  screen->root_depth, static_cast<std::uint32_t>(strip.size()), strip.data());
    xcb_flush(c);
  }
  // The rows below the last whole line.
  fill(kTextBackground, 0, static_cast<std::int16_t>(rows * 13), width, static_cast<std::uint16_t>(height - rows * 13));
  if (!next) return;
  // Everything has reached the server before anyone is told.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  std::printf("painted %u\n", pages);
  std::fflush(stdout);
}

void draw_all() {
  if (!alive || noise.on) return;
  if (text_page) {
    write_page(0, false);
    return;
  }
  for (int q = 0; q < 4; ++q) draw_quadrant(q);
}

void draw_counter() {
  if (!alive) return;
  for (int bit = 0; bit < 16; ++bit)
    fill((counter >> bit) & 1 ? 0xFFFFFF : 0x000000, static_cast<std::int16_t>(bit * 4), 0, 4, 4);
}

void command(const std::string& line) {
  unsigned w = 0, h = 0;
  if (std::sscanf(line.c_str(), "resize %u %u", &w, &h) == 2 && alive) {
    const std::uint32_t values[] = {w, h};
    xcb_configure_window(c, win, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
  } else if (int x = 0, y = 0; std::sscanf(line.c_str(), "move %d %d", &x, &y) == 2 && alive) {
    // A window manager moves its frame so that the client lands here.
    const std::uint32_t values[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
    xcb_configure_window(c, win, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
  } else if (line == "iconify" && alive) {
    // ICCCM: ask the window manager; without one this changes nothing, so
    // unmap as well (a window manager unmaps an iconic window anyway).
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = win;
    ev.type = atom("WM_CHANGE_STATE");
    ev.data.data32[0] = 3;  // IconicState
    xcb_send_event(c, 0, screen->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
    xcb_unmap_window(c, win);
  } else if (line == "restore" && alive) {
    xcb_map_window(c, win);
  } else if (line == "destroy" && alive) {
    xcb_destroy_window(c, win);
    alive = false;
  } else if (unsigned n = 0, ms = 0; std::sscanf(line.c_str(), "windows %u %u", &n, &ms) == 2) {
    for (unsigned i = 0; i < n; ++i) {
      if (i > 0) ::usleep(ms * 1000);
      const auto extra = xcb_generate_id(c);
      const std::uint32_t back = screen->white_pixel;
      xcb_create_window(c, XCB_COPY_FROM_PARENT, extra, screen->root, static_cast<std::int16_t>(20 * i), 0, 100, 100, 0,
                        XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, &back);
      xcb_map_window(c, extra);
      xcb_flush(c);
    }
  } else if (unsigned gap = 0; std::sscanf(line.c_str(), "burst %u", &gap) == 1 && alive && !noise.on) {
    ++rotation;
    for (int q = 0; q < 4; ++q) {
      if (q > 0) ::usleep(gap);
      draw_quadrant(q);
      xcb_flush(c);
    }
  } else if (unsigned text_gap = 0; std::sscanf(line.c_str(), "text %u", &text_gap) == 1 && alive && !noise.on) {
    text_page = true;
    write_page(text_gap, true);
  } else if (line == "undecorate" && alive) {
    const std::uint32_t hints[5] = {2, 0, 0, 0, 0};  // MWM_HINTS_DECORATIONS: none
    const xcb_atom_t motif = atom("_MOTIF_WM_HINTS");
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, motif, motif, 32, 5, hints);
  } else if (line == "maximize" && alive) {
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = win;
    ev.type = atom("_NET_WM_STATE");
    ev.data.data32[0] = 1;  // _NET_WM_STATE_ADD
    ev.data.data32[1] = atom("_NET_WM_STATE_MAXIMIZED_VERT");
    ev.data.data32[2] = atom("_NET_WM_STATE_MAXIMIZED_HORZ");
    ev.data.data32[3] = 1;  // a normal application
    xcb_send_event(c, 0, screen->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
  } else if (line == "raise" && alive) {
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(c, win, XCB_CONFIG_WINDOW_STACK_MODE, &above);
  } else if (line == "bars") {
    bars = true;
  } else if (line == "still") {
    still = true;
  } else if (line == "animate") {
    still = false;
  } else if (line == "noise" && alive && !noise.on) {
    start_noise();
  } else if (line == "quit") {
    std::exit(0);
  }
  xcb_flush(c);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  width = static_cast<std::uint16_t>(std::atoi(argv[1]));
  height = static_cast<std::uint16_t>(std::atoi(argv[2]));
  const auto x = static_cast<std::int16_t>(argc > 4 ? std::atoi(argv[3]) : 0);
  const auto y = static_cast<std::int16_t>(argc > 4 ? std::atoi(argv[4]) : 0);
  c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) return 3;
  screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  win = xcb_generate_id(c);
  const std::uint32_t values[] = {screen->black_pixel, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, x, y, width, height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  const std::string title = argc > 5 ? argv[5] : "tavix test client";
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(title.size()), title.data());
  std::vector<std::uint32_t> icon(2 + 64 * 64, 0xFFFF00FFu);
  icon[0] = icon[1] = 64;
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, atom("_NET_WM_ICON"), XCB_ATOM_CARDINAL, 32,
                      static_cast<std::uint32_t>(icon.size()), icon.data());
  // Ask the window manager to keep the requested position.
  const std::uint32_t hints[18] = {1 | 2 | 4 | 8, 0, 0, 0, 0};  // USPosition | USSize | PPosition | PSize
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
  gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, win, 0, nullptr);
  xcb_map_window(c, win);
  xcb_flush(c);

  bool announced = false;
  std::string input;
  for (;;) {
    pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {0, POLLIN, 0}};
    int wait_ms = 33;
    if (noise.on) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(noise.next -
                                                                              std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 33));
    }
    ::poll(fds, 2, wait_ms);
    while (auto* e = xcb_poll_for_event(c)) {
      const auto type = e->response_type & 0x7F;
      if (type == XCB_EXPOSE) {
        draw_all();
        if (!announced) {
          // The drawing has reached the server before anyone is told.
          std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
          std::printf("window %u\n", win);
          std::fflush(stdout);
          announced = true;
        }
      } else if (type == XCB_CONFIGURE_NOTIFY) {
        auto* ce = reinterpret_cast<xcb_configure_notify_event_t*>(e);
        if (ce->window == win && (ce->width != width || ce->height != height)) {
          width = ce->width;
          height = ce->height;
          draw_all();
        }
      }
      std::free(e);
    }
    if (xcb_connection_has_error(c)) return 4;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buf[256];
      const auto n = ::read(0, buf, sizeof buf);
      if (n <= 0) return 0;  // the test went away
      input.append(buf, static_cast<std::size_t>(n));
      for (auto nl = input.find('\n'); nl != std::string::npos; nl = input.find('\n')) {
        command(input.substr(0, nl));
        input.erase(0, nl + 1);
      }
    }
    if (noise.on) {
      // Painted on a 33 ms grid, whatever woke the loop.
      const auto now = std::chrono::steady_clock::now();
      if (now < noise.next) continue;
      noise.next += std::chrono::milliseconds(33);
      if (noise.next < now) noise.next = now + std::chrono::milliseconds(33);
      draw_noise();
    }
    if (!still) {
      ++counter;
      if (bars && alive) {
        // The quadrants again, under a bar sweeping right and a band
        // sweeping down.
        draw_all();
        fill(0x28C8FF, static_cast<std::int16_t>((counter * 24) % (width ? width : 1)), 0, 120, height);
        fill(0xFFFFFF, 0, static_cast<std::int16_t>((counter * 12) % (height ? height : 1)), width, 60);
      }
      draw_counter();
    }
    xcb_flush(c);
  }
}
