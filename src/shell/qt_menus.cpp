/*
 * Serves the pages' menu and image calls from one table of numbered resources, each owned by the
 * window label that made it. `handle` routes a call to `menu_op`, `image_op` or `popup`. Menus
 * hold only the ids of their children, which are looked up again at each use. `popup` has `fill`
 * build a QMenu from those nodes and answers from the event loop after the menu has hidden.
 * `shown_` finds the open popup of a menu; `popups_` lets the destructor reach those not yet
 * deleted. Nothing here locks, so the calls belong on the thread that runs Qt's widgets.
 */
#include "shell/qt_menus.hpp"

#include <QAction>
#include <QCursor>
#include <QIcon>
#include <QKeySequence>
#include <QMenu>
#include <QPixmap>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "logging/log.hpp"
#include "logging/redact.hpp"

namespace tavix::shell::qt {
namespace {

// Menus nest this deep at most; nobody needs more, and it bounds the
// recursion of building a popup.
constexpr int kMaxDepth = 16;
// Larger icons are refused before any pixel is copied.
constexpr std::uint32_t kMaxImageSide = 4096;

QString qs(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// "CmdOrCtrl+Shift+D" and friends, in the form QKeySequence reads.
QKeySequence accelerator(const std::string& text) {
  QString t = qs(text);
  // The long names come first: replacing `Command` before them would turn `CommandOrControl` into
  // `CtrlOrControl`. "CmdOrCtrl+Shift+D" ends as "Ctrl+Shift+D".
  for (const char* alias : {"CommandOrControl", "CmdOrCtrl", "CmdOrControl", "CommandOrCtrl", "Command", "Cmd"})
    t.replace(QString::fromLatin1(alias), QStringLiteral("Ctrl"), Qt::CaseInsensitive);
  t.replace(QStringLiteral("Option"), QStringLiteral("Alt"), Qt::CaseInsensitive);
  t.replace(QStringLiteral("Super"), QStringLiteral("Meta"), Qt::CaseInsensitive);
  return QKeySequence(t, QKeySequence::PortableText);
}

// What a popup shows, read back from the QMenu itself.
json::Json shown_items(const QMenu& menu, int depth) {
  json::Json out = json::Json::array();
  for (const QAction* action : menu.actions()) {
    if (action->isSeparator()) {
      out.push_back({{"separator", true}});
      continue;
    }
    json::Json item = {{"text", action->text().toStdString()}, {"enabled", action->isEnabled()}};
    if (action->isCheckable()) item["checked"] = action->isChecked();
    if (action->menu() != nullptr && depth < kMaxDepth) item["items"] = shown_items(*action->menu(), depth + 1);
    out.push_back(std::move(item));
  }
  return out;
}

// Read once and kept, so a later change of the variable has no effect. Unset, empty and `0` mean
// off, and anything else means on.
bool trace_menus() {
  static const bool on = [] {
    const char* v = std::getenv("TAVIX_TRACE_MENUS");
    return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
  }();
  return on;
}

// The index is the numeric value of `Kind`, so the names must stay in the order of that enum.
const char* kind_name(int kind) {
  static const char* const names[] = {"Menu", "Submenu", "MenuItem", "Check", "Icon", "Predefined"};
  return names[kind];
}

}  // namespace

MenuService::MenuService(FindWindow find_window, FindAsset find_asset)
    : find_window_(std::move(find_window)), find_asset_(std::move(find_asset)) {}

// A popup that outlived the service would call back into it when it closed,
// or when the answer of one already closed came due: each goes with it, and
// its page gets the reply channel's answer for a call that ended unanswered.
MenuService::~MenuService() {
  shown_.clear();
  // A popup that Qt has already deleted left a null pointer here, and deleting null does nothing.
  for (const auto& menu : popups_) delete menu.data();
}

void MenuService::handle(const std::string& label, const std::string& service, const std::string& op,
                         const json::Json& args, ReplyChannel reply) {
  const std::string command = "plugin:" + service + "|" + op;
  json::CommandArgs a(command, &args);
  // A popup's answer comes when the menu closes, so `popup` takes the reply channel with it. The
  // other operations return a result, which is sent at the end.
  if (service == "menu" && op == "popup") return popup(label, a, args, std::move(reply));
  // Stays the answer when no branch below matches, such as a `resources` operation other than
  // `close`.
  Result<json::Json> done = fail("Command " + command + " not found");
  if (service == "menu") {
    done = menu_op(label, op, a, args);
  } else if (service == "image") {
    done = image_op(label, op, a);
  } else if (service == "resources" && op == "close") {
    auto rid = a.required<std::uint32_t>("rid");
    if (!rid) return reply.error_text(rid.error());
    auto it = resources_.find(*rid);
    // A resource of another window gets the same answer as one that does not exist.
    if (it == resources_.end() || it->second.owner != label)
      return reply.error_text("resource not found: " + std::to_string(*rid));
    resources_.erase(it);
    close_popup(*rid);
    // The id must leave every list of children too, because `describe` looks children up with
    // `at`, which throws for a missing id.
    for (auto& [_, r] : resources_)
      if (r.node) std::erase(r.node->children, *rid);
    done = json::Json(nullptr);
  }
  if (!done) return reply.error_text(done.error());
  reply.ok(*done);
}

void MenuService::release_all_of(const std::string& label) {
  std::vector<std::uint32_t> menus;
  // Collected before the erase, since afterwards nothing tells which open popups were this
  // window's.
  for (const auto& [rid, r] : resources_)
    if (r.owner == label && shown_.count(rid) != 0) menus.push_back(rid);
  // No list of children needs mending here: a menu takes only items of its own window, so they all
  // go together.
  std::erase_if(resources_, [&](const auto& entry) { return entry.second.owner == label; });
  for (auto rid : menus) close_popup(rid);
}

void MenuService::close_popup(std::uint32_t rid) {
  auto it = shown_.find(rid);
  if (it == shown_.end()) return;
  // Copied out because the erase ends the iterator. The pointer is null if the menu was deleted in
  // the meantime, and then there is nothing to close.
  QPointer<QMenu> menu = it->second;
  shown_.erase(it);
  // Hiding answers the popup's call (null: nothing was chosen).
  if (menu) menu->close();
}

// Stores the node under the next number with the window as its owner. An item without an id gets
// one from that number, so resource 7 becomes `menu-item-7`, because the id is what a popup
// answers with when the item is chosen. Separators cannot be chosen and keep theirs empty.
Result<std::uint32_t> MenuService::make_node(const std::string& label, Node node) {
  const std::uint32_t rid = next_rid_++;
  if (node.id.empty() && node.kind != Kind::Separator) node.id = "menu-item-" + std::to_string(rid);
  resources_[rid] = Resource{label, std::move(node), {}};
  return rid;
}

// A missing number, another window's resource and an image all fail alike. The pointer leads into
// the table, so it must not be used once that entry is erased.
Result<MenuService::Node*> MenuService::node_of(const std::string& label, std::uint32_t rid) {
  auto it = resources_.find(rid);
  if (it == resources_.end() || it->second.owner != label || !it->second.node)
    return fail("menu resource not found: " + std::to_string(rid));
  return &*it->second.node;
}

Result<MenuService::Node*> MenuService::container_of(const std::string& label, std::uint32_t rid) {
  auto node = node_of(label, rid);
  if (!node) return node;
  if ((*node)->kind != Kind::Menu && (*node)->kind != Kind::Submenu)
    return fail("menu resource " + std::to_string(rid) + " holds no items");
  return node;
}

// A resource without a node is an image; that is the one mark that tells the two apart.
Result<const QImage*> MenuService::image_of(const std::string& label, std::uint32_t rid) {
  auto it = resources_.find(rid);
  if (it == resources_.end() || it->second.owner != label || it->second.node)
    return fail("image resource not found: " + std::to_string(rid));
  return &it->second.image;
}

// Answers whether `rid` is `container` itself or sits anywhere below it, by walking the children
// depth first. A number that names no node holds nothing.
bool MenuService::contains(std::uint32_t container, std::uint32_t rid, int depth) const {
  if (container == rid) return true;
  if (depth > kMaxDepth) return true;  // treat as a cycle: refuse
  auto it = resources_.find(container);
  if (it == resources_.end() || !it->second.node) return false;
  for (auto child : it->second.node->children)
    if (contains(child, rid, depth + 1)) return true;
  return false;
}

// The item ids of `list` (an array of resource ids), each the caller's own
// and none holding `container` (a menu inside itself would never end).
Result<std::vector<std::uint32_t>> MenuService::items_for(const std::string& label, std::uint32_t container,
                                                          const json::Json& list) {
  auto rids = json::decode<std::vector<std::uint32_t>>(list);
  if (!rids) return fail("invalid menu items: " + rids.error());
  // The whole list is checked before the caller gets any of it, so a bad item leaves the menu as
  // it was. The same id may appear more than once.
  for (auto rid : *rids) {
    auto node = node_of(label, rid);
    if (!node) return fail(node.error());
    if ((*node)->kind == Kind::Menu) return fail("a menu cannot be an item; use a submenu");
    // Asks whether the new child already holds the menu it is to go into. Putting submenu 5 into
    // submenu 3 is refused when 3 is somewhere below 5, and so is putting 3 into itself.
    if (contains(rid, container)) return fail("menu resource " + std::to_string(rid) + " would contain itself");
  }
  return rids;
}

// The number must name a node that is still in the table: `at` throws for a missing one, and the
// node is read without a check.
json::Json MenuService::describe(std::uint32_t rid) const {
  const auto& node = *resources_.at(rid).node;
  return {{"rid", rid}, {"kind", kind_name(static_cast<int>(node.kind))}, {"id", node.id}};
}

Result<json::Json> MenuService::menu_op(const std::string& label, const std::string& op, const json::CommandArgs& a,
                                        const json::Json& args) {
  if (op == "new") {
    auto kind = a.required<std::string>("kind");
    if (!kind) return fail(kind.error());
    static const std::pair<std::string_view, Kind> kinds[] = {
        {"Menu", Kind::Menu},   {"Submenu", Kind::Submenu}, {"MenuItem", Kind::Item},
        {"Check", Kind::Check}, {"Icon", Kind::Icon},       {"Predefined", Kind::Separator}};
    const auto found = std::find_if(std::begin(kinds), std::end(kinds),
                                    [&](const auto& k) { return k.first == *kind; });
    if (found == std::end(kinds)) return fail("unknown menu item kind " + *kind);
    Node node;
    node.kind = found->second;
    // A named object, because `options` may refer to it for the rest of the branch. Options that
    // are absent or not an object thus count as empty, and the defaults below apply.
    const json::Json empty = json::Json::object();
    const json::Json& options = args.contains("options") && args["options"].is_object() ? args["options"] : empty;
    std::string bad;
    // The pointer argument only tells the compiler which type to read. A missing value and an
    // invalid one both come back empty; only the invalid one sets `bad`, which keeps the first
    // message.
    auto opt = [&]<class T>(const char* key, T* /*tag*/) -> std::optional<T> {
      auto v = json::field<std::optional<T>>(options, key);
      if (!v) {
        if (bad.empty()) bad = "invalid menu item option `" + std::string(key) + "`: " + v.error();
        return std::nullopt;
      }
      return *v;
    };
    auto id = opt("id", static_cast<std::string*>(nullptr));
    auto text = opt("text", static_cast<std::string*>(nullptr));
    auto enabled = opt("enabled", static_cast<bool*>(nullptr));
    auto checked = opt("checked", static_cast<bool*>(nullptr));
    auto accel = opt("accelerator", static_cast<std::string*>(nullptr));
    auto icon = opt("icon", static_cast<std::uint32_t*>(nullptr));
    auto predefined = opt("item", static_cast<std::string*>(nullptr));
    // Has to come before the values are used, since an invalid option would otherwise pass for one
    // left out.
    if (!bad.empty()) return fail(bad);
    node.id = id.value_or("");
    node.text = text.value_or("");
    node.enabled = enabled.value_or(true);
    node.checked = checked.value_or(false);
    node.accelerator = accel.value_or("");
    // Leaving `item` out means a separator, which is the one predefined item accepted.
    if (node.kind == Kind::Separator && predefined.value_or("Separator") != "Separator")
      return fail("predefined menu item " + *predefined + " is not available on this platform");
    if (icon) {
      // The image must belong to the caller now, but it can still be closed later, so `fill` looks
      // it up again.
      if (auto image = image_of(label, *icon); !image) return fail(image.error());
      node.icon = icon;
    }
    auto rid = make_node(label, node);
    if (!rid) return fail(rid.error());
    // The node is already in the table, because the items are checked against its number to keep
    // it from containing itself. If an item is refused the entry is taken out again, so a failed
    // `new` leaves no resource behind. For kinds that hold no items the option is ignored.
    if (options.contains("items") && (node.kind == Kind::Menu || node.kind == Kind::Submenu)) {
      auto items = items_for(label, *rid, options["items"]);
      if (!items) {
        resources_.erase(*rid);
        return fail(items.error());
      }
      resources_[*rid].node->children = std::move(*items);
    }
    // The id is read from the table because `make_node` may have filled it in; the local `node`
    // was copied and still has the old one.
    return json::Json{{"rid", *rid}, {"id", resources_[*rid].node->id}};
  }

  if (op == "create_default" || op == "set_as_app_menu" || op == "set_as_window_menu" ||
      op == "set_as_windows_menu_for_nsapp" || op == "set_as_help_menu_for_nsapp")
    return fail("menu operation " + op + " is not available on this platform");

  // Each operation from here on works on an existing resource; `new` had none to name.
  auto rid = a.required<std::uint32_t>("rid");
  if (!rid) return fail(rid.error());

  if (op == "append" || op == "prepend" || op == "insert") {
    auto menu = container_of(label, *rid);
    if (!menu) return fail(menu.error());
    if (!args.contains("items")) return fail(a.error_text("items", "command missing required key items"));
    auto items = items_for(label, *rid, args["items"]);
    if (!items) return fail(items.error());
    auto& children = (*menu)->children;
    std::size_t at = op == "prepend" ? 0 : children.size();
    if (op == "insert") {
      auto position = a.required<std::uint32_t>("position");
      if (!position) return fail(position.error());
      // A position past the end means the end, so the insert below stays in range.
      at = std::min<std::size_t>(*position, children.size());
    }
    // Children 4 and 5 with 8 and 9 inserted at 1 become 4, 8, 9, 5. The list changes only here,
    // after every argument has been checked.
    children.insert(children.begin() + static_cast<std::ptrdiff_t>(at), items->begin(), items->end());
    return json::Json(nullptr);
  }
  if (op == "remove" || op == "remove_at") {
    auto menu = container_of(label, *rid);
    if (!menu) return fail(menu.error());
    auto& children = (*menu)->children;
    if (op == "remove") {
      auto item = a.required<std::uint32_t>("item");
      if (!item) return fail(item.error());
      // Takes out every occurrence of the item, and an item that is not in the list is no error.
      // Its resource stays and can be added again.
      std::erase(children, *item);
      return json::Json(nullptr);
    }
    auto position = a.required<std::uint32_t>("position");
    if (!position) return fail(position.error());
    // Nothing at that position is answered with null and not with an error.
    if (*position >= children.size()) return json::Json(nullptr);
    // Kept before the erase shifts the list. Unlike `remove`, this takes out one occurrence only,
    // and the resource stays in the table for `describe` to read.
    const auto removed = children[*position];
    children.erase(children.begin() + *position);
    return describe(removed);
  }
  if (op == "items" || op == "get") {
    auto menu = container_of(label, *rid);
    if (!menu) return fail(menu.error());
    if (op == "items") {
      json::Json out = json::Json::array();
      for (auto child : (*menu)->children) out.push_back(describe(child));
      return out;
    }
    auto id = a.required<std::string>("id");
    if (!id) return fail(id.error());
    // Ids chosen by a page need not be unique, so the first match in menu order wins. Submenus are
    // not searched.
    for (auto child : (*menu)->children)
      if (resources_.at(child).node->id == *id) return describe(child);
    return json::Json(nullptr);
  }

  auto node = node_of(label, *rid);
  if (!node) return fail(node.error());
  // The operations below take a node of any kind and change only the node. A popup that is already
  // open keeps what it was built with, and the next one shows the change.
  Node& n = **node;
  if (op == "text") return json::Json(n.text);
  if (op == "is_enabled") return json::Json(n.enabled);
  if (op == "is_checked") return json::Json(n.checked);
  if (op == "set_text" || op == "set_accelerator") {
    // Without a value the text or accelerator is cleared.
    auto text = a.optional<std::string>("text");
    if (op == "set_accelerator") text = a.optional<std::string>("accelerator");
    if (!text) return fail(text.error());
    (op == "set_text" ? n.text : n.accelerator) = text->value_or("");
    return json::Json(nullptr);
  }
  if (op == "set_enabled" || op == "set_checked") {
    auto value = a.required<bool>(op == "set_enabled" ? "enabled" : "checked");
    if (!value) return fail(value.error());
    (op == "set_enabled" ? n.enabled : n.checked) = *value;
    return json::Json(nullptr);
  }
  if (op == "set_icon") {
    auto icon = a.optional<std::uint32_t>("icon");
    if (!icon) return fail(icon.error());
    if (*icon)
      if (auto image = image_of(label, **icon); !image) return fail(image.error());
    // Without an icon in the call the item loses the one it had.
    n.icon = *icon;
    return json::Json(nullptr);
  }
  return fail("Command plugin:menu|" + op + " not found");
}

Result<json::Json> MenuService::image_op(const std::string& label, const std::string& op, const json::CommandArgs& a) {
  auto keep = [&](QImage image) -> json::Json {
    const std::uint32_t rid = next_rid_++;
    Resource r;
    r.owner = label;
    // Images are kept at 4 bytes a pixel whatever they came as, because the `rgba` operation reads
    // the rows that way.
    r.image = image.convertToFormat(QImage::Format_RGBA8888);
    resources_[rid] = std::move(r);
    return json::Json{{"rid", rid}};
  };
  auto decoded = [&](const std::string& bytes) -> Result<json::Json> {
    // The byte array borrows the string's memory without copying it, so `bytes` has to last until
    // the decoding is done.
    QImage image = QImage::fromData(QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size())));
    if (image.isNull()) return fail("image could not be decoded");
    if (static_cast<std::uint32_t>(image.width()) > kMaxImageSide ||
        static_cast<std::uint32_t>(image.height()) > kMaxImageSide)
      return fail("image is larger than " + std::to_string(kMaxImageSide) + " pixels on a side");
    return keep(std::move(image));
  };

