/*
 * Starts the test X client as a child process and passes it commands over its standard input,
 * judges a captured picture by the average colour of its four quarters, and asks the window
 * manager to iconify a window or reads whether it is iconic. The client object learns its window's
 * id from the line the child prints, so construction waits up to ten seconds for it. The iconify
 * functions share no state with that object: each opens its own X connection and takes a plain
 * window id.
 */
#include "tavix_test/x_test_client.hpp"

#include <unistd.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace tavix::test {

XTestClient::XTestClient(int width, int height, int x, int y, const std::string& title) {
  // It ends by itself once its standard input closes.
  ChildOptions options;
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  options.stop_signal = 0;
  if (!process_.start({TAVIX_TEST_X_CLIENT, std::to_string(width), std::to_string(height), std::to_string(x),
                       std::to_string(y), title},
                      std::move(options)))
    return;
  pid_ = process_.pid();
  // The number starts after the 7 characters of "window ", so "window 4194305" gives 4194305.
  // Without such a line in time, window_ keeps its initial value.
  if (auto line = process_.read_line("window ", std::chrono::seconds(10)))
    window_ = static_cast<std::uint32_t>(std::strtoul(line->c_str() + 7, nullptr, 10));
}

XTestClient::~XTestClient() { process_.stop(std::chrono::seconds(1)); }

void XTestClient::send(const std::string& command) {
  // The client acts only on whole lines, so the newline is what makes it run the command.
  const std::string line = command + "\n";
  [[maybe_unused]] auto n = ::write(process_.in(), line.data(), line.size());
}

QuadrantCheck check_quadrants(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                              const std::uint32_t expected[4], int tolerance) {
  QuadrantCheck out;
  out.matches = width >= 2 && height >= 2;
  // An odd size gives its spare column or row to the right or bottom: width 5 splits into columns
  // 0-1 and 2-4.
  const std::uint32_t hw = width / 2, hh = height / 2;
  for (int q = 0; q < 4; ++q) {
    const std::uint32_t x0 = (q % 2) ? hw : 0, x1 = (q % 2) ? width : hw;
    const std::uint32_t y0 = (q / 2) ? hh : 0, y1 = (q / 2) ? height : hh;
    std::uint64_t sum[3] = {0, 0, 0}, n = 0;
    for (std::uint32_t y = y0; y < y1; ++y)
      for (std::uint32_t x = x0; x < x1; ++x) {
        const auto* p = bgra + (static_cast<std::size_t>(y) * width + x) * 4;
        sum[0] += p[2];
        sum[1] += p[1];
        sum[2] += p[0];
        ++n;
      }
    if (n == 0) {
      out.matches = false;
      continue;
    }
    std::uint32_t mean = 0;
    for (int ch = 0; ch < 3; ++ch) {
      const auto m = static_cast<int>(sum[ch] / n);
      // Expected colours are 0xRRGGBB while pixels are stored B, G, R; the sums are already in R,
      // G, B order, so the shifts run 16, 8, 0.
      const int want = static_cast<int>((expected[q] >> (16 - 8 * ch)) & 0xFF);
      if (std::abs(m - want) > tolerance) out.matches = false;
      mean |= static_cast<std::uint32_t>(m) << (16 - 8 * ch);
    }
    out.means[q] = mean;
  }
  return out;
}

namespace {

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                      nullptr);
  const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return atom;
}

void ask_to_iconify(xcb_connection_t* c, std::uint32_t window) {
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = window;
  ev.type = intern(c, "WM_CHANGE_STATE");
  ev.data.data32[0] = 3;  // IconicState
  const auto root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  // Window managers listen on the root window with these masks, so the request reaches them rather
  // than the client.
  xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&ev));
  xcb_flush(c);
}

// A window without WM_STATE yields a reply of format 0, which counts as not iconic.
bool iconic_on(xcb_connection_t* c, std::uint32_t window) {
  const xcb_atom_t state = intern(c, "WM_STATE");
  if (state == XCB_ATOM_NONE) return false;
  auto* reply = xcb_get_property_reply(c, xcb_get_property(c, 0, window, state, state, 0, 2), nullptr);
  const bool out = reply && reply->format == 32 && xcb_get_property_value_length(reply) >= 4 &&
                   static_cast<const std::uint32_t*>(xcb_get_property_value(reply))[0] == 3;
  std::free(reply);
  return out;
}

}  // namespace

bool iconify_through_window_manager(std::uint32_t window, std::chrono::milliseconds limit) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return false;
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  bool iconic = false;
  for (int i = 0; !iconic && std::chrono::steady_clock::now() < until; ++i) {
    // With 50 ms sleeps, the request is repeated about every half second until the state changes
    // or the limit passes.
    if (i % 10 == 0) ask_to_iconify(c, window);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    iconic = iconic_on(c, window);
  }
  xcb_disconnect(c);
  return iconic;
}

bool window_iconic(std::uint32_t window) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  // A failed connection also reads as false; it must still be disconnected to free it.
  const bool out = !xcb_connection_has_error(c) && iconic_on(c, window);
  xcb_disconnect(c);
  return out;
}

}  // namespace tavix::test
