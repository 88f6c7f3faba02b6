/*
 * Decides under a file lock whether this launch becomes the listening instance or hands its
 * arguments to one that already listens. The handover is one line of JSON, answered with "ok",
 * over a local socket in a directory that only this user can enter. The listening side reads it
 * from Qt signals, so the event loop must run before a callback set with on_message() receives
 * anything.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QLocalSocket>

#include <cerrno>
#include <cstring>

#include "base/error_text.hpp"
#include "base/json.hpp"
#include "logging/log.hpp"

namespace tavix::shell {

namespace {

constexpr std::string_view kTarget = "desktop_lib::shell";
constexpr qint64 kMaxMessage = 256 * 1024;

// lstat does not follow links, so a symbolic link in place of the directory fails the S_ISDIR
// test. Mode 0700 passes; 0750 leaves 050 after the mask and fails.
bool private_dir_ok(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

}  // namespace

Result<std::filesystem::path> private_runtime_dir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/' && private_dir_ok(xdg)) return std::filesystem::path(xdg);
  const char* tmp = std::getenv("TMPDIR");
  std::filesystem::path base = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
  auto dir = base / ("tavix-runtime-" + std::to_string(::getuid()));
  // An existing directory is accepted here because the check below decides whether it is ours and
  // closed to others.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("cannot create " + dir.string() + ": " + tavix::system_error_text(errno));
  if (!private_dir_ok(dir)) return fail(dir.string() + " is not a private directory of this user");
  return dir;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::string& identifier,
                                                                const std::vector<std::string>& args,
                                                                const std::string& cwd) {
  auto dir = private_runtime_dir();
  if (!dir) return fail(dir.error());
  const auto socket_path = *dir / (identifier + "-si.sock");
  const auto lock_path = *dir / (identifier + "-si.lock");

  // Two launches at once must not both decide they are the first.
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return fail("cannot open " + lock_path.string() + ": " + tavix::system_error_text(errno));
  // The lock is held until this function returns, through connecting, removing a stale socket and
  // listening. A second launch waits here until the first has finished all that. A signal only
  // restarts the wait.
  while (::flock(lock_fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  // Closing the descriptor drops the flock on every return path.
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock_fd};

  const QString name = QString::fromStdString(socket_path.string());
  {
    QLocalSocket peer;
    peer.connectToServer(name);
    if (peer.waitForConnected(1500)) {
      // The receiver takes the first newline as the end of the message, so the JSON must stay on
      // one line; line breaks inside arguments are escaped by JSON itself.
      json::Json message;
      message["args"] = args;
      message["cwd"] = cwd;
      auto text = json::dump(message) + "\n";
      peer.write(text.data(), static_cast<qint64>(text.size()));
      peer.waitForBytesWritten(2000);
      // Wait for the running instance to confirm before we exit.
      while (peer.bytesAvailable() < 3 && peer.waitForReadyRead(3000)) {
      }
      peer.disconnectFromServer();
      return std::unique_ptr<SingleInstance>();
    }
  }
  // No one answered and the lock keeps other launches out, so a socket file left by a process that
  // died can go. It would otherwise make listen() fail.
  QLocalServer::removeServer(name);
  auto server = std::make_unique<QLocalServer>();
  server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server->listen(name))
    return fail("cannot listen on " + socket_path.string() + ": " + server->errorString().toStdString());
  return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(server)));
}

SingleInstance::SingleInstance(std::unique_ptr<QLocalServer> server) : server_(std::move(server)) {
  QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this] { accept(); });
}

SingleInstance::~SingleInstance() { release(); }

void SingleInstance::release() {
  if (server_) {
    server_->close();  // also removes the socket file
    server_.reset();
  }
}

void SingleInstance::accept() {
  while (server_ && server_->hasPendingConnections()) {
    QLocalSocket* peer = server_->nextPendingConnection();
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(static_cast<int>(peer->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        cred.uid != ::getuid()) {
      TAVIX_WARN(kTarget, "shell: single instance: refused a connection from another user");
      peer->abort();
      peer->deleteLater();
      continue;
    }
    // readyRead can deliver part of a message, so the bytes collect here across calls. The
    // handler's lambda shares ownership and keeps the buffer alive as long as its connection.
    auto buffer = std::make_shared<QByteArray>();
    QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
    QObject::connect(peer, &QLocalSocket::readyRead, peer, [this, peer, buffer] {
      buffer->append(peer->readAll());
      if (buffer->size() > kMaxMessage) {
        peer->abort();
        return;
      }
      auto nl = buffer->indexOf('\n');
      if (nl < 0) return;
      auto text = buffer->left(nl).toStdString();
      buffer->clear();
      peer->write("ok\n");
      // The reply goes out before parsing and the callback, so the other launch need not wait for
      // them. It confirms receipt, not a valid message.
      peer->flush();
      auto parsed = json::parse_strict(text);
      if (!parsed) {
        TAVIX_WARN(kTarget, "{}", "shell: single instance: unreadable hand-over: " + parsed.error());
        return;
      }
      auto args = json::field<std::vector<std::string>>(*parsed, "args");
      auto cwd = json::field<std::string>(*parsed, "cwd");
      if (!args || !cwd) {
        TAVIX_WARN(kTarget, "shell: single instance: malformed hand-over");
        return;
      }
      TAVIX_INFO(kTarget, "{}", "shell: second launch handed over " + std::to_string(args->size()) + " argument(s)");
      if (callback_) callback_(*args, *cwd);
    });
  }
}

}  // namespace tavix::shell
