#pragma once
// The test player (tests/support/audio_player_main.cpp) as a process of its
// own. Needs TAVIX_TEST_AUDIO_PLAYER, the player's path, defined by the
// test's CMake target.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace tavix::test {

// A player process detached from this one (a double fork), so that it is
// not in our process tree. Killed when the object goes.
class Player {
 public:
  explicit Player(std::vector<std::string> args) {
    int out[2];
    if (::pipe(out) != 0) return;
    const pid_t middle = ::fork();
    if (middle == 0) {
      const pid_t middle_pid = ::getpid();
      if (::fork() == 0) {
        // Plays only once out of our tree: the middle process is gone.
        while (::getppid() == middle_pid) ::usleep(1000);
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        std::vector<std::string> all = {TAVIX_TEST_AUDIO_PLAYER};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        _exit(127);
      }
      _exit(0);
    }
    ::close(out[1]);
    int status = 0;
    ::waitpid(middle, &status, 0);
    stdout_ = ::fdopen(out[0], "r");
    char line[64] = {};
    if (stdout_ && std::fgets(line, sizeof line, stdout_)) std::sscanf(line, "playing %d", &pid_);
  }
  ~Player() { kill(); }
  void kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    pid_ = -1;
    if (stdout_) std::fclose(stdout_);
    stdout_ = nullptr;
  }
  uint32_t pid() const { return static_cast<uint32_t>(pid_); }

 private:
  pid_t pid_ = -1;
  FILE* stdout_ = nullptr;
};

}  // namespace tavix::test
