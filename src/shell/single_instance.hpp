#pragma once
// One running instance per user. The first launch listens on a local socket
// in the user's private runtime directory; a later launch connects, hands
// over its arguments and working directory, and exits. Only processes of
// the same user can reach the socket (0700 directory, peer credentials
// checked).

#include <QLocalServer>
#include <QObject>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/expected.hpp"

namespace tavix::shell {

// The per-user runtime directory for our sockets: $XDG_RUNTIME_DIR when it
// is a private directory of ours, else a 0700 directory of our own under
// the temporary directory (checked for owner and mode before use).
Result<std::filesystem::path> private_runtime_dir();

class SingleInstance {
 public:
  using Callback = std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

  // Null (inside a success) when another instance took the arguments.
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::string& identifier,
                                                         const std::vector<std::string>& args, const std::string& cwd);
  ~SingleInstance();

  void on_message(Callback cb) { callback_ = std::move(cb); }
  // Stops listening and removes the socket so that a new process can own it.
  void release();

 private:
  explicit SingleInstance(std::unique_ptr<QLocalServer> server);
  void accept();

  std::unique_ptr<QLocalServer> server_;
  Callback callback_;
};

}  // namespace tavix::shell
