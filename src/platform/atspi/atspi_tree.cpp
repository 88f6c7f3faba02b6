#include "platform/atspi/atspi_tree.hpp"

#include <atspi/atspi-constants.h>
#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

// We speak the accessibility bus's D-Bus interfaces directly through GDBus
// rather than through libatspi: libatspi dispatches incoming events while it
// waits for a reply, and its event handlers make calls of their own, which
// deadlocks on the connection's dispatch lock when a browser is busy
// announcing changes. A plain connection with no signal subscriptions
// receives no events at all, and GDBus's calls are safe from any thread.

namespace tavix::platform::atspi {
namespace {

// One call to a busy browser can take a while; a hung one must not hold the
// caller for D-Bus's default of 25 seconds.
constexpr int kCallTimeoutMs = 500;
// Enough to reach a web document below a browser's frame; the search stops
// at the first document on screen anyway.
constexpr int kDocumentSearchDepth = 24;
constexpr std::size_t kDocumentSearchNodes = 2'000;

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using Connection = std::unique_ptr<GDBusConnection, ObjectUnref>;

// The accessibility bus, found once through the session bus and made anew
// if it closes (the session's bus launcher restarted).
class Bus {
 public:
  // A reference of the caller's own: another thread may replace a closed
  // connection meanwhile.
  Connection get() {
    std::lock_guard lock(mutex_);
    if (connection_ && g_dbus_connection_is_closed(connection_.get())) connection_.reset();
    if (!connection_) connection_ = connect();
    if (!connection_) return nullptr;
    return Connection(static_cast<GDBusConnection*>(g_object_ref(connection_.get())));
  }

 private:
  static Connection connect() {
    std::string address;
    if (const char* env = std::getenv("AT_SPI_BUS_ADDRESS"); env && *env) {
      address = env;
    } else {
      GError* error = nullptr;
      Connection session(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
      if (error) g_error_free(error);
      if (!session) return nullptr;
      Variant reply(g_dbus_connection_call_sync(session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error));
      if (error) g_error_free(error);
      if (!reply) return nullptr;
      const gchar* text = nullptr;
      g_variant_get(reply.get(), "(&s)", &text);
      address = text ? text : "";
    }
    if (address.empty()) return nullptr;
    GError* error = nullptr;
    Connection bus(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error));
    if (error) g_error_free(error);
    if (bus) g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    return bus;
  }

  std::mutex mutex_;
  Connection connection_;
};

Bus& bus() {
  static Bus* b = new Bus();  // lives for the process; GDBus keeps a thread of its own
  return *b;
}

// An accessible object: the bus name of its program and its object path.
struct Ref {
  std::string name;
  std::string path;
};

Variant call(GDBusConnection* c, const Ref& ref, const char* interface, const char* method, GVariant* args,
             const char* reply_type) {
  GError* error = nullptr;
  Variant reply(g_dbus_connection_call_sync(c, ref.name.c_str(), ref.path.c_str(), interface, method, args,
                                            G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs,
                                            nullptr, &error));
  if (error) g_error_free(error);
  return reply;
}

// A property as a variant of its own type, or null.
Variant property(GDBusConnection* c, const Ref& ref, const char* interface, const char* name) {
  Variant reply = call(c, ref, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name), "(v)");
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply.get(), "(v)", &value);
  return Variant(value);
}

std::string string_property(GDBusConnection* c, const Ref& ref, const char* interface, const char* name) {
  Variant v = property(c, ref, interface, name);
  if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING)) return {};
  return g_variant_get_string(v.get(), nullptr);
}

std::vector<Ref> children_of(GDBusConnection* c, const Ref& ref) {
  std::vector<Ref> out;
  Variant reply = call(c, ref, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "GetChildren", nullptr, "(a(so))");
  if (!reply) return out;
  GVariantIter* it = nullptr;
  g_variant_get(reply.get(), "(a(so))", &it);
  const gchar* name = nullptr;
  const gchar* path = nullptr;
  while (g_variant_iter_next(it, "(&s&o)", &name, &path)) {
    // The null object stands for "no child" in this protocol.
    if (std::string_view(path) == "/org/a11y/atspi/null") continue;
    out.push_back({name, path});
  }
  g_variant_iter_free(it);
  return out;
}

AtspiRole role_of(GDBusConnection* c, const Ref& ref) {
  Variant reply = call(c, ref, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "GetRole", nullptr, "(u)");
  if (!reply) return ATSPI_ROLE_INVALID;
  guint32 role = 0;
  g_variant_get(reply.get(), "(u)", &role);
  return static_cast<AtspiRole>(role);
}

