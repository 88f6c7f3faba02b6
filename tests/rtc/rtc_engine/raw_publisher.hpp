#pragma once
// A publisher beside the test media server for hostile-input tests: a
// process of its own that sends H.264 access units exactly as given.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/e2e/node_stand_in.hpp"

namespace tavix::test {

// A publisher beside the media server that sends H.264 access units as they
// are in a file (tests/servers/sfu/test/support/raw-publisher.ts), under the
// profile it is given; it ends when its standard input closes.
class RawPublisher {
 public:
  RawPublisher(const std::string& url, const std::string& token, const std::string& profile,
               const std::vector<std::vector<uint8_t>>& units) {
    path_ = std::filesystem::temp_directory_path() /
            ("tavix-raw-" + std::to_string(getpid()) + "-" + profile + "-" + std::to_string(counter_++) + ".h264");
    std::ofstream f(path_, std::ios::binary);
    for (const auto& au : units) {
      const uint32_t n = static_cast<uint32_t>(au.size());
      const char len[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
      f.write(len, 4);
      f.write(reinterpret_cast<const char*>(au.data()), static_cast<std::streamsize>(au.size()));
    }
    f.close();
    // It closes its connections and goes once its standard input closes; a
    // stuck one is ended after 3 s.
    ChildOptions options;
    options.pipe_stdin = true;
    options.stop_signal = 0;
    if (!publisher_.start(TAVIX_SFU_DIR, {"test/support/raw-publisher.ts", url, token, profile, path_.string()},
                          std::move(options)))
      throw std::runtime_error(publisher_.error());
    if (auto sid = publisher_.announced("PUBLISHED ")) {
      sid_ = *sid;
      sid_.erase(sid_.find_last_not_of("\r") + 1);
    }
  }
  ~RawPublisher() {
    publisher_.process().stop(std::chrono::seconds(3));
    std::filesystem::remove(path_);
  }
  const std::string& sid() const { return sid_; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
  NodeStandIn publisher_;
  std::string sid_;
};

}  // namespace tavix::test