  if (op == "new") {
    auto rgba = a.required<std::vector<std::uint8_t>>("rgba");
    auto width = a.required<std::uint32_t>("width");
    auto height = a.required<std::uint32_t>("height");
    if (!rgba) return fail(rgba.error());
    if (!width) return fail(width.error());
    if (!height) return fail(height.error());
    if (*width == 0 || *height == 0 || *width > kMaxImageSide || *height > kMaxImageSide)
      return fail("image size must be between 1 and " + std::to_string(kMaxImageSide) + " pixels on a side");
    // The copy below reads width × 4 bytes for each row without looking at the length again, so
    // the sizes must match exactly: 2 by 3 pixels need 24 bytes.
    if (rgba->size() != std::size_t{*width} * *height * 4)
      return fail("image data holds " + std::to_string(rgba->size()) + " bytes, not width × height × 4");
    QImage image(static_cast<int>(*width), static_cast<int>(*height), QImage::Format_RGBA8888);
    // Each row goes where QImage keeps that line. At width 2, row 1 is read from byte 8 of the
    // data.
    for (int y = 0; y < image.height(); ++y)
      std::memcpy(image.scanLine(y), rgba->data() + std::size_t{*width} * 4 * static_cast<std::size_t>(y),
                  std::size_t{*width} * 4);
    return keep(std::move(image));
  }
  if (op == "from_bytes") {
    auto bytes = a.required<std::vector<std::uint8_t>>("bytes");
    if (!bytes) return fail(bytes.error());
    return decoded(std::string(bytes->begin(), bytes->end()));
  }
  if (op == "from_path") {
    // Pages name images of our own embedded assets ("/icons/x.png"); the
    // disk is not theirs to read.
    auto path = a.required<std::string>("path");
    if (!path) return fail(path.error());
    std::optional<std::string> bytes;
    // An empty path, one without a leading slash and a service without an asset finder all end in
    // the failure below.
    if (!path->empty() && path->front() == '/' && find_asset_) bytes = find_asset_(*path);
    if (!bytes) return fail("image not found in the embedded assets: " + *path);
    return decoded(*bytes);
  }
  if (op == "rgba" || op == "size") {
    auto rid = a.required<std::uint32_t>("rid");
    if (!rid) return fail(rid.error());
    auto image = image_of(label, *rid);
    if (!image) return fail(image.error());
    const QImage& img = **image;
    if (op == "size") return json::Json{{"width", img.width()}, {"height", img.height()}};
    json::Json out = json::Json::array();
    for (int y = 0; y < img.height(); ++y) {
      const auto* row = img.constScanLine(y);
      // One number for each byte of the pixels, row after row, which is the form `new` takes in
      // `rgba`.
      for (int x = 0; x < img.width() * 4; ++x) out.push_back(row[x]);
    }
    return out;
  }
  return fail("Command plugin:image|" + op + " not found");
}

