#include "app_process.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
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
  };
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
                       const std::filesystem::path& log) {
  std::vector<std::string> argv = {env.executable.empty() ? std::string(TAVIX_BINARY) : env.executable.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // Its own process group, ended whole: the web engine's helper processes
  // go with it.
  ChildOptions options;
  options.env = env.env();
  options.output = log;
  options.own_group = true;
  options.stop_signal = SIGKILL;
  if (process_.start(argv, std::move(options))) pid_ = process_.pid();
}

AppProcess::~AppProcess() { process_.stop(); }

bool AppProcess::running() { return process_.running(); }

std::optional<int> AppProcess::wait_exit(std::chrono::milliseconds limit) { return process_.wait_exit(limit); }

std::string read_log(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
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

}  // namespace tavix::test
