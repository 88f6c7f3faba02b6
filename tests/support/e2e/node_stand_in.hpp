#pragma once
// One of the Node stand-ins of tests/servers/ (the backend, the media
// server, ...), run with tsx from its own directory, its standard output
// read for the lines it announces itself with ("LISTENING <url>", ...).
// It dies with the test; `stop` (or the end of the object) ends it.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/tavix_test/child_process.hpp"

namespace tavix::test {

class NodeStandIn {
 public:
  // Starts `node --import tsx <args...>` in `dir`. `options.pipe_stdout` is
  // always on (the announcements come from there).
  bool start(const std::filesystem::path& dir, const std::vector<std::string>& args, ChildOptions options = {}) {
    if (::access((dir / "node_modules" / "tsx").c_str(), F_OK) != 0) {
      error_ = "node_modules missing in " + dir.string() + " (run scripts/install-deps)";
      return false;
    }
    options.dir = dir;
    options.pipe_stdout = true;
    std::vector<std::string> argv = {"node", "--import", "tsx"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!process_.start(argv, std::move(options))) {
      error_ = "cannot start node: " + process_.error();
      return false;
    }
    return true;
  }

  // The rest of the next line of its output that starts with `prefix`
  // (lines before it are passed over), or none (and `error()` says so)
  // when none came within `limit` or the server ended.
  std::optional<std::string> announced(const std::string& prefix,
                                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto line = process_.read_line(prefix, limit);
    if (!line) {
      error_ = "the stand-in did not print \"" + prefix + "\" (run scripts/install-deps if it did not start)";
      return std::nullopt;
    }
    return line->substr(prefix.size());
  }

  void stop() { process_.stop(); }
  ChildProcess& process() { return process_; }
  const std::string& error() const { return error_; }

 private:
  ChildProcess process_;
  std::string error_;
};

}  // namespace tavix::test
