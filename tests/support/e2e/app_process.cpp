#include "app_process.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#ifndef TAVIX_BINARY
#error "TAVIX_BINARY must name the tavix executable"
#endif

namespace tavix::test {

std::vector<std::string> AppEnvironment::env() const {
  auto home = root / "home";
  auto runtime = root / "runtime";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  std::vector<std::string> out = {
      "HOME=" + home.string(),
      "XDG_RUNTIME_DIR=" + runtime.string(),
      "XDG_DATA_HOME=" + (home / "data").string(),
      "XDG_CACHE_HOME=" + (home / "cache").string(),
      "XDG_CONFIG_HOME=" + (home / "config").string(),
      "DISPLAY=" + display,
      "PATH=/usr/bin:/bin",
      "LANG=C.UTF-8",
      // The test home has no session bus unless the test gives it one (a
      // meeting member has its own: tests/support/e2e/member_session_bus.hpp).
      // Left unset, Qt's accessibility bridge has libdbus autolaunch one: it
      // forks the whole app from its bus thread, and under AddressSanitizer
      // that child can hang in the allocator before it execs, with the main
      // thread waiting on it for good.
      "DBUS_SESSION_BUS_ADDRESS=disabled:",
  };
  // A sanitized build's options reach the app as they reach the test. The
  // web engine inside the app (not built for the sanitizers, but its
  // allocations go through theirs) deletes some of its objects through a
  // base of another size, which AddressSanitizer would take for ours and end
  // the app on; our own code meets that check in the native suites.
  std::string asan = "ASAN_OPTIONS=new_delete_type_mismatch=0";
  if (const char* value = std::getenv("ASAN_OPTIONS")) asan += std::string(":") + value;
  out.push_back(asan);
  for (const char* name : {"UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) out.push_back(std::string(name) + "=" + value);
  if (::getuid() == 0) out.push_back("QTWEBENGINE_DISABLE_SANDBOX=1");
  if (debug_port != 0) out.push_back("QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:" + std::to_string(debug_port));
  // An extra entry replaces a default of the same name.
  for (const auto& e : extra) {
    const auto key = e.substr(0, e.find('=') + 1);
    auto same = std::find_if(out.begin(), out.end(), [&](const std::string& o) { return o.rfind(key, 0) == 0; });
    if (same != out.end()) *same = e;
    else out.push_back(e);
  }
  return out;
}

AppProcess::AppProcess(const AppEnvironment& env, const std::vector<std::string>& args,
                       const std::filesystem::path& log)
    : log_(log) {
  std::vector<std::string> argv = {env.executable.empty() ? std::string(TAVIX_BINARY) : env.executable.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // Its own process group, ended whole: the web engine's helper processes
  // go with it. Killed with their parent, they would be handed to PID 1 as
  // zombies, which it reaps only when it gets to them (half a minute and
  // more here); this process adopts them instead and reaps them at the stop.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ChildOptions options;
  options.env = env.env();
  options.output = log;
  options.own_group = true;
  options.stop_signal = SIGKILL;
  if (process_.start(argv, std::move(options))) pid_ = process_.pid();
}

AppProcess::~AppProcess() {
  process_.stop();
  // A sanitizer that found a fault in the app ends it (or, for a leak, its
  // exit) with a report the test's own checks may never look at.
  if (auto found = sanitizer_report(read_log(log_)); !found.empty())
    ADD_FAILURE() << "the app's log holds a sanitizer's report:\n" << found;
  // What the group's kill left of the app's helpers, adopted above.
  if (pid_ <= 0) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (pid_t reaped; (reaped = ::waitpid(-pid_, nullptr, WNOHANG)) >= 0;) {
    if (reaped == 0 && std::chrono::steady_clock::now() >= deadline) break;
    if (reaped == 0) ::usleep(5000);
  }
}

bool AppProcess::running() { return process_.running(); }

std::optional<int> AppProcess::wait_exit(std::chrono::milliseconds limit) { return process_.wait_exit(limit); }

std::string read_log(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string sanitizer_report(const std::string& log_text, std::size_t max_lines) {
  std::size_t at = std::string::npos;
  for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", ": runtime error: "})
    at = std::min(at, log_text.find(mark));
  if (at == std::string::npos) return {};
  at = log_text.rfind('\n', at);
  at = at == std::string::npos ? 0 : at + 1;
  std::size_t end = at;
  for (std::size_t lines = 0; end < log_text.size() && lines < max_lines; ++lines) {
    end = log_text.find('\n', end);
    end = end == std::string::npos ? log_text.size() : end + 1;
  }
  return log_text.substr(at, end - at);
}

int count_in(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + needle.size()))
    ++n;
  return n;
}

bool wait_for_log(const std::filesystem::path& log, const std::string& needle, std::chrono::milliseconds limit,
                  int count) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (count_in(read_log(log), needle) >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool wait_for_main_window(const std::filesystem::path& log, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto text = read_log(log);
    bool painted = text.find("tavix: frontend first paint -- window='main'") != std::string::npos;
    bool shown = text.find("tavix: main window revealed on first paint") != std::string::npos ||
                 text.find("tavix: main window revealed by the") != std::string::npos;
    if (painted && shown) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

namespace {

// addr2line's "function at file:line" for each offset in `image`, one entry
// (possibly several lines, for inlined frames) per offset; empty when the
// tool is missing or fails.
std::vector<std::string> symbolize(const std::string& image, const std::vector<std::uint64_t>& offsets) {
  const auto tool = find_in_path("addr2line");
  if (tool.empty() || offsets.empty()) return {};
  std::vector<std::string> args = {tool, "-C", "-f", "-i", "-p", "-a", "-e", image};
  for (auto off : offsets) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(off));
    args.emplace_back(hex);
  }
  ChildProcess p;
  ChildOptions options;
  options.pipe_stdout = true;
  if (!p.start(args, std::move(options))) return {};
  const auto text = p.read_out(std::chrono::seconds(20));
  // With -a each entry starts with its address line "0x…: "; inlined frames
  // follow on lines of their own.
  std::vector<std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("0x", 0) == 0 || out.empty()) {
      const auto colon = line.find(": ");
      out.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
    } else out.back() += "\n      " + line;
  }
  return out.size() == offsets.size() ? out : std::vector<std::string>{};
}

// The file of an image the evidence names by its file name alone: the
// executable is its procPath, a library one of the system's library folders.
std::string image_file(const std::string& name, const std::string& executable) {
  if (name.find('/') != std::string::npos) return name;
  if (std::filesystem::path(executable).filename() == name) return executable;
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu/", "/lib/x86_64-linux-gnu/", "/usr/lib/", "/lib/"})
    if (::access((dir + name).c_str(), R_OK) == 0) return dir + name;
  return name;
}

}  // namespace

std::string crash_evidence(const std::filesystem::path& root) {
  std::error_code ec;
  const auto dir = root / "home" / ".local" / "state" / "Tavix" / "crash-reports";
  std::string out;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().extension() != ".ips") continue;
    // The first line is the header; the body on the second holds the stack.
    std::ifstream in(entry.path());
    std::string body;
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    std::getline(in, body);
    out += "\n--- crash evidence " + entry.path().filename().string() + " ---\n";
    const auto report = nlohmann::json::parse(body, nullptr, false);
    if (report.is_discarded() || !report.contains("threads") || !report.contains("usedImages")) {
      out += body + "\n";
      continue;
    }
    out += report.value("exception", nlohmann::json::object()).dump() + "\n";
    const auto& images = report["usedImages"];
    const auto& frames = report["threads"][0]["frames"];
    // One addr2line run per image. A frame past the first is a return
    // address: one byte back names the call, not the line after it.
    // Each frame keeps its image and its place in that image's list.
    struct Frame {
      std::size_t image = 0;
      std::uint64_t offset = 0;
      std::size_t at = 0;
    };
    std::map<std::size_t, std::vector<std::uint64_t>> wanted;
    std::vector<Frame> listed;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const auto image = frames[i].value("imageIndex", std::size_t{0});
      auto offset = frames[i].value("imageOffset", std::uint64_t{0});
      if (i > 0 && offset > 0) --offset;
      listed.push_back({image, offset, wanted[image].size()});
      wanted[image].push_back(offset);
    }
    std::map<std::size_t, std::vector<std::string>> names;
    for (const auto& [image, offsets] : wanted)
      if (image < images.size())
        names[image] = symbolize(image_file(images[image].value("name", ""), report.value("procPath", "")), offsets);
    for (std::size_t i = 0; i < listed.size(); ++i) {
      const auto [image, offset, k] = listed[i];
      const auto name = image < images.size() ? images[image].value("name", "?") : std::string("?");
      const auto& symbols = names[image];
      char at[32];
      std::snprintf(at, sizeof at, "+0x%llx ", static_cast<unsigned long long>(offset));
      out += "  #" + std::to_string(i) + " " + name + at + (k < symbols.size() ? symbols[k] : "") + "\n";
    }
  }
  return out;
}

}  // namespace tavix::test
