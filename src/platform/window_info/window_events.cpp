/*
 * Turns X events into a count of changes to other programs' windows. `open` selects events on the
 * root and takes a first, uncounted inventory into `Impl::clients`; after that the owner waits on
 * `fd` and calls `drain`, which passes each event to `Impl::handle`. That map is the shared state
 * the handlers compare against and update. Once a client list has been read, `managed` is set and
 * map, unmap and destroy events are ignored.
 */
#include "platform/window_info/window_events.hpp"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "platform/window_info/window_info.hpp"
#include "platform/xcb/xcb_connect.hpp"

namespace tavix::platform::window_info {

struct WindowChangeEvents::Impl {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  std::uint32_t own_pid = 0;
  std::unique_ptr<X11Connection> query;  // client pids
  xcb_atom_t client_list = XCB_ATOM_NONE, wm_state = XCB_ATOM_NONE, net_wm_state = XCB_ATOM_NONE,
             hidden = XCB_ATOM_NONE;
  bool managed = false;  // a window manager keeps the client list
  struct Client {
    bool foreign = true;
    bool iconic = false;
  };
  std::map<xcb_window_t, Client> clients;

  ~Impl() {
    if (c != nullptr) xcb_disconnect(c);
  }

  xcb_atom_t atom(const char* name) { return xcb::atom(c, name); }

  std::optional<std::vector<std::uint32_t>> cardinals(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
    auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, w, prop, type, 0, 16384), nullptr);
    if (r == nullptr) return std::nullopt;
    // None means no reply, no such property or items that are not 32 bits wide. A list that exists
    // but is empty gives an empty vector, so `sync_clients` still sees a window manager.
    std::optional<std::vector<std::uint32_t>> out;
    if (r->type != XCB_ATOM_NONE && r->format == 32) {
      const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r));
      out.emplace(v, v + xcb_get_property_value_length(r) / 4);
    }
    std::free(r);
    return out;
  }

  bool foreign(xcb_window_t w) {
    auto pid = window_client_pid(*query, w);
    // A window whose pid the server does not give counts as foreign; only a proven match is ours.
    return !pid || *pid != own_pid;
  }

  // WM_STATE Iconic, or _NET_WM_STATE holding _NET_WM_STATE_HIDDEN.
  bool iconic(xcb_window_t w) {
    if (auto s = cardinals(w, wm_state, wm_state); s && !s->empty() && (*s)[0] == 3) return true;
    if (auto s = cardinals(w, net_wm_state, XCB_ATOM_ATOM)) {
      for (auto a : *s)
        if (a == hidden) return true;
    }
    return false;
  }

  void watch(xcb_window_t w, Client& client) {
    if (!client.foreign) return;
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // Events are selected before the state is read. A change in between then shows up in the read
    // or arrives as an event; the other way round it could be lost.
    xcb_change_window_attributes(c, w, XCB_CW_EVENT_MASK, &mask);
    client.iconic = iconic(w);
  }

  // The client list changed: windows that came or went.
  std::size_t sync_clients(bool count) {
    auto list = cardinals(root, client_list, XCB_ATOM_WINDOW);
    if (!list) return 0;
    managed = true;
    std::size_t changes = 0;
    // The set drops duplicate ids and makes the lookups below cheap. With A and B known and a new
    // list of B, C and D, all foreign, A is erased and C and D are added: 3 changes.
    std::set<xcb_window_t> now(list->begin(), list->end());
    for (auto it = clients.begin(); it != clients.end();) {
      if (now.count(it->first) == 0) {
        changes += it->second.foreign ? 1 : 0;
        it = clients.erase(it);
      } else {
        ++it;
      }
    }
    for (auto w : now) {
      if (clients.count(w) != 0) continue;
      Client client{foreign(w), false};
      watch(w, client);
      changes += client.foreign ? 1 : 0;
      clients.emplace(w, client);
    }
    return count ? changes : 0;
  }

  std::size_t handle(xcb_generic_event_t* e) {
    // The top bit only marks events sent by another client, so it is masked off before the type is
    // compared.
    switch (e->response_type & 0x7F) {
      case XCB_PROPERTY_NOTIFY: {
        auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
        if (p->window == root) return p->atom == client_list ? sync_clients(true) : 0;
        if (p->atom != wm_state && p->atom != net_wm_state) return 0;
        auto it = clients.find(p->window);
        if (it == clients.end() || !it->second.foreign) return 0;
        const bool now = iconic(p->window);
        // Iconifying a window may change both WM_STATE and _NET_WM_STATE. The first event flips
        // the stored flag and the second finds it equal, so the step counts once.
        if (now == it->second.iconic) return 0;
        it->second.iconic = now;
        return 1;
      }
      case XCB_MAP_NOTIFY: {
        auto* m = reinterpret_cast<xcb_map_notify_event_t*>(e);
        if (managed || m->event != root || m->override_redirect) return 0;
        Client client{foreign(m->window), false};
        clients[m->window] = client;
        return client.foreign ? 1 : 0;
      }
      case XCB_UNMAP_NOTIFY:
      case XCB_DESTROY_NOTIFY: {
        // Both carry (event, window) first.
        auto* u = reinterpret_cast<xcb_unmap_notify_event_t*>(e);
        if (managed || u->event != root) return 0;
        auto it = clients.find(u->window);
        // An unmap followed by a destroy counts once, since the first erases the entry.
        // Override-redirect windows were not entered when mapped, so they end here too.
        if (it == clients.end()) return 0;
        const bool foreign_window = it->second.foreign;
        clients.erase(it);
        return foreign_window ? 1 : 0;
      }
      default: return 0;
    }
  }
};

