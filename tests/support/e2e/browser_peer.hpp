#pragma once
// A LiveKit browser SDK participant in Chromium, run by a node script of the
// test's own (tests/shell/meeting_browser_peer.mts, tests/e2e/share/
// share_browser_peer.mts): the script joins the room at `url` with `token`
// from where the media server's namespace is, and reports one JSON object a
// line on its standard output; it ends when its standard input closes.
// `TAVIX_SFU_DIR` must name the test media server's directory (the scripts
// load its browser harness). A test with questions of its own about the
// lines derives from it.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "tests/support/tavix_test/child_process.hpp"

namespace tavix::test {

class BrowserPeer {
 public:
  BrowserPeer(const char* script, const std::string& url, const std::string& token) {
    ChildOptions options;
    options.dir = TAVIX_SFU_DIR;
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    // It closes its browser when its input ends; a stuck one is killed.
    options.stop_signal = 0;
    if (!process_.start({"node", "--import", "tsx", script, url, token}, options)) return;
    reader_ = std::thread([this, fd = process_.take_out()] {
      std::string buffer;
      char chunk[4096];
      for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
          auto line = json::Json::parse(buffer.substr(0, nl), nullptr, false);
          buffer.erase(0, nl + 1);
          if (line.is_discarded()) continue;
          std::lock_guard lock(mutex_);
          lines_.push_back(std::move(line));
        }
      }
      close(fd);
    });
  }
  ~BrowserPeer() {
    process_.stop();
    if (reader_.joinable()) reader_.join();
  }

  // The node process (and, under it, its browser), for its CPU time.
  pid_t pid() const { return process_.pid(); }
  bool send(const json::Json& command) {
    const std::string line = command.dump() + "\n";
    return process_.in() >= 0 && write(process_.in(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }

  // The last line that `match` accepts, once one came within `limit`.
  std::optional<json::Json> wait_for(const std::function<bool(const json::Json&)>& match,
                                     std::chrono::milliseconds limit) {
    std::optional<json::Json> found;
    poll_until(
        [&] {
          std::lock_guard lock(mutex_);
          for (auto it = lines_.rbegin(); it != lines_.rend(); ++it)
            if (match(*it)) {
              found = *it;
              return true;
            }
          return false;
        },
        limit);
    return found;
  }
  // Whether the last audio reading of `who` after `after` lines holds the tone.
  bool hears(const std::string& who, std::size_t after) {
    std::lock_guard lock(mutex_);
    for (auto i = lines_.size(); i > after; --i) {
      const auto& l = lines_[i - 1];
      if (l.value("event", "") != "audio" || l.value("identity", "") != who) continue;
      return l["p440"].get<double>() > 50 * l["other"].get<double>() && l["rms"].get<double>() > 0.01;
    }
    return false;
  }
  std::size_t seen() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }
  std::string dump() {
    std::lock_guard lock(mutex_);
    std::string out;
    for (auto i = lines_.size() > 20 ? lines_.size() - 20 : 0; i < lines_.size(); ++i) out += lines_[i].dump() + "\n";
    return out;
  }

 protected:
  std::mutex mutex_;
  std::vector<json::Json> lines_;  // under mutex_

 private:
  ChildProcess process_;
  std::thread reader_;

  static bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
  }
};

}  // namespace tavix::test
