// What a viewer sees of a terminal that writes a page and then rests: two
// real tavix processes, each under its own X server with openbox and picom,
// joined to one room through the backend stand-in and the test media
// server. Ann shares a test-client window from the window picker at 15 and
// then at 30 fps, at 800 x 600 and maximised; the window writes a page of
// 6 x 13 text, one line every few milliseconds, and rests. Viv's screen,
// read through picom where the surface shows the share at 1:1, is compared
// with Ann's window pixel for pixel (PSNR over red, green and blue): from the
// first picture after the page (half a second after it was written) on, the
// picture must stay as close to the window, or come closer, while the window
// rests: 5 s after the first page and 20 s after the second. Each still
// window refresh once brought a key frame at a resting window's budget (its
// GOP was two frames at the rate a resting share runs at), and the viewer's
// picture fell from about 43 dB to 20-33 dB and took many refreshes to come
// back.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <thread>

#include "tavix_test/eventually.hpp"
#include "tavix_test/precondition.hpp"
#include "tavix_test/x_screen.hpp"
#include "tavix_test/x_test_client.hpp"
#include "tavix_test/xvfb.hpp"
#include "tests/support/e2e/tavix_member.hpp"
#include "tests/support/e2e/x11_probe.hpp"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;
using Window = XScreen::WindowId;
using Clock = std::chrono::steady_clock;

constexpr const char* kPainterTitle = "Text painter";
// Microseconds between two lines of a page: a terminal printing output.
constexpr unsigned kLineGapUs = 5'000;
// How far the picture may fall below the first one after a page, in dB.
constexpr double kTolerance = 1.0;
// The first picture after a page is read this long after it was written:
// every frame of the page has been shown by then (glass to glass is under
// 100 ms), and no refresh of the still window has come yet (the pump sends
// one a second after its last push).
constexpr auto kFirstPicture = 500ms;

// PSNR of `seen` against `window`, both a whole picture row by row.
double psnr(const std::vector<Rgb>& window, const std::vector<Rgb>& seen) {
  if (window.size() != seen.size() || window.empty()) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < window.size(); ++i)
    for (int c = 0; c < 3; ++c) {
      const double d = window[i][c] - seen[i][c];
      sum += d * d;
    }
  const double mse = sum / (3.0 * double(window.size()));
  return mse <= 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

struct Reading {
  double at_s = 0;  // since the page was written
  double db = 0;
};

// The readings of one page: the first picture, then one every half second.
struct PageRecord {
  std::string what;
  std::vector<Reading> readings;
  // The reading nearest `at_s`, or none when the page was not read so long.
  std::optional<double> at(double at_s) const {
    std::optional<double> best;
    double distance = 1e9;
    for (const auto& r : readings)
      if (std::abs(r.at_s - at_s) < distance && std::abs(r.at_s - at_s) <= 0.5) {
        distance = std::abs(r.at_s - at_s);
        best = r.db;
      }
    return best;
  }
  std::string row() const {
    const auto cell = [&](double s) {
      const auto v = at(s);
      return v ? fmt::format("{:6.2f}", *v) : std::string("     -");
    };
    double lowest = 99;
    for (const auto& r : readings) lowest = std::min(lowest, r.db);
    const std::string first = readings.empty() ? "     -" : fmt::format("{:6.2f}", readings.front().db);
    return fmt::format("  {:<26} first {}  2 s {}  5 s {}  20 s {}  lowest {:6.2f}", what, first, cell(2.0), cell(5.0),
                       cell(20.0), lowest);
  }
};

class TextRestEndToEnd : public TwoDesktopTest<TextRestEndToEnd> {
 public:
  // Wide enough that a maximised window of Ann's screen shows at 1:1 on
  // Viv's: a surface opens at up to 80 % of the screen.
  static constexpr std::pair<int, int> kViewerSize{2560, 1600};

 protected:
  void SetUp() override { start_desktops(true, true); }

