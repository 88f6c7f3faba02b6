/*
 * Joins the timeline notes of both processes into one record per frame, keyed by the frame's user
 * timestamp, and pairs each barcode sighting with the frame presented last before it. Notes that
 * carry no user timestamp wait until every file has been read and are then attached through their
 * RTP timestamp. Stage times are differences between neighbouring points, so a point's position in
 * the table carries meaning. The second half turns the result into a printed table of percentiles,
 * counts and slowest sightings.
 */
#include "bench/subscriber/glass_timeline.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <unordered_map>

#include "bench/support/barcode.hpp"
#include "bench/support/figures.hpp"

namespace tavix::bench::glass {
namespace {

// The points of a frame's path, in order, and the stage that ends at each.
struct Point {
  const char* stage;  // as the timeline names it
  const char* name;   // the stage ending here, as printed
  const char* what;
};
// The order matters: a stage's time is its point minus the point one row above, row 0 must stay
// the capture, and the encoder's rows are picked out as an index range. Moving or inserting a row
// changes what the neighbouring stages measure.
constexpr Point kPoints[] = {
    {"captured", "capture wait", "painted -> captured (XComposite read, damage-driven)"},
    {"pushing", "pump", "captured -> the share pump's push starts (grid, hop to the push thread)"},
    {"converted", "conversion", "BGRA -> I420"},
    {"engine_in", "into the engine", "the source's capture call up to the video source's sinks"},
    {"transform_fed", "encoder queue", "the encoder's task queue, I420 -> NV12, the transform's input request"},
    {"transform_done", "encode", "the transform's thread, x264 and its output event"},
    {"encoded", "to the trailer", "the encoder's callback, the packetizer, the sender's trailer"},
    {"received", "send, pacer, sfu", "pacer, loopback, the media server, packet buffer (frame assembled)"},
    {"decoding", "jitter buffer", "frame buffer up to the decoder's call"},
    {"decode_done", "decode", "libavcodec and the picture's copy"},
    {"stream_got", "to the stream", "decoder thread -> the window stream's task"},
    {"queued", "stream copy", "planes copied into the compositor's inbox"},
    {"presenting", "present wait", "inbox -> the compositor's tick"},
    {"presented", "present", "scale, convert, the put sent (the server reads it after)"},
};
constexpr std::size_t kCount = sizeof kPoints / sizeof kPoints[0];

struct Frame {
  std::uint32_t window = 0;
  // Wall-clock µs for each row of kPoints; 0 means that no note of that point was found.
  std::uint64_t at[kCount] = {};
};

// Returns kCount for a stage the table does not hold, which the reading loop uses to skip the
// line.
std::size_t point_of(const std::string& stage) {
  for (std::size_t i = 0; i < kCount; ++i)
    if (stage == kPoints[i].stage) return i;
  return kCount;
}

}  // namespace

Breakdown break_down(const std::filesystem::path& folder, std::uint64_t since_us, const Sightings& own,
                     const Sightings& screen, const std::map<std::string, std::uint32_t>& window_of_place) {
  std::unordered_map<std::uint64_t, Frame> frames;
  std::unordered_map<std::uint32_t, std::uint64_t> user_of_rtp;  // the viewer's RTP timestamps
  struct ByRtp {
    std::size_t point;
    std::uint32_t rtp;
    std::uint64_t at;
  };
  // Held back until all files are read, since the line that ties an RTP timestamp to a user
  // timestamp may come later or in another file.
  std::vector<ByRtp> by_rtp;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> sender_encoded;  // (rtp, at) at the sender's trailer
  // With the error code, a folder that cannot be opened yields no entries instead of throwing, and
  // the breakdown stays empty.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::ifstream in(entry.path());
    std::string stage;
    std::uint64_t user = 0, at = 0;
    std::uint32_t window = 0, rtp = 0;
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      if (!(fields >> stage >> user >> at >> window >> rtp)) continue;
      const std::size_t p = point_of(stage);
      if (p == kCount) continue;
      if (user == 0) {
        if (rtp != 0) by_rtp.push_back({p, rtp, at});
        continue;
      }
      if (user < since_us) continue;
      Frame& f = frames[user];
      // A note without a window must not erase the one an earlier note gave.
      if (window != 0) f.window = window;
      // A frame presented twice (a refresh) keeps its first present.
      if (f.at[p] == 0) f.at[p] = at;
      if (stage == "received" && rtp != 0) user_of_rtp[rtp] = user;
      if (stage == "encoded" && rtp != 0) {
        user_of_rtp[rtp] = user;
        sender_encoded.emplace_back(rtp, at);
      }
    }
  }
  // The encoder's notes carry its own RTP timestamps, to which the sender
  // adds an offset of its own, one for each share's stream: an offset is a
  // difference that many encoded frames show against the last encoder
  // output before them (with several shares, some pair with another
  // share's output, and those differences scatter).
  std::vector<std::uint32_t> offsets{0};
  {
    const std::size_t done = point_of("transform_done");
    std::vector<std::pair<std::uint64_t, std::uint32_t>> outputs;  // (at, the encoder's rtp)
    for (const auto& r : by_rtp)
      if (r.point == done) outputs.push_back({r.at, r.rtp});
    std::sort(outputs.begin(), outputs.end());
    std::map<std::uint32_t, int> votes;
    int most = 0;
    for (const auto& [rtp, at] : sender_encoded) {
      // The largest second member puts the bound after outputs of the same microsecond, so an
      // output at exactly `at` still counts as before it.
      auto it = std::upper_bound(outputs.begin(), outputs.end(), std::make_pair(at, ~std::uint32_t{0}));
      // Unsigned subtraction wraps, as RTP timestamps do: output 4294967000 sent as 704 votes for
      // 1000, and adding 1000 to the output later wraps back to 704.
      if (it != outputs.begin()) most = std::max(most, ++votes[rtp - std::prev(it)->second]);
    }
    // An offset needs five votes and a quarter of the strongest one's: with a most of 200, 50
    // votes pass and 49 do not. The quarter lets a share with fewer frames keep its offset.
    for (const auto& [d, n] : votes)
      if (n >= 5 && 4 * n >= most) offsets.push_back(d);
  }
  const std::size_t encoder_first = point_of("transform_fed"), encoder_last = point_of("transform_done");
  for (const auto& r : by_rtp) {
    const bool encoder_side = r.point >= encoder_first && r.point <= encoder_last;
    for (const std::uint32_t offset : offsets) {
      // Offset 0 comes first in the list, so a note from outside the encoder gets one exact lookup
      // and no shifted one, which could hit another frame by chance.
      if (offset != 0 && !encoder_side) break;
      auto it = user_of_rtp.find(r.rtp + offset);
      if (it == user_of_rtp.end()) continue;
      auto f = frames.find(it->second);
      if (f != frames.end() && f->second.at[r.point] == 0) f->second.at[r.point] = r.at;
      break;
    }
  }

  // Each window's presents in time order.
  const std::size_t presented = point_of("presented");
  std::map<std::uint32_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>> presents;  // (at, user)
  for (const auto& [user, f] : frames)
    if (f.window != 0 && f.at[presented] != 0) presents[f.window].emplace_back(f.at[presented], user);
  for (auto& [w, list] : presents) std::sort(list.begin(), list.end());

  // emplace keeps the first entry should a place and code occur twice.
  std::map<std::pair<std::string, std::uint32_t>, std::uint64_t> on_screen;
  for (const auto& s : screen.seen) on_screen.emplace(std::make_pair(s.place, s.code), s.seen_us);

  Breakdown b;
  for (std::size_t i = 0; i < kCount; ++i) {
    std::size_t n = 0;
    // Frames without a capture note are not counted at any point, so the counts share one base.
    for (const auto& [user, f] : frames) n += f.at[i] != 0 && f.at[0] != 0 ? 1 : 0;
    b.reached.emplace_back(kPoints[i].stage, n);
  }
  std::vector<std::pair<double, std::vector<double>>> totals;  // (total, stages) of each matched sighting
  b.stages.resize(kCount + 2);
  for (std::size_t i = 0; i < kCount; ++i) b.stages[i] = {kPoints[i].name, kPoints[i].what, {}};
  b.stages[kCount] = {"child read", "presented -> the reader sees it in the video child", {}};
  b.stages[kCount + 1] = {"screen", "the video child -> the screen through picom", {}};
  for (const auto& s : own.seen) {
    auto place = window_of_place.find(s.place);
    if (place == window_of_place.end()) continue;
    auto list = presents.find(place->second);
    if (list == presents.end()) continue;
    // Counted before the match is tried, so the printed "matched of sightings" shows how many
    // failed from here on.
    ++b.sightings;
    // The last present at or before the sighting.
    auto it = std::upper_bound(list->second.begin(), list->second.end(), std::make_pair(s.seen_us, ~std::uint64_t{0}));
    if (it == list->second.begin()) continue;
    --it;
    const Frame& f = frames.at(it->second);
    const std::uint64_t captured = f.at[0];
    if (captured == 0) continue;
    const std::uint32_t wait = barcode::age_ms(barcode::ms_of(captured), s.code);
    if (wait > 1000) continue;  // the present shows an older picture than the barcode: no match
    ++b.frames_matched;
    // -1 marks a stage that was not measured.
    std::vector<double> mine(kCount + 2, -1);
    // The barcode holds whole milliseconds, so the capture's microsecond remainder is added: a
    // wait of 7 ms and a capture ending in 400 µs give 7.4.
    mine[0] = double(wait) + double(captured % 1000) / 1000.0;
    for (std::size_t i = 1; i < kCount; ++i) {
      // One missing point leaves both stages that touch it unmeasured; the time is not moved to a
      // neighbour.
      if (f.at[i] == 0 || f.at[i - 1] == 0) continue;
      // Converted before subtracting, as unsigned values out of order would wrap to a huge time
      // instead of going negative.
      mine[i] = (double(f.at[i]) - double(f.at[i - 1])) / 1000.0;
    }
    mine[kCount] = (double(s.seen_us) - double(f.at[presented])) / 1000.0;
    if (auto seen = on_screen.find({s.place, s.code}); seen != on_screen.end())
      mine[kCount + 1] = (double(seen->second) - double(s.seen_us)) / 1000.0;
    double total = 0;
    for (std::size_t i = 0; i < mine.size(); ++i) {
      // Also drops negative times, such as a screen reader that saw the barcode before the child's
      // reader did.
      if (mine[i] < 0) continue;
      b.stages[i].ms.push_back(mine[i]);
      total += mine[i];
    }
    totals.emplace_back(total, std::move(mine));
  }
  std::sort(totals.begin(), totals.end(), [](const auto& a, const auto& c) { return a.first > c.first; });
  for (std::size_t i = 0; i < totals.size() && i < 3; ++i) b.slowest.push_back(totals[i].second);
  return b;
}