bool has_state(GDBusConnection* c, const Ref& ref, AtspiStateType state) {
  Variant reply = call(c, ref, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "GetState", nullptr, "(au)");
  if (!reply) return false;
  GVariantIter* it = nullptr;
  g_variant_get(reply.get(), "(au)", &it);
  guint32 word = 0;
  bool set = false;
  for (unsigned index = 0; g_variant_iter_next(it, "u", &word); ++index) {
    if (index == static_cast<unsigned>(state) / 32) set = (word >> (static_cast<unsigned>(state) % 32)) & 1u;
  }
  g_variant_iter_free(it);
  return set;
}

std::optional<Rect> extents_of(GDBusConnection* c, const Ref& ref) {
  Variant reply = call(c, ref, ATSPI_DBUS_INTERFACE_COMPONENT, "GetExtents",
                       g_variant_new("(u)", static_cast<guint32>(ATSPI_COORD_TYPE_SCREEN)), "((iiii))");
  if (!reply) return std::nullopt;
  Rect r;
  g_variant_get(reply.get(), "((iiii))", &r.x, &r.y, &r.width, &r.height);
  if (r.width <= 0 || r.height <= 0) return std::nullopt;
  return r;
}

std::optional<std::uint32_t> process_of(GDBusConnection* c, const std::string& bus_name) {
  GError* error = nullptr;
  Variant reply(g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "GetConnectionUnixProcessID", g_variant_new("(s)", bus_name.c_str()),
                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                                            &error));
  if (error) g_error_free(error);
  if (!reply) return std::nullopt;
  guint32 pid = 0;
  g_variant_get(reply.get(), "(u)", &pid);
  return pid;
}

// The address of the page the frame shows: the first web document on
// screen, found without descending into documents (frames inside a page
// are documents too, and theirs is not the page's address).
std::optional<std::string> page_address_of(GDBusConnection* c, const Ref& frame) {
  std::vector<std::pair<Ref, int>> stack{{frame, 0}};
  std::size_t visited = 0;
  while (!stack.empty() && visited++ < kDocumentSearchNodes) {
    auto [ref, depth] = std::move(stack.back());
    stack.pop_back();
    if (role_of(c, ref) == ATSPI_ROLE_DOCUMENT_WEB) {
      if (!has_state(c, ref, ATSPI_STATE_SHOWING)) continue;
      Variant reply = call(c, ref, ATSPI_DBUS_INTERFACE_DOCUMENT, "GetAttributeValue", g_variant_new("(s)", "URI"),
                           "(s)");
      if (!reply) continue;
      const gchar* uri = nullptr;
      g_variant_get(reply.get(), "(&s)", &uri);
      if (uri && *uri) return std::string(uri);
      continue;
    }
    if (depth >= kDocumentSearchDepth) continue;
    auto kids = children_of(c, ref);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.emplace_back(std::move(*it), depth + 1);
  }
  return std::nullopt;
}

// What the nodes of one walk share: the connection, and the page's address,
// looked up once and only when the reader asks for it.
struct WalkContext {
  Connection connection;
  GDBusConnection* bus = nullptr;
  Ref frame;
  std::optional<std::optional<std::string>> page_address;

  const std::optional<std::string>& address() {
    if (!page_address) page_address = page_address_of(bus, frame);
    return *page_address;
  }
};

class AtspiNode final : public AccessibleNode {
 public:
  AtspiNode(Ref ref, std::shared_ptr<WalkContext> context) : ref_(std::move(ref)), context_(std::move(context)) {}

  std::string name() override { return string_property(bus(), ref_, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "Name"); }
  // Toolkits put their own identifiers in the object attributes: Chromium
  // its view class under "class", Firefox the element's DOM id under "id".
  std::string class_name() override { return attribute("class"); }
  std::string automation_id() override { return attribute("id"); }

  std::optional<std::string> value() override {
    Variant count = property(bus(), ref_, ATSPI_DBUS_INTERFACE_TEXT, "CharacterCount");
    if (!count || !g_variant_is_of_type(count.get(), G_VARIANT_TYPE_INT32)) return std::nullopt;
    gint32 n = g_variant_get_int32(count.get());
    if (n <= 0) return std::nullopt;
    Variant reply = call(bus(), ref_, ATSPI_DBUS_INTERFACE_TEXT, "GetText", g_variant_new("(ii)", 0, n), "(s)");
    if (!reply) return std::nullopt;
    const gchar* text = nullptr;
    g_variant_get(reply.get(), "(&s)", &text);
    return std::string(text ? text : "");
  }