  // The painter on Ann's display, still, with a first page on it, and both
  // pointers in a corner (clear of the window unless it is maximised).
  void start_painter(int width, int height, bool maximised) {
    for (const auto& [x, at] : {std::pair{sharer_display_, std::pair{1919, 1}},
                                std::pair{viewer_display_, std::pair{kViewerSize.first - 1, kViewerSize.second - 1}}}) {
      X11Probe pointer(x->display());
      ASSERT_TRUE(pointer.ok());
      pointer.move_pointer(at.first, at.second);
      pointer.sync();
    }
    ::setenv("DISPLAY", sharer_display_->display().c_str(), 1);
    painter_ = std::make_unique<XTestClient>(width, height, 600, 200, kPainterTitle);
    ASSERT_TRUE(painter_->ok());
    painter_->send("still");
    XScreen sharer(sharer_display_->display());
    ASSERT_TRUE(sharer.ok());
    if (maximised) {
      // Without a frame, so that it fills the screen: the engine's video
      // source scales a picture whose sides are not multiples of four
      // (openbox's title bar leaves 1061 rows), and no text is 1:1 then.
      painter_->send("undecorate");
      painter_->send("maximize");
      ASSERT_TRUE(eventually(
          [&] {
            return sharer.size(painter_->window()) == std::pair{1920, 1080};
          },
          10s))
          << "the window manager did not maximise the painter: " << sharer.describe();
      // Settled at its final size.
      std::this_thread::sleep_for(500ms);
    }
    size_ = sharer.size(painter_->window());
    write_page();
  }

  // The next page, written line by line; its picture on Ann's screen.
  std::vector<Rgb> write_page() {
    painter_->send("text " + std::to_string(kLineGapUs));
    ++pages_;
    const auto painted = painter_->read_line("painted ", 10s);
    EXPECT_EQ(painted, std::optional<std::string>("painted " + std::to_string(pages_)));
    XScreen sharer(sharer_display_->display());
    auto window = sharer.pixels(painter_->window(), 0, 0, size_.first, size_.second);
    EXPECT_TRUE(window.has_value()) << "Ann's window could not be read";
    return window ? *window : std::vector<Rgb>{};
  }

  // What Viv's screen shows of the share, where its video child lies.
  std::optional<std::vector<Rgb>> seen(XScreen& screen, Window surface) {
    const Window video = screen.video_child(surface);
    if (video == 0) return std::nullopt;
    return screen.screen_pixels(video, 0, 0, size_.first, size_.second);
  }

  // The picker's id of the painter's card once it lists it (not `stopped`,
  // the id of a share stopped before).
  std::optional<std::uint32_t> painter_card(std::optional<std::uint32_t> stopped) {
    std::optional<std::uint32_t> token;
    eventually(
        [&] {
          auto picker = ann_.open_picker();
          if (!picker) return false;
          auto id = picker->evaluate(
              "(() => { const c = [...document.querySelectorAll('.card')].find(c => "
              "c.querySelector('.card-title')?.textContent.trim() === " +
              json::Json(std::string(kPainterTitle)).dump() + "); return c ? c.dataset.windowId : null; })()");
          if (!id || !id->is_string()) return false;
          token = static_cast<std::uint32_t>(std::stoul(id->get<std::string>()));
          return token != stopped;
        },
        20s);
    return token != stopped ? token : std::nullopt;
  }

  // Viv's surface for the share, once it is there and placed, and shows
  // the share at 1:1.
  Window surface(XScreen& screen) {
    std::vector<Window> found;
    if (!eventually([&] { return (found = screen.windows_titled(kPainterTitle)).size() == 1; }, 30s)) {
      ADD_FAILURE() << "no surface titled " << kPainterTitle << screen.describe() << report();
      return 0;
    }
    if (!eventually(
            [&] {
              const Window video = screen.video_child(found[0]);
              return video != 0 && screen.size(video) == size_;
            },
            20s)) {
      const Window video = screen.video_child(found[0]);
      const auto [w, h] = video ? screen.size(video) : std::pair<int, int>{0, 0};
      ADD_FAILURE() << "the surface does not show the share at 1:1: its video child is " << w << "x" << h
                    << ", the window " << size_.first << "x" << size_.second << screen.describe();
      return 0;
    }
    return found[0];
  }

