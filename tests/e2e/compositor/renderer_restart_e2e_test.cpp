// A remote window's pages lose their render process (crashed over the
// debugging port, as a renderer the system killed for memory ends): the
// shell loads each page again where it was. Viv's screen then shows what it
// showed before: the header its title and buttons, the pointer overlay the
// next pointer Sam sends; and the header and the control page come back in
// the mode Viv was in, controlling or drawing, as the core last told them.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavix_test/eventually.hpp"
#include "tavix_test/precondition.hpp"
#include "tavix_test/x_screen.hpp"
#include "tavix_test/xvfb.hpp"
#include "tests/e2e/compositor/viewer_fixture.hpp"
#include "tests/support/e2e/app_process.hpp"
#include "tests/support/e2e/cdp_client.hpp"
#include "tests/support/e2e/page_helpers.hpp"
#include "tests/support/e2e/x11_probe.hpp"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;
using Window = XScreen::WindowId;

// A page element's box, in its page's pixels (the window's: no scaling
// under Xvfb).
struct Box {
  int x = 0, y = 0, width = 0, height = 0;
};

std::optional<Box> box_of(CdpPage& page, const std::string& selector) {
  auto r = page.evaluate(
      "(() => { const e = document.querySelector(" + json::Json(selector).dump() +
      "); if (!e) return null; const r = e.getBoundingClientRect();"
      " return [Math.floor(r.left), Math.floor(r.top), Math.ceil(r.width), Math.ceil(r.height)]; })()");
  if (!r || !r->is_array()) return std::nullopt;
  return Box{(*r)[0].get<int>(), (*r)[1].get<int>(), (*r)[2].get<int>(), (*r)[3].get<int>()};
}

// The commonest colour of a reading: a header's bar.
Rgb commonest(const std::vector<Rgb>& px) {
  std::map<Rgb, std::size_t> counts;
  for (const auto& p : px) ++counts[p];
  return std::max_element(counts.begin(), counts.end(),
                          [](const auto& a, const auto& b) { return a.second < b.second; })
      ->first;
}

// Of the pixels where `before` shows something other than the bar (glyphs,
// a button), how many `now` shows alike; and how many there were. A blank
// bar shows none of them.
struct Drawn {
  std::size_t drawn = 0, again = 0;
  double share() const { return drawn == 0 ? 0.0 : double(again) / double(drawn); }
};
Drawn drawn_again(const std::vector<Rgb>& before, const std::vector<Rgb>& now, const Rgb& bar) {
  Drawn d;
  for (std::size_t i = 0; i < before.size() && i < now.size(); ++i) {
    if (rgb_near(before[i], bar, 40)) continue;
    ++d.drawn;
    if (rgb_near(now[i], before[i], 40)) ++d.again;
  }
  return d;
}

// The render process of a page ends: it is crashed over the debugging
// port, and the shell logs it. Returns when that was.
std::chrono::steady_clock::time_point crash(TavixMember& viv, const std::string& address, const std::string& label) {
  auto page = viv.page_at(address, 10s);
  EXPECT_NE(page, nullptr) << address;
  const auto at = std::chrono::steady_clock::now();
  // The renderer is gone before it could answer.
  if (page) (void)page->call("Page.crash", json::Json::object(), 200);
  EXPECT_TRUE(wait_for_log(viv.log, "shell: the render process of '" + label + "'", 10s))
      << "the render process of " << address << " did not end" << viv.report();
  return at;
}

// Waits until the page of `label` has painted `count` documents.
bool painted(TavixMember& viv, const std::string& label, int count, std::chrono::milliseconds limit) {
  return wait_for_log(viv.log, "frontend first paint -- window='" + label + "'", limit, count);
}

// The viewer on openbox alone, no compositing manager: the compositor
// blends the overlays into the video itself, and they take the input over it.
using ViewerOnOpenboxAlone = ViewerOnDesktop<false>;

