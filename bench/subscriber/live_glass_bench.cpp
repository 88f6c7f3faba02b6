// Live glass to glass at 30 fps, ours beside the LiveKit browser SDK's, in
// one run through the same test media server: windows of 1920 x 1080, or
// of 960 x 540 in the rounds of four (four of the browser's 1080p canvases
// do not reach 30 fps on the build machine, four at 960 x 540 do).
//
// Ours: X windows on Ann's desktop paint their capture time as a barcode
// (tavix_bench_barcode_window) over flat or changing content; Ann's tavix
// shares them (XComposite capture, share pump, publisher), Viv's tavix
// shows them as the app wires it, and a reader finds each barcode again on
// Viv's screen (the root through picom, what Viv sees). The browser's: a
// LiveKit browser participant in Chromium publishes canvases painting the
// same barcode over the same content (browser_glass_publisher.mts), another
// shows them in <video> elements at their own size on a third desktop
// (browser_glass_viewer.mts), and the same reader reads that screen. Every
// desktop is its own 3840 x 2400 Xvfb (pictures are shown unscaled); the
// viewers' run picom. The rounds of each count and content run one after
// the other, and which side goes first alternates from round to round
// (ours, the browser's; the browser's, ours; ...), so that neither side
// always meets what the other left behind as the machine's load rises.
//
// On equal terms:
// - Both publish each window at the ceiling our publisher gives a share of
//   its size at 30 fps (11.2 Mbit/s at 1080p, 4 at 960 x 540) and 30 fps:
//   the browser as a screen share's encoding, the one the SDK reads for a
//   screen share.
// - Both keep the rate asked: a round where either sender's encoders made
//   fewer than 90 % of 30 frames a second is flagged as unequal and left
//   out of the ratio (its figures are still printed).
// - The codecs are named: ours sends H.264, the browser VP8 unless
//   --browser-codec says otherwise (a list, "vp8,h264", runs the browser's
//   rounds in each; where its H.264 encoder does not keep the rate, the
//   rule above leaves that round out).
// - Both run the engine's WebRTC field trials (rtc/native/
//   peer_connection_factory.cpp; the build reads them from there): the
//   browsers start with them forced, so the browser's viewer plays a frame
//   as soon as it is decoded as ours does (a minimum and maximum playout
//   delay of 0; a receiver's playout-delay hint or jitter-buffer target of 0
//   only lowers the minimum and leaves the adaptive delay in place) and its
//   sender paces as ours. --browser-own-trials runs the browser with its
//   own defaults instead. Either way each viewer's jitter-buffer delay is
//   printed over the round: the browser's from its receiver's statistics
//   (jitterBufferDelay over jitterBufferEmittedCount), ours from the frame
//   timelines (frame complete to the decoder's call), beside the engine's
//   own statistic, which here adds up more per frame than the frame's whole
//   path from paint to screen takes.
// - Both are read from the screen: ours from Viv's root through picom, the
//   browser's from its viewer's. The video child's own pixels are a stage
//   of ours only (for the breakdown below), never its figure.
// - Painting counts on both sides: every barcode is the time its paint
//   began, so each side's latency holds its painter (our window's put of
//   the picture into Ann's X server; the canvas's raster before the
//   browser captures it), and so does the floor (the same painter on Viv's
//   desktop). Each side's sender CPU holds its painter too: ours is Ann's
//   tavix and its page processes, the barcode windows and Ann's X server
//   (which takes their puts and serves the capture's reads), the browser's
//   the publishing Chromium (which paints, captures and encodes its
//   canvases) and its node driver.
//
// Printed for each round: p50, p99 and frames a second of each side on its
// screen, the floor, ours - floor, browser - floor and ours / browser (of
// the p50s); the frame rate and bitrate each sender's encoders made and
// their target; each viewer's mean jitter-buffer delay; the sender CPU in
// cores; the memory of Viv's tavix with its page processes and of the
// browser viewer's node and Chromium (the proportional set size of the
// process tree, and its anonymous pages, glibc's [heap] among them). The
// floor is the screen path alone: as many of the same barcode windows as
// the round shares, painted on Viv's own desktop where the shares show and
// read from its screen (one floor for every count would leave out what the
// compositing manager spends on composing four changing windows instead of
// one, which any viewer of four such windows pays). Beneath each round,
// ours stage by stage: both processes write their frames' timelines
// (TAVIX_FRAME_TIMELINE), and each barcode seen in a video child is
// matched with the frame presented last before it (glass_timeline.hpp).
// A table of the rounds closes the run, with the rounds left out and why.
//
// Chromium gathers no loopback candidates, so the run happens inside a
// private network namespace (the program starts itself again there).
//
//   tavix_glass_live_bench [--windows 1,2,4] [--content flat,changing] [--seconds 12] [--no-browser]
//                          [--browser-codec vp8,h264] [--browser-own-trials] [--keep-logs DIR]
//
// --keep-logs copies Ann's and Viv's logs into DIR at the end, and both
// processes' frame timelines into DIR/timelines.
//
// The browser sends VP8 unless told otherwise: the SDK's default, and the
// one Debian's Chromium encodes at 1080p30 (its H.264 encoder, OpenH264,
// kept about 15 frames a second at 1080p here).
//
// bench/README.md quotes the latest runs.

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <stdlib.h>

