// Glass to glass on one machine, through the app's whole path: 1 to 4 X
// windows of 800 x 600 on Ann's desktop paint their capture time as a
// barcode at 30 fps; Ann's tavix shares them (XComposite capture, the share
// pump, the publisher), the test media server forwards them, and Viv's
// tavix shows them as the app wires it (room connection, compositor feed
// with the room's own trailer reader, window streams, compositor). A reader
// on Viv's desktop reads each barcode back, from the screen (the root read
// through picom, what Viv sees) and from the video child's own pixels, and
// takes the age of every new barcode at its first sighting. Each desktop is
// its own Xvfb with openbox; Viv's runs picom.
//
//   tavix_subscriber_bench [--windows 1,2,3,4] [--seconds 12]

#include <cstdio>
#include <cstring>
#include <sstream>

#include "bench/subscriber/glass_harness.hpp"
#include "bench/support/figures.hpp"

using namespace tavix;
using namespace tavix::bench::glass;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  std::vector<int> counts = {1, 2, 3, 4};
  double seconds = 12;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--windows") == 0) {
      counts.clear();
      std::stringstream list(argv[i + 1]);
      for (std::string n; std::getline(list, n, ',');) counts.push_back(std::max(1, std::min(4, std::stoi(n))));
    } else if (std::strcmp(argv[i], "--seconds") == 0) {
      seconds = std::max(2.0, std::stod(argv[i + 1]));
    }
  }
  constexpr int kWidth = 800, kHeight = 600;
  test::Xvfb sharer(1920, 1400), viewer(1920, 1400);
  if (!sharer.ok() || !viewer.ok() || !sharer.start_window_manager() || !viewer.start_window_manager() ||
      !viewer.start_compositor()) {
    std::fprintf(stderr, "no X servers with openbox and picom: %s %s\n", sharer.error().c_str(),
                 viewer.error().c_str());
    return 1;
  }
  Meeting meeting("127.0.0.1");
  if (!meeting.start(viewer, sharer)) return 1;
  XScreen screen(viewer.display());

  std::printf(
      "glass to glass, %dx%d windows at 30 fps, one clock. Path: an X window painting its capture time as a "
      "barcode -> Ann's tavix (XComposite capture, share pump, publisher) -> the test media server -> Viv's tavix "
      "(room connection, compositor feed, window stream, compositor) -> Viv's screen through picom. Each new "
      "barcode's age at its first sighting, read from the screen and from the video child's own pixels.\n",
      kWidth, kHeight);
  std::printf("%8s  %-60s  %-60s  %s\n", "windows", "screen (what Viv sees)", "video child", "the two");
  std::fflush(stdout);
  int round = 0;
  for (const int n : counts) {
    ++round;
    std::vector<std::unique_ptr<BarcodeWindow>> windows;
    std::vector<std::string> titles;
    std::vector<std::pair<int, int>> corners;
    bool ok = true;
    for (int i = 0; i < n && ok; ++i) {
      const std::string title = "Glass " + std::to_string(round) + "." + std::to_string(i + 1);
      windows.push_back(std::make_unique<BarcodeWindow>(sharer.display(), kWidth, kHeight, (i % 2) * 900, (i / 2) * 680,
                                                        title, false));
      ok = windows.back()->window() != 0 && meeting.share(title, true);
      titles.push_back(title);
      corners.emplace_back((i % 2) * 960, (i / 2) * 700);
    }
    auto places = ok ? place_surfaces(viewer.display(), screen, titles, corners, kWidth, kHeight, 60s) : std::nullopt;
    if (!places) {
      std::fprintf(stderr, "round of %d windows: the shares did not show on Viv's screen\n%s\n--- Ann ---\n%s\n", n,
                   screen.describe().c_str(), meeting.ann().report().c_str());
      return 1;
    }
    std::this_thread::sleep_for(3s);  // the encoders ramp up
    Reader reader(viewer.display(), *places, true);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto [on_screen, own] = reader.stop();
    std::printf("%8d  %-60s  %-60s  %s\n", n, describe(on_screen).c_str(), describe(own).c_str(),
                agreement(on_screen, own).c_str());
    std::fflush(stdout);
    for (const auto& t : titles) (void)meeting.share(t, false);
    windows.clear();
    test::eventually(
        [&] {
          for (const auto& t : titles)
            if (!screen.windows_titled(t).empty()) return false;
          return true;
        },
        20s);
  }
  return 0;
}
