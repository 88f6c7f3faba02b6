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
// "destroy" (the window goes, the process stays), "windows N MS" (maps N more
// plain 100 × 100 windows, one every MS milliseconds), "still" (the counter
// stops, so the window stops changing), "animate" (it runs again), "bars"
// (every redraw also sweeps a bar and a band across the whole window, so
// all of it changes as a moving picture does) and "quit".

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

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

void draw_all() {
  if (!alive) return;
  const auto hw = static_cast<std::uint16_t>(width / 2), hh = static_cast<std::uint16_t>(height / 2);
  fill(0xFF0000, 0, 0, hw, hh);
  fill(0x00FF00, static_cast<std::int16_t>(hw), 0, static_cast<std::uint16_t>(width - hw), hh);
  fill(0x0000FF, 0, static_cast<std::int16_t>(hh), hw, static_cast<std::uint16_t>(height - hh));
  fill(0xFFFF00, static_cast<std::int16_t>(hw), static_cast<std::int16_t>(hh), static_cast<std::uint16_t>(width - hw),
       static_cast<std::uint16_t>(height - hh));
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
  } else if (line == "bars") {
    bars = true;
  } else if (line == "still") {
    still = true;
  } else if (line == "animate") {
    still = false;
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
    ::poll(fds, 2, 33);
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