std::string describe(const Breakdown& b) {
  std::string out;
  char line[256];
  std::snprintf(line, sizeof line, "  per stage (%zu of %zu sightings matched to a frame), p50 / p95 / p99 ms:\n",
                b.frames_matched, b.sightings);
  out += line;
  double sum = 0;
  for (const auto& s : b.stages) {
    const double p50 = percentile(s.ms, 0.5);
    // The medians come from different sets of samples, so their sum only approximates the median
    // of the whole path.
    sum += p50;
    std::snprintf(line, sizeof line, "    %-17s %6.1f / %6.1f / %6.1f  %s\n", s.name.c_str(), p50,
                  percentile(s.ms, 0.95), percentile(s.ms, 0.99), s.what.c_str());
    out += line;
  }
  std::snprintf(line, sizeof line, "    %-17s %6.1f\n", "sum of the p50s", sum);
  out += line;
  out += "  frames that reached each point:";
  for (const auto& [point, n] : b.reached) out += " " + point + " " + std::to_string(n);
  out += "\n";
  for (const auto& slow : b.slowest) {
    out += "  a slowest sighting, by stage:";
    for (std::size_t i = 0; i < slow.size() && i < b.stages.size(); ++i) {
      // Leaves out the -1 marks and the stages that would print as 0.
      if (slow[i] < 0.5) continue;
      std::snprintf(line, sizeof line, " %s %.0f", b.stages[i].name.c_str(), slow[i]);
      out += line;
    }
    out += "\n";
  }
  return out;
}

}  // namespace tavix::bench::glass