template <class Desktop>
class RemoteWindowPagesOn : public Desktop {
 protected:
  // Sam shares window `id`; its surface and video child on Viv's screen.
  void open(std::uint32_t id, const std::string& title) {
    sam_ = this->sharer("sam-e2e");
    ASSERT_EQ(sam_->share(id, title), "");
    screen_ = std::make_unique<XScreen>(this->xvfb_->display());
    ASSERT_TRUE(screen_->ok());
    std::vector<Window> surfaces;
    ASSERT_TRUE(eventually([&] { return (surfaces = screen_->windows_titled(title)).size() == 1; }, 30s))
        << screen_->describe() << this->report();
    surface_ = surfaces[0];
    ASSERT_TRUE(eventually([&] { return (video_ = screen_->video_child(surface_)) != 0; }, 20s)) << this->report();
    ASSERT_TRUE(eventually([&] { return screen_->all_titled("Tavix Pointer").size() == 1; }, 10s))
        << screen_->describe();
    const std::string owner = "sam-e2e-" + std::to_string(id);
    header_label_ = "tavix-remote-" + owner;
    control_label_ = "tavix-control-" + owner;
    pointer_label_ = "tavix-pointer-" + owner;
  }

  std::unique_ptr<Sharer> sam_;
  std::unique_ptr<XScreen> screen_;
  Window surface_ = 0, video_ = 0;
  std::string header_label_, control_label_, pointer_label_;
};

using RemoteWindowPages = RemoteWindowPagesOn<ViewerEndToEnd>;
using RemoteWindowPagesWithoutCompositingManager = RemoteWindowPagesOn<ViewerOnOpenboxAlone>;