  std::optional<Rect> bounds() override { return extents_of(bus(), ref_); }

  bool is_edit() override {
    AtspiRole r = role();
    if (r == ATSPI_ROLE_ENTRY) return true;
    return r == ATSPI_ROLE_TEXT && has_state(bus(), ref_, ATSPI_STATE_EDITABLE);
  }

  std::vector<std::unique_ptr<AccessibleNode>> children() override {
    std::vector<std::unique_ptr<AccessibleNode>> out;
    if (role() == ATSPI_ROLE_DOCUMENT_WEB) return out;
    for (auto& child : children_of(bus(), ref_)) out.push_back(std::make_unique<AtspiNode>(std::move(child), context_));
    return out;
  }

 private:
  GDBusConnection* bus() const { return context_->bus; }

  AtspiRole role() {
    if (!role_) role_ = role_of(bus(), ref_);
    return *role_;
  }

  std::string attribute(const char* key) {
    if (!attributes_) {
      attributes_.emplace();
      Variant reply = call(bus(), ref_, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "GetAttributes", nullptr, "(a{ss})");
      if (reply) {
        GVariantIter* it = nullptr;
        g_variant_get(reply.get(), "(a{ss})", &it);
        const gchar* k = nullptr;
        const gchar* v = nullptr;
        while (g_variant_iter_next(it, "{&s&s}", &k, &v)) attributes_->emplace_back(k, v);
        g_variant_iter_free(it);
      }
    }
    for (const auto& [k, v] : *attributes_) {
      if (k == key) return v;
    }
    return {};
  }

  Ref ref_;
  std::shared_ptr<WalkContext> context_;
  std::optional<AtspiRole> role_;
  std::optional<std::vector<std::pair<std::string, std::string>>> attributes_;
};

bool close_to(const Rect& a, const Rect& b) {
  auto near = [](int x, int y) { return std::abs(x - y) <= 4; };
  return near(a.x, b.x) && near(a.y, b.y) && near(a.width, b.width) && near(a.height, b.height);
}

std::optional<Ref> find_frame(GDBusConnection* c, const WindowQuery& query) {
  const Ref desktop{ATSPI_DBUS_NAME_REGISTRY, ATSPI_DBUS_PATH_ROOT};
  std::optional<Ref> by_extents;
  std::vector<Ref> showing;
  for (const Ref& app : children_of(c, desktop)) {
    if (process_of(c, app.name) != query.process_id) continue;
    for (Ref& frame : children_of(c, app)) {
      AtspiRole r = role_of(c, frame);
      if (r != ATSPI_ROLE_FRAME && r != ATSPI_ROLE_WINDOW && r != ATSPI_ROLE_DIALOG) continue;
      if (!query.title.empty() && string_property(c, frame, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "Name") == query.title)
        return std::move(frame);
      if (query.frame && !by_extents) {
        if (auto e = extents_of(c, frame); e && close_to(*e, *query.frame)) {
          by_extents = std::move(frame);
          continue;
        }
      }
      if (has_state(c, frame, ATSPI_STATE_SHOWING)) showing.push_back(std::move(frame));
    }
  }
  if (by_extents) return by_extents;
  if (showing.size() == 1) return std::move(showing.front());
  return std::nullopt;
}