WindowChangeEvents::WindowChangeEvents(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where `Impl` is complete, because `unique_ptr` needs the full type to delete it.
WindowChangeEvents::~WindowChangeEvents() = default;

std::unique_ptr<WindowChangeEvents> WindowChangeEvents::open(std::uint32_t own_process_id, const char* display) {
  auto connection = xcb::connect(display);
  if (!connection) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->c = connection->c;
  impl->root = connection->root;
  impl->own_pid = own_process_id;
  impl->query = X11Connection::open(display);
  if (!impl->query) return nullptr;
  impl->client_list = impl->atom("_NET_CLIENT_LIST");
  impl->wm_state = impl->atom("WM_STATE");
  impl->net_wm_state = impl->atom("_NET_WM_STATE");
  impl->hidden = impl->atom("_NET_WM_STATE_HIDDEN");
  const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
  // Selected before the first inventory, so that a window which comes or goes during it still
  // produces an event.
  xcb_change_window_attributes(impl->c, impl->root, XCB_CW_EVENT_MASK, &mask);
  impl->sync_clients(false);
  if (!impl->managed) {
    // No window manager: the mapped children of the root are the windows.
    if (auto* tree = xcb_query_tree_reply(impl->c, xcb_query_tree(impl->c, impl->root), nullptr)) {
      const auto* kids = xcb_query_tree_children(tree);
      for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
        auto* attrs = xcb_get_window_attributes_reply(impl->c, xcb_get_window_attributes(impl->c, kids[i]), nullptr);
        // The reply is null if the child vanished since the tree was read; `free` accepts that.
        if (attrs != nullptr && attrs->map_state != XCB_MAP_STATE_UNMAPPED && attrs->override_redirect == 0)
          impl->clients[kids[i]] = Impl::Client{impl->foreign(kids[i]), false};
        std::free(attrs);
      }
      std::free(tree);
    }
  }
  xcb_flush(impl->c);
  return std::unique_ptr<WindowChangeEvents>(new WindowChangeEvents(std::move(impl)));
}

int WindowChangeEvents::fd() const { return xcb_get_file_descriptor(impl_->c); }

std::size_t WindowChangeEvents::drain() {
  std::size_t changes = 0;
  // Handling an event can wait for replies, and events that arrive meanwhile are queued by xcb;
  // the loop takes those too before it ends.
  while (auto* e = xcb_poll_for_event(impl_->c)) {
    changes += impl_->handle(e);
    std::free(e);
  }
  xcb_flush(impl_->c);
  return changes;
}

bool WindowChangeEvents::broken() const { return xcb_connection_has_error(impl_->c) != 0; }

}  // namespace tavix::platform::window_info