// The header's title and its buttons, read from the screen where the
// header's page lays them out, show again within 2 s of its renderer's end;
// so does a pointer Sam sends once the pointer page's renderer was replaced.
TEST_F(RemoteWindowPages, TheHeaderAndThePointerOverlayShowOnTheScreenAgainAfterTheirRenderersDie) {
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(open(2, "Pattern Two"));
  auto& viv = viewer_.member();
  auto header = viv.page_at("compositor/surface.html", 10s);
  ASSERT_NE(header, nullptr) << report();
  ASSERT_TRUE(page_shows(*header, "document.querySelector('.title .name')?.textContent === 'Pattern Two'", 10s))
      << report();

  // Where the page lays out what the user reads and clicks.
  const std::array<std::pair<const char*, const char*>, 4> parts = {{{"the title", ".title .name"},
                                                                     {"the hide button", ".dot.hide"},
                                                                     {"the fit button", ".dot.fit"},
                                                                     {"the mode switcher", ".modes"}}};
  std::vector<Box> boxes;
  for (const auto& [name, selector] : parts) {
    auto b = box_of(*header, selector);
    ASSERT_TRUE(b && b->width > 0 && b->height > 0) << name << " is not laid out" << report();
    boxes.push_back(*b);
  }
  const int width = screen_->size(surface_).first;
  auto read_header = [&] { return screen_->screen_pixels(surface_, 0, 0, width, 44); };
  auto part_of = [&](const std::vector<Rgb>& strip, const Box& b) {
    std::vector<Rgb> out;
    for (int y = b.y; y < b.y + b.height && y < 44; ++y)
      for (int x = b.x; x < b.x + b.width && x < width; ++x) out.push_back(strip[std::size_t(y) * width + x]);
    return out;
  };

  // Before: the screen shows each part, settled (two readings alike).
  std::vector<Rgb> before;
  ASSERT_TRUE(eventually(
      [&] {
        auto first = read_header();
        std::this_thread::sleep_for(200ms);
        auto second = read_header();
        if (!first || !second || *first != *second) return false;
        before = *second;
        return true;
      },
      10s))
      << report();
  const Rgb bar = commonest(before);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto part = part_of(before, boxes[i]);
    const auto shown = drawn_again(part, part, bar);
    ASSERT_GE(shown.drawn, 20u) << "the screen shows no " << parts[i].first << " before the renderer dies (bar "
                                << bar[0] << "," << bar[1] << "," << bar[2] << ")" << report();
  }

  // The header's renderer dies; within 2 s the screen shows every part again.
  const int documents = count_in(read_log(viv.log), "frontend first paint -- window='" + header_label_ + "'");
  header.reset();
  const auto died = crash(viv, "compositor/surface.html", header_label_);
  // Until the new document has painted, the screen may still show what the
  // old one left: only readings after that count.
  const std::string paint = "frontend first paint -- window='" + header_label_ + "'";
  std::vector<Drawn> seen(parts.size());
  bool repainted = false;
  const bool shown_again = eventually(
      [&] {
        repainted = repainted || count_in(read_log(viv.log), paint) > documents;
        if (!repainted) return false;
        auto now = read_header();
        if (!now) return false;
        bool all = true;
        for (std::size_t i = 0; i < parts.size(); ++i) {
          seen[i] = drawn_again(part_of(before, boxes[i]), part_of(*now, boxes[i]), bar);
          all = all && seen[i].share() >= 0.9;
        }
        return all;
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(died + 2s - std::chrono::steady_clock::now()));
  std::string parts_seen;
  for (std::size_t i = 0; i < parts.size(); ++i)
    parts_seen += fmt::format(" {} {:.0f}% of {} px;", parts[i].first, seen[i].share() * 100, seen[i].drawn);
  ASSERT_TRUE(painted(viv, header_label_, documents + 1, 10s)) << report();
  EXPECT_TRUE(shown_again) << "2 s after the header's renderer died the screen shows" << parts_seen
                           << (repainted ? "" : " (its new document had not painted yet)") << report();
  // Still there a while later.
  std::this_thread::sleep_for(1s);
  if (auto later = read_header()) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
      EXPECT_GE(drawn_again(part_of(before, boxes[i]), part_of(*later, boxes[i]), bar).share(), 0.9)
          << parts[i].first << " went again" << report();
    }
  }

  // The pointer overlay: Sam's pointer at a quarter of the window, inside
  // its arrow a little below and right of the tip.
  auto pointer_drawn = [&](std::chrono::milliseconds limit) {
    return eventually(
        [&] {
          auto shown = screen_->screen_pixels(video_, 202, 157, 3, 3);
          auto under = screen_->pixels(video_, 202, 157, 3, 3);
          if (!shown || !under) return false;
          for (std::size_t i = 0; i < shown->size(); ++i)
            if (rgb_near((*shown)[i], (*under)[i], 40)) return false;
          return true;
        },
        limit);
  };
  ASSERT_TRUE(sam_->point(2, 0.25, 0.25, true));
  ASSERT_TRUE(pointer_drawn(5s)) << "no pointer on Viv's screen before the renderer died" << report();
  ASSERT_TRUE(sam_->point(2, 0.25, 0.25, false));
  const int pointer_documents = count_in(read_log(viv.log), "frontend first paint -- window='" + pointer_label_ + "'");
  crash(viv, "compositor/pointer", pointer_label_);
  ASSERT_TRUE(painted(viv, pointer_label_, pointer_documents + 1, 10s)) << report();
  ASSERT_TRUE(sam_->point(2, 0.25, 0.25, true));
  EXPECT_TRUE(pointer_drawn(2s)) << "no pointer on Viv's screen after the renderer died" << report();
  ASSERT_TRUE(sam_->point(2, 0.25, 0.25, false));
}

