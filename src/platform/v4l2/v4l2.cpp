/*
 * Finds V4L2 capture nodes, lists their modes, negotiates one and streams its frames from mapped
 * buffers. Device calls go through a `DeviceIo`, whose system version turns failures into negative
 * errno values. The usual path is `open_node`, `set_format` on its descriptor, then
 * `Stream::start`, which takes the descriptor over and starts the reader thread. That thread and
 * `stop` share a flag and an eventfd, and teardown joins the thread before it releases the memory
 * the thread reads.
 */
#include "platform/v4l2/v4l2.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/error_text.hpp"
#include "base/thread.hpp"

namespace tavix::platform::v4l2 {

bool is_candidate_format(std::uint32_t f) { return f == kNv12 || f == kYuyv || f == kMjpeg; }

std::string fourcc_text(std::uint32_t f) {
  std::string out;
  // The first character sits in the lowest byte, so 0x56595559 reads "YUYV". Bytes outside
  // printable ASCII become '?', so different codes can give the same text.
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>((f >> (8 * i)) & 0xff);
    out.push_back(c >= 0x20 && c < 0x7f ? c : '?');
  }
  return out;
}

std::string errno_text(int error) { return fmt::format("{} ({})", tavix::system_error_text(error), error); }

namespace {

std::optional<unsigned> video_number(std::string_view name) {
  // At most 12 characters leave at most 7 digits, so the sum below can't overflow. "video10" gives
  // 10; "video" and "video1a" give nothing.
  if (name.substr(0, 5) != "video" || name.size() == 5 || name.size() > 12) return std::nullopt;
  unsigned n = 0;
  for (char c : name.substr(5)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

std::optional<std::string> link_in(const std::string& dir, const std::string& node) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> links;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    links.push_back(dir + "/" + e->d_name);
  }
  ::closedir(d);
  // readdir has no fixed order; sorting makes the same link win each time when several lead to one
  // node.
  std::sort(links.begin(), links.end());
  for (const auto& link : links) {
    char resolved[PATH_MAX];
    // The link is compared by its resolved target, so `node` must itself be a resolved path. A
    // dangling link fails to resolve and is passed over.
    if (::realpath(link.c_str(), resolved) != nullptr && node == resolved) return link;
  }
  return std::nullopt;
}

class SystemIo final : public DeviceIo {
 public:
  std::vector<std::string> list_nodes() override {
    std::vector<std::pair<unsigned, std::string>> found;
    if (DIR* d = ::opendir("/dev")) {
      while (dirent* e = ::readdir(d)) {
        if (auto n = video_number(e->d_name)) found.emplace_back(*n, std::string("/dev/") + e->d_name);
      }
      ::closedir(d);
    }
    // Pairs compare by number first; sorting the paths as text would put "/dev/video10" before
    // "/dev/video2".
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& [n, path] : found) out.push_back(std::move(path));
    return out;
  }
  std::optional<std::string> stable_link(const std::string& node) override {
    if (auto link = link_in("/dev/v4l/by-id", node)) return link;
    return link_in("/dev/v4l/by-path", node);
  }
  int open(const std::string& node) override {
    // With O_NONBLOCK a dequeue without a filled buffer returns -EAGAIN instead of blocking, which
    // the reader answers by polling again.
    int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0 ? fd : -errno;
  }
  void close(int fd) override { ::close(fd); }
  int ioctl(int fd, unsigned long request, void* arg) override {
    int rc;
    // A signal may interrupt the call, so it is repeated and callers don't see -EINTR from here.
    // `poll` below isn't repeated, which lets the reader check its stop flag first.
    do {
      rc = ::ioctl(fd, request, arg);
    } while (rc < 0 && errno == EINTR);
    return rc < 0 ? -errno : 0;
  }
  void* mmap(int fd, std::size_t length, std::uint32_t offset) override {
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
    // MAP_FAILED isn't null, so it is translated; errno is left for `Stream::start` to report.
    return p == MAP_FAILED ? nullptr : p;
  }
  void munmap(void* address, std::size_t length) override { ::munmap(address, length); }
  int poll(pollfd* fds, nfds_t count, int timeout_ms) override {
    int rc = ::poll(fds, count, timeout_ms);
    return rc < 0 ? -errno : rc;
  }
};

std::string c_text(const std::uint8_t* bytes, std::size_t size) {
  const auto* p = reinterpret_cast<const char*>(bytes);
  // A name that fills the whole field may have no NUL, so the length is bounded by the field's
  // size.
  return std::string(p, strnlen(p, size));
}

}  // namespace

