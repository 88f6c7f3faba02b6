// Window descriptions against a private X server: windows made here (this
// process) and by a child process, with the properties a window manager and
// toolkits set.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstring>
#include <filesystem>

#include "platform/window_info/window_info.hpp"
#include "tavix_test/xvfb.hpp"

namespace tavix::test {
namespace {

namespace pw = platform::window_info;

// Checks what the window_info functions report about X windows against windows set up by hand.
// Maker plays the window manager and toolkit: over its own connection it creates windows and
// writes their properties, and the tests read them back through a second connection,
// pw::X11Connection. Requests are buffered and the connections are independent, so sync() must
// come between writing and reading. One test forks to get a window that truly belongs to another
// process; the last checks title matching and executable paths without any window.
class Maker {
 public:
  Maker() {
    c_ = xcb_connect(nullptr, nullptr);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~Maker() { xcb_disconnect(c_); }

  xcb_atom_t atom(const char* name) {
    // The 0 has the server create an atom that doesn't exist yet, so a name not used before on
    // this server still works.
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                    nullptr);
    auto a = r->atom;
    free(r);
    return a;
  }
  xcb_window_t window(int x, int y, int w, int h, bool map = true) {
    auto id = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, id, root_, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                      static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    if (map) xcb_map_window(c_, id);
    return id;
  }
  // The length comes from value.size(), so nulls inside the string are sent too. WM_CLASS needs
  // that, being two null-terminated strings in one property.
  void text(xcb_window_t w, const char* prop, const char* type, const std::string& value) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom(prop), atom(type), 8,
                        static_cast<std::uint32_t>(value.size()), value.data());
  }
  void atoms(xcb_window_t w, const char* prop, std::vector<const char*> names) {
    std::vector<xcb_atom_t> v;
    for (auto* n : names) v.push_back(atom(n));
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom(prop), XCB_ATOM_ATOM, 32,
                        static_cast<std::uint32_t>(v.size()), v.data());
  }
  // The caller gives the type because 32-bit properties are not all CARDINAL: WM_TRANSIENT_FOR is
  // written as WINDOW and WM_STATE as its own type.
  void cardinals(xcb_window_t w, const char* prop, xcb_atom_t type, std::vector<std::uint32_t> v) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom(prop), type, 32, static_cast<std::uint32_t>(v.size()),
                        v.data());
  }
  // The server handles a connection's requests in order, so the reply to this cheap question
  // proves that the earlier ones were carried out and another connection can see them.
  void sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_;
};

class WindowInfoTest : public XvfbTest {};

TEST_F(WindowInfoTest, DescribesOurOwnWindows) {
  Maker m;
  auto x = pw::X11Connection::open();
  ASSERT_NE(x, nullptr);
  const auto me = static_cast<std::uint32_t>(::getpid());

  auto plain = m.window(10, 20, 300, 200);
  m.text(plain, "_NET_WM_NAME", "UTF8_STRING", "Tavix Viewer");
  // Instance name, then class name: 5 + 1 + 5 + 1 = 12 bytes. The explicit length keeps the string
  // from ending at the first null; class_name reports the second name.
  m.text(plain, "WM_CLASS", "STRING", std::string("tavix\0Tavix\0", 12));
  m.atoms(plain, "_NET_WM_WINDOW_TYPE", {"_NET_WM_WINDOW_TYPE_NORMAL"});
  // Extents are left, right, top, bottom. The frame expected below follows: x 10 - 2 = 8, y 20 -
  // 20 = 0, width 300 + 2 + 3 = 305, height 200 + 20 + 4 = 224.
  m.cardinals(plain, "_NET_FRAME_EXTENTS", XCB_ATOM_CARDINAL, {2, 3, 20, 4});
  // A forged pid changes nothing: the server knows who made the window.
  m.cardinals(plain, "_NET_WM_PID", XCB_ATOM_CARDINAL, {1});

  auto view = m.window(0, 0, 50, 50);
  m.text(view, "_NET_WM_NAME", "UTF8_STRING", "Tavix View - Alice");
  m.cardinals(view, "WM_TRANSIENT_FOR", XCB_ATOM_WINDOW, {plain});
  m.atoms(view, "_NET_WM_STATE", {"_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_SKIP_TASKBAR"});

  auto hidden = m.window(0, 0, 40, 40, false);
  m.text(hidden, "WM_NAME", "STRING", "legacy title");
  m.text(hidden, "WM_CLASS", "STRING", std::string("x\0windows.ui.core.corewindow\0", 30));
  m.sync();

  auto a = pw::window_info(*x, plain, me);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->title, "Tavix Viewer");
  EXPECT_EQ(a->class_name, "Tavix");
  EXPECT_EQ(a->process_name, std::nullopt);
  EXPECT_EQ(a->process_id, me);
  EXPECT_TRUE(a->is_own_window);
  EXPECT_FALSE(a->is_view_window);
  EXPECT_TRUE(a->visible);
  EXPECT_TRUE(a->app_window);
  EXPECT_FALSE(a->tool_window);
  EXPECT_FALSE(a->has_owner);
  ASSERT_TRUE(a->frame);
  EXPECT_EQ(a->frame->x, 8);
  EXPECT_EQ(a->frame->y, 0);
  EXPECT_EQ(a->frame->width, 305);
  EXPECT_EQ(a->frame->height, 224);
  EXPECT_EQ(a->width, 305);

  auto v = pw::window_info(*x, view, me);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->is_view_window);
  // This process made the window too, yet a view is not reported as an own window: the title
  // decides between the two flags.
  EXPECT_FALSE(v->is_own_window);
  EXPECT_TRUE(v->has_owner);
  EXPECT_TRUE(v->owned_root);
  EXPECT_TRUE(v->minimized);
  EXPECT_TRUE(v->tool_window);

  auto h = pw::window_info(*x, hidden, me);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->title, "legacy title");
  EXPECT_FALSE(h->visible);
  // The shell classes (any letter case) name their process's executable.
  EXPECT_EQ(h->process_name, std::filesystem::path(*pw::process_image_path(me)).filename().string());

  EXPECT_EQ(pw::window_info(*x, 0, me), std::nullopt);
  EXPECT_EQ(pw::window_frame(*x, 0x7fffff01), std::nullopt);  // no such window
}