// Turns the children of a node into Qt actions, going down into submenus, and notes in `actions`
// which resource each entry that can be chosen came from. Submenu titles are not noted, since
// clicking one only opens it.
void MenuService::fill(QMenu& menu, const Node& node, std::map<const void*, std::uint32_t>& actions, int depth) const {
  for (auto rid : node.children) {
    auto it = resources_.find(rid);
    // A number that names no node any more is passed over, so the rest of the menu still shows.
    if (it == resources_.end() || !it->second.node) continue;
    const Node& child = *it->second.node;
    if (child.kind == Kind::Separator) {
      menu.addSeparator();
      continue;
    }
    QAction* action = nullptr;
    if (child.kind == Kind::Submenu) {
      QMenu* sub = menu.addMenu(qs(child.text));
      // At the depth limit the submenu is still listed but stays empty, which ends the recursion.
      if (depth < kMaxDepth) fill(*sub, child, actions, depth + 1);
      // The enabled state and the icon set below then apply to the submenu's title in its parent.
      action = sub->menuAction();
    } else {
      action = menu.addAction(qs(child.text));
      if (child.kind == Kind::Check) {
        action->setCheckable(true);
        action->setChecked(child.checked);
      }
      if (!child.accelerator.empty()) action->setShortcut(accelerator(child.accelerator));
      actions[action] = rid;
    }
    action->setEnabled(child.enabled);
    if (child.icon) {
      // The image may have been closed since the icon was set; the item then shows without one.
      auto image = resources_.find(*child.icon);
      if (image != resources_.end() && !image->second.node)
        action->setIcon(QIcon(QPixmap::fromImage(image->second.image)));
    }
  }
}

