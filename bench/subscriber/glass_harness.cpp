#include "bench/subscriber/glass_harness.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "bench/support/barcode.hpp"
#include "bench/support/figures.hpp"

// Last: Xlib's macros clash with names above.
#include <X11/Xlib.h>

namespace tavix::bench::glass {

using namespace std::chrono_literals;

BarcodeWindow::BarcodeWindow(const std::string& display, int width, int height, int x, int y, const std::string& title,
                             bool changing)
    : title_(title) {
  // It ends by itself once its standard input closes.
  test::ChildOptions options;
  options.extra_env = {"DISPLAY=" + display};
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  options.stop_signal = 0;
  if (!process_.start({TAVIX_BARCODE_WINDOW, std::to_string(width), std::to_string(height), std::to_string(x),
                       std::to_string(y), title, changing ? "changing" : "flat"},
                      std::move(options)))
    return;
  // "window <id>" once it is exposed.
  if (auto line = process_.read_line("window ", 20s)) window_ = std::stoul(line->substr(7));
  ::close(process_.take_out());  // nothing more is read from it
}

BarcodeWindow::~BarcodeWindow() { process_.stop(2s); }

namespace {

// The barcode row of `place`, read from the screen or from the window.
std::optional<std::uint32_t> read_row(XScreen& screen, const Place& place, bool from_screen) {
  const int row = place.y + int(barcode::kRows / 2) * place.height / std::max(place.source_height, 1);
  auto px = from_screen ? screen.screen_pixels(place.window, place.x, row, place.width, 1)
                        : screen.pixels(place.window, place.x, row, place.width, 1);
  if (!px) return std::nullopt;
  return barcode::read(*px);
}

}  // namespace

std::optional<std::uint32_t> read_once(XScreen& screen, const Place& place, bool from_screen) {
  return read_row(screen, place, from_screen);
}

Reader::Reader(const std::string& display, std::vector<Place> places, bool own_pixels, bool screen_pixels)
    : display_(display), places_(std::move(places)), own_pixels_(own_pixels), screen_pixels_(screen_pixels) {
  started_ = std::chrono::steady_clock::now();
  thread_ = std::thread([this] { run(); });
}

Reader::~Reader() { stop(); }

void Reader::run() {
  XScreen screen(display_);
  if (!screen.ok()) {
    std::fprintf(stderr, "the reader could not open %s\n", display_.c_str());
    return;
  }
  struct Last {
    std::optional<std::uint32_t> code;
    bool seen_one = false;
  };
  std::vector<Last> last_screen(places_.size()), last_own(places_.size());
  auto note = [](Sightings& s, Last& last, const Place& place, std::optional<std::uint32_t> ms, std::uint64_t seen_us) {
    if (!ms || ms == last.code) return;
    // The first barcode a place shows may have been drawn before the
    // reading started: it counts as a frame, not as a latency.
    const bool first = !last.seen_one;
    last.seen_one = true;
    last.code = ms;
    ++s.frames[place.name];
    const std::uint32_t age = barcode::age_ms(barcode::ms_of(seen_us), *ms);
    if (!first && age < 10'000) {
      s.latency_ms.push_back(double(age));
      s.seen.push_back(Sighting{place.name, *ms, seen_us});
    }
  };
  while (!stop_.load()) {
    for (std::size_t i = 0; i < places_.size(); ++i) {
      if (screen_pixels_) {
        auto on_screen = read_row(screen, places_[i], true);
        note(screen_, last_screen[i], places_[i], on_screen, barcode::now_us());
      }
      if (own_pixels_) {
        auto own = read_row(screen, places_[i], false);
        note(own_, last_own[i], places_[i], own, barcode::now_us());
      }
    }
    std::this_thread::sleep_for(1ms);
  }
}

std::pair<Sightings, Sightings> Reader::stop() {
  if (!stop_.exchange(true) && thread_.joinable()) thread_.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  screen_.seconds = own_.seconds = seconds;
  return {screen_, own_};
}

namespace {

// One process's parent, process group and user and system CPU seconds,
// from its stat.
struct ProcStat {
  pid_t ppid = 0, pgid = 0;
  double cpu_seconds = 0;
};

std::map<pid_t, ProcStat> every_process() {
  std::map<pid_t, ProcStat> procs;
  const double tick = double(::sysconf(_SC_CLK_TCK));
  DIR* dir = ::opendir("/proc");
  if (!dir) return procs;
  while (dirent* e = ::readdir(dir)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream f("/proc/" + std::string(e->d_name) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0, pgid = 0;
    long skip = 0;
    unsigned long utime = 0, stime = 0;
    rest >> state >> ppid >> pgid;
    for (int i = 0; i < 8; ++i) rest >> skip;
    rest >> utime >> stime;
    procs[pid] = {ppid, pgid, double(utime + stime) / tick};
  }
  ::closedir(dir);
  return procs;
}

std::vector<pid_t> descendants(const std::map<pid_t, ProcStat>& procs, pid_t root) {
  std::vector<pid_t> out;
  for (const auto& [pid, entry] : procs) {
    for (pid_t p = pid; p > 1;) {
      if (p == root) {
        out.push_back(pid);
        break;
      }
      auto it = procs.find(p);
      if (it == procs.end()) break;
      p = it->second.ppid;
    }
  }
  return out;
}

// The "Key:" lines of a smaps file, in KiB, summed over its mappings; with
// `mapping`, only those of the mapping whose header ends in that name.
std::map<std::string, double> smaps_kib(const std::string& file, const std::string& mapping = {}) {
  std::map<std::string, double> kib;
  std::ifstream f(file);
  bool counted = mapping.empty();
  for (std::string line; std::getline(f, line);) {
    const auto colon = line.find(':');
    // A mapping's header, "start-end perms offset dev:inode inode [path]",
    // has its first colon in the device field, past the range.
    const auto dash = line.find('-');
    if (dash != std::string::npos && colon != std::string::npos && dash < colon && line.find(' ') < colon) {
      if (!mapping.empty()) {
        const auto name = line.find_last_of(' ');
        counted = name != std::string::npos && line.substr(name + 1) == mapping;
      }
      continue;
    }
    if (!counted || colon == std::string::npos) continue;
    kib[line.substr(0, colon)] += std::atof(line.c_str() + colon + 1);
  }
  return kib;
}

}  // namespace

std::vector<pid_t> process_tree(pid_t root) { return descendants(every_process(), root); }

std::vector<pid_t> group_members(pid_t group) {
  std::vector<pid_t> out;
  for (const auto& [pid, entry] : every_process())
    if (entry.pgid == group) out.push_back(pid);
  return out;
}

double tree_cpu_seconds(pid_t root) {
  const auto procs = every_process();
  double total = 0;
  for (const pid_t pid : descendants(procs, root)) total += procs.at(pid).cpu_seconds;
  return total;
}

TreeMemory tree_memory(pid_t root) {
  TreeMemory m;
  for (const pid_t pid : process_tree(root)) {
    const auto rollup = smaps_kib("/proc/" + std::to_string(pid) + "/smaps_rollup");
    if (rollup.empty()) continue;  // ended meanwhile
    ++m.processes;
    m.pss_mib += rollup.count("Pss") ? rollup.at("Pss") / 1024.0 : 0;
    const double anonymous = rollup.count("Anonymous") ? rollup.at("Anonymous") / 1024.0 : 0;
    m.anonymous_mib += anonymous;
    if (pid == root) m.root_anonymous_mib = anonymous;
  }
  const auto heap = smaps_kib("/proc/" + std::to_string(root) + "/smaps", "[heap]");
  m.root_heap_mib = heap.count("Anonymous") ? heap.at("Anonymous") / 1024.0 : 0;
  return m;
}

pid_t x_server_pid(const std::string& display) {
  const auto procs = every_process();
  for (const auto& [pid, entry] : procs) {
    if (entry.ppid != ::getpid()) continue;
    // Its command line: "Xvfb :N -displayfd ...", NUL-separated.
    std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
    std::string program, first;
    std::getline(f, program, '\0');
    std::getline(f, first, '\0');
    if (std::filesystem::path(program).filename() == "Xvfb" && first == display) return pid;
  }
  return 0;
}

Meeting::Meeting(const std::string& host) : sfu_(host) {}

bool Meeting::start(const test::Xvfb& viewer, const test::Xvfb& sharer) {
  backend_ = std::make_unique<test::NodeBackend>(test::NodeBackend::Media{sfu_.url(), test::kApiKey, test::kApiSecret});
  if (!backend_->ok()) {
    std::fprintf(stderr, "the backend stand-in did not start: %s\n", backend_->error().c_str());
    return false;
  }
  for (auto [m, display, name, palette] :
       {std::tuple{&viv_, &viewer, "Viv", 1}, std::tuple{&ann_, &sharer, "Ann", 2}}) {
    m->launch(display->display(), backend_->url());
    if (!::testing::Test::HasFatalFailure()) m->join(name, palette);
    if (::testing::Test::HasFatalFailure()) {
      std::fprintf(stderr, "%s did not join:\n%s\n", name, m->report().c_str());
      return false;
    }
  }
  return true;
}

bool Meeting::share(const std::string& title, bool on) {
  auto token = ann_.token_of(title);
  if (!token) return false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = ann_.invoke("share_window", {{"windowId", *token}});
    if (r && r->is_boolean() && r->get<bool>() == on) return true;
  }
  return false;
}

std::optional<std::vector<Place>> place_surfaces(const std::string& display, XScreen& screen,
                                                 const std::vector<std::string>& titles,
                                                 const std::vector<std::pair<int, int>>& corners, int source_width,
                                                 int source_height, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::vector<Place> places;
  std::set<std::string> moved;
  // A surface opens with its video child at an initial size and resizes it
  // to the picture once the first frame came, and a row read at the old
  // width finds no barcode in the new one. The child shows its first frames
  // scaled into the initial size, readable there: on a loaded machine the
  // resize came seconds later (the surface's page had not painted yet),
  // after the child had kept its initial size for a second, and the round
  // then read no frame at all. So a place is taken only once every child
  // shows the picture at its own size (the screen is large enough for it)
  // and kept that for a second.
  std::vector<std::pair<int, int>> sizes;
  auto stable_since = std::chrono::steady_clock::now();
  bool settled = false;
  Display* d = XOpenDisplay(display.c_str());
  while (std::chrono::steady_clock::now() < until) {
    places.clear();
    for (std::size_t i = 0; i < titles.size(); ++i) {
      const auto surfaces = screen.windows_titled(titles[i]);
      if (surfaces.size() != 1) break;
      if (d && !moved.count(titles[i])) {
        XMoveWindow(d, surfaces[0], corners[i].first, corners[i].second);
        XSync(d, False);
        moved.insert(titles[i]);
      }
      const Window child = screen.video_child(surfaces[0]);
      if (child == 0) break;
      const auto [w, h] = screen.size(child);
      places.push_back(Place{titles[i], child, 0, 0, w, h, source_height});
    }
    std::vector<std::pair<int, int>> now_sizes;
    for (const auto& p : places) now_sizes.emplace_back(p.width, p.height);
    if (now_sizes != sizes) {
      sizes = now_sizes;
      stable_since = std::chrono::steady_clock::now();
    }
    const bool full_size = std::all_of(places.begin(), places.end(), [&](const Place& p) {
      return p.width == source_width && p.height == source_height;
    });
    if (places.size() == titles.size() && full_size && std::chrono::steady_clock::now() - stable_since >= 1s) {
      bool readable = true;
      for (const auto& p : places) readable = readable && read_once(screen, p, false).has_value();
      if (readable) {
        settled = true;
        break;
      }
    }
    std::this_thread::sleep_for(200ms);
  }
  if (d) XCloseDisplay(d);
  if (settled) {
    for (const auto& p : places)
      if (!read_once(screen, p, false)) settled = false;
  }
  if (settled) return places;
  // What each surface showed at the end, for the failure's report.
  for (const auto& t : titles) {
    const auto surfaces = screen.windows_titled(t);
    const Window child = surfaces.size() == 1 ? screen.video_child(surfaces[0]) : 0;
    const auto [w, h] = child != 0 ? screen.size(child) : std::pair<int, int>{0, 0};
    const bool readable = child != 0 &&
                          read_once(screen, Place{t, child, 0, 0, w, h, source_height}, false).has_value();
    std::fprintf(stderr, "  '%s': %zu surface(s), video child %dx%d (the picture %dx%d), %s barcode\n", t.c_str(),
                 surfaces.size(), w, h, source_width, source_height, readable ? "a readable" : "no readable");
  }
  return std::nullopt;
}

std::string describe(const Sightings& s) {
  double fps = 0;
  for (const auto& [name, n] : s.frames) fps += double(n) / std::max(s.seconds, 1e-9);
  if (!s.frames.empty()) fps /= double(s.frames.size());
  char out[128];
  std::snprintf(out, sizeof out, "p50 %6.1f  p99 %6.1f ms  (%5zu frames, %4.1f fps a window)",
                percentile(s.latency_ms, 0.5), percentile(s.latency_ms, 0.99), s.latency_ms.size(), fps);
  return out;
}

std::string agreement(const Sightings& screen, const Sightings& own) {
  const double a = percentile(screen.latency_ms, 0.5), b = percentile(own.latency_ms, 0.5);
  if (screen.latency_ms.size() * 10 < own.latency_ms.size() * 9)
    return "DIFFER: the screen showed " + std::to_string(screen.latency_ms.size()) + " of " +
           std::to_string(own.latency_ms.size()) + " frames (something covers the video)";
  if (std::abs(a - b) > 3) {
    char apart[96];
    std::snprintf(apart, sizeof apart, "DIFFER: the screen's p50 %.0f ms behind the child's", a - b);
    return apart;
  }
  return "agree";
}

}  // namespace tavix::bench::glass