// What a share's target lookup asks before it sends input to a window: on
// the screen, or unmapped or minimised (by either of the two marks a window
// manager sets), or gone.
TEST_F(WindowInfoTest, TellsAShownWindowFromAnUnmappedMinimisedOrGoneOne) {
  Maker m;
  auto x = pw::X11Connection::open();
  ASSERT_NE(x, nullptr);
  struct Case {
    const char* what;
    bool map;
    const char* net_state;  // null: none
    std::optional<std::uint32_t> wm_state;
    bool viewable, minimized;
  };
  // viewable follows the mapping alone and minimized follows either mark, so the two are
  // independent: a mapped window with _NET_WM_STATE_HIDDEN is both viewable and minimized.
  const Case cases[] = {
      {"mapped", true, nullptr, std::nullopt, true, false},
      {"mapped, WM_STATE normal", true, nullptr, 1u, true, false},
      {"mapped, another _NET_WM_STATE", true, "_NET_WM_STATE_ABOVE", std::nullopt, true, false},
      {"unmapped", false, nullptr, std::nullopt, false, false},
      {"_NET_WM_STATE_HIDDEN", true, "_NET_WM_STATE_HIDDEN", std::nullopt, true, true},
      {"WM_STATE iconic, unmapped", false, nullptr, 3u, false, true},
  };
  std::vector<xcb_window_t> made;
  for (const auto& c : cases) {
    auto w = m.window(0, 0, 40, 40, c.map);
    if (c.net_state) m.atoms(w, "_NET_WM_STATE", {c.net_state});
    if (c.wm_state) m.cardinals(w, "WM_STATE", m.atom("WM_STATE"), {*c.wm_state, 0});
    made.push_back(w);
  }
  m.sync();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto shown = pw::window_shown(*x, made[i]);
    ASSERT_TRUE(shown) << c.what;
    EXPECT_EQ(shown->viewable, c.viewable) << c.what;
    EXPECT_EQ(shown->minimized, c.minimized) << c.what;
  }
  EXPECT_EQ(pw::window_shown(*x, 0x7fffff01), std::nullopt);  // no such window
  EXPECT_EQ(pw::window_shown(*x, 0), std::nullopt);
}

TEST_F(WindowInfoTest, AnotherProcessesWindowIsNeverOurs) {
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // Connecting after the fork gives the child a connection of its own, so the server sees the
    // child as the window's maker.
    Maker m;
    auto w = m.window(5, 5, 80, 60);
    m.text(w, "_NET_WM_NAME", "UTF8_STRING", "Tavix View");
    m.sync();
    (void)!::write(ready[1], &w, sizeof w);
    // The server destroys a client's windows when its connection closes, so the child blocks here,
    // holding the window, until the parent has read it.
    char c;
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  xcb_window_t w = 0;
  ASSERT_EQ(::read(ready[0], &w, sizeof w), static_cast<ssize_t>(sizeof w));
  auto x = pw::X11Connection::open();
  auto info = pw::window_info(*x, w, static_cast<std::uint32_t>(::getpid()));
  (void)!::write(release[1], "x", 1);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->process_id, static_cast<std::uint32_t>(child));
  // The title alone would pass is_view_title(); the foreign process id is what rules the window
  // out.
  EXPECT_FALSE(info->is_view_window);
  EXPECT_FALSE(info->is_own_window);
}

TEST(ViewTitles, OnlyTheExactTitleOrASeparatorAfterIt) {
  // After the exact, case-sensitive "Tavix View" must come the end of the text or a separator: in
  // "Tavix Viewer" the next character is an e, and the underscore in "Tavix View_1" doesn't count
  // as one.
  for (const char* t :
       {"Tavix View", "Tavix View - Alice", "Tavix View:1", "Tavix View#2", "Tavix View\tx", "Tavix View alice"})
    EXPECT_TRUE(pw::is_view_title(t)) << t;
  for (const char* t : {"Tavix Viewer", "tavix view", "Tavix Vie", "", "Tavix View_1"})
    EXPECT_FALSE(pw::is_view_title(t)) << t;
  EXPECT_EQ(pw::process_image_path(0), std::nullopt);
  EXPECT_EQ(pw::process_image_path(static_cast<std::uint32_t>(::getpid())),
            std::filesystem::read_symlink("/proc/self/exe").string());
}

}  // namespace
}  // namespace tavix::test
