#include "platform/pointer/root_watch.hpp"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/xcb/xcb_connect.hpp"

namespace tavix::platform::pointer {

struct RootWatch::Impl {
  xcb_connection_t* c = nullptr;
  xcb_atom_t active = XCB_ATOM_NONE;
  xcb_atom_t stacking = XCB_ATOM_NONE;
  ~Impl() {
    if (c) xcb_disconnect(c);
  }
  xcb_window_t root = 0;
  std::vector<xcb_window_t> stacking_list;  // as last read
  xcb_atom_t atom(const char* name) { return xcb::atom(c, name); }
  // A window-list property of the root; empty when unset or unreadable.
  std::vector<xcb_window_t> root_windows(xcb_atom_t property) {
    std::vector<xcb_window_t> out;
    auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, root, property, XCB_ATOM_WINDOW, 0, 4096), nullptr);
    if (r == nullptr) return out;
    if (r->format == 32 && r->type == XCB_ATOM_WINDOW) {
      const auto* v = static_cast<const xcb_window_t*>(xcb_get_property_value(r));
      out.assign(v, v + xcb_get_property_value_length(r) / 4);
    }
    std::free(r);
    return out;
  }
};

std::unique_ptr<RootWatch> RootWatch::open(const char* display) {
  auto connection = xcb::connect(display);
  if (!connection) return nullptr;
  auto impl = std::make_unique<Impl>();
  xcb_connection_t* c = impl->c = connection->c;
  impl->active = impl->atom("_NET_ACTIVE_WINDOW");
  impl->stacking = impl->atom("_NET_CLIENT_LIST_STACKING");
  impl->root = connection->root;
  impl->stacking_list = impl->root_windows(impl->stacking);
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

std::size_t RootWatch::drain() { return drain_changes().size(); }

std::vector<RootChange> RootWatch::drain_changes() {
  using Kind = WindowChange;
  std::vector<RootChange> out;
  while (auto* e = xcb_poll_for_event(impl_->c)) {
    switch (e->response_type & 0x7f) {
      case XCB_CONFIGURE_NOTIFY:
        out.push_back({Kind::moved, reinterpret_cast<xcb_configure_notify_event_t*>(e)->window});
        break;
      case XCB_MAP_NOTIFY: out.push_back({Kind::shown, reinterpret_cast<xcb_map_notify_event_t*>(e)->window}); break;
      case XCB_UNMAP_NOTIFY:
        out.push_back({Kind::hidden, reinterpret_cast<xcb_unmap_notify_event_t*>(e)->window});
        break;
      case XCB_DESTROY_NOTIFY:
        out.push_back({Kind::destroyed, reinterpret_cast<xcb_destroy_notify_event_t*>(e)->window});
        break;
      case XCB_CIRCULATE_NOTIFY:
        out.push_back({Kind::reordered, reinterpret_cast<xcb_circulate_notify_event_t*>(e)->window});
        break;
      case XCB_REPARENT_NOTIFY:
        out.push_back({Kind::moved, reinterpret_cast<xcb_reparent_notify_event_t*>(e)->window});
        break;
      case XCB_PROPERTY_NOTIFY: {
        const auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
        if (p->atom == impl_->active) {
          const auto active = impl_->root_windows(impl_->active);
          out.push_back({Kind::foreground, active.empty() ? 0u : active.front()});
        } else if (p->atom == impl_->stacking) {
          // The clients whose place in the bottom-to-top list changed.
          auto now = impl_->root_windows(impl_->stacking);
          const auto& before = impl_->stacking_list;
          for (std::size_t i = 0; i < now.size(); ++i)
            if (i >= before.size() || before[i] != now[i]) out.push_back({Kind::reordered, now[i]});
          impl_->stacking_list = std::move(now);
        }
        break;
      }
      default: break;
    }
    std::free(e);
  }
  return out;
}

}  // namespace tavix::platform::pointer
