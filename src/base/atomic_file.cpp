#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error_text.hpp"
#include "base/random.hpp"

namespace tavix {
namespace {

std::string errno_text(std::string_view what, const std::filesystem::path& path, int err) {
  return std::string(what) + " " + path.string() + ": " + tavix::system_error_text(err);
}

bool injected(const AtomicWriteOptions& o, AtomicStep step, bool& crash) { return o.fault && o.fault(step, crash); }

}  // namespace

Result<void> ensure_dir(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail("not a directory: " + dir.string());
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    auto parent = ensure_dir(dir.parent_path(), mode);
    if (!parent) return parent;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return fail(errno_text("cannot create", dir, errno));
  return {};
}

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               const AtomicWriteOptions& options) {
  const auto dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  if (options.create_parents) {
    auto made = ensure_dir(dir, options.dir_mode);
    if (!made) return made;
  }
  const auto temp = dir / ("." + target.filename().string() + ".tmp-" + random_hex_id(8));
  bool crash = false;

  auto abandon = [&](std::string text, int fd) -> Result<void> {
    if (crash) return fail(std::move(text));
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return fail(std::move(text));
  };

  if (injected(options, AtomicStep::create_temp, crash)) return fail("cannot create " + temp.string() + ": injected");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.file_mode);
  if (fd < 0) return fail(errno_text("cannot create", temp, errno));
  // The umask may have narrowed the mode; it must not have widened it, but
  // make the result exact either way.
  ::fchmod(fd, options.file_mode);

  if (injected(options, AtomicStep::write, crash)) {
    // A crash mid-write leaves a partial temporary file behind.
    if (!bytes.empty()) (void)!::write(fd, bytes.data(), bytes.size() / 2);
    return abandon("cannot write " + temp.string() + ": injected", fd);
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno_text("cannot write", temp, errno), fd);
    }
    done += static_cast<std::size_t>(n);
  }
  if (injected(options, AtomicStep::sync_file, crash))
    return abandon("cannot sync " + temp.string() + ": injected", fd);
  if (::fsync(fd) != 0) return abandon(errno_text("cannot sync", temp, errno), fd);
  if (::close(fd) != 0) {
    fd = -1;
    return abandon(errno_text("cannot close", temp, errno), -1);
  }
  fd = -1;

  if (injected(options, AtomicStep::rename, crash))
    return abandon("cannot replace " + target.string() + ": injected", -1);
  if (::rename(temp.c_str(), target.c_str()) != 0) return abandon(errno_text("cannot replace", target, errno), -1);

  // The new file is in place; a failed directory sync only weakens the
  // guarantee across a power cut, and is still reported.
  if (injected(options, AtomicStep::sync_dir, crash)) return fail("cannot sync " + dir.string() + ": injected");
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail(errno_text("cannot open", dir, errno));
  int rc = ::fsync(dfd);
  int err = errno;
  ::close(dfd);
  if (rc != 0) return fail(errno_text("cannot sync", dir, err));
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text("cannot open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(errno_text("cannot read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::filesystem::path> set_aside_unreadable(const std::filesystem::path& path,
                                                   std::chrono::system_clock::time_point now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::filesystem::path aside = path;
  aside += ".corrupt-" + std::to_string(ms < 0 ? 0 : ms);
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  if (ec) return fail(ec.message());
  return aside;
}

}  // namespace tavix