// The digest's names of the roles, after the desktop toolkits' common
// widgets; a role with no counterpart there is "UIAUnknown".
std::string digest_role(AtspiRole role, bool editable) {
  switch (role) {
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON:
    case ATSPI_ROLE_PUSH_BUTTON_MENU: return "Button";
    case ATSPI_ROLE_CHECK_BOX: return "CheckBox";
    case ATSPI_ROLE_COMBO_BOX: return "ComboBox";
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
    case ATSPI_ROLE_SPIN_BUTTON: return "Edit";
    case ATSPI_ROLE_TEXT: return editable ? "Edit" : "Text";
    case ATSPI_ROLE_LINK: return "Hyperlink";
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON: return "Image";
    case ATSPI_ROLE_LIST_ITEM: return "ListItem";
    case ATSPI_ROLE_MENU: return "Menu";
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM: return "MenuItem";
    case ATSPI_ROLE_PROGRESS_BAR: return "ProgressBar";
    case ATSPI_ROLE_RADIO_BUTTON: return "RadioButton";
    case ATSPI_ROLE_SCROLL_BAR: return "ScrollBar";
    case ATSPI_ROLE_SLIDER: return "Slider";
    case ATSPI_ROLE_STATUS_BAR: return "StatusBar";
    case ATSPI_ROLE_PAGE_TAB_LIST: return "Tab";
    case ATSPI_ROLE_PAGE_TAB: return "TabItem";
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_CAPTION:
    case ATSPI_ROLE_HEADING:
    case ATSPI_ROLE_PARAGRAPH: return "Text";
    case ATSPI_ROLE_TOOL_BAR: return "ToolBar";
    case ATSPI_ROLE_TOOL_TIP: return "ToolTip";
    case ATSPI_ROLE_TREE:
    case ATSPI_ROLE_TREE_TABLE: return "Tree";
    case ATSPI_ROLE_TREE_ITEM: return "TreeItem";
    case ATSPI_ROLE_GROUPING:
    case ATSPI_ROLE_SECTION:
    case ATSPI_ROLE_FORM: return "Group";
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG: return "Window";
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_SCROLL_PANE:
    case ATSPI_ROLE_VIEWPORT:
    case ATSPI_ROLE_SPLIT_PANE: return "Pane";
    case ATSPI_ROLE_COLUMN_HEADER:
    case ATSPI_ROLE_ROW_HEADER:
    case ATSPI_ROLE_TABLE_COLUMN_HEADER:
    case ATSPI_ROLE_TABLE_ROW_HEADER: return "HeaderItem";
    case ATSPI_ROLE_SEPARATOR: return "Separator";
    default: return "UIAUnknown";
  }
}

// The states in one read: the words of the set, bit n of word n / 32.
std::vector<guint32> states_of(GDBusConnection* c, const Ref& ref) {
  std::vector<guint32> words;
  Variant reply = call(c, ref, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "GetState", nullptr, "(au)");
  if (!reply) return words;
  GVariantIter* it = nullptr;
  g_variant_get(reply.get(), "(au)", &it);
  guint32 word = 0;
  while (g_variant_iter_next(it, "u", &word)) words.push_back(word);
  g_variant_iter_free(it);
  return words;
}

bool in_states(const std::vector<guint32>& words, AtspiStateType state) {
  const auto index = static_cast<unsigned>(state) / 32;
  return index < words.size() && ((words[index] >> (static_cast<unsigned>(state) % 32)) & 1u);
}

std::vector<std::string> interfaces_of(GDBusConnection* c, const Ref& ref) {
  std::vector<std::string> out;
  Variant reply = call(c, ref, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "GetInterfaces", nullptr, "(as)");
  if (!reply) return out;
  GVariantIter* it = nullptr;
  g_variant_get(reply.get(), "(as)", &it);
  const gchar* name = nullptr;
  while (g_variant_iter_next(it, "&s", &name)) out.emplace_back(name);
  g_variant_iter_free(it);
  return out;
}

std::optional<std::string> text_of(GDBusConnection* c, const Ref& ref) {
  Variant count = property(c, ref, ATSPI_DBUS_INTERFACE_TEXT, "CharacterCount");
  if (!count || !g_variant_is_of_type(count.get(), G_VARIANT_TYPE_INT32)) return std::nullopt;
  const gint32 n = g_variant_get_int32(count.get());
  if (n <= 0) return std::string();
  Variant reply = call(c, ref, ATSPI_DBUS_INTERFACE_TEXT, "GetText", g_variant_new("(ii)", 0, n), "(s)");
  if (!reply) return std::nullopt;
  const gchar* text = nullptr;
  g_variant_get(reply.get(), "(&s)", &text);
  return std::string(text ? text : "");
}

std::optional<std::string> number_of(GDBusConnection* c, const Ref& ref) {
  Variant v = property(c, ref, ATSPI_DBUS_INTERFACE_VALUE, "CurrentValue");
  if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_DOUBLE)) return std::nullopt;
  char text[G_ASCII_DTOSTR_BUF_SIZE];
  return std::string(g_ascii_dtostr(text, sizeof text, g_variant_get_double(v.get())));
}

struct ElementWalk {
  GDBusConnection* c;
  const ElementWalkLimits& limits;
  std::size_t read = 0;

  bool stop() { return read >= limits.max_elements || (limits.should_stop && limits.should_stop()); }

