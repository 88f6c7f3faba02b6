// Live glass to glass at 1920 x 1080 and 30 fps, ours beside the LiveKit
// browser SDK's, in one run through the same test media server.
//
// Ours: X windows on Ann's desktop paint their capture time as a barcode
// (tavix_bench_barcode_window) over flat or changing content; Ann's tavix
// shares them (XComposite capture, share pump, publisher), Viv's tavix
// shows them as the app wires it, and a reader finds each barcode again on
// Viv's screen (the root through picom, what Viv sees) and in the video
// child's own pixels. The browser's: a LiveKit browser participant in
// Chromium publishes canvases painting the same barcode over the same
// content (browser_glass_publisher.mts), another shows them in <video>
// elements at their own size on a third desktop (browser_glass_viewer.mts),
// and the same reader reads that screen. Every desktop is its own 3840 x
// 2400 Xvfb (pictures are shown unscaled); the viewers' run picom. The
// rounds of each count and content run one after the other, ours first,
// under the same load.
//
// Printed for each round: p50, p99 and frames a second of each path, the
// ratio ours/browser of the p50s (by what Viv's screen shows, or by the
// video child while something covers it on the screen), the sender's CPU
// in cores (Ann's tavix and its page processes; the publishing Chromium,
// which also paints its canvases, and its node driver) and Viv's anonymous
// memory. The floor is the screen path alone: as many of the same barcode
// windows as the round shares, painted on Viv's own desktop where the shares
// show and read from its screen (the compositor draws a frame as it arrives,
// so no tick wait is added to it). One floor for every count would leave out
// what the compositing manager spends on composing four changing windows
// instead of one, which any viewer of four such windows pays. Beneath each
// round, the latency stage by stage: both processes write their frames'
// timelines (TAVIX_FRAME_TIMELINE), and each barcode seen in a video child
// is matched with the frame presented last before it (glass_timeline.hpp).
//
// Chromium gathers no loopback candidates, so the run happens inside a
// private network namespace (the program starts itself again there).
//
//   tavix_glass_live_bench [--windows 1,2,4] [--content flat,changing] [--seconds 12] [--no-browser]
//                          [--browser-codec vp8|h264] [--keep-logs DIR]
//
// --keep-logs copies Ann's and Viv's logs into DIR at the end.
//
// The README quotes the latest runs. An earlier one on the shared build
// machine (load 5 to 12, other engineers' builds), p50 / p99 on Viv's
// screen, every round at 30 fps unless said:
//   flat      1: 18 / 29 ms; 2: 20 / 38; 4: 25 / 47. Floor 1 ms.
//   changing  1: 38 / 62;    2: 48 / 73; 4: 96 / 142 at 20 fps. Floors 6,
//             7 and 11 ms.
// The browser's, same run: flat 100 / 113 at 15 fps, 204 / 377 at 13,
// 475 / 703 at 3.6; changing 165 / 198 at 12, 273 / 345 at 13, 432 / 845
// at 3.5; ratios 0.18, 0.10, 0.05, 0.23, 0.18, 0.22. Sender CPU in cores,
// ours / the browser's: flat 0.63 / 1.67, 1.14 / 5.52, 2.37 / 10.7;
// changing 0.88 / 1.58, 1.60 / 4.24, 3.07 / 9.26.
//
// Before the pacer's bursts, the capture's damaged-row reads and the
// compositor's kept visibility and stacking answers (load 12 to 15): flat
// 1 27 / 47, 2 37 / 78, 4 31 / 61; changing 1 39 / 78, 2 72 / 104 at 28 fps,
// 4 91 / 146 at 16 fps (154 / 264 at 10 fps at load 40). Before the
// compositor drew frames as they came and only their changed rows, and
// before the encoder's smaller buffer (a load of 5 to 7): flat 1 41 / 69,
// 4 102 / 179 at 10 fps; changing 1 53 / 392 at 26 fps, 4 173 / 341 at 9.
//
// Stage by stage, one window, p50 ms flat / changing: capture wait (painted
// to captured, the painter's own put of the picture included) 3.6 / 8.2,
// pump 0.2 / 0.3, conversion 3.4 / 3.7, encode (then from the engine to
// the trailer, now three stages) 3.5 / 5.6, send, pacer and
// media server 0.9 / 3.1 (14.7 with changing content before the bursts),
// jitter buffer 0.1 / 0.1, decode 1.6 / 2.9, to the window stream and its
// copy 0.8 / 0.9, present wait 0.1 / 0.1, present 2.1 / 2.5, then the
// reading of the child and the screen through picom 0.9 / 9.1. With four
// changing windows, frames waited in the compositor's inbox (p50 18 to 22
// ms, up to half of them replaced unseen) while its thread waited on the
// overlays' placement and stacking questions to Viv's X server, which
// picom's composing of the 3840x2400 root keeps busy; with those answers
// kept until a structure event, 0.5 to 5.3 ms. The sharer's capture wait
// was 17 to 41 ms while each capture thread made six round trips to Ann's
// X server a frame; 10 to 17 with the one read left. What is left is the
// video child to the screen (38 to 64 ms: picom blends each share's
// translucent window and overlay).
//
// The browser sends VP8 unless told otherwise: the SDK's default, and the
// one Debian's Chromium encodes at 1080p30 (its H.264 encoder, OpenH264,
// keeps about 15 frames a second here).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <stdlib.h>

