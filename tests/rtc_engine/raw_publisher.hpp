#pragma once
// A publisher beside the test media server for hostile-input tests: a
// process of its own that sends H.264 access units exactly as given.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(in[0], 0);
      dup2(out[1], 1);
      for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
      if (chdir(TAVIX_SFU_DIR) != 0) _exit(127);
      execlp("node", "node", "--import", "tsx", "test/support/raw-publisher.ts", url.c_str(), token.c_str(),
             profile.c_str(), path_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    FILE* from = fdopen(out[0], "r");
    char line[256];
    while (fgets(line, sizeof line, from)) {
      std::string l(line);
      if (l.rfind("PUBLISHED ", 0) == 0) {
        sid_ = l.substr(10, l.find_last_not_of("\r\n") - 9);
        break;
      }
    }
    out_ = from;
  }
  ~RawPublisher() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      // It closes its connections and goes; a stuck one is ended.
      for (int i = 0; i < 300 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (waitpid(pid_, nullptr, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (out_) fclose(out_);
    std::filesystem::remove(path_);
  }
  const std::string& sid() const { return sid_; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* out_ = nullptr;
  std::string sid_;
};

}  // namespace tavix::test