// Viv controls the window, or draws on it, and one of its pages' renderer
// dies: the page loaded again is in that mode, and leaving it from the
// header leaves it on the control page too.
TEST_F(RemoteWindowPages, TheHeaderAndTheControlPageComeBackInTheModeTheirRendererDiedIn) {
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(open(4, "Pattern Four"));
  auto& viv = viewer_.member();
  const std::string control_pressed = "document.querySelector('.modes button.segment.control[aria-pressed=\"true\"]')";
  const std::string draw_pressed =
      "document.querySelector('.modes button[aria-label=\"Drawing on shared window\"][aria-pressed=\"true\"]')";
  const std::string view_pressed =
      "document.querySelector('.modes button.segment:first-of-type[aria-pressed=\"true\"]')";
  const std::string controlling = "document.querySelector('main')?.dataset.controlling === 'true'";
  const std::string drawing = "document.querySelector('main')?.dataset.drawing === 'true'";
  const std::string neither =
      "document.querySelector('main')?.dataset.controlling === 'false' && "
      "document.querySelector('main')?.dataset.drawing === 'false'";

  struct Case {
    const char* mode;
    bool header_dies;  // else the control page's renderer
  };
  for (const Case c : {Case{"control", true}, Case{"control", false}, Case{"draw", true}, Case{"draw", false}}) {
    SCOPED_TRACE(fmt::format("{} mode, the {}'s renderer dies", c.mode, c.header_dies ? "header" : "control page"));
    const bool control = std::string(c.mode) == "control";
    auto header = viv.page_at("compositor/surface.html", 10s);
    auto page = viv.page_at("compositor/control.html", 10s);
    ASSERT_TRUE(header && page) << report();
    ASSERT_TRUE(page_shows(*header, view_pressed, 10s)) << report();
    if (control) {
      ASSERT_TRUE(header->click(".modes button.segment.control")) << report();
      ASSERT_TRUE(sam_->tell_control(4, viv.identity, "active"));
    } else {
      ASSERT_TRUE(header->click(".modes button[aria-label='Draw on shared window']")) << report();
    }
    ASSERT_TRUE(page_shows(*header, control ? control_pressed : draw_pressed, 10s)) << report();
    ASSERT_TRUE(page_shows(*page, control ? controlling : drawing, 10s)) << report();

    const std::string label = c.header_dies ? header_label_ : control_label_;
    const std::string address = c.header_dies ? "compositor/surface.html" : "compositor/control.html";
    const int documents = count_in(read_log(viv.log), "frontend first paint -- window='" + label + "'");
    (c.header_dies ? header : page).reset();
    crash(viv, address, label);
    ASSERT_TRUE(painted(viv, label, documents + 1, 10s)) << report();
    if (c.header_dies) {
      header = viv.page_at(address, 10s);
      ASSERT_NE(header, nullptr) << report();
      EXPECT_TRUE(page_shows(*header, control ? control_pressed : draw_pressed, 5s))
          << "the header came back in another mode" << report();
    } else {
      page = viv.page_at(address, 10s);
      ASSERT_NE(page, nullptr) << report();
      EXPECT_TRUE(page_shows(*page, control ? controlling : drawing, 5s))
          << "the control page came back in another mode" << report();
    }

    // Back to View from the header: both pages leave the mode.
    ASSERT_TRUE(header->click(".modes button.segment:first-of-type")) << report();
    if (control) {
      ASSERT_TRUE(sam_->tell_control(4, viv.identity, "stopped"));
    }
    EXPECT_TRUE(page_shows(*header, view_pressed, 10s)) << report();
    EXPECT_TRUE(page_shows(*page, neither, 10s)) << "the control page stayed in the mode" << report();
  }
}