#include "bench/subscriber/glass_harness.hpp"
#include "bench/subscriber/glass_timeline.hpp"
#include "bench/support/barcode.hpp"
#include "bench/support/figures.hpp"
#include "tavix_test/child_process.hpp"
#include "tests/support/e2e/browser_peer.hpp"

#include <X11/Xlib.h>

using namespace tavix;
using namespace tavix::bench;
using namespace tavix::bench::glass;
using namespace std::chrono_literals;

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

struct Round {
  Sightings screen, own;
  double cpu_cores = 0;
  std::uint64_t started_us = 0;  // wall clock, when the reading began
};

// Reads `places` on `display` for `seconds` while measuring the CPU of the
// process tree under `sender`.
Round measure(const std::string& display, const std::vector<Place>& places, bool own_pixels, pid_t sender,
              double seconds) {
  std::this_thread::sleep_for(3s);  // the encoder ramps up
  const double cpu0 = tree_cpu_seconds(sender);
  const auto t0 = std::chrono::steady_clock::now();
  const std::uint64_t started_us = barcode::now_us();
  // The screen and the video children each on a reader of their own, so
  // that reading the one does not slow the sampling of the other.
  Reader reader(display, places, false);
  std::optional<Reader> own_reader;
  if (own_pixels) own_reader.emplace(display, places, true, false);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  Round r;
  r.screen = reader.stop().first;
  if (own_reader) r.own = own_reader->stop().second;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.cpu_cores = (tree_cpu_seconds(sender) - cpu0) / wall;
  r.started_us = started_us;
  return r;
}