DeviceIo& system_io() {
  static SystemIo io;
  return io;
}

expected<OpenNode, int> open_node(DeviceIo& io, const std::string& path) {
  int fd = io.open(path);
  // Errors turn positive here: -13 from `open` becomes 13, ready to compare with EACCES.
  if (fd < 0) return tl::unexpected(-fd);
  return OpenNode(io, fd);
}

std::vector<Node> list_capture_nodes(DeviceIo& io) {
  std::vector<Node> out;
  for (const auto& path : io.list_nodes()) {
    auto node = open_node(io, path);
    if (!node) {
      if (node.error() == EACCES || node.error() == EPERM) {
        // The name is what follows the last slash, "video0" for "/dev/video0"; without a slash,
        // rfind's npos plus 1 wraps to 0 and the whole path is kept.
        out.push_back(Node{path, io.stable_link(path).value_or(path), path.substr(path.rfind('/') + 1), true});
      }
      continue;
    }
    v4l2_capability cap{};
    if (io.ioctl(node->fd(), VIDIOC_QUERYCAP, &cap) != 0) continue;
    // `capabilities` may describe the whole device, so a camera's metadata node would pass as a
    // capture node by it. It decides only when the driver doesn't fill in `device_caps`.
    const std::uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) continue;
    Node n;
    n.path = path;
    n.id = io.stable_link(path).value_or(path);
    n.name = c_text(cap.card, sizeof cap.card);
    out.push_back(std::move(n));
  }
  return out;
}

namespace {

// The intervals of one size, inverted to rates; one 0/0 entry without any.
std::vector<std::pair<std::uint32_t, std::uint32_t>> rates_of(DeviceIo& io, int fd, std::uint32_t format,
                                                              std::uint32_t w, std::uint32_t h) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> rates;
  // The bound ends the loop even with a driver that never reports the end of its list.
  for (std::uint32_t i = 0; i < 512; ++i) {
    v4l2_frmivalenum iv{};
    iv.index = i;
    iv.pixel_format = format;
    iv.width = w;
    iv.height = h;
    if (io.ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv) != 0) break;
    if (iv.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      // An interval of 1/30 s becomes the rate 30/1. Zeros are dropped, which keeps 0/0 free to
      // mean "no rate".
      if (iv.discrete.numerator != 0 && iv.discrete.denominator != 0)
        rates.emplace_back(iv.discrete.denominator, iv.discrete.numerator);
    } else {
      // A range: its shortest interval, the fastest rate.
      if (iv.stepwise.min.numerator != 0 && iv.stepwise.min.denominator != 0)
        rates.emplace_back(iv.stepwise.min.denominator, iv.stepwise.min.numerator);
      break;
    }
  }
  // Without this entry a size with no usable interval would add no mode to the list at all.
  if (rates.empty()) rates.emplace_back(0, 0);
  return rates;
}

}  // namespace

Result<std::vector<Mode>> list_modes(DeviceIo& io, int fd, std::size_t limit) {
  std::vector<Mode> modes;
  for (std::uint32_t fi = 0; fi < 512 && modes.size() < limit; ++fi) {
    v4l2_fmtdesc desc{};
    desc.index = fi;
    desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    const int rc = io.ioctl(fd, VIDIOC_ENUM_FMT, &desc);
    // Only -EINVAL means the end of the formats. Another error fails the whole listing and drops
    // the modes gathered so far, whereas an error while listing sizes merely ends that format.
    if (rc == -EINVAL) break;
    if (rc != 0) return fail("failed to enumerate camera media types: " + errno_text(-rc));
    if (!is_candidate_format(desc.pixelformat)) continue;
    for (std::uint32_t si = 0; si < 512 && modes.size() < limit; ++si) {
      v4l2_frmsizeenum size{};
      size.index = si;
      size.pixel_format = desc.pixelformat;
      if (io.ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) != 0) break;
      std::uint32_t w, h;
      if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        w = size.discrete.width;
        h = size.discrete.height;
      } else {
        w = size.stepwise.max_width;
        h = size.stepwise.max_height;
      }
      // Each rate makes its own mode, so two sizes with three rates give six; the limit is checked
      // again here because one size can cross it.
      for (auto [num, den] : rates_of(io, fd, desc.pixelformat, w, h)) {
        if (modes.size() >= limit) break;
        modes.push_back(Mode{desc.pixelformat, w, h, num, den});
      }
      // A range covers its sizes in a single entry, so there is no next index to ask for.
      if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;
    }
  }
  return modes;
}