// Without a compositing manager the pointer overlay's pixels reach the
// screen only as the compositor blends them into the video, and the
// control overlay takes the input over it. A pointer shown when the pointer
// page's renderer dies leaves no trace on the screen once the page is
// loaded again, and Sam's next pointer shows where he points; after the
// control page's renderer dies while Viv controls the window, her click
// over the video reaches the new document.
TEST_F(RemoteWindowPagesWithoutCompositingManager, TheOverlaysBlendedIntoTheVideoComeBackAfterTheirRenderersDie) {
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(open(2, "Pattern Two"));
  auto& viv = viewer_.member();
  EXPECT_TRUE(wait_for_log(viv.log, "windows compositor: no compositing manager runs", 10s)) << report();
  // A pointer sent before the pointer page listens is not drawn.
  ASSERT_TRUE(painted(viv, pointer_label_, 1, 10s)) << report();
  const auto colours = quadrant_colours(2);
  const auto size = screen_->size(video_);
  const int width = size.first, height = size.second;
  // The screen about a pointer's tip at (x, y) of the window, in fractions:
  // something drawn over the picture there, or the picture alone.
  auto pointer_shown = [&](double x, double y) {
    auto shown = screen_->screen_pixels(video_, int(x * width) + 3, int(y * height) + 7, 3, 3);
    if (!shown) return false;
    const Rgb& picture = colours[(y < 0.5 ? 0 : 2) + (x < 0.5 ? 0 : 1)];
    for (const auto& p : *shown)
      if (rgb_near(p, picture, 40)) return false;
    return true;
  };
  auto picture_shown = [&](double x, double y) {
    auto shown = screen_->screen_pixels(video_, int(x * width) - 2, int(y * height) - 2, 20, 24);
    if (!shown) return false;
    const Rgb& picture = colours[(y < 0.5 ? 0 : 2) + (x < 0.5 ? 0 : 1)];
    return std::all_of(shown->begin(), shown->end(), [&](const Rgb& p) { return rgb_near(p, picture, 40); });
  };

  ASSERT_TRUE(sam_->point(2, 0.25, 0.25, true));
  ASSERT_TRUE(eventually([&] { return pointer_shown(0.25, 0.25); }, 5s))
      << "no pointer on Viv's screen before the renderer died" << report();
  const int pointer_documents = count_in(read_log(viv.log), "frontend first paint -- window='" + pointer_label_ + "'");
  const auto died = crash(viv, "compositor/pointer", pointer_label_);
  ASSERT_TRUE(painted(viv, pointer_label_, pointer_documents + 1, 10s)) << report();
  EXPECT_TRUE(eventually([&] { return picture_shown(0.25, 0.25); },
                         std::max(std::chrono::milliseconds(500), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                      died + 3s - std::chrono::steady_clock::now()))))
      << "the pointer shown when the renderer died stayed on Viv's screen" << report();
  ASSERT_TRUE(sam_->point(2, 0.75, 0.25, true));
  EXPECT_TRUE(eventually([&] { return pointer_shown(0.75, 0.25); }, 2s))
      << "no pointer on Viv's screen after the renderer died" << report();
  ASSERT_TRUE(sam_->point(2, 0.75, 0.25, false));

  auto header = viv.page_at("compositor/surface.html", 10s);
  ASSERT_NE(header, nullptr) << report();
  ASSERT_TRUE(header->click(".modes button.segment.control")) << report();
  ASSERT_TRUE(sam_->tell_control(2, viv.identity, "active"));
  const std::string controlling = "document.querySelector('main')?.dataset.controlling === 'true'";
  {
    auto page = viv.page_at("compositor/control.html", 10s);
    ASSERT_NE(page, nullptr) << report();
    ASSERT_TRUE(page_shows(*page, controlling, 10s)) << report();
  }
  const int control_documents = count_in(read_log(viv.log), "frontend first paint -- window='" + control_label_ + "'");
  crash(viv, "compositor/control.html", control_label_);
  ASSERT_TRUE(painted(viv, control_label_, control_documents + 1, 10s)) << report();
  auto page = viv.page_at("compositor/control.html", 10s);
  ASSERT_NE(page, nullptr) << report();
  ASSERT_TRUE(page_shows(*page, controlling, 5s)) << "the control page came back in another mode" << report();
  ASSERT_TRUE(
      page->evaluate("window.__downs = 0; window.addEventListener('pointerdown', () => ++window.__downs, true); true"));
  const auto video_at = screen_->root_rect(video_);
  ASSERT_TRUE(video_at);
  X11Probe input(xvfb_->display());
  ASSERT_TRUE(input.ok());
  const int cx = video_at->x + width / 2, cy = video_at->y + height * 3 / 4;
  // A click may go to giving the control page the keyboard (the page never
  // sees that one); one of the next reaches the page.
  int clicks = 0;
  EXPECT_TRUE(eventually(
      [&] {
        input.click(cx + 10 * (clicks++ % 2), cy);
        return page_shows(*page, "window.__downs > 0", 1s);
      },
      10s))
      << "no click over the video reached the control page loaded again (" << clicks << " clicks)" << report();
  ASSERT_TRUE(sam_->tell_control(2, viv.identity, "stopped"));
}

}  // namespace
}  // namespace tavix::test