  std::optional<ElementTreeNode> visit(const Ref& ref, int depth, bool inside_secure) {
    if (stop()) return std::nullopt;
    ++read;
    const AtspiRole role = role_of(c, ref);
    const auto states = states_of(c, ref);
    const bool editable = in_states(states, ATSPI_STATE_EDITABLE);
    const bool secure = inside_secure || role == ATSPI_ROLE_PASSWORD_TEXT;
    ElementTreeNode node;
    node.role = digest_role(role, editable);
    if (Variant name = property(c, ref, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "Name");
        name && g_variant_is_of_type(name.get(), G_VARIANT_TYPE_STRING))
      node.name = g_variant_get_string(name.get(), nullptr);
    const auto interfaces = interfaces_of(c, ref);
    auto implements = [&](const char* interface) {
      return std::find(interfaces.begin(), interfaces.end(), interface) != interfaces.end();
    };
    if (!secure) {
      // What a field holds, as an edit's value; a range's current number.
      if ((node.role == "Edit" || node.role == "ComboBox") && implements(ATSPI_DBUS_INTERFACE_TEXT))
        node.value = text_of(c, ref);
      else if (implements(ATSPI_DBUS_INTERFACE_VALUE)) node.value = number_of(c, ref);
    }
    if (implements(ATSPI_DBUS_INTERFACE_COMPONENT)) {
      Variant reply = call(c, ref, ATSPI_DBUS_INTERFACE_COMPONENT, "GetExtents",
                           g_variant_new("(u)", static_cast<guint32>(ATSPI_COORD_TYPE_SCREEN)), "((iiii))");
      if (reply) {
        Rect r;
        g_variant_get(reply.get(), "((iiii))", &r.x, &r.y, &r.width, &r.height);
        node.extents = r;
      }
    }
    if (depth < limits.max_depth) {
      for (const Ref& child : children_of(c, ref)) {
        if (stop()) break;
        if (auto kid = visit(child, depth + 1, secure)) node.children.push_back(std::move(*kid));
      }
    }
    return node;
  }
};

}  // namespace

std::optional<ElementTreeNode> read_element_tree(const WindowQuery& query, const ElementWalkLimits& limits) {
  if (query.process_id == 0) return std::nullopt;
  Connection connection = bus().get();
  if (!connection) return std::nullopt;
  std::optional<Ref> frame = find_frame(connection.get(), query);
  if (!frame) return std::nullopt;
  ElementWalk walk{connection.get(), limits};
  auto root = walk.visit(*frame, 0, false);
  // Stopped before the frame itself: an empty frame still says the window
  // was found.
  if (!root) return ElementTreeNode{};
  return root;
}

std::optional<FocusedAccessible> focused_accessible(std::uint32_t process_id) {
  if (process_id == 0) return std::nullopt;
  Connection connection = bus().get();
  if (!connection) return std::nullopt;
  GDBusConnection* c = connection.get();
  const Ref desktop{ATSPI_DBUS_NAME_REGISTRY, ATSPI_DBUS_PATH_ROOT};
  // Breadth first through what is on screen, bounded: a focused field sits
  // a few levels below its frame.
  constexpr std::size_t kNodeBudget = 4000;
  std::size_t visited = 0;
  std::optional<FocusedAccessible> found;
  for (const Ref& app : children_of(c, desktop)) {
    if (process_of(c, app.name) != process_id) continue;
    std::vector<Ref> level = children_of(c, app);
    for (int depth = 0; depth < 64 && !level.empty() && visited < kNodeBudget; ++depth) {
      std::vector<Ref> next;
      for (const Ref& node : level) {
        if (++visited > kNodeBudget) break;
        if (!has_state(c, node, ATSPI_STATE_SHOWING)) continue;
        if (has_state(c, node, ATSPI_STATE_FOCUSED)) {
          FocusedAccessible f;
          f.password = role_of(c, node) == ATSPI_ROLE_PASSWORD_TEXT;
          f.editable = has_state(c, node, ATSPI_STATE_EDITABLE);
          if (f.password) return f;
          found = f;
        }
        for (Ref& child : children_of(c, node)) next.push_back(std::move(child));
      }
      level = std::move(next);
    }
  }
  return found;
}

bool with_window_tree(const WindowQuery& query,
                      const std::function<void(AccessibleNode& frame, const std::optional<Rect>& extents,
                                               const DocumentAddress& document_address)>& visit) {
  if (query.process_id == 0) return false;
  Connection connection = bus().get();
  if (!connection) return false;
  GDBusConnection* c = connection.get();
  std::optional<Ref> frame = find_frame(c, query);
  if (!frame) return false;
  auto walk = std::make_shared<WalkContext>();
  walk->bus = c;
  walk->connection = std::move(connection);
  walk->frame = *frame;
  std::optional<Rect> extents = extents_of(c, *frame);
  AtspiNode root(*frame, walk);
  visit(root, extents, [walk] { return walk->address(); });
  return true;
}

}  // namespace tavix::platform::atspi