Result<FormatAnswer> set_format(DeviceIo& io, int fd, const Mode& mode) {
  v4l2_format fmt{};
  fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  fmt.fmt.pix.width = mode.width;
  fmt.fmt.pix.height = mode.height;
  fmt.fmt.pix.pixelformat = mode.pixel_format;
  fmt.fmt.pix.field = V4L2_FIELD_NONE;
  // The driver writes what it will really deliver back into `fmt`, so success doesn't mean the
  // requested mode was taken; the caller has to compare the answer.
  if (int rc = io.ioctl(fd, VIDIOC_S_FMT, &fmt); rc != 0) {
    return fail("failed to set the camera format: " + errno_text(-rc));
  }
  FormatAnswer answer;
  answer.pixel_format = fmt.fmt.pix.pixelformat;
  answer.width = fmt.fmt.pix.width;
  answer.height = fmt.fmt.pix.height;
  answer.bytes_per_line = fmt.fmt.pix.bytesperline;
  answer.size_image = fmt.fmt.pix.sizeimage;
  if (mode.rate_numerator != 0 && mode.rate_denominator != 0) {
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // V4L2 takes an interval, so the rate is inverted: 30/1 is sent as 1/30, and an answer of 1/25
    // is returned as 25/1.
    parm.parm.capture.timeperframe.numerator = mode.rate_denominator;
    parm.parm.capture.timeperframe.denominator = mode.rate_numerator;
    // A driver that refuses the rate doesn't fail the negotiation; the answer then keeps its 0/0
    // rate.
    if (io.ioctl(fd, VIDIOC_S_PARM, &parm) == 0) {
      const auto& t = parm.parm.capture.timeperframe;
      if (t.numerator != 0 && t.denominator != 0) {
        answer.rate_numerator = t.denominator;
        answer.rate_denominator = t.numerator;
      }
    }
  }
  return answer;
}

// The state shared by the owner and the reader thread. Apart from `stop_flag`, the plain fields
// have no lock: they are set before the thread starts and changed again only after it is joined.
// `io` is borrowed and must outlive the stream.
struct Stream::Impl {
  DeviceIo* io = nullptr;
  int fd = -1;
  int stop_fd = -1;
  struct Buffer {
    void* address = nullptr;
    std::size_t length = 0;
  };
  std::vector<Buffer> buffers;
  bool streaming = false;
  FrameCallback on_frame;
  ErrorCallback on_error;
  std::atomic<bool> stop_flag{false};
  std::once_flag stopped;
  NamedThread reader;

  void fail_with(const std::string& text) {
    // Once a stop has begun, errors are dropped, so a caller that is shutting down isn't told of a
    // failure. Otherwise `on_error` runs on the reader thread.
    if (!stop_flag.load() && on_error) on_error(text);
  }

