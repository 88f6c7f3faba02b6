#include "platform/pointer/root_watch.hpp"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include "platform/xcb/xcb_connect.hpp"

namespace tavix::platform::pointer {

struct RootWatch::Impl {
  xcb_connection_t* c = nullptr;
  xcb_atom_t active = XCB_ATOM_NONE;
  xcb_atom_t stacking = XCB_ATOM_NONE;
  ~Impl() {
    if (c) xcb_disconnect(c);
  }
  xcb_atom_t atom(const char* name) { return xcb::atom(c, name); }
};

std::unique_ptr<RootWatch> RootWatch::open(const char* display) {
  auto connection = xcb::connect(display);
  if (!connection) return nullptr;
  auto impl = std::make_unique<Impl>();
  xcb_connection_t* c = impl->c = connection->c;
  impl->active = impl->atom("_NET_ACTIVE_WINDOW");
  impl->stacking = impl->atom("_NET_CLIENT_LIST_STACKING");
  const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
  auto cookie = xcb_change_window_attributes_checked(c, connection->root, XCB_CW_EVENT_MASK, &mask);
  if (auto* e = xcb_request_check(c, cookie)) {
    std::free(e);
    return nullptr;
  }
  return std::unique_ptr<RootWatch>(new RootWatch(std::move(impl)));
}

RootWatch::RootWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RootWatch::~RootWatch() = default;

int RootWatch::fd() const { return xcb_get_file_descriptor(impl_->c); }
bool RootWatch::broken() const { return xcb_connection_has_error(impl_->c) != 0; }

std::size_t RootWatch::drain() {
  std::size_t changes = 0;
  while (auto* e = xcb_poll_for_event(impl_->c)) {
    switch (e->response_type & 0x7f) {
      case XCB_CONFIGURE_NOTIFY:
      case XCB_MAP_NOTIFY:
      case XCB_UNMAP_NOTIFY:
      case XCB_DESTROY_NOTIFY:
      case XCB_CIRCULATE_NOTIFY:
      case XCB_REPARENT_NOTIFY: ++changes; break;
      case XCB_PROPERTY_NOTIFY: {
        const auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
        // A change of the stacking list is a reorder; of the active window,
        // the foreground change.
        if (p->atom == impl_->active || p->atom == impl_->stacking) ++changes;
        break;
      }
      default: break;
    }
    std::free(e);
  }
  return changes;
}

}  // namespace tavix::platform::pointer