  // Writes a page and reads Viv's screen from the first picture on, every
  // half second, until `watch` after the page.
  PageRecord watch_page(XScreen& screen, Window at, const std::string& what, std::chrono::milliseconds watch) {
    PageRecord record{what, {}};
    const auto window = write_page();
    const auto written = Clock::now();
    for (auto next = written + kFirstPicture; next <= written + watch; next += 500ms) {
      std::this_thread::sleep_until(next);
      const auto picture = seen(screen, at);
      const double at_s = std::chrono::duration<double>(Clock::now() - written).count();
      record.readings.push_back({at_s, picture ? psnr(window, *picture) : 0.0});
    }
    return record;
  }

  // Shares the painter at each rate, waits out the share's first seconds
  // (refreshes every 33 ms then), writes a page watched for 5 s and another
  // watched for 20 s; each reading must be within the tolerance of the
  // page's first picture, or above it.
  void share_and_watch(const std::string& size_name) {
    XScreen screen(viewer_display_->display());
    ASSERT_TRUE(screen.ok());
    std::optional<std::uint32_t> stopped;
    std::vector<PageRecord> records;
    for (const std::uint32_t fps : {15u, 30u}) {
      const auto token = painter_card(stopped);
      ASSERT_TRUE(token) << "the picker does not list the painter" << ann_.report();
      // The rate from the painter's hover tab menu, with the picker closed
      // so that the tab comes to the painter; Ann's pointer back in its
      // corner after.
      ann_.close_picker();
      auto set = ann_.set_frame_rate_from_hover_tab(*token, static_cast<int>(fps));
      ASSERT_TRUE(set) << set.error() << ann_.report();
      {
        X11Probe pointer(sharer_display_->display());
        ASSERT_TRUE(pointer.ok());
        pointer.move_pointer(1919, 1);
      }
      ASSERT_TRUE(ann_.share_from_picker(*token)) << ann_.report();
      const auto shared = Clock::now();
      const Window at = surface(screen);
      ASSERT_NE(at, 0u);
      std::this_thread::sleep_until(shared + 7s);
      for (const auto& [page, watch] : {std::pair{"first page", 5500ms}, std::pair{"second page", 20500ms}}) {
        records.push_back(watch_page(screen, at, fmt::format("{} {} fps {}", size_name, fps, page), watch));
        const auto& r = records.back();
        ASSERT_FALSE(r.readings.empty());
        const double first = r.readings.front().db;
        // A picture of something else, or of the window misplaced or
        // scaled, is far below this (a page against its empty background:
        // about 11 dB).
        EXPECT_GE(first, 20.0) << r.what << ": the first picture is not the window's" << r.row();
        std::string fell;
        for (const auto& reading : r.readings)
          if (reading.db < first - kTolerance) fell += fmt::format(" {:.2f} dB at {:.1f} s;", reading.db, reading.at_s);
        EXPECT_EQ(fell, "") << r.what << ": the picture fell below its first " << fmt::format("{:.2f}", first)
                            << " dB while the window rested" << r.row();
      }
      ASSERT_TRUE(ann_.stop_share(*token)) << ann_.report();
      stopped = token;
      ASSERT_TRUE(eventually([&] { return screen.windows_titled(kPainterTitle).empty(); }, 20s)) << screen.describe();
    }
    std::string table = "PSNR of Viv's picture against Ann's window (dB):";
    for (const auto& r : records) table += "\n" + r.row();
    std::printf("%s\n", table.c_str());
    if (HasFailure()) ADD_FAILURE() << table << report();
  }

  std::unique_ptr<XTestClient> painter_;
  std::pair<int, int> size_{0, 0};
  std::uint32_t pages_ = 0;
};

TEST_F(TextRestEndToEnd, A800x600TerminalStaysSharpWhileItRests) {
  if (IsSkipped() || HasFatalFailure()) return;
  start_painter(800, 600, false);
  if (HasFatalFailure()) return;
  share_and_watch("800x600");
}

TEST_F(TextRestEndToEnd, AMaximisedTerminalStaysSharpWhileItRests) {
  if (IsSkipped() || HasFatalFailure()) return;
  start_painter(800, 600, true);
  if (HasFatalFailure()) return;
  share_and_watch(fmt::format("maximised {}x{}", size_.first, size_.second));
}

}  // namespace
}  // namespace tavix::test