  void run() {
    while (!stop_flag.load()) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      // The timeout makes the loop look at the flag at least about once a second, even if the
      // eventfd doesn't wake it.
      const int rc = io->poll(fds, 2, 1000);
      if (stop_flag.load()) return;
      if (rc == -EINTR || rc == 0) continue;
      if (rc < 0) return fail_with("camera device poll failed: " + errno_text(-rc));
      // The stop descriptor is looked at before the device, so a steady flow of frames can't delay
      // a stop.
      if (fds[1].revents != 0) return;
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        return fail_with("camera device reported an error while streaming");
      }
      if (!(fds[0].revents & POLLIN)) continue;
      v4l2_buffer buf{};
      buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buf.memory = V4L2_MEMORY_MMAP;
      const int dq = io->ioctl(fd, VIDIOC_DQBUF, &buf);
      if (dq == -EAGAIN || dq == -EINTR) continue;
      if (dq != 0) return fail_with("failed to read a camera frame: " + errno_text(-dq));
      // The index comes from the driver and is used to index `buffers` below, so it is checked
      // first.
      if (buf.index >= buffers.size()) return fail_with("camera driver returned an unknown buffer");
      const bool error_flag = (buf.flags & V4L2_BUF_FLAG_ERROR) != 0;
      // A frame flagged as damaged isn't delivered, but its buffer is still queued again below;
      // otherwise each one would leave the driver a buffer short.
      if (!error_flag) {
        // Keeps the span inside the mapping even if the driver reports more bytes than the buffer
        // holds.
        const std::size_t used = std::min<std::size_t>(buf.bytesused, buffers[buf.index].length);
        try {
          // The bytes are valid only during the call, since the driver may overwrite the buffer
          // once it is queued again. A throw ends the reader and is reported as an error.
          on_frame({static_cast<const std::uint8_t*>(buffers[buf.index].address), used});
        } catch (...) {
          return fail_with("camera frame callback panicked");
        }
      }
      if (stop_flag.load()) return;
      const int q = io->ioctl(fd, VIDIOC_QBUF, &buf);
      if (q != 0) return fail_with("failed to queue a camera buffer: " + errno_text(-q));
    }
  }

  void teardown() {
    // Callers arriving at the same time wait here until the first has finished. Each step checks
    // what exists, so this also cleans up after a `start` that failed halfway.
    std::call_once(stopped, [this] {
      // Set before the eventfd is written, so the woken reader already finds the flag.
      stop_flag.store(true);
      if (stop_fd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(stop_fd, &one, sizeof one);
      }
      // Must come before the unmapping, because the callback may still be reading a mapped buffer.
      if (reader.joinable()) reader.join();
      if (streaming) {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        io->ioctl(fd, VIDIOC_STREAMOFF, &type);
        streaming = false;
      }
      for (auto& b : buffers)
        if (b.address != nullptr) io->munmap(b.address, b.length);
      buffers.clear();
      if (fd >= 0) io->close(std::exchange(fd, -1));
      if (stop_fd >= 0) ::close(std::exchange(stop_fd, -1));
    });
  }
};

Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stream::~Stream() { stop(); }
void Stream::stop() {
  if (impl_) impl_->teardown();
}

Result<std::unique_ptr<Stream>> Stream::start(DeviceIo& io, OpenNode node, std::string thread_name,
                                              FrameCallback on_frame, ErrorCallback on_error,
                                              std::uint32_t buffer_count) {
  auto impl = std::make_unique<Impl>();
  impl->io = &io;
  impl->fd = node.release();
  impl->on_frame = std::move(on_frame);
  impl->on_error = std::move(on_error);
  // Built before the first ioctl, so any early return below destroys it and teardown releases the
  // descriptor and the buffers mapped so far. The private constructor rules out make_unique.
  std::unique_ptr<Stream> stream(new Stream(std::move(impl)));
  Impl& s = *stream->impl_;

  v4l2_requestbuffers req{};
  req.count = buffer_count;
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  if (int rc = io.ioctl(s.fd, VIDIOC_REQBUFS, &req); rc != 0) {
    return fail("failed to request camera buffers: " + errno_text(-rc));
  }
  // The driver rewrites `count` with what it grants, which may differ from the request; the loop
  // follows the granted number.
  if (req.count == 0) return fail("camera driver granted no buffers");
  for (std::uint32_t i = 0; i < req.count; ++i) {
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    buf.index = i;
    if (int rc = io.ioctl(s.fd, VIDIOC_QUERYBUF, &buf); rc != 0) {
      return fail("failed to query a camera buffer: " + errno_text(-rc));
    }
    void* address = io.mmap(s.fd, buf.length, buf.m.offset);
    if (address == nullptr) return fail("failed to map a camera buffer: " + errno_text(errno));
    // Recorded before queuing, so a failure there still unmaps it. Adding in index order makes the
    // position equal the driver's index, which `run` relies on.
    s.buffers.push_back({address, buf.length});
    if (int rc = io.ioctl(s.fd, VIDIOC_QBUF, &buf); rc != 0) {
      return fail("failed to queue a camera buffer: " + errno_text(-rc));
    }
  }
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (int rc = io.ioctl(s.fd, VIDIOC_STREAMON, &type); rc != 0) {
    return fail("failed to start camera streaming: " + errno_text(-rc));
  }
  // Set right after success, so a failing eventfd call below still leads to STREAMOFF in teardown.
  s.streaming = true;
  s.stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s.stop_fd < 0) return fail("failed to create the camera stop event: " + errno_text(errno));
  // Started last, since `run` reads the buffers and descriptors without a lock. The captured
  // reference stays valid when the stream's pointer moves, as `Impl` lives on the heap until after
  // the join.
  s.reader = NamedThread({.name = std::move(thread_name)}, [&s] { s.run(); });
  return stream;
}

}  // namespace tavix::platform::v4l2
