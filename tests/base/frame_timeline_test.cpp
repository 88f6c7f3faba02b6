// The frame timeline as the glass benchmarks read it: one line per stage,
// in the file of this process inside the folder the variable names, each
// there as soon as it was noted.

#include "base/frame_timeline.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tavix_test/temp_dir.hpp"

namespace tavix {
namespace {

TEST(FrameTimeline, WritesEachStageAsALineOfTheProcesssFile) {
  test::TempDir dir;
  ::setenv("TAVIX_FRAME_TIMELINE", dir.path().c_str(), 1);
  ASSERT_TRUE(frame_timeline::enabled());
  frame_timeline::note("captured", 1'700'000'000'123'456, 1'700'000'000'125'000, 7);
  const auto before = frame_timeline::wall_now_us();
  frame_timeline::note_now("received", 1'700'000'000'123'456, 0, 90'000);
  const auto after = frame_timeline::wall_now_us();

  std::ifstream in(dir / ("frames-" + std::to_string(::getpid()) + ".txt"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u) << "both lines are in the file before anything else is noted";
  EXPECT_EQ(lines[0], "captured 1700000000123456 1700000000125000 7 0");
  std::istringstream second(lines[1]);
  std::string stage;
  std::uint64_t user = 0, at = 0;
  std::uint32_t window = 1, rtp = 0;
  second >> stage >> user >> at >> window >> rtp;
  EXPECT_EQ(stage, "received");
  EXPECT_EQ(user, 1'700'000'000'123'456u);
  EXPECT_GE(at, before);
  EXPECT_LE(at, after);
  EXPECT_EQ(window, 0u);
  EXPECT_EQ(rtp, 90'000u);
}

}  // namespace
}  // namespace tavix
