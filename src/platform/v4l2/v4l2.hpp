#pragma once
// Our layer over Video4Linux2 capture nodes: the listing of capture nodes
// with their stable ids, the modes a node offers, asking the driver for one
// mode, and mmap streaming with one reader thread per stream.
//
// The device is reached only through `DeviceIo` (open, ioctl, mmap, poll), so
// the same code runs against a real node and against a scripted driver.
// Nothing here knows the camera's rules: which mode to take, and what an
// answer means, is decided above.

#include <poll.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/expected.hpp"

namespace tavix::platform::v4l2 {

inline constexpr std::uint32_t fourcc(char a, char b, char c, char d) {
  return std::uint32_t(std::uint8_t(a)) | (std::uint32_t(std::uint8_t(b)) << 8) |
         (std::uint32_t(std::uint8_t(c)) << 16) | (std::uint32_t(std::uint8_t(d)) << 24);
}
inline constexpr std::uint32_t kNv12 = fourcc('N', 'V', '1', '2');
inline constexpr std::uint32_t kYuyv = fourcc('Y', 'U', 'Y', 'V');
inline constexpr std::uint32_t kMjpeg = fourcc('M', 'J', 'P', 'G');
// The formats a capture may deliver in; everything else is ignored.
bool is_candidate_format(std::uint32_t pixel_format);
std::string fourcc_text(std::uint32_t pixel_format);

// The system calls on device nodes. Errors come back as -errno.
class DeviceIo {
 public:
  virtual ~DeviceIo() = default;
  // "/dev/videoN" nodes, read afresh, in node order (video2 before video10).
  virtual std::vector<std::string> list_nodes() = 0;
  // The node's /dev/v4l/by-id link, else its by-path link, else none.
  virtual std::optional<std::string> stable_link(const std::string& node) = 0;
  virtual int open(const std::string& node) = 0;  // a descriptor, or -errno
  virtual void close(int fd) = 0;
  virtual int ioctl(int fd, unsigned long request, void* arg) = 0;           // 0 or -errno
  virtual void* mmap(int fd, std::size_t length, std::uint32_t offset) = 0;  // null on failure
  virtual void munmap(void* address, std::size_t length) = 0;
  virtual int poll(pollfd* fds, nfds_t count, int timeout_ms) = 0;  // as poll(2), -errno on failure
};

// The real system calls on /dev.
DeviceIo& system_io();

// The text of an errno value with its number: "No such device (19)".
std::string errno_text(int error);

struct Node {
  std::string path;     // "/dev/video0"
  std::string id;       // the stable link, else the path
  std::string name;     // the driver's card name; the node's name when denied
  bool denied = false;  // the node refused us (EACCES/EPERM): its caps are unknown
};

// Nodes whose device caps hold video capture and streaming, in node order,
// and nodes we may not open (so that choosing one names the permission). A
// node that fails otherwise is left out.
std::vector<Node> list_capture_nodes(DeviceIo& io);

struct Mode {
  std::uint32_t pixel_format = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The frame interval inverted; 0/0 when the driver gave none.
  std::uint32_t rate_numerator = 0;
  std::uint32_t rate_denominator = 0;
  friend bool operator==(const Mode&, const Mode&) = default;
};

// Discrete sizes and intervals of the candidate formats, in the driver's
// order, at most `limit` modes. Stepwise ranges give their largest size.
Result<std::vector<Mode>> list_modes(DeviceIo& io, int fd, std::size_t limit = 512);

// What the driver answered to a requested mode.
struct FormatAnswer {
  std::uint32_t pixel_format = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bytes_per_line = 0;
  std::uint32_t size_image = 0;
  std::uint32_t rate_numerator = 0;  // 0/0 when the driver keeps no rate
  std::uint32_t rate_denominator = 0;
};

// VIDIOC_S_FMT, then VIDIOC_S_PARM when the mode has a rate.
Result<FormatAnswer> set_format(DeviceIo& io, int fd, const Mode& mode);

// An open descriptor, closed once.
class OpenNode {
 public:
  OpenNode(DeviceIo& io, int fd) : io_(&io), fd_(fd) {}
  OpenNode(OpenNode&& other) noexcept : io_(other.io_), fd_(std::exchange(other.fd_, -1)) {}
  OpenNode(const OpenNode&) = delete;
  OpenNode& operator=(const OpenNode&) = delete;
  ~OpenNode() { reset(); }
  int fd() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) io_->close(std::exchange(fd_, -1));
  }

 private:
  DeviceIo* io_;
  int fd_;
};

// Opens `path` for capture; the error is the errno (EACCES, ENOENT …).
expected<OpenNode, int> open_node(DeviceIo& io, const std::string& path);

// mmap streaming on an open, negotiated node: 4 buffers, one reader thread
// polling the device and a stop eventfd. Each filled buffer goes to
// `on_frame` on the reader thread and is queued again after it returns. A
// poll error, ENODEV or EIO ends the reader and goes to `on_error` once.
class Stream {
 public:
  using FrameCallback = std::function<void(std::span<const std::uint8_t> bytes)>;
  using ErrorCallback = std::function<void(const std::string& text)>;

  // Takes ownership of the descriptor. The reader thread is named `thread_name`.
  static Result<std::unique_ptr<Stream>> start(DeviceIo& io, OpenNode node, std::string thread_name,
                                               FrameCallback on_frame, ErrorCallback on_error,
                                               std::uint32_t buffer_count = 4);
  ~Stream();
  // Stop flag, eventfd, join (the reader ends within 2 s), STREAMOFF, unmap,
  // close; later calls do nothing.
  void stop();

  struct Impl;

 private:
  explicit Stream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavix::platform::v4l2
