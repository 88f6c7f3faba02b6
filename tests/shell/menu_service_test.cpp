// The pages' native menus and item icons in a real QApplication under Xvfb,
// driven through the calls the pages make: what one window's page makes is
// its own, closing the window frees it all, bad calls answer errors, and a
// popup shows the items as they were built and answers the user's choice
// (or null) once it closes.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QMouseEvent>
#include <QWidget>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "qt_app_fixture.hpp"
#include "shell/invoke.hpp"
#include "shell/qt_menus.hpp"
#include "tavix_test/log_capture.hpp"

// The web engine, which the shell links, creates a GL context when the
// application starts, through Mesa's driver; the driver allocates in code it
// unloads at exit, where the fast unwinder stops, so LeakSanitizer would not
// see the web engine under it that scripts/lsan.supp names. The slow unwinder
// walks on to it. (Only a sanitized build reads this.)
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace tavix::shell::qt {
namespace {

using json::Json;

// Shared by the caller and the reply callback that `Page::call` makes, so a reply that comes
// later, as a popup's does, still has somewhere to land. While `done` is false, `ok` and `value`
// hold only their defaults: false and a null Json.
struct Answer {
  bool done = false;
  bool ok = false;
  Json value;
};

// One window's page, making its calls as the bridge hands them over.
class Page {
 public:
  // The label is what the service gets as the caller's identity, so two Page objects over one
  // service act as two windows. The service is held by reference and must outlive every call made
  // here, which is why a test that drops the service drops the page first.
  Page(MenuService& menus, std::string label) : menus_(menus), label_(std::move(label)) {}

  // Returns at once, answered or not: most calls have replied by then, but a popup replies only
  // after its menu closes. Callers must check `done`, or spin the event loop until it is set,
  // before they read the rest.
  std::shared_ptr<Answer> call(const std::string& service, const std::string& op, const Json& args) {
    auto answer = std::make_shared<Answer>();
    // The callback captures the shared pointer by value, so the Answer lives as long as either
    // side holds it, even if the caller has dropped its own copy before the reply arrives.
    menus_.handle(label_, service, op, args,
                  ReplyChannel("plugin:" + service + "|" + op, [answer](bool ok, std::string value) {
                    // The one-reply rule is checked here for every call in these tests, whichever
                    // test makes it. A second reply is recorded as a failure and then overwrites
                    // the first.
                    EXPECT_FALSE(answer->done) << "a second answer";
                    answer->done = true;
                    answer->ok = ok;
                    // Errors arrive as JSON text too: the bad-call cases below expect a JSON
                    // string in `value` when `ok` is false.
                    answer->value = Json::parse(value);
                  }));
    return answer;
  }
  // A call answered at once and without an error.
  Json ok(const std::string& service, const std::string& op, const Json& args) {
    // Not for a popup with items to show, which is unanswered when `call` returns and would fail
    // the check below.
    auto answer = call(service, op, args);
    EXPECT_TRUE(answer->done && answer->ok)
        << service << "|" << op << " " << args.dump() << " answered " << answer->value.dump();
    // After a failed check this still returns whatever came, null if nothing did, because a
    // function that returns a value cannot use a fatal assertion.
    return answer->value;
  }
  // Gives the new resource's id, or 0 when the reply holds none. The failure is already recorded
  // by `ok`, so the 0 only lets the test run on without reading a missing key.
  std::uint32_t make(const std::string& kind, const Json& options) {
    const Json made = ok("menu", "new", {{"kind", kind}, {"options", options}});
    return made.contains("rid") ? made["rid"].get<std::uint32_t>() : 0;
  }
  // The pixel list goes out as a JSON array of numbers, four per pixel: the 2 by 1 test image
  // takes 2 * 1 * 4 = 8 of them.
  std::uint32_t image(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& rgba) {
    const Json made = ok("image", "new", {{"rgba", rgba}, {"width", width}, {"height", height}});
    return made.contains("rid") ? made["rid"].get<std::uint32_t>() : 0;
  }

 private:
  MenuService& menus_;
  std::string label_;
};

// Encodes in memory, with no file involved. PNG is lossless and keeps alpha, so a decoded copy can
// be compared with the source pixels byte for byte.
std::vector<std::uint8_t> png_of(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return {bytes.begin(), bytes.end()};
}

// Two pixels, opaque red and half-transparent blue, in RGBA order.
const std::vector<std::uint8_t> kTwoPixels = {255, 0, 0, 255, 0, 0, 255, 128};

// The same two pixels as `kTwoPixels`, as a QImage to encode. Format_ARGB32 stores colour and
// alpha separately, not premultiplied, so the half-transparent pixel keeps its full blue of 255
// beside the alpha of 128.
QImage two_pixels() {
  QImage image(2, 1, QImage::Format_ARGB32);
  image.setPixelColor(0, 0, QColor(255, 0, 0, 255));
  image.setPixelColor(1, 0, QColor(0, 0, 255, 128));
  return image;
}

// Adds nothing to the base fixture; it gives these tests a suite name of their own.
class MenuServiceTest : public test::QtAppTest {};

TEST_F(MenuServiceTest, ResourcesAreTheirWindowsAndGoWithIt) {
  if (IsSkipped() || HasFatalFailure()) return;
  // No label resolves to a window and there is no asset reader. Nothing here needs either: the one
  // popup call in this test is to be refused because the menu belongs to another page.
  MenuService menus([](const std::string&) { return nullptr; }, nullptr);
  Page main(menus, "main"), settings(menus, "settings");

  const auto icon = main.image(2, 1, kTwoPixels);
  const auto share = main.make("MenuItem", {{"id", "share"}, {"text", "Share"}, {"icon", icon}});
  const auto mute = main.make("Check", {{"id", "mute"}, {"text", "Mute"}, {"checked", true}});
  const auto fps = main.make("MenuItem", {{"id", "fps-30"}, {"text", "30 fps"}});
  const auto frame_rate = main.make("Submenu", {{"id", "frame-rate"}, {"text", "Frame rate"}, {"items", {fps}}});
  const auto menu = main.make("Menu", {{"items", {share, mute, frame_rate}}});
  const auto theirs = settings.make("MenuItem", {{"text", "Theirs"}});
  const auto their_menu = settings.make("Menu", Json::object());
  // Six for main (icon, share, mute, fps, frame_rate, menu) and two for settings (theirs,
  // their_menu). The later counts in this test are worked out from this 8.
  ASSERT_EQ(menus.resource_count(), 8u);

  // Another window's page can neither use nor free them, nor pass them
  // off as its own; a refused call leaves nothing behind.
  struct Call {
    // Completes the sentence "the settings page ..." in the failure message.
    const char* what;
    const char* service;
    const char* op;
    Json args;
  };
  // Every call is made by the settings page. Some name main's resource as the target, others pass
  // it as an argument to something settings does own. The one listing `theirs` before `share`
  // checks that one foreign id refuses the whole call, even after a valid one.
  const Call foreign[] = {
      {"appends them to its menu", "menu", "append", {{"rid", their_menu}, {"items", {share}}}},
      {"appends to their menu", "menu", "append", {{"rid", menu}, {"items", {theirs}}}},
      {"makes a menu of them", "menu", "new", {{"kind", "Menu"}, {"options", {{"items", {theirs, share}}}}}},
      {"makes an item with their icon", "menu", "new", {{"kind", "MenuItem"}, {"options", {{"icon", icon}}}}},
      {"sets their icon on its item", "menu", "set_icon", {{"rid", theirs}, {"icon", icon}}},
      {"reads an item", "menu", "text", {{"rid", share}}},
      {"unchecks an item", "menu", "set_checked", {{"rid", mute}, {"checked", false}}},
      {"renames an item", "menu", "set_text", {{"rid", share}, {"text", "Mine"}}},
      {"lists a menu", "menu", "items", {{"rid", menu}}},
      {"empties a menu", "menu", "remove_at", {{"rid", menu}, {"position", 0}}},
      {"pops up a menu", "menu", "popup", {{"rid", menu}}},
      {"reads an image", "image", "rgba", {{"rid", icon}}},
      {"sizes an image", "image", "size", {{"rid", icon}}},
      {"frees an item", "resources", "close", {{"rid", share}}},
      {"frees a menu", "resources", "close", {{"rid", menu}}},
      {"frees an image", "resources", "close", {{"rid", icon}}},
  };
  for (const auto& c : foreign) {
    auto answer = settings.call(c.service, c.op, c.args);
    // No event loop runs between the call and this check, so a refusal has to be given within the
    // call itself.
    ASSERT_TRUE(answer->done) << c.what;
    EXPECT_FALSE(answer->ok) << "the settings page " << c.what << ": " << answer->value.dump();
    // Checked after each call and not once at the end, so that a resource wrongly made or freed is
    // pinned on the call that did it.
    EXPECT_EQ(menus.resource_count(), 8u) << c.what;
  }
  // The owner's are as it made them.
  const Json items = main.ok("menu", "items", {{"rid", menu}});
  // Still three, so neither the refused append nor the refused `remove_at` changed the menu.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["id"], "share");
  EXPECT_EQ(items[1]["id"], "mute");
  EXPECT_EQ(items[2]["kind"], "Submenu");
  EXPECT_EQ(main.ok("menu", "text", {{"rid", share}}), "Share");
  EXPECT_EQ(main.ok("menu", "is_checked", {{"rid", mute}}), true);
  // Looks an item up by its text id inside a submenu and must give back the same resource id that
  // `make` returned.
  EXPECT_EQ(main.ok("menu", "get", {{"rid", frame_rate}, {"id", "fps-30"}})["rid"], fps);
  EXPECT_EQ(main.ok("image", "rgba", {{"rid", icon}}), Json(kTwoPixels));
  EXPECT_EQ(settings.ok("menu", "items", {{"rid", their_menu}}), Json::array());

  // Freeing an item takes it out of the menus that hold it.
  EXPECT_TRUE(main.ok("resources", "close", {{"rid", mute}}).is_null());
  // 8 - 1 = 7: closing the check item frees that one alone, and the menu that held it stays alive
  // with the two others.
  EXPECT_EQ(menus.resource_count(), 7u);
  const Json left = main.ok("menu", "items", {{"rid", menu}});
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[1]["kind"], "Submenu");
  // An id that has been freed is an error, not a silent success.
  EXPECT_FALSE(main.call("resources", "close", {{"rid", mute}})->ok) << "freed twice";

  // Closing a window frees what its page made, and only that.
  menus.release_all_of("settings");
  // 7 - 2 = 5: `theirs` and `their_menu` go; icon, share, fps, frame_rate and menu stay.
  EXPECT_EQ(menus.resource_count(), 5u);
  EXPECT_EQ(main.ok("menu", "items", {{"rid", menu}}).size(), 2u);
  EXPECT_FALSE(settings.call("menu", "items", {{"rid", their_menu}})->ok);
  // A label that owns nothing is accepted and changes nothing.
  menus.release_all_of("nobody");
  EXPECT_EQ(menus.resource_count(), 5u);
  menus.release_all_of("main");
  EXPECT_EQ(menus.resource_count(), 0u);
  // `mute` is left out because it was freed above. For the others, an error on close shows that
  // the id itself is gone, not just that the count fell to 0.
  for (auto rid : {icon, share, fps, frame_rate, menu}) {
    EXPECT_FALSE(main.call("resources", "close", {{"rid", rid}})->ok) << rid << " outlived its window";
  }
}

TEST_F(MenuServiceTest, BadCallsAnswerAnErrorAndLeaveNothingBehind) {
  if (IsSkipped() || HasFatalFailure()) return;
  const auto dot = png_of(two_pixels());
  // The asset reader below captures this by reference, so it has to be declared before the service
  // and outlive it.
  const std::string dot_bytes(dot.begin(), dot.end());
  MenuService menus([](const std::string&) { return nullptr; },
                    [&](const std::string& path) -> std::optional<std::string> {
                      // The reader would also serve the path without its leading slash. So when
                      // that path is refused in the cases below, the refusal comes from the
                      // service and not from a file that was not found.
                      if (path == "/icons/dot.png" || path == "icons/dot.png") return dot_bytes;
                      return std::nullopt;
                    });
  Page main(menus, "main");
  const auto item = main.make("MenuItem", {{"text", "Share"}});
  // `outer` holds `inner`, and the menu holds `outer`. This nesting is what the two "itself" cases
  // try to close into a loop: `inner` into `inner`, and `outer` into the `inner` it already holds.
  const auto inner = main.make("Submenu", {{"text", "Inner"}});
  const auto outer = main.make("Submenu", {{"text", "Outer"}, {"items", {inner}}});
  const auto menu = main.make("Menu", {{"items", {item, outer}}});
  // Four resources: item, inner, outer and menu. Each bad call must leave exactly this many.
  const std::size_t made = menus.resource_count();

  struct Case {
    const char* what;
    const char* service;
    const char* op;
    Json args;
    // A fragment, not the whole message: usually the name of the bad argument or the bad value
    // itself, so the wording around it can change without breaking the test.
    const char* says;  // in the error's text
  };
  // Some cases depend on which check comes first. Two by two pixels need 16 bytes, so 12 are too
  // few. A 0 by 0 image with no bytes matches its own length, so only the size range can refuse
  // it. The image 5000 wide has no bytes either, yet must be refused for its size and not its
  // length.
  const Case cases[] = {
      {"no kind", "menu", "new", Json::object(), "kind"},
      {"an unknown kind", "menu", "new", {{"kind", "Toolbar"}}, "Toolbar"},
      {"text of the wrong type", "menu", "new", {{"kind", "MenuItem"}, {"options", {{"text", 5}}}}, "text"},
      {"enabled of the wrong type",
       "menu",
       "new",
       {{"kind", "MenuItem"}, {"options", {{"enabled", "yes"}}}},
       "enabled"},
      {"a predefined item other than a separator",
       "menu",
       "new",
       {{"kind", "Predefined"}, {"options", {{"item", "Quit"}}}},
       "Quit"},
      {"a menu as an item", "menu", "new", {{"kind", "Menu"}, {"options", {{"items", {menu}}}}}, "submenu"},
      {"an item that does not exist",
       "menu",
       "new",
       {{"kind", "Menu"}, {"options", {{"items", {item, 9999}}}}},
       "9999"},
      {"items that are no list", "menu", "new", {{"kind", "Submenu"}, {"options", {{"items", "all"}}}}, "items"},
      {"an icon that does not exist", "menu", "new", {{"kind", "MenuItem"}, {"options", {{"icon", 9999}}}}, "9999"},
      {"an icon that is a menu item", "menu", "set_icon", {{"rid", item}, {"icon", item}}, "image"},
      {"append without items", "menu", "append", {{"rid", menu}}, "items"},
      {"append without a menu", "menu", "append", {{"items", {item}}}, "rid"},
      {"a menu id of the wrong type", "menu", "text", {{"rid", "one"}}, "rid"},
      {"items appended to an item", "menu", "append", {{"rid", item}, {"items", {inner}}}, "no items"},
      {"a submenu inside itself", "menu", "append", {{"rid", inner}, {"items", {inner}}}, "itself"},
      {"a submenu inside what it holds", "menu", "append", {{"rid", inner}, {"items", {outer}}}, "itself"},
      {"insert without a position", "menu", "insert", {{"rid", menu}, {"items", {item}}}, "position"},
      {"checked of the wrong type", "menu", "set_checked", {{"rid", item}, {"checked", 1}}, "checked"},
      {"an application menu", "menu", "set_as_app_menu", {{"rid", menu}}, "not available"},
      {"an unknown menu call", "menu", "frobnicate", {{"rid", menu}}, "frobnicate"},
      {"a popup of an item", "menu", "popup", {{"rid", item}}, "no items"},
      {"a popup at half a point", "menu", "popup", {{"rid", menu}, {"at", {{"x", 4}}}}, "at"},
      {"a popup over a window that is not there",
       "menu",
       "popup",
       {{"rid", menu}, {"at", {{"x", 4}, {"y", 4}}}, {"window", "nowhere"}},
       "nowhere"},
      {"pixels short of the size",
       "image",
       "new",
       {{"rgba", std::vector<std::uint8_t>(12, 0)}, {"width", 2}, {"height", 2}},
       "12 bytes"},
      {"an image of no size", "image", "new", {{"rgba", Json::array()}, {"width", 0}, {"height", 0}}, "between"},
      {"an image too wide", "image", "new", {{"rgba", Json::array()}, {"width", 5000}, {"height", 1}}, "between"},
      {"a pixel byte over 255", "image", "new", {{"rgba", {256, 0, 0, 0}}, {"width", 1}, {"height", 1}}, "rgba"},
      {"bytes that are no image", "image", "from_bytes", {{"bytes", {1, 2, 3}}}, "decoded"},
      {"a decoded image too wide",
       "image",
       "from_bytes",
       {{"bytes", png_of(QImage(4097, 1, QImage::Format_RGB32))}},
       "larger"},
      {"a path that is not an asset's", "image", "from_path", {{"path", "icons/dot.png"}}, "icons/dot.png"},
      {"an asset that is not there", "image", "from_path", {{"path", "/icons/none.png"}}, "/icons/none.png"},
      {"the size of a menu", "image", "size", {{"rid", menu}}, "image resource"},
      {"an unknown image call", "image", "blur", {{"rid", 1}}, "blur"},
      {"freeing without an id", "resources", "close", Json::object(), "rid"},
      {"freeing what is not there", "resources", "close", {{"rid", 9999}}, "9999"},
      {"an unknown service", "tray", "new", Json::object(), "plugin:tray|new"},
  };
  for (const auto& c : cases) {
    auto answer = main.call(c.service, c.op, c.args);
    ASSERT_TRUE(answer->done) << c.what;
    EXPECT_FALSE(answer->ok) << c.what << ": " << answer->value.dump();
    // Fatal, because the next line reads the value as a string, which would throw on another type.
    ASSERT_TRUE(answer->value.is_string()) << c.what;
    EXPECT_NE(answer->value.get<std::string>().find(c.says), std::string::npos)
        << c.what << ": " << answer->value.get<std::string>();
    // Catches a call that makes its resource first and only then finds a bad argument, such as a
    // menu whose second item, 9999, does not exist.
    EXPECT_EQ(menus.resource_count(), made) << c.what << " left a resource behind";
  }
  // None of it disturbed what was made.
  const Json items = main.ok("menu", "items", {{"rid", menu}});
  // The item and `outer`, as built: the refused insert, which named the item a second time, added
  // no copy.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(main.ok("menu", "items", {{"rid", outer}}).size(), 1u);
  EXPECT_EQ(main.ok("menu", "items", {{"rid", inner}}), Json::array());
}

TEST_F(MenuServiceTest, ImagesKeepTheirPixelsHoweverTheyCame) {
  if (IsSkipped() || HasFatalFailure()) return;
  const auto dot = png_of(two_pixels());
  MenuService menus([](const std::string&) { return nullptr; },
                    [&](const std::string& path) -> std::optional<std::string> {
                      if (path == "/icons/dot.png") return std::string(dot.begin(), dot.end());
                      return std::nullopt;
                    });
  Page main(menus, "main");
  // Raw pixels, PNG bytes, and a PNG found by its asset path: three ways in that must all end in
  // the same image.
  const Json from[] = {
      main.ok("image", "new", {{"rgba", kTwoPixels}, {"width", 2}, {"height", 1}}),
      main.ok("image", "from_bytes", {{"bytes", dot}}),
      main.ok("image", "from_path", {{"path", "/icons/dot.png"}}),
  };
  for (const auto& made : from) {
    // Fatal, because `made` is const, and reading a missing key of a const Json object is
    // undefined behaviour.
    ASSERT_TRUE(made.contains("rid")) << made.dump();
    EXPECT_EQ(main.ok("image", "size", {{"rid", made["rid"]}}), Json({{"width", 2}, {"height", 1}}));
    // The second pixel, 0, 0, 255, 128, is the telling one: a red and blue swap or a colour left
    // multiplied by its alpha would show up here.
    EXPECT_EQ(main.ok("image", "rgba", {{"rid", made["rid"]}}), Json(kTwoPixels));
  }
  // One resource for each way in; decoding leaves no extra image behind.
  EXPECT_EQ(menus.resource_count(), 3u);
}

// A menu as the meeting page builds one, with every call that shapes it,
// in a window of its own; what the user does to its popup, and the answer.
class MenuPopupTest : public test::QtAppTest {
 protected:
  static void SetUpTestSuite() {
    // Read once, at the first popup.
    ::setenv("TAVIX_TRACE_MENUS", "1", 1);
    // This static function hides the fixture's own, so the base has to be called by name or its
    // suite setup would not run.
    QtAppTest::SetUpTestSuite();
  }

  // Declaration order matters: members are destroyed in reverse, so the page goes before the
  // service it refers to, and the service before the window its popups are placed over. The window
  // lookup captures `this`, so a Scene must stay where it was built.
  struct Scene {
    QWidget window;
    std::unique_ptr<MenuService> menus;
    std::unique_ptr<Page> page;
    std::uint32_t menu = 0, share = 0, stop = 0, mute = 0, frame_rate = 0, empty = 0;
    std::shared_ptr<Answer> answer;

    Scene() {
      window.setWindowTitle(QStringLiteral("meeting"));
      window.setGeometry(200, 150, 400, 300);
      window.show();
      // Only "main" has a window; any other label resolves to null. There is no asset reader,
      // since the icon is made from raw pixels.
      menus = std::make_unique<MenuService>(
          [this](const std::string& label) -> QWidget* { return label == "main" ? &window : nullptr; }, nullptr);
      page = std::make_unique<Page>(*menus, "main");
      const auto icon = page->image(2, 1, kTwoPixels);
      share = page->make(
          "MenuItem",
          {{"id", "share"}, {"text", "Share screen"}, {"icon", icon}, {"accelerator", "CmdOrCtrl+Shift+S"}});
      // Made enabled and with another text, then renamed and disabled, so the popup shows whether
      // later edits reach the menu as well as the options given at the start.
      stop = page->make("MenuItem", {{"id", "stop"}, {"text", "Stop"}});
      page->ok("menu", "set_text", {{"rid", stop}, {"text", "Stop sharing"}});
      page->ok("menu", "set_enabled", {{"rid", stop}, {"enabled", false}});
      mute = page->make("Check", {{"id", "mute"}, {"text", "Mute"}, {"checked", true}});
      const auto separator = page->make("Predefined", {{"item", "Separator"}});
      const auto fps30 = page->make("MenuItem", {{"id", "fps-30"}, {"text", "30 fps"}});
      const auto fps60 = page->make("Check", {{"id", "fps-60"}, {"text", "60 fps"}});
      frame_rate = page->make("Submenu", {{"text", "Frame rate"}, {"items", {fps60}}});
      // Goes in ahead of `fps60`, so the submenu reads 30 fps, 60 fps.
      page->ok("menu", "prepend", {{"rid", frame_rate}, {"items", {fps30}}});
      const auto old = page->make("MenuItem", {{"text", "Old"}});
      // The menu starts as stop, old. Prepending gives share, stop, old; inserting at 2 gives
      // share, stop, mute, old; appending adds the separator and frame_rate; removing `old` leaves
      // share, stop, mute, separator, frame_rate. `items_shown` lists that final order, so a
      // change here needs one there.
      menu = page->make("Menu", {{"items", {stop, old}}});
      page->ok("menu", "prepend", {{"rid", menu}, {"items", {share}}});
      page->ok("menu", "insert", {{"rid", menu}, {"items", {mute}}, {"position", 2}});
      page->ok("menu", "append", {{"rid", menu}, {"items", {separator, frame_rate}}});
      page->ok("menu", "remove", {{"rid", menu}, {"item", old}});
      empty = page->make("Menu", Json::object());
    }
    // The body runs before any member is destroyed, so unless the test has already dropped the
    // service, it is still there when the popup closes. The short spin then lets queued events,
    // such as a pending answer, run first.
    ~Scene() {
      // A test that failed midway leaves no popup for the next one.
      if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
      spin_for(std::chrono::milliseconds(20));
    }

    // Uses `call` and not `ok`, because the answer comes only when the menu closes.
    std::shared_ptr<Answer> popup() {
      return page->call("menu", "popup", {{"rid", menu}, {"at", {{"x", 40}, {"y", 30}}}});
    }
  };

  // The popup on the screen, once it is.
  static QMenu* shown() {
    // Stays null if no menu becomes the active popup before the wait ends, so callers check the
    // result before using it.
    QMenu* menu = nullptr;
    spin_until([&] {
      menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      return menu != nullptr && menu->isVisible();
    });
    return menu;
  }
  // Matches the whole text and takes the first hit. It looks only at this menu's own items; one in
  // a submenu needs the submenu's own QMenu.
  static QAction* action(QMenu& menu, const char* text) {
    for (QAction* a : menu.actions())
      if (a->text() == QString::fromUtf8(text)) return a;
    ADD_FAILURE() << "no item " << text << " in the popup";
    return nullptr;
  }
  // A press and release of the left button over the item, as Qt delivers them.
  static void click(QMenu& menu, const char* text) {
    // A missing item has already been reported by `action`, so this just returns.
    QAction* a = action(menu, text);
    if (a == nullptr) return;
    // `actionGeometry` is in the menu's own coordinates, as the event's local position must be;
    // the global one is mapped from it.
    const QPointF at = menu.actionGeometry(a).center();
    QMouseEvent press(QEvent::MouseButtonPress, at, menu.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(&menu, &press);
    // The last button argument is the state after the event: the left button is down after the
    // press, and none is after the release.
    QMouseEvent release(QEvent::MouseButtonRelease, at, menu.mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    // `sendEvent` delivers directly, so the menu has handled the whole click when this returns. An
    // answer that is queued has not gone out yet, a gap the service shutdown test relies on.
    QApplication::sendEvent(&menu, &release);
  }
  // Sent straight to the menu, so it does not depend on which window has the keyboard focus under
  // the test's X server.
  static void press_escape(QMenu& menu) {
    QKeyEvent key(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&menu, &key);
  }
  // The items the last popup showed, from its trace line.
  static Json traced(const test::LogCapture& logs) {
    const auto lines = logs.containing("shell: menu popup for 'main' shows ");
    // A null result compares unequal to the expected array, so a missing trace line fails the test
    // without a crash.
    if (lines.empty()) return nullptr;
    const auto& line = lines.back();
    // " shows " is 7 characters long, so the JSON starts 7 past the place where it is found.
    return Json::parse(line.substr(line.find(" shows ") + 7));
  }
  // Counts menus by window title, hidden ones included, so it reaches 0 only when they are
  // destroyed and not merely closed.
  static int menus_alive() {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->windowTitle() == QStringLiteral("Tavix menu")) ++n;
    return n;
  }

  // Only check items carry "checked". Icons and shortcuts are not part of the trace, so the test
  // reads those from the live actions.
  static Json items_shown(bool mute_checked) {
    return Json::array({
        {{"text", "Share screen"}, {"enabled", true}},
        {{"text", "Stop sharing"}, {"enabled", false}},
        {{"text", "Mute"}, {"enabled", true}, {"checked", mute_checked}},
        {{"separator", true}},
        {{"text", "Frame rate"},
         {"enabled", true},
         {"items", Json::array({{{"text", "30 fps"}, {"enabled", true}},
                                {{"text", "60 fps"}, {"enabled", true}, {"checked", false}}})}},
    });
  }
};

TEST_F(MenuPopupTest, ShowsTheItemsAsBuiltAndAnswersWhatTheUserDid) {
  if (IsSkipped() || HasFatalFailure()) return;
  struct Case {
    const char* what;
    std::function<void(Scene&, QMenu&)> act;
    // A case that gives `nullptr` here gets a JSON null, the answer for a menu closed without a
    // choice.
    Json want;
    // True by default because the scene builds Mute checked; only the cases that click it expect
    // false.
    bool mute_checked_after = true;
  };
  const Case cases[] = {
      {"a click on an item", [](Scene&, QMenu& m) { click(m, "Share screen"); }, "share"},
      {"a click on a check item flips it", [](Scene&, QMenu& m) { click(m, "Mute"); }, "mute", false},
      {"a click in a submenu",
       [](Scene&, QMenu& m) {
         QAction* sub = action(m, "Frame rate");
         if (sub == nullptr) return;
         click(m, "Frame rate");
         // The submenu may open some time after the click, and its items can be clicked only once
         // it is visible. This assertion leaves just the lambda; the outer test then fails on the
         // missing answer.
         ASSERT_TRUE(spin_until([&] { return sub->menu()->isVisible(); })) << "the submenu did not open";
         click(*sub->menu(), "30 fps");
       },
       "fps-30"},
      {"Escape", [](Scene&, QMenu& m) { press_escape(m); }, nullptr},
      {"a click on a disabled item, then Escape",
       [](Scene& s, QMenu& m) {
         click(m, "Stop sharing");
         // Gives a wrong answer time to arrive; checking straight after the click could miss one
         // that was queued.
         spin_for(std::chrono::milliseconds(100));
         EXPECT_FALSE(s.answer->done) << "a disabled item answered";
         EXPECT_TRUE(m.isVisible()) << "a disabled item closed the menu";
         press_escape(m);
       },
       nullptr},
      {"the page frees the shown menu",
       [](Scene& s, QMenu&) {
         EXPECT_TRUE(s.page->ok("resources", "close", {{"rid", s.menu}}).is_null());
       },
       nullptr},
      {"the window closes", [](Scene& s, QMenu&) { s.menus->release_all_of("main"); }, nullptr},
      {"a click on an item freed while shown",
       [](Scene& s, QMenu& m) {
         // The popup on the screen still has the entry, so it can be clicked, but the item behind
         // it is gone and the answer must be null, not "share".
         s.page->ok("resources", "close", {{"rid", s.share}});
         click(m, "Share screen");
       },
       nullptr},
      {"the same menu popped up again",
       [](Scene& s, QMenu&) {
         // Keeps the first answer before `s.answer` is replaced. The first popup must end with
         // null when the second takes its place, and the checks after `act` then apply to the
         // second, where Mute is clicked.
         auto first = s.answer;
         s.answer = s.popup();
         ASSERT_TRUE(spin_until([&] { return first->done; })) << "the first popup was not answered";
         EXPECT_TRUE(first->ok && first->value.is_null()) << first->value.dump();
         QMenu* again = shown();
         ASSERT_NE(again, nullptr);
         click(*again, "Mute");
       },
       "mute", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Must exist before the popup is shown, or its trace line would not be captured.
    test::LogCapture logs;
    // Each case gets a fresh window, service and menu, so a flipped check mark or a freed item
    // does not carry over to the next.
    Scene scene;
    scene.answer = scene.popup();
    QMenu* menu = shown();
    ASSERT_NE(menu, nullptr) << "no popup";
    EXPECT_FALSE(scene.answer->done) << "answered before the menu closed";
    EXPECT_EQ(menu->windowTitle(), QStringLiteral("Tavix menu"));
    EXPECT_EQ(traced(logs), items_shown(true));
    // Anchored where the page asked, in the window's own coordinates.
    EXPECT_EQ(menu->pos(), scene.window.mapToGlobal(QPoint(40, 30)));
    if (QAction* share = action(*menu, "Share screen")) {
      EXPECT_FALSE(share->icon().isNull()) << "the item's icon";
      EXPECT_EQ(share->shortcut(), QKeySequence(QStringLiteral("Ctrl+Shift+S")));
    }

    c.act(scene, *menu);
    ASSERT_TRUE(spin_until([&] { return scene.answer->done; })) << "no answer";
    EXPECT_TRUE(scene.answer->ok) << scene.answer->value.dump();
    EXPECT_EQ(scene.answer->value, c.want);
    // Waited for, since the menu may be destroyed a little after its answer is sent.
    EXPECT_TRUE(spin_until([] { return QApplication::activePopupWidget() == nullptr && menus_alive() == 0; }))
        << "the popup outlived its answer";

    // What the user's choice left in the menu shows in its next popup.
    if (scene.menus->resource_count() == 0 || !scene.page->call("menu", "items", {{"rid", scene.menu}})->ok) continue;
    // A click on Mute must change the stored item and not only the popup's copy: true becomes
    // false here.
    EXPECT_EQ(scene.page->ok("menu", "is_checked", {{"rid", scene.mute}}), c.mute_checked_after);
    // Without this, a second popup that left no trace line would be judged by the first one's.
    logs.clear();
    auto again = scene.popup();
    if (QMenu* next = shown()) {
      const Json trace = traced(logs);
      ASSERT_TRUE(trace.is_array());
      Json want = items_shown(c.mute_checked_after);
      // After the case that freed Share screen, reading its text is an error, and the entry, first
      // in the list, must be missing from the new popup.
      if (scene.page->call("menu", "text", {{"rid", scene.share}})->ok == false) want.erase(want.begin());
      EXPECT_EQ(trace, want);
      press_escape(*next);
    }
    ASSERT_TRUE(spin_until([&] { return again->done; }));
    EXPECT_TRUE(again->value.is_null());
  }

  // An empty menu has nothing to show: it answers null at once.
  Scene scene;
  auto answer = scene.page->call("menu", "popup", {{"rid", scene.empty}});
  // Checked with no spin in between, so the reply has to be given inside the call.
  EXPECT_TRUE(answer->done && answer->ok && answer->value.is_null()) << answer->value.dump();
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
}

// The shell ends (the service goes) with a popup up, or with a choice made
// but not yet answered: nothing is left on the screen or calling back into
// the service, and the page still gets its one answer.
TEST_F(MenuPopupTest, AServiceThatGoesTakesItsPopupsWithIt) {
  if (IsSkipped() || HasFatalFailure()) return;
  struct Case {
    const char* what;
    std::function<void(QMenu&)> before;
  };
  // Three moments at which the service can go: nothing chosen yet, a choice made, and a menu
  // closed. In the last two no event loop runs before the service is destroyed, so a queued answer
  // is still pending.
  const Case cases[] = {
      {"a popup up", [](QMenu&) {}},
      {"an item chosen, its answer not yet sent", [](QMenu& m) { click(m, "Share screen"); }},
      {"a popup taken down, its answer not yet sent", [](QMenu& m) { m.close(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scene scene;
    scene.answer = scene.popup();
    QMenu* menu = shown();
    ASSERT_NE(menu, nullptr);
    c.before(*menu);
    // The page goes first because it holds a reference to the service.
    scene.page.reset();
    scene.menus.reset();
    EXPECT_TRUE(spin_until([] { return QApplication::activePopupWidget() == nullptr && menus_alive() == 0; }))
        << "the popup outlived its service";
    // The Answer outlives both the page and the service, since the scene shares ownership of it.
    // Only its arrival is checked here, not its value.
    EXPECT_TRUE(scene.answer->done) << "the page was never answered";
  }
}

}  // namespace
}  // namespace tavix::shell::qt