#include "bench/subscriber/glass_harness.hpp"
#include "bench/subscriber/glass_timeline.hpp"
#include "bench/support/barcode.hpp"
#include "bench/support/figures.hpp"
#include "tavix_test/child_process.hpp"
#include "tests/support/e2e/browser_peer.hpp"

#include <X11/Xlib.h>

#ifndef TAVIX_ENGINE_FIELD_TRIALS
#error "TAVIX_ENGINE_FIELD_TRIALS must hold the engine's WebRTC field trials"
#endif

using namespace tavix;
using namespace tavix::bench;
using namespace tavix::bench::glass;
using namespace std::chrono_literals;

namespace {

constexpr int kFrameRate = 30;
// A round whose sender (either one) encoded fewer frames a second than
// this share of the rate asked is not an equal round: the other side's
// latency is then compared with a sender that could not keep up.
constexpr double kEqualShare = 0.9;

// The size of each window in a round of `count`: 1920 x 1080, but 960 x 540
// for four, where four of the browser's 1080p canvases do not reach 30 fps
// on the build machine (its renderer paints four at 8.8 fps on 11.7 cores,
// one browser for each window is no better), while four at 960 x 540 do.
struct Size {
  int width = 1920, height = 1080;
};
Size window_size(int count) { return count >= 4 ? Size{960, 540} : Size{}; }

// The ceiling our publisher gives a share of that size at 30 fps, bit/s:
// 0.18 bit a pixel a frame, between 4 and 11.75 Mbit/s.
int share_bitrate(Size size) {
  const long long top = 1LL * size.width * size.height * 18 * kFrameRate / 100;
  return int(std::clamp(top, 4'000'000LL, 11'750'000LL));
}

// Where window `i` of a round goes, on the sharer's desktop and on each
// viewer's: two to a row, with room for a title bar between the rows.
std::pair<int, int> corner(int i, Size size) { return {(i % 2) * size.width, (i / 2) * (size.height + 120)}; }

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

double seconds_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// What a round's senders and viewers counted so far, summed over the
// round's windows: frames encoded and bytes sent (the browser's; ours has
// its last second's rate), the encoders' targets in bit/s, and the frames
// the viewer decoded, the seconds its frames spent in the jitter buffer and
// how many it emitted. `at` is when it was read (steady clock, seconds).
struct Counters {
  double frames_encoded = 0, bytes_sent = 0, target_bps = 0, sent_bps = 0;
  double frames_decoded = 0, jitter_buffer_s = 0, jitter_emitted = 0;
  double at = 0;
  std::string encoders, limits;
};

// Ours, from each tavix's statistics (the cockpit's snapshot, polled once a
// second): Ann's window tracks for the sender, Viv's for the viewer. The
// snapshot keeps a jitter buffer's mean since the stream began, which times
// its frames decoded gives the total; a track is counted only when both
// readings of the round hold it (`keys` of the first one), so a track of an
// earlier round or one that ended adds nothing.
struct OurReading {
  std::map<std::string, Counters> tracks;  // by track sid
};

OurReading read_ours(test::TavixMember& member, const char* direction) {
  OurReading out;
  auto snapshot = member.invoke("get_network_snapshot", json::Json::object(), 10000);
  if (!snapshot || !snapshot->contains("tracks")) return out;
  for (const auto& t : (*snapshot)["tracks"]) {
    if (t.value("direction", "") != direction || !t.contains("windowId") || t["windowId"].is_null()) continue;
    auto number = [&](const char* key) { return t.contains(key) && t[key].is_number() ? t[key].get<double>() : 0.0; };
    Counters c;
    c.frames_encoded = number("framesEncoded");
    c.target_bps = number("targetKbps") * 1000;
    c.sent_bps = number("actualKbps") * 1000;
    c.frames_decoded = number("framesDecoded");
    c.jitter_emitted = c.frames_decoded;
    c.jitter_buffer_s = number("jitterBufferMs") / 1000 * c.frames_decoded;
    if (t.contains("codecImpl") && t["codecImpl"].is_string()) c.encoders = t["codecImpl"].get<std::string>();
    c.at = seconds_now();
    out.tracks[t.value("sid", "")] = c;
  }
  return out;
}

// The change from `a` to `b` of the tracks both hold, summed; the rates and
// targets as `b` has them.
Counters change(const OurReading& a, const OurReading& b) {
  Counters d;
  for (const auto& [sid, later] : b.tracks) {
    auto it = a.tracks.find(sid);
    if (it == a.tracks.end()) continue;
    const Counters& earlier = it->second;
    d.frames_encoded += later.frames_encoded - earlier.frames_encoded;
    d.frames_decoded += later.frames_decoded - earlier.frames_decoded;
    d.jitter_buffer_s += later.jitter_buffer_s - earlier.jitter_buffer_s;
    d.jitter_emitted += later.jitter_emitted - earlier.jitter_emitted;
    d.target_bps += later.target_bps;
    d.sent_bps += later.sent_bps;
    d.at = later.at - earlier.at;
    if (!later.encoders.empty() && d.encoders.find(later.encoders) == std::string::npos)
      d.encoders += (d.encoders.empty() ? "" : ", ") + later.encoders;
  }
  return d;
}

// The browser's, from its pages' getStats (browser_glass_*.html): the
// publisher's "stats" report and the viewer's.
Counters read_browser(const json::Json& published, const json::Json& viewed) {
  auto number = [](const json::Json& j, const char* key) {
    return j.contains(key) && j[key].is_number() ? j[key].get<double>() : 0.0;
  };
  Counters c;
  c.frames_encoded = number(published, "framesEncoded");
  c.bytes_sent = number(published, "bytesSent");
  c.target_bps = number(published, "targetBitrate");
  c.frames_decoded = number(viewed, "framesDecoded");
  c.jitter_buffer_s = number(viewed, "jitterBufferDelay");
  c.jitter_emitted = number(viewed, "jitterBufferEmittedCount");
  c.at = seconds_now();
  auto names = [&](const char* key) {
    std::string joined;
    if (published.contains(key))
      for (const auto& name : published[key]) joined += (joined.empty() ? "" : ", ") + name.get<std::string>();
    return joined;
  };
  c.encoders = names("encoders");
  c.limits = names("limits");
  return c;
}

Counters change(const Counters& a, const Counters& b) {
  Counters d = b;
  d.frames_encoded -= a.frames_encoded;
  d.bytes_sent -= a.bytes_sent;
  d.frames_decoded -= a.frames_decoded;
  d.jitter_buffer_s -= a.jitter_buffer_s;
  d.jitter_emitted -= a.jitter_emitted;
  d.at -= a.at;
  d.sent_bps = d.at > 0 ? d.bytes_sent * 8 / d.at : 0;
  return d;
}

struct Round {
  Sightings screen, own;
  std::vector<double> cores;     // of each process tree measured, in order
  std::uint64_t started_us = 0;  // wall clock, when the reading began
};

// Reads `places` on `display` for `seconds` (and the video children with
// `own_pixels`) while measuring the CPU of the process trees under each of
// `trees`.
Round measure(const std::string& display, const std::vector<Place>& places, bool own_pixels,
              const std::vector<pid_t>& trees, double seconds) {
  std::vector<double> cpu0;
  for (const pid_t p : trees) cpu0.push_back(tree_cpu_seconds(p));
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
  for (std::size_t i = 0; i < trees.size(); ++i) r.cores.push_back((tree_cpu_seconds(trees[i]) - cpu0[i]) / wall);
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
  const Size size = window_size(count);
  for (int i = 0; i < count; ++i) {
    const auto [x, y] = corner(i, size);
    windows.push_back(std::make_unique<BarcodeWindow>(display, size.width, size.height, x, y,
                                                      "Glass floor " + std::to_string(i + 1), changing));
    if (windows.back()->window() == 0) return 0;
    places.push_back(
        Place{"floor " + std::to_string(i + 1), windows.back()->window(), 0, 0, size.width, size.height, size.height});
    test::eventually([&] { return read_once(screen, places.back()).has_value(); }, 10s);
  }
  Reader reader(display, places, false);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return percentile(reader.stop().first.latency_ms, 0.5);
}

std::string memory_line(const TreeMemory& m) {
  char out[192];
  std::snprintf(out, sizeof out,
                "%d processes, PSS %.0f MiB, anonymous %.0f MiB (the first process %.0f, of it [heap] %.0f)",
                m.processes, m.pss_mib, m.anonymous_mib, m.root_anonymous_mib, m.root_heap_mib);
  return out;
}

double p50(const Sightings& s) { return percentile(s.latency_ms, 0.5); }
double p99(const Sightings& s) { return percentile(s.latency_ms, 0.99); }
double fps(const Sightings& s) {
  double total = 0;
  for (const auto& [name, n] : s.frames) total += double(n) / std::max(s.seconds, 1e-9);
  return s.frames.empty() ? 0 : total / double(s.frames.size());
}

// A codec as the browser's command names it ("vp8", "h264"), as people write it.
std::string codec_name(const std::string& codec) {
  if (codec == "h264") return "H.264";
  std::string upper = codec;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

// One sender's part of a round, as the closing table needs it: what its
// viewer's screen showed, the frames a second its encoders made for each
// window, and its codec with the encoder that made it.
struct Side {
  std::string name;  // "ours", "the browser's VP8"
  Sightings screen;
  double encoded_fps = 0;
  std::string codec, encoder;
};

// Why a round of `ours` beside `web` is no equal round: each side whose
// encoders made fewer than 90 % of the frames a second asked, or empty
// when both kept the rate.
std::string unequal(const Side& ours, const Side& web) {
  std::string why;
  for (const Side* s : {&ours, &web}) {
    if (s->encoded_fps >= kEqualShare * kFrameRate) continue;
    char line[128];
    std::snprintf(line, sizeof line, "%s%s encoded %.1f fps a window", why.empty() ? "" : ", ", s->name.c_str(),
                  s->encoded_fps);
    why += line;
  }
  if (!why.empty()) why += ", under 90 % of the 30 asked";
  return why;
}

// One round: a content and a count of windows, ours and the browser's in
// each of its codecs.
struct Summary {
  std::string content;
  int windows = 0;
  Size size;
  bool ours_first = true;
  Side ours;
  std::vector<Side> browsers;
  double floor = 0;
};

// What ours measured in a round, and what the browser's did in one codec.
struct OurRound {
  Round round;
  Counters sent, shown;
  TreeMemory memory;
  Breakdown stages;
};
struct WebRound {
  std::string codec;
  Round round;
  Counters counts;
  TreeMemory memory;
};

struct Options {
  std::vector<int> counts = {1, 2, 4};
  std::vector<std::string> contents = {"flat", "changing"};
  double seconds = 12;
  bool browser = true;
  bool browser_own_trials = false;
  std::vector<std::string> browser_codecs = {"vp8"};
  std::string keep_logs;
};

// The run; `apps` gets the process group of each tavix it started.
int run(const Options& options, const std::string& host, std::vector<pid_t>& apps);

}  // namespace

int main(int argc, char** argv) {
  Options options;
  auto& [counts, contents, seconds, browser, browser_own_trials, browser_codecs, keep_logs] = options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--no-browser") browser = false;
    else if (a == "--browser-own-trials") browser_own_trials = true;
    else if (i + 1 < argc && a == "--windows") {
      counts.clear();
      for (const auto& n : split(argv[++i])) counts.push_back(std::max(1, std::min(4, std::stoi(n))));
    } else if (i + 1 < argc && a == "--content") contents = split(argv[++i]);
    else if (i + 1 < argc && a == "--seconds") seconds = std::max(4.0, std::stod(argv[++i]));
    else if (i + 1 < argc && a == "--browser-codec") browser_codecs = split(argv[++i]);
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
  std::vector<pid_t> apps;
  const int code = run(options, netns_host ? netns_host : "127.0.0.1", apps);
  // Every process the run started has ended by now, the apps' web engine
  // helpers included (reaped, not left to PID 1 as zombies). A browser
  // whose driver had to be killed leaves its Chromium to this process,
  // which adopts the apps' orphans: what is left is named, ended and
  // reaped.
  std::vector<pid_t> left = process_tree(::getpid());
  std::erase(left, ::getpid());
  for (const pid_t group : apps)
    for (const pid_t p : group_members(group)) left.push_back(p);
  std::map<std::string, int> names;
  for (const pid_t p : left) {
    std::ifstream comm("/proc/" + std::to_string(p) + "/comm");
    std::string name;
    std::getline(comm, name);
    ++names[name];
    ::kill(p, SIGKILL);
  }
  std::string named;
  for (const auto& [name, k] : names) named += " " + std::to_string(k) + " " + name;
  std::printf("processes of the run still there at its end (ended now): %zu%s\n", left.size(), named.c_str());
  while (::waitpid(-1, nullptr, 0) > 0) {
  }
  return code;
}

namespace {

int run(const Options& options, const std::string& host, std::vector<pid_t>& apps) {
  const auto& [counts, contents, seconds, browser, browser_own_trials, browser_codecs, keep_logs] = options;
  test::Xvfb sharer(3840, 2400), viewer(3840, 2400), web_view(3840, 2400);
  if (!sharer.ok() || !viewer.ok() || !web_view.ok() || !sharer.start_window_manager() ||
      !viewer.start_window_manager() || !viewer.start_compositor() || !web_view.start_compositor()) {
    std::fprintf(stderr, "no X servers with openbox and picom\n");
    return 1;
  }
  const pid_t sharer_server = x_server_pid(sharer.display());
  const std::string trials = browser_own_trials ? "" : TAVIX_ENGINE_FIELD_TRIALS;
  std::string web_codecs;
  for (const auto& c : browser_codecs) web_codecs += (web_codecs.empty() ? "" : ", ") + codec_name(c);
  const char* forced = std::getenv("TAVIX_FORCE_CODEC");
  const std::string our_codec = forced && *forced ? forced : "H.264";
  std::printf(
      "live glass to glass, windows at 30 fps (1920x1080, four at 960x540), one clock, shown unscaled. Ours: an X "
      "window painting its capture time as a barcode -> Ann's tavix (XComposite capture, share pump, publisher; "
      "%s) -> the test media server -> Viv's tavix (room connection, compositor feed, window stream, compositor) -> "
      "Viv's screen through picom. The browser's: the same barcode on a canvas -> LiveKit browser SDK in Chromium "
      "(a screen share at our publisher's ceiling for the size, %.1f Mbit/s at 1080p, and 30 fps; %s) -> the same "
      "server -> another browser participant's <video> -> its screen through picom. Ours and the browser's rounds "
      "alternate which goes first (ABBA). A round where either sender encoded under %.0f %% of 30 fps is flagged "
      "and left out of the ratio. WebRTC field trials of both browsers: %s.\n",
      our_codec.c_str(), share_bitrate(Size{}) / 1e6, web_codecs.c_str(), kEqualShare * 100,
      trials.empty() ? "their own (--browser-own-trials)" : ("the engine's, " + trials).c_str());
  std::fflush(stdout);

  std::map<std::pair<std::string, int>, double> floor;
  for (const auto& c : contents)
    for (const int n : counts) floor[{c, n}] = screen_floor(viewer.display(), c == "changing", n, 6);
  for (const auto& [key, ms] : floor)
    std::printf(
        "floor, %s content, %d window%s: %.1f ms (the screen path alone: the painter, picom and the reader on Viv's "
        "desktop)\n",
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
  const bool joined = meeting.start(viewer, sharer);
  for (auto* m : {&meeting.ann(), &meeting.viv()})
    if (m->app) apps.push_back(m->app->pid());
  if (!joined) return 1;
  XScreen viv_screen(viewer.display());
  std::unique_ptr<test::BrowserPeer> web_publisher, web_viewer;
  Window web_root = 0;
  if (browser) {
    const std::string room = "glass-browser";
    ::setenv("TAVIX_GLASS_FIELD_TRIALS", trials.c_str(), 1);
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

  // Kept also when a round fails: its logs say why.
  auto copy_logs = [&] {
    if (keep_logs.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(keep_logs, ec);
    std::filesystem::copy_file(meeting.ann().log, std::filesystem::path(keep_logs) / "ann.log",
                               std::filesystem::copy_options::overwrite_existing, ec);
    std::filesystem::copy_file(meeting.viv().log, std::filesystem::path(keep_logs) / "viv.log",
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (timeline_dir)
      std::filesystem::copy(
          timeline_dir, std::filesystem::path(keep_logs) / "timelines",
          std::filesystem::copy_options::overwrite_existing | std::filesystem::copy_options::recursive, ec);
  };
  std::vector<Summary> summaries;
  int round = 0;
  for (const auto& content : contents) {
    for (const int n : counts) {
      ++round;
      const bool changing = content == "changing";
      const Size size = window_size(n);

      // Ours: false when the round could not run.
      OurRound our;
      auto run_ours = [&]() -> bool {
        std::vector<std::unique_ptr<BarcodeWindow>> windows;
        std::vector<std::string> titles;
        std::vector<std::pair<int, int>> corners;
        bool ok = true;
        for (int i = 0; i < n && ok; ++i) {
          const std::string title = "Live glass " + std::to_string(round) + "." + std::to_string(i + 1);
          const auto [x, y] = corner(i, size);
          windows.push_back(
              std::make_unique<BarcodeWindow>(sharer.display(), size.width, size.height, x, y, title, changing));
          ok = windows.back()->window() != 0 && meeting.share(title, true);
          titles.push_back(title);
          corners.emplace_back(x, y);
        }
        auto places = ok ? place_surfaces(viewer.display(), viv_screen, titles, corners, size.width, size.height, 60s)
                         : std::nullopt;
        if (!places) {
          std::fprintf(stderr, "%s, %d windows: the shares did not show on Viv's desktop\n%s\n", content.c_str(), n,
                       viv_screen.describe().c_str());
          copy_logs();
          return false;
        }
        // The sender's CPU: Ann's tavix with its page processes, then each
        // painter, then Ann's X server.
        std::vector<pid_t> sender_trees = {meeting.ann().app->pid()};
        for (const auto& w : windows) sender_trees.push_back(w->pid());
        sender_trees.push_back(sharer_server);
        std::this_thread::sleep_for(3s);  // the encoder ramps up
        const auto sent0 = read_ours(meeting.ann(), "send");
        const auto shown0 = read_ours(meeting.viv(), "recv");
        our.round = measure(viewer.display(), *places, true, sender_trees, seconds);
        our.sent = change(sent0, read_ours(meeting.ann(), "send"));
        our.shown = change(shown0, read_ours(meeting.viv(), "recv"));
        our.memory = tree_memory(meeting.viv().app->pid());
        std::map<std::string, std::uint32_t> window_of_place;
        for (const auto& t : titles)
          if (auto token = meeting.ann().token_of(t)) window_of_place[t] = *token;
        // Frames captured shortly before the reading began may be its first sightings.
        if (timeline_dir)
          our.stages = break_down(timeline_dir, our.round.started_us - 2'000'000, our.round.own, our.round.screen,
                                  window_of_place);
        for (const auto& t : titles) (void)meeting.share(t, false);
        windows.clear();
        test::eventually(
            [&] {
              for (const auto& t : titles)
                if (!viv_screen.windows_titled(t).empty()) return false;
              return true;
            },
            20s);
        return true;
      };

      // The browser's in one codec, its commands numbered from `id`: false
      // when the round could not start.
      std::vector<WebRound> webs;
      auto run_browser = [&](const std::string& codec, int id) -> bool {
        WebRound web;
        web.codec = codec;
        // Each command carries its number, which its answer repeats; the
        // stats commands count on from it.
        auto answer = [&](test::BrowserPeer& peer, const char* event, std::chrono::seconds limit, int command) {
          return peer.wait_for(
              [&](const json::Json& l) {
                return l.value("id", 0) == command &&
                       (l.value("event", "") == event || l.value("event", "") == "error");
              },
              limit);
        };
        web_publisher->send({{"do", "publish"},
                             {"id", id},
                             {"count", n},
                             {"width", size.width},
                             {"height", size.height},
                             {"content", content},
                             {"maxBitrate", share_bitrate(size)},
                             {"codec", codec}});
        auto published = answer(*web_publisher, "published", 60s, id);
        web_viewer->send({{"do", "show"}, {"id", id}, {"count", n}});
        auto showing = answer(*web_viewer, "showing", 90s, id);
        if (!published || published->value("event", "") != "published" || !showing ||
            showing->value("event", "") != "showing") {
          std::fprintf(stderr, "the browser round did not start:\n%s%s", web_publisher->dump().c_str(),
                       web_viewer->dump().c_str());
          return false;
        }
        std::vector<Place> web_places;
        int i = 0;
        for (const auto& r : (*showing)["rects"])
          web_places.push_back(Place{"web " + std::to_string(++i), web_root, r["x"].get<int>(), r["y"].get<int>(),
                                     r["width"].get<int>(), r["height"].get<int>(), size.height});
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
        std::this_thread::sleep_for(3s);  // the encoder ramps up
        int stats_id = 1000 * id;
        auto stats = [&] {
          ++stats_id;
          web_publisher->send({{"do", "stats"}, {"id", stats_id}});
          web_viewer->send({{"do", "stats"}, {"id", stats_id}});
          const auto p = answer(*web_publisher, "stats", 20s, stats_id);
          const auto v = answer(*web_viewer, "stats", 20s, stats_id);
          return read_browser(p.value_or(json::Json::object()), v.value_or(json::Json::object()));
        };
        const Counters web0 = stats();
        web.round = measure(web_view.display(), web_places, false, {web_publisher->pid()}, seconds);
        web.counts = change(web0, stats());
        web.memory = tree_memory(web_viewer->pid());
        if (web.round.screen.latency_ms.empty()) {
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
        web_publisher->send({{"do", "unpublish"}, {"id", id}});
        answer(*web_publisher, "unpublished", 30s, id);
        web_viewer->send({{"do", "forget"}, {"id", id}});
        answer(*web_viewer, "forgotten", 30s, id);
        webs.push_back(std::move(web));
        return true;
      };

      // The order alternates from round to round (ours, then the browser's
      // codecs; then those codecs backwards, then ours), so that neither
      // side always meets the load a round leaves behind.
      const bool ours_first = round % 2 == 1;
      std::vector<std::string> web_order = browser ? browser_codecs : std::vector<std::string>{};
      if (!ours_first) std::reverse(web_order.begin(), web_order.end());
      if (ours_first && !run_ours()) return 1;
      for (std::size_t k = 0; k < web_order.size(); ++k)
        if (!run_browser(web_order[k], round * 10 + int(k))) return 1;
      if (!ours_first && !run_ours()) return 1;
      // Printed in the order the options name the codecs.
      std::sort(webs.begin(), webs.end(), [&](const WebRound& a, const WebRound& b) {
        const auto at = [&](const std::string& c) {
          return std::find(browser_codecs.begin(), browser_codecs.end(), c) - browser_codecs.begin();
        };
        return at(a.codec) < at(b.codec);
      });

      auto rate = [&](const Counters& c) { return c.at > 0 ? c.frames_encoded / c.at / n : 0.0; };
      Summary summary{content, n, size, ours_first, Side{}, {}, floor[{content, n}]};
      summary.ours = Side{"ours", our.round.screen, rate(our.sent), our_codec, our.sent.encoders};
      for (const auto& web : webs)
        summary.browsers.push_back(Side{"the browser's " + codec_name(web.codec), web.round.screen, rate(web.counts),
                                        codec_name(web.codec), web.counts.encoders});

      // What each viewer's screen shows counts, compositing manager
      // included, for both sides.
      const double fl = summary.floor;
      const double ours_p50 = p50(our.round.screen);
      std::printf("\n%s content, %d window%s at %dx%d (%s first)\n", content.c_str(), n, n == 1 ? "" : "s", size.width,
                  size.height, ours_first ? "ours" : "the browser's");
      std::printf("  ours (%s, %s), Viv's screen:  %s  ours - floor %5.1f ms\n", our_codec.c_str(),
                  our.sent.encoders.empty() ? "?" : our.sent.encoders.c_str(), describe(our.round.screen).c_str(),
                  ours_p50 - fl);
      for (const auto& side : summary.browsers) {
        const double web_p50 = p50(side.screen);
        const std::string why = unequal(summary.ours, side);
        char ratio[32] = "-";
        if (web_p50 > 0 && why.empty()) std::snprintf(ratio, sizeof ratio, "%.2f", ours_p50 / web_p50);
        std::printf("  the browser (%s, %s), its viewer's screen:  %s  browser - floor %5.1f ms, ours / browser %s\n",
                    side.codec.c_str(), side.encoder.empty() ? "?" : side.encoder.c_str(),
                    describe(side.screen).c_str(), web_p50 - fl, ratio);
        if (!why.empty()) std::printf("    UNEQUAL ROUND, left out of the ratio: %s\n", why.c_str());
      }
      std::printf("  floor %.1f ms\n", fl);
      std::printf("  encoded a window: ours %.1f fps, target %.1f Mbit/s, sent %.1f (its last second)", rate(our.sent),
                  our.sent.target_bps / n / 1e6, our.sent.sent_bps / n / 1e6);
      for (const auto& web : webs)
        std::printf("; the browser's %s %.1f fps, target %.1f Mbit/s, sent %.1f (quality limited by %s)",
                    codec_name(web.codec).c_str(), rate(web.counts), web.counts.target_bps / n / 1e6,
                    web.counts.sent_bps / n / 1e6, web.counts.limits.c_str());
      std::printf("\n");
      auto held = [](const Counters& c) {
        return c.jitter_emitted > 0 ? c.jitter_buffer_s / c.jitter_emitted * 1e3 : 0;
      };
      // Ours by the frame timelines: the engine's statistic adds up more
      // per frame than the frames' whole path from paint to screen takes,
      // so it is not the time they waited there.
      std::vector<double> waited;
      for (const auto& stage : our.stages.stages)
        if (stage.name == "jitter buffer") waited = stage.ms;
      double waited_mean = 0;
      for (const double ms : waited) waited_mean += ms / double(waited.size());
      std::printf(
          "  jitter buffer, mean over the round's frames: ours %.1f ms (p50 %.1f; frame complete -> decoder, the frame "
          "timelines; the engine's jitterBufferDelay statistic %.1f)",
          waited_mean, percentile(waited, 0.5), held(our.shown));
      for (const auto& web : webs)
        std::printf(", the browser's %s %.1f ms (jitterBufferDelay / jitterBufferEmittedCount)",
                    codec_name(web.codec).c_str(), held(web.counts));
      std::printf("\n");
      const auto& cores = our.round.cores;
      double painters = 0;
      for (std::size_t k = 1; k + 1 < cores.size(); ++k) painters += cores[k];
      const double our_cpu = cores[0] + painters + cores.back();
      std::printf(
          "  sender CPU in cores: ours %.2f (tavix and its page processes %.2f, the painters %.2f, Ann's X server "
          "%.2f)",
          our_cpu, cores[0], painters, cores.back());
      for (const auto& web : webs)
        std::printf("; the browser's %s %.2f (node and Chromium, which paints, captures and encodes)",
                    codec_name(web.codec).c_str(), web.round.cores[0]);
      std::printf("\n  memory: Viv's tavix, %s\n", memory_line(our.memory).c_str());
      for (const auto& web : webs)
        std::printf("          the browser viewer's node and Chromium (%s), %s\n", codec_name(web.codec).c_str(),
                    memory_line(web.memory).c_str());
      std::printf("  ours in the video child (a stage): %s  (the screen and the child: %s)\n",
                  describe(our.round.own).c_str(), agreement(our.round.screen, our.round.own).c_str());
      if (our.stages.frames_matched > 0) std::printf("%s", describe(our.stages).c_str());
      std::fflush(stdout);
      summaries.push_back(std::move(summary));
    }
  }
  copy_logs();
  if (timeline_dir) {
    std::error_code ec;
    std::filesystem::remove_all(timeline_dir, ec);
  }
  // The closing table: a row for each round and browser codec, its ratio
  // only where both senders kept the rate.
  std::printf("\n%-9s %7s %9s %-6s %-24s %-7s %-24s %6s %12s %14s\n", "content", "windows", "size", "first",
              "ours p50 / p99 ms, fps", "browser", "browser p50 / p99, fps", "floor", "ours - floor", "ours / browser");
  std::vector<std::string> left_out;
  for (const auto& s : summaries) {
    char size[16], ours[48];
    std::snprintf(size, sizeof size, "%dx%d", s.size.width, s.size.height);
    std::snprintf(ours, sizeof ours, "%5.1f / %5.1f, %4.1f", p50(s.ours.screen), p99(s.ours.screen),
                  fps(s.ours.screen));
    const auto row = [&](const Side* web) {
      char shown[48] = "-", ratio[24] = "-";
      if (web) {
        std::snprintf(shown, sizeof shown, "%5.1f / %5.1f, %4.1f", p50(web->screen), p99(web->screen),
                      fps(web->screen));
        const std::string why = unequal(s.ours, *web);
        if (!why.empty()) {
          std::snprintf(ratio, sizeof ratio, "- (unequal)");
          left_out.push_back(s.content + ", " + std::to_string(s.windows) + " at " + size + ", " + web->codec + ": " +
                             why);
        } else if (p50(web->screen) > 0) {
          std::snprintf(ratio, sizeof ratio, "%.2f", p50(s.ours.screen) / p50(web->screen));
        }
      }
      std::printf("%-9s %7d %9s %-6s %-24s %-7s %-24s %6.1f %12.1f %14s\n", s.content.c_str(), s.windows, size,
                  s.ours_first ? "ours" : "web", ours, web ? web->codec.c_str() : "-", shown, s.floor,
                  p50(s.ours.screen) - s.floor, ratio);
    };
    if (s.browsers.empty()) row(nullptr);
    for (const auto& web : s.browsers) row(&web);
  }
  if (!left_out.empty()) {
    std::printf("Left out of the ratio, as a sender fell short of the rate asked:\n");
    for (const auto& line : left_out) std::printf("  %s\n", line.c_str());
  }
  std::printf("(CPU in cores over the measured seconds; fps a window.)\n");
  return 0;
}

}  // namespace
