/*
 * Drives one window over an xcb connection that Impl owns and closes. Each request is sent in its
 * checked form and waited for before the next, so a call costs a round trip per request and stops
 * at the first one refused. Results are empty on success and hold the error's text otherwise.
 */
#include "platform/tab_window/tab_window.hpp"

#include <xcb/xcb.h>

#include <cstdlib>

#include "platform/xcb/xcb_connect.hpp"

namespace tavix::platform::tab_window {

struct TabWindowConnection::Impl {
  xcb_connection_t* c = nullptr;
  ~Impl() {
    if (c) xcb_disconnect(c);
  }
};

namespace {

// Blocks until the server has handled the request. The cookie must come from a `_checked` call,
// and the error is malloc'd by xcb, hence the free.
std::optional<std::string> checked(xcb_connection_t* c, xcb_void_cookie_t cookie, const char* what) {
  if (auto* e = xcb_request_check(c, cookie)) {
    const int code = e->error_code;
    std::free(e);
    return std::string(what) + " failed (X error " + std::to_string(code) + ")";
  }
  return std::nullopt;
}

}  // namespace

std::unique_ptr<TabWindowConnection> TabWindowConnection::open(const char* display) {
  auto connection = xcb::connect(display);
  if (!connection) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->c = connection->c;
  return std::unique_ptr<TabWindowConnection>(new TabWindowConnection(std::move(impl)));
}

TabWindowConnection::TabWindowConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TabWindowConnection::~TabWindowConnection() = default;

// xcb never clears this state, so a broken connection has to be replaced through open().
bool TabWindowConnection::broken() const { return xcb_connection_has_error(impl_->c) != 0; }

std::optional<std::string> TabWindowConnection::show_at(std::uint32_t window, std::int32_t x, std::int32_t y,
                                                        std::uint32_t width, std::uint32_t height,
                                                        std::optional<std::uint32_t> sibling) {
  auto* c = impl_->c;
  // Values go in the order of the mask bits, lowest first. A negative position survives the cast:
  // -5 becomes 0xFFFFFFFB, whose low 16 bits the server reads as -5.
  const std::uint32_t geometry[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), width, height};
  if (auto e = checked(
          c,
          xcb_configure_window_checked(
              c, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
              geometry),
          "the move"))
    return e;
  // Mapping a window that is already mapped does nothing, so show_at can be called again just to
  // move or restack.
  if (auto e = checked(c, xcb_map_window_checked(c, window), "the map")) return e;
  xcb_void_cookie_t stack;
  if (sibling) {
    // The sibling's bit is lower than the stack mode's, so it comes first.
    const std::uint32_t values[] = {*sibling, XCB_STACK_MODE_ABOVE};
    stack = xcb_configure_window_checked(c, window, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values);
  } else {
    const std::uint32_t values[] = {XCB_STACK_MODE_ABOVE};
    stack = xcb_configure_window_checked(c, window, XCB_CONFIG_WINDOW_STACK_MODE, values);
  }
  return checked(c, stack, "the restack");
}

std::optional<std::string> TabWindowConnection::unmap(std::uint32_t window) {
  return checked(impl_->c, xcb_unmap_window_checked(impl_->c, window), "the unmap");
}

}  // namespace tavix::platform::tab_window