// The floor of the screen path for one content and count: as many barcode
// windows on Viv's desktop itself, where the shares show, read from the
// screen together. With more windows the compositing manager composes more
// of the screen for each change, which any viewer of those windows pays.
double screen_floor(const std::string& display, bool changing, int count, double seconds) {
  std::vector<std::unique_ptr<BarcodeWindow>> windows;
  std::vector<Place> places;
  XScreen screen(display);
  for (int i = 0; i < count; ++i) {
    const int x = (i % 2) * kWidth, y = (i / 2) * 1200;
    windows.push_back(std::make_unique<BarcodeWindow>(display, kWidth, kHeight, x, y,
                                                      "Glass floor " + std::to_string(i + 1), changing));
    if (windows.back()->window() == 0) return 0;
    places.push_back(Place{"floor " + std::to_string(i + 1), windows.back()->window(), 0, 0, kWidth, kHeight, kHeight});
    test::eventually([&] { return read_once(screen, places.back()).has_value(); }, 10s);
  }
  Reader reader(display, places, false);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return percentile(reader.stop().first.latency_ms, 0.5);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts = {1, 2, 4};
  std::vector<std::string> contents = {"flat", "changing"};
  double seconds = 12;
  bool browser = true;
  std::string browser_codec = "vp8";
  std::string keep_logs;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--no-browser") browser = false;
    else if (i + 1 < argc && a == "--windows") {
      counts.clear();
      for (const auto& n : split(argv[++i])) counts.push_back(std::max(1, std::min(4, std::stoi(n))));
    } else if (i + 1 < argc && a == "--content") contents = split(argv[++i]);
    else if (i + 1 < argc && a == "--seconds") seconds = std::max(4.0, std::stod(argv[++i]));
    else if (i + 1 < argc && a == "--browser-codec") browser_codec = argv[++i];
    else if (i + 1 < argc && a == "--keep-logs") keep_logs = argv[++i];
  }
  const char* netns_host = std::getenv("TAVIX_NETNS_HOST");
  if (browser && !netns_host) {
    // Again, inside a private network namespace.
    std::vector<std::string> again = {TAVIX_NETNS_SCRIPT, "/proc/" + std::to_string(getpid()) + "/exe"};
    again.insert(again.end(), argv + 1, argv + argc);
    test::ChildProcess inner;
    const int code = inner.start(again, {}) ? inner.wait_exit(std::chrono::hours(24)).value_or(1) : 1;
    if (code == 77) std::fprintf(stderr, "no private network namespace can be made here; run with --no-browser\n");
    return code;
  }
  const std::string host = netns_host ? netns_host : "127.0.0.1";

  test::Xvfb sharer(3840, 2400), viewer(3840, 2400), web_view(3840, 2400);
  if (!sharer.ok() || !viewer.ok() || !web_view.ok() || !sharer.start_window_manager() ||
      !viewer.start_window_manager() || !viewer.start_compositor() || !web_view.start_compositor()) {
    std::fprintf(stderr, "no X servers with openbox and picom\n");
    return 1;
  }
  std::printf(
      "live glass to glass, %dx%d windows at 30 fps, one clock, shown unscaled. Ours: an X window painting its "
      "capture time as a barcode -> Ann's tavix (XComposite capture, share pump, publisher) -> the test media "
      "server -> Viv's tavix (room connection, compositor feed, window stream, compositor) -> Viv's screen through "
      "picom. The browser's: the same barcode on a canvas -> LiveKit browser SDK in Chromium -> the same server -> "
      "another browser participant's <video> -> its screen through picom (%s).\n",
      kWidth, kHeight, browser_codec.c_str());
  std::fflush(stdout);

  std::map<std::pair<std::string, int>, double> floor;
  for (const auto& c : contents)
    for (const int n : counts) floor[{c, n}] = screen_floor(viewer.display(), c == "changing", n, 6);
  for (const auto& [key, ms] : floor)
    std::printf(
        "floor, %s content, %d window%s: %.1f ms (the screen path alone; the compositor presents a frame when it "
        "comes, with no tick to wait for)\n",
        key.first.c_str(), key.second, key.second == 1 ? "" : "s", ms);

  // Both processes write their frames' timelines here, for the breakdown
  // by stage.
  char timeline_template[] = "/tmp/tavix-glass-timeline-XXXXXX";
  const char* timeline_dir = ::mkdtemp(timeline_template);
  Meeting meeting(host);
  if (timeline_dir) {
    for (auto* m : {&meeting.ann(), &meeting.viv()})
      m->extra_env.push_back(std::string("TAVIX_FRAME_TIMELINE=") + timeline_dir);
  }
  // The bench's own log filter, when it has one, for both processes.
  if (const char* filter = std::getenv("TAVIX_LOG"))
    for (auto* m : {&meeting.ann(), &meeting.viv()}) m->extra_env.push_back(std::string("TAVIX_LOG=") + filter);
  if (!meeting.start(viewer, sharer)) return 1;
  XScreen viv_screen(viewer.display());
  std::unique_ptr<test::BrowserPeer> web_publisher, web_viewer;
  Window web_root = 0;
  if (browser) {
    const std::string room = "glass-browser";
    web_publisher = std::make_unique<test::BrowserPeer>(TAVIX_GLASS_PUBLISHER, meeting.sfu().url(),
                                                        test::SfuServer::token("web-sharer", room));
    ::setenv("TAVIX_GLASS_DISPLAY", web_view.display().c_str(), 1);
    web_viewer = std::make_unique<test::BrowserPeer>(TAVIX_GLASS_VIEWER, meeting.sfu().url(),
                                                     test::SfuServer::token("web-viewer", room));
    auto connected = [](const json::Json& l) { return l.value("event", "") == "connected"; };
    if (!web_publisher->wait_for(connected, 60s) || !web_viewer->wait_for(connected, 60s)) {
      std::fprintf(stderr, "the browser participants did not connect:\n%s%s", web_publisher->dump().c_str(),
                   web_viewer->dump().c_str());
      return 1;
    }
    if (Display* d = XOpenDisplay(web_view.display().c_str())) {
      web_root = DefaultRootWindow(d);
      XCloseDisplay(d);
    }
  }

  std::printf("\n%-9s %7s  %-58s %-58s %s\n", "content", "windows", "ours: Viv's screen", "ours: video child",
              "the two");
  std::printf("%-9s %7s  %-58s %7s %9s %9s %8s  %s\n", "", "", "browser: viewer's screen", "ratio", "floor", "CPU ours",
              "browser", "Viv's anonymous memory");
  std::fflush(stdout);
  // Kept also when a round fails: its logs say why.
  auto copy_logs = [&] {
    if (keep_logs.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(keep_logs, ec);
    std::filesystem::copy_file(meeting.ann().log, std::filesystem::path(keep_logs) / "ann.log",
                               std::filesystem::copy_options::overwrite_existing, ec);
    std::filesystem::copy_file(meeting.viv().log, std::filesystem::path(keep_logs) / "viv.log",
                               std::filesystem::copy_options::overwrite_existing, ec);
  };
  int round = 0;
  for (const auto& content : contents) {
    for (const int n : counts) {
      ++round;
      const bool changing = content == "changing";
      // Ours.
      std::vector<std::unique_ptr<BarcodeWindow>> windows;
      std::vector<std::string> titles;
      std::vector<std::pair<int, int>> corners;
      bool ok = true;
      for (int i = 0; i < n && ok; ++i) {
        const std::string title = "Live glass " + std::to_string(round) + "." + std::to_string(i + 1);
        windows.push_back(std::make_unique<BarcodeWindow>(sharer.display(), kWidth, kHeight, (i % 2) * kWidth,
                                                          (i / 2) * 1200, title, changing));
        ok = windows.back()->window() != 0 && meeting.share(title, true);
        titles.push_back(title);
        corners.emplace_back((i % 2) * kWidth, (i / 2) * 1200);
      }
      auto places = ok ? place_surfaces(viewer.display(), viv_screen, titles, corners, kHeight, 60s) : std::nullopt;
      if (!places) {
        std::fprintf(stderr, "%s, %d windows: the shares did not show on Viv's desktop\n%s\n", content.c_str(), n,
                     viv_screen.describe().c_str());
        copy_logs();
        return 1;
      }
      const Round ours = measure(viewer.display(), *places, true, meeting.ann().app->pid(), seconds);
      const auto memory = anonymous_memory(meeting.viv().app->pid());
      std::map<std::string, std::uint32_t> window_of_place;
      for (const auto& t : titles)
        if (auto token = meeting.ann().token_of(t)) window_of_place[t] = *token;
      // Frames captured shortly before the reading began may be its first sightings.
      const auto stages = timeline_dir ? break_down(timeline_dir, ours.started_us - 2'000'000, ours.own, ours.screen,
                                                    window_of_place)
                                       : Breakdown{};
      for (const auto& t : titles) (void)meeting.share(t, false);
      windows.clear();
      test::eventually(
          [&] {
            for (const auto& t : titles)
              if (!viv_screen.windows_titled(t).empty()) return false;
            return true;
          },
          20s);

      // The browser's.
      Round web;
      if (browser) {
        // Each command carries the round, which its answer repeats.
        auto answer = [&](test::BrowserPeer& peer, const char* event, std::chrono::seconds limit) {
          return peer.wait_for(
              [&](const json::Json& l) {
                return l.value("id", 0) == round && (l.value("event", "") == event || l.value("event", "") == "error");
              },
              limit);
        };
        web_publisher->send({{"do", "publish"},
                             {"id", round},
                             {"count", n},
                             {"width", kWidth},
                             {"height", kHeight},
                             {"content", content},
                             // The ceiling our publisher gives a 1080p30 share.
                             {"maxBitrate", kWidth * kHeight * 18 * 30 / 100},
                             {"codec", browser_codec}});
        auto published = answer(*web_publisher, "published", 60s);
        web_viewer->send({{"do", "show"}, {"id", round}, {"count", n}});
        auto showing = answer(*web_viewer, "showing", 90s);
        if (!published || published->value("event", "") != "published" || !showing ||
            showing->value("event", "") != "showing") {
          std::fprintf(stderr, "the browser round did not start:\n%s%s", web_publisher->dump().c_str(),
                       web_viewer->dump().c_str());
          return 1;
        }
        std::vector<Place> web_places;
        int i = 0;
        for (const auto& r : (*showing)["rects"])
          web_places.push_back(Place{"web " + std::to_string(++i), web_root, r["x"].get<int>(), r["y"].get<int>(),
                                     r["width"].get<int>(), r["height"].get<int>(), kHeight});
        XScreen web_screen(web_view.display());
        // Where the browser shows the page may lie lower than the page
        // says (a bar above it): the barcode rows are looked for.
        test::eventually(
            [&] {
              for (auto& p : web_places) {
                if (read_once(web_screen, p)) continue;
                const int y = p.y;
                for (int dy = 2; dy < 200 && !read_once(web_screen, p); dy += 2) p.y = y + dy;
                if (!read_once(web_screen, p)) {
                  p.y = y;
                  return false;
                }
              }
              return true;
            },
            20s);
        web = measure(web_view.display(), web_places, false, web_publisher->pid(), seconds);
        if (web.screen.latency_ms.empty()) {
          // What the viewer's screen shows where the barcode should be.
          std::string seen;
          for (const auto& p : web_places) {
            auto row = web_screen.screen_pixels(p.window, p.x, p.y + 32, p.width, 1);
            seen += "\n  " + p.name + " at " + std::to_string(p.x) + "," + std::to_string(p.y) + " " +
                    std::to_string(p.width) + "x" + std::to_string(p.height) + ":";
            for (int bar = 0; row && bar < 48; ++bar) {
              const auto& px = (*row)[std::size_t(bar) * row->size() / 48 + row->size() / 96];
              seen += " " + std::to_string((px[0] + px[1] + px[2]) / 3);
            }
          }
          std::fprintf(stderr, "no barcode on the browser viewer's screen:%s\n%s\n", seen.c_str(),
                       web_screen.describe().c_str());
        }
        web_publisher->send({{"do", "unpublish"}, {"id", round}});
        answer(*web_publisher, "unpublished", 30s);
        web_viewer->send({{"do", "forget"}, {"id", round}});
        answer(*web_viewer, "forgotten", 30s);
      }

      // What Viv sees counts, compositing manager included; the video child
      // stands in only where the screen missed frames (something covered it).
      const bool covered = ours.screen.latency_ms.size() * 10 < ours.own.latency_ms.size() * 9;
      const double ours_p50 = percentile((covered ? ours.own : ours.screen).latency_ms, 0.5);
      const double web_p50 = percentile(web.screen.latency_ms, 0.5);
      char ratio[32] = "-";
      if (browser && web_p50 > 0) std::snprintf(ratio, sizeof ratio, "%.2f%s", ours_p50 / web_p50, covered ? "*" : "");
      std::printf("%-9s %7d  %-58s %-58s %s\n", content.c_str(), n, describe(ours.screen).c_str(),
                  describe(ours.own).c_str(), agreement(ours.screen, ours.own).c_str());
      std::printf("%-9s %7s  %-58s %7s %6.1f ms %9.2f %8.2f  %.0f MiB (%d mappings of 1-64 MiB hold %.0f MiB)\n", "",
                  "", browser ? describe(web.screen).c_str() : "-", ratio, floor[{content, n}], ours.cpu_cores,
                  browser ? web.cpu_cores : 0.0, memory.anonymous_mib, memory.arena_sized_mappings,
                  memory.arena_sized_mib);
      if (stages.frames_matched > 0) std::printf("%s", describe(stages).c_str());
      std::fflush(stdout);
    }
  }
  copy_logs();
  if (timeline_dir) {
    std::error_code ec;
    std::filesystem::remove_all(timeline_dir, ec);
  }
  std::printf(
      "\n(* the ratio by the video child: something covered the video on Viv's screen. CPU in cores over the "
      "measured seconds.)\n");
  return 0;
}