void MenuService::popup(const std::string& label, const json::CommandArgs& a, const json::Json& args,
                        ReplyChannel reply) {
  auto rid = a.required<std::uint32_t>("rid");
  if (!rid) return reply.error_text(rid.error());
  auto menu_node = container_of(label, *rid);
  if (!menu_node) return reply.error_text(menu_node.error());
  auto window_label = a.optional<std::string>("window");
  if (!window_label) return reply.error_text(window_label.error());

  // The anchor: logical pixels from the window's top-left (what a page
  // reads from its elements), or the pointer without one.
  QPoint global = QCursor::pos();
  if (args.contains("at") && !args["at"].is_null()) {
    auto x = json::field<double>(args["at"], "x");
    auto y = json::field<double>(args["at"], "y");
    if (!x || !y) return reply.error_text(a.error_text("at", !x ? x.error() : y.error()));
    // The `window` argument counts only here, for placing an anchored menu. Without it the calling
    // window is meant.
    QWidget* window = find_window_(window_label->value_or(label));
    if (window == nullptr) return reply.error_text("window not found: " + window_label->value_or(label));
    global = window->mapToGlobal(QPoint(qRound(*x), qRound(*y)));
  }

  auto* menu = new QMenu();
  // Named on the desktop, as accessibility tools and tests find it.
  menu->setWindowTitle(QStringLiteral("Tavix menu"));
  std::map<const void*, std::uint32_t> actions;
  fill(*menu, **menu_node, actions, 0);

  struct Outcome {
    std::optional<std::string> chosen;
    bool settled = false;
  };
  if (trace_menus())
    TAVIX_INFO("desktop_lib::shell", "{}",
               "shell: menu popup for '" + logging::neutralize(label) + "' shows " +
                   shown_items(*menu, 0).dump(-1, ' ', false, json::Json::error_handler_t::replace));
  // Shared, because the click handlers and the delayed answer use it after this method has
  // returned.
  auto outcome = std::make_shared<Outcome>();
  for (auto [action_ptr, item_rid] : actions) {
    auto* action = static_cast<QAction*>(const_cast<void*>(action_ptr));
    // The handler keeps the item's number and not a pointer to its node, because the node can be
    // released before the click.
    QObject::connect(action, &QAction::triggered, menu, [this, outcome, item = item_rid, label](bool checked) {
      auto node = node_of(label, item);
      if (!node) return;  // released while the menu was open
      // Qt has already toggled the action; the node takes over the new state so that the next
      // popup shows it.
      if ((*node)->kind == Kind::Check) (*node)->checked = checked;
      outcome->chosen = (*node)->id;
    });
  }
  // The chosen action fires after the menu hid; answer once both are done.
  QPointer<QMenu> guard(menu);
  const std::uint32_t menu_rid = *rid;
  QObject::connect(menu, &QMenu::aboutToHide, menu, [this, menu, guard, outcome, reply, menu_rid]() mutable {
    // The menu is the answer's context: deleted with the service, it takes
    // the pending answer with it.
    QTimer::singleShot(0, menu, [this, guard, outcome, reply, menu_rid]() mutable {
      // Each hide queues an answer, and only the first one to run counts.
      if (outcome->settled) return;
      outcome->settled = true;
      // If the same menu has been popped up again, `shown_` already holds the newer popup, whose
      // entry must stay.
      if (auto it = shown_.find(menu_rid); it != shown_.end() && it->second == guard) shown_.erase(it);
      reply.ok(outcome->chosen ? json::Json(*outcome->chosen) : json::Json(nullptr));
      if (guard) guard->deleteLater();
    });
  });
  // Answered at once, since the answer otherwise hangs on a menu hiding. It is not listed in
  // `shown_` or `popups_` yet, so deleting it is enough.
  if (menu->isEmpty()) {
    delete menu;
    return reply.ok(json::Json(nullptr));
  }
  // Must come before the new entry is stored, or it would close the popup about to be shown.
  close_popup(*rid);  // the same menu popped up again replaces its last popup
  shown_[*rid] = guard;
  // Drops the entries of popups deleted since, so the list does not grow with each one shown.
  std::erase_if(popups_, [](const QPointer<QMenu>& m) { return m.isNull(); });
  popups_.push_back(guard);
  // Returns without waiting for a choice; the reply goes out through the hide handler above.
  menu->popup(global);
}

}  // namespace tavix::shell::qt
