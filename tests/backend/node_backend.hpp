/*
 * The constructor spawns node with pipes on its stdin and stdout, waits for the line that
 * announces the URL, and keeps either that URL or an error text. A failed start is not thrown, so
 * callers check ok() before they use url(). The destructor stops and reaps the child, even one
 * that started but never announced itself.
 */
#pragma once
// Runs the backend stand-in (tests/servers/backend) as a child process on an
// ephemeral loopback port, with its control API on, for the life of the
// object.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace tavix::test {

// Kept outside NodeBackend because a nested type's member initialisers cannot yet be used in a
// default argument of the enclosing class.
struct NodeBackendMedia {
  std::string url = "ws://127.0.0.1:7880";
  std::string key = "APIbackendtest";
  std::string secret = "backend-test-secret-0123456789abcdef";
};

class NodeBackend {
 public:
  using Media = NodeBackendMedia;

  explicit NodeBackend(Media media = {}) : media_(std::move(media)) {
    int out[2];
    int in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return;
    }
    stdin_ = in[1];  // held open while we live: the server exits when it closes
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, TAVIX_BACKEND_SERVER_DIR);
    // dup2 clears close-on-exec on the copies, so of the pipes the child keeps just these two
    // ends. If it also held the write end of its own stdin, closing ours would never give it end
    // of file.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    std::vector<std::string> env_strings = {"TAVIX_LIVEKIT_URL=" + media_.url, "TAVIX_LIVEKIT_API_KEY=" + media_.key,
                                            "TAVIX_LIVEKIT_API_SECRET=" + media_.secret};
    for (char** e = environ; *e != nullptr; ++e) {
      std::string s(*e);
      // Inherited variables with this prefix are dropped, so the child sees the values from media_
      // alone.
      if (s.rfind("TAVIX_LIVEKIT_", 0) != 0) env_strings.push_back(s);
    }
    std::vector<char*> envp;
    // Pointers are taken once env_strings is complete, since a later push_back could move the
    // strings and leave them dangling.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_strings = {"node", "--import", "tsx", "src/main.ts", "--control", "--exit-with-stdin"};
    std::vector<char*> argv;
    for (auto& s : arg_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), envp.data());
    // The child's pipe ends are closed here next: with out[1] still open in this process, the read
    // below would get no end of file from a child that died early.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in[0]);
    if (rc != 0) {
      error_ = "cannot start node";
      ::close(out[0]);
      pid_ = -1;
      return;
    }
    // The first stdout line is "LISTENING <url>".
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char c;
    while (std::chrono::steady_clock::now() < deadline && ::read(out[0], &c, 1) == 1) {
      if (c == '\n') break;
      line += c;
    }
    ::close(out[0]);
    const std::string prefix = "LISTENING ";
    if (line.rfind(prefix, 0) != 0) {
      error_ = "backend did not start (stdout: " + line + "); run scripts/install-deps";
      return;
    }
    url_ = line.substr(prefix.size());
  }

  ~NodeBackend() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  NodeBackend(const NodeBackend&) = delete;
  NodeBackend& operator=(const NodeBackend&) = delete;

  bool ok() const { return !url_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& url() const { return url_; }
  const Media& media() const { return media_; }

 private:
  Media media_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string url_;
  std::string error_;
};

}  // namespace tavix::test
