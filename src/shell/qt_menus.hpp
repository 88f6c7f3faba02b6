#pragma once
// Native menus and their item icons for the pages (`plugin:menu|*`,
// `plugin:image|*`, `plugin:resources|close`). Only src/shell includes this.
//
// Menus, items and images are resources with a numeric id, owned by the
// window whose page made them: another window cannot use or free them, and
// closing the window frees them all. A menu is kept as plain records; each
// popup builds a fresh QMenu from them, so releasing an item while a popup
// is open cannot leave the popup with a dangling action. Releasing a menu
// that is popped up takes the popup off the screen (it answers null); so
// does the service's end (the call then ends without a reply).
//
// With TAVIX_TRACE_MENUS set in the environment, every popup logs the items
// it shows (text, enabled, checked) as Qt holds them, so a test can read a
// native menu as the user sees it. Nothing of it reaches a page. A popup's
// window is titled "Tavix menu".
//
// GUI thread only.

#include <QImage>
#include <QPoint>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "shell/invoke.hpp"

class QMenu;

namespace tavix::shell::qt {

class MenuService {
 public:
  // The window with this label, or null.
  using FindWindow = std::function<QWidget*(const std::string& label)>;
  // The bytes of an embedded asset at this URL path, or none.
  using FindAsset = std::function<std::optional<std::string>(const std::string& path)>;

  MenuService(FindWindow find_window, FindAsset find_asset);
  ~MenuService();
  MenuService(const MenuService&) = delete;
  MenuService& operator=(const MenuService&) = delete;

  // One call of the page in window `label`. Replies exactly once; a popup
  // replies when its menu closes, with the id of the chosen item or null.
  void handle(const std::string& label, const std::string& service, const std::string& op, const json::Json& args,
              ReplyChannel reply);

  // Frees every resource the window's page made (the window is closing).
  void release_all_of(const std::string& label);

  // Resources alive; for tests and leak checks.
  std::size_t resource_count() const { return resources_.size(); }

 private:
  enum class Kind { Menu, Submenu, Item, Check, Icon, Separator };
  struct Node {
    Kind kind = Kind::Item;
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::string accelerator;
    std::optional<std::uint32_t> icon;    // an image resource
    std::vector<std::uint32_t> children;  // menus and submenus only
  };
  struct Resource {
    std::string owner;  // window label
    std::optional<Node> node;
    QImage image;  // when not a node
  };

  Result<json::Json> menu_op(const std::string& label, const std::string& op, const json::CommandArgs& a,
                             const json::Json& args);
  Result<json::Json> image_op(const std::string& label, const std::string& op, const json::CommandArgs& a);
  void popup(const std::string& label, const json::CommandArgs& a, const json::Json& args, ReplyChannel reply);

  Result<std::uint32_t> make_node(const std::string& label, Node node);
  Result<Node*> node_of(const std::string& label, std::uint32_t rid);
  Result<Node*> container_of(const std::string& label, std::uint32_t rid);
  Result<const QImage*> image_of(const std::string& label, std::uint32_t rid);
  Result<std::vector<std::uint32_t>> items_for(const std::string& label, std::uint32_t container,
                                               const json::Json& list);
  bool contains(std::uint32_t container, std::uint32_t rid, int depth = 0) const;
  json::Json describe(std::uint32_t rid) const;
  void fill(QMenu& menu, const Node& node, std::map<const void*, std::uint32_t>& actions, int depth) const;
  // Takes the popup of menu `rid` off the screen, if it is shown.
  void close_popup(std::uint32_t rid);

  FindWindow find_window_;
  FindAsset find_asset_;
  std::map<std::uint32_t, Resource> resources_;
  std::map<std::uint32_t, QPointer<QMenu>> shown_;  // popped-up menus by their menu's id
  // Every popup not yet deleted, shown or waiting to answer.
  std::vector<QPointer<QMenu>> popups_;
  std::uint32_t next_rid_ = 1;
};

}  // namespace tavix::shell::qt
