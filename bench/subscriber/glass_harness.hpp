#pragma once
// What the glass-to-glass benchmarks share: barcode windows on a display,
// a reader that finds their barcodes again on another display's screen
// (the root read through the compositing manager, as the user sees it) and
// in a window's own pixels, two real tavix processes in one meeting (Ann
// shares from her desktop, Viv watches on hers) and the CPU time and memory
// of a process and its descendants.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavix_test/child_process.hpp"
#include "tavix_test/x_screen.hpp"
#include "tavix_test/xvfb.hpp"
#include "tests/rtc/rtc_engine/sfu_fixture.hpp"
#include "tests/services/transport/node_backend.hpp"
#include "tests/support/e2e/tavix_member.hpp"

namespace tavix::bench::glass {

using test::XScreen;
using Window = XScreen::WindowId;

// One tavix_bench_barcode_window on `display`, for as long as it lives.
class BarcodeWindow {
 public:
  BarcodeWindow(const std::string& display, int width, int height, int x, int y, const std::string& title,
                bool changing);
  ~BarcodeWindow();
  BarcodeWindow(const BarcodeWindow&) = delete;
  BarcodeWindow& operator=(const BarcodeWindow&) = delete;
  // The X window once it is painting; 0 when it did not come up.
  Window window() const { return window_; }
  // The painting process, for its CPU time.
  pid_t pid() const { return process_.pid(); }
  const std::string& title() const { return title_; }

 private:
  test::ChildProcess process_;
  Window window_ = 0;
  std::string title_;
};

// Where one picture's barcode is: `window` shows a picture whose top-left
// corner is at (x, y) in the window and `width` x `height` pixels large,
// of a source `source_height` pixels high.
struct Place {
  std::string name;
  Window window = 0;
  int x = 0, y = 0, width = 0, height = 0;
  int source_height = 0;
};

// One new barcode at its first sighting: the place, the barcode (the
// painter's wall-clock milliseconds) and when it was seen (wall-clock µs).
struct Sighting {
  std::string place;
  std::uint32_t code = 0;
  std::uint64_t seen_us = 0;
};

// What one path of the reader saw: the age of each new barcode at its
// first sighting (and the sighting itself), and the number of distinct
// barcodes per place.
struct Sightings {
  std::vector<double> latency_ms;
  std::vector<Sighting> seen;
  std::map<std::string, std::uint64_t> frames;
  double seconds = 0;
};

// Reads every place's barcode row on a connection of its own, as often as
// it can (a pause of 1 ms between rounds), from the screen (unless
// `screen_pixels` is false) and, with `own_pixels`, from the window itself.
// Two readers, one for each path, each sample their path twice as often as
// one reader of both.
class Reader {
 public:
  Reader(const std::string& display, std::vector<Place> places, bool own_pixels, bool screen_pixels = true);
  ~Reader();
  // Ends the reading; screen first, then the windows' own pixels.
  std::pair<Sightings, Sightings> stop();

 private:
  void run();
  std::string display_;
  std::vector<Place> places_;
  bool own_pixels_;
  bool screen_pixels_;
  std::atomic<bool> stop_{false};
  Sightings screen_, own_;
  std::chrono::steady_clock::time_point started_;
  std::thread thread_;
};

// The barcode of `place` read once from the screen (or the window's own
// pixels); none while it shows none (not yet drawn, covered, unreadable).
std::optional<std::uint32_t> read_once(XScreen& screen, const Place& place, bool from_screen = true);

// `root` and every process descended from it, as /proc tells them now.
std::vector<pid_t> process_tree(pid_t root);

// The processes of the process group `group`, zombies included.
std::vector<pid_t> group_members(pid_t group);

// User and system CPU seconds of `root` and every process descended from
// it, as /proc tells them now.
double tree_cpu_seconds(pid_t root);

// The memory of a process tree (`root` and its descendants), in MiB, from
// each one's smaps_rollup and the root's smaps: the proportional set size
// (each shared page divided among the processes that map it, so the tree's
// sum counts a page its processes share once and the pages they share with
// other programs in part) and the anonymous pages (the heap that glibc's
// main arena grows with brk, `[heap]`, the arenas' and other private
// mappings, and the private copies of file pages: what a process itself
// allocates); the root's own anonymous pages and, of them, its `[heap]`.
struct TreeMemory {
  int processes = 0;
  double pss_mib = 0;
  double anonymous_mib = 0;
  double root_anonymous_mib = 0;
  double root_heap_mib = 0;
};
TreeMemory tree_memory(pid_t root);

// The Xvfb serving `display` among this process's own children; 0 when
// none does.
pid_t x_server_pid(const std::string& display);

// Ann and Viv: the test media server (at `host`), the backend stand-in and
// two real tavix processes joined to one meeting, Ann on `sharer` and Viv
// on `viewer`.
class Meeting {
 public:
  explicit Meeting(const std::string& host);
  // False (with the reason on standard error) when a member did not come up.
  bool start(const test::Xvfb& viewer, const test::Xvfb& sharer);
  test::TavixMember& ann() { return ann_; }
  test::TavixMember& viv() { return viv_; }
  test::SfuServer& sfu() { return sfu_; }
  // Ann's share of the window titled `title` switched on or off.
  bool share(const std::string& title, bool on);

 private:
  test::SfuServer sfu_;
  std::unique_ptr<test::NodeBackend> backend_;
  test::TavixMember viv_, ann_;
};

// The surfaces of Viv's desktop (`display`, which `screen` reads) for
// `titles`, moved to the given top-left corners, and the place of the
// picture in each one's video child; none unless every video child shows
// the picture at its own size (`source_width` x `source_height`) with a
// readable barcode within `limit`. (What covers a child on the screen is
// for the reading to show.)
std::optional<std::vector<Place>> place_surfaces(const std::string& display, XScreen& screen,
                                                 const std::vector<std::string>& titles,
                                                 const std::vector<std::pair<int, int>>& corners, int source_width,
                                                 int source_height, std::chrono::seconds limit);

// Prints the percentile line of one path: p50, p99, samples and fps.
std::string describe(const Sightings& s);
// Whether the screen and the window's own pixels agree (p50 within 3 ms,
// nine tenths of the frames): "agree", or what differs.
std::string agreement(const Sightings& screen, const Sightings& own);

}  // namespace tavix::bench::glass
