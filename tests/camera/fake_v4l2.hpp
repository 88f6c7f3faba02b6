/*
 * Answers device calls from scripted state held in memory. `nodes` is the script, and `open_` maps
 * each descriptor handed out to its own buffers and queue. A frame travels from a node's `frames`
 * through DQBUF into the oldest queued buffer, whose memory mmap hands out, so a consumer must
 * request and queue buffers before it can receive one. Methods that touch this state hold
 * `mutex_`, which lets a test push frames and read the log while a reader thread runs.
 */
#pragma once
// A scripted V4L2 driver behind the device interface: nodes with their
// capabilities, formats, sizes and intervals, an answer to each format
// request, mmap buffers and a script of frames, then optionally a failure
// (ENODEV or EIO on dequeue, or a poll error). The reader thread's poll on
// its stop eventfd is real.

#include <linux/videodev2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/v4l2/v4l2.hpp"

namespace tavix::test {

struct FakeSize {
  std::uint32_t width = 0, height = 0;
  // Intervals as numerator/denominator seconds; empty: the driver gives none.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> intervals;
};

struct FakeFormat {
  std::uint32_t pixel_format = 0;
  std::vector<FakeSize> sizes;
};

// Frames and failures belong to the node, not to a descriptor: closing and reopening a node
// carries on with the frames still left.
struct FakeNode {
  std::string path;
  std::optional<std::string> link;
  std::string card = "Fake Camera";
  std::uint32_t device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  int open_error = 0;  // errno for open, 0: opens
  std::vector<FakeFormat> formats;
  // The driver's answer to S_FMT; by default it echoes the request.
  std::function<platform::v4l2::FormatAnswer(const v4l2_pix_format&)> answer;
  std::uint32_t bytes_per_line = 0;  // 0: the packed width
  int set_format_error = 0;          // errno for S_FMT
  // Frames handed out one per dequeue, then `fail_after` (if set).
  std::deque<std::vector<std::uint8_t>> frames;
  // The failure lasts as long as `frames` is empty; a frame pushed later is delivered first, then
  // the failure shows again.
  enum class Failure { none, enodev, eio, pollerr } fail_after = Failure::none;
};

class FakeV4l2 final : public platform::v4l2::DeviceIo {
 public:
  // Direct access takes no lock, so fill this before a reader thread starts and use push_frame
  // afterwards.
  std::vector<FakeNode> nodes;
  std::vector<std::string> calls;  // open/close/STREAMON/STREAMOFF/munmap and S_FMT in order

  std::vector<std::string> list_nodes() override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.path);
    return out;
  }
  std::optional<std::string> stable_link(const std::string& node) override {
    std::lock_guard lock(mutex_);
    for (const auto& n : nodes)
      if (n.path == node) return n.link;
    return std::nullopt;
  }
  int open(const std::string& path) override {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i].path != path) continue;
      if (nodes[i].open_error) return -nodes[i].open_error;
      int fd = ::eventfd(0, EFD_CLOEXEC);  // a unique number that poll(2) never sees
      // Holds the node's index, so nodes must not be removed or reordered while a descriptor is
      // open. Each open gets its own buffers and queue, even on the same path.
      open_[fd] = Open{i};
      calls.push_back("open " + path);
      return fd;
    }
    return -ENOENT;
  }
  void close(int fd) override {
    std::lock_guard lock(mutex_);
    // Erasing the entry frees its buffers, so pointers got from mmap dangle from here on.
    if (open_.erase(fd)) calls.push_back("close");
    ::close(fd);
  }
  // Returns 0 or a negative errno, unlike ioctl(2), which returns -1 and sets errno.
  int ioctl(int fd, unsigned long request, void* arg) override {
    std::lock_guard lock(mutex_);
    auto it = open_.find(fd);
    if (it == open_.end()) return -EBADF;
    Open& o = it->second;
    FakeNode& n = nodes[o.node];
    switch (request) {
      case VIDIOC_QUERYCAP: {
        auto* cap = static_cast<v4l2_capability*>(arg);
        std::snprintf(reinterpret_cast<char*>(cap->card), sizeof cap->card, "%s", n.card.c_str());
        cap->capabilities = n.device_caps | V4L2_CAP_DEVICE_CAPS;
        cap->device_caps = n.device_caps;
        return 0;
      }
      case VIDIOC_ENUM_FMT: {
        auto* d = static_cast<v4l2_fmtdesc*>(arg);
        // EINVAL past the last index is how V4L2 ends an enumeration; the size and interval
        // requests below end the same way.
        if (d->index >= n.formats.size()) return -EINVAL;
        d->pixelformat = n.formats[d->index].pixel_format;
        return 0;
      }
      case VIDIOC_ENUM_FRAMESIZES: {
        auto* s = static_cast<v4l2_frmsizeenum*>(arg);
        const FakeFormat* f = format(n, s->pixel_format);
        if (!f || s->index >= f->sizes.size()) return -EINVAL;
        s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        s->discrete.width = f->sizes[s->index].width;
        s->discrete.height = f->sizes[s->index].height;
        return 0;
      }
      case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto* iv = static_cast<v4l2_frmivalenum*>(arg);
        const FakeFormat* f = format(n, iv->pixel_format);
        if (!f) return -EINVAL;
        for (const auto& s : f->sizes) {
          if (s.width != iv->width || s.height != iv->height) continue;
          if (iv->index >= s.intervals.size()) return -EINVAL;
          iv->type = V4L2_FRMIVAL_TYPE_DISCRETE;
          iv->discrete.numerator = s.intervals[iv->index].first;
          iv->discrete.denominator = s.intervals[iv->index].second;
          return 0;
        }
        return -EINVAL;
      }
      case VIDIOC_S_FMT: {
        auto* f = static_cast<v4l2_format*>(arg);
        // Logged before the error check, so refused requests show in `calls` too.
        calls.push_back("S_FMT " + platform::v4l2::fourcc_text(f->fmt.pix.pixelformat) + " " +
                        std::to_string(f->fmt.pix.width) + "x" + std::to_string(f->fmt.pix.height));
        if (n.set_format_error) return -n.set_format_error;
        if (n.answer) {
          // Runs with `mutex_` held: the callback must not call this object's locking methods,
          // since the mutex is not recursive.
          auto a = n.answer(f->fmt.pix);
          f->fmt.pix.pixelformat = a.pixel_format;
          f->fmt.pix.width = a.width;
          f->fmt.pix.height = a.height;
        }
        // Computed from the answered format, not the requested one: a 1280-wide YUYV answer gives
        // 2560 bytes a line, other uncompressed formats 1280. MJPEG reports 0 whatever
        // `bytes_per_line` says.
        const std::uint32_t packed = f->fmt.pix.pixelformat == platform::v4l2::kYuyv ? 2 * f->fmt.pix.width
                                                                                     : f->fmt.pix.width;
        f->fmt.pix.bytesperline = f->fmt.pix.pixelformat == platform::v4l2::kMjpeg ? 0
                                  : n.bytes_per_line                               ? n.bytes_per_line
                                                                                   : packed;
        return 0;
      }
      case VIDIOC_S_PARM: return 0;  // keeps the interval asked for
      case VIDIOC_REQBUFS: {
        auto* r = static_cast<v4l2_requestbuffers*>(arg);
        // Grants exactly the count asked for and replaces the old buffers, so earlier mmap
        // pointers die here.
        o.buffers.assign(r->count, std::vector<std::uint8_t>(kBufferSize));
        return 0;
      }
      case VIDIOC_QUERYBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (b->index >= o.buffers.size()) return -EINVAL;
        b->length = kBufferSize;
        // The offset only encodes the index: buffer 2 gets 8388608, which mmap divides by
        // kBufferSize to get 2 back.
        b->m.offset = b->index * kBufferSize;
        return 0;
      }
      case VIDIOC_QBUF: o.queued.push_back(static_cast<v4l2_buffer*>(arg)->index); return 0;
      case VIDIOC_DQBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (n.frames.empty()) {
          // The scripted error appears only once the frames have run out; with `none` or `pollerr`
          // an empty script reads as "no frame yet".
          if (n.fail_after == FakeNode::Failure::enodev) return -ENODEV;
          if (n.fail_after == FakeNode::Failure::eio) return -EIO;
          return -EAGAIN;
        }
        // Checked before a frame is taken, so the frame waits in the script until a buffer is
        // queued again.
        if (o.queued.empty()) return -EAGAIN;
        b->index = o.queued.front();
        o.queued.pop_front();
        auto frame = std::move(n.frames.front());
        n.frames.pop_front();
        std::memcpy(o.buffers[b->index].data(), frame.data(), std::min<std::size_t>(frame.size(), kBufferSize));
        b->bytesused = static_cast<std::uint32_t>(frame.size());
        ++dequeued;
        return 0;
      }
      case VIDIOC_STREAMON:
        o.streaming = true;
        calls.push_back("STREAMON");
        return 0;
      case VIDIOC_STREAMOFF:
        o.streaming = false;
        calls.push_back("STREAMOFF");
        return 0;
      default: return -ENOTTY;
    }
  }
  void* mmap(int fd, std::size_t length, std::uint32_t offset) override {
    std::lock_guard lock(mutex_);
    auto it = open_.find(fd);
    if (it == open_.end() || length != kBufferSize) return nullptr;
    return it->second.buffers.at(offset / kBufferSize).data();
  }
  void munmap(void*, std::size_t) override {
    std::lock_guard lock(mutex_);
    calls.push_back("munmap");
  }
  // Fake descriptors are answered from the script and the rest go to poll(2), with both results
  // merged into `fds`. The lock is dropped before the real wait so that other threads can push
  // frames meanwhile.
  int poll(pollfd* fds, nfds_t count, int timeout_ms) override {
    std::vector<pollfd> real(fds, fds + count);
    int ready = 0;
    {
      std::lock_guard lock(mutex_);
      for (nfds_t i = 0; i < count; ++i) {
        auto it = open_.find(fds[i].fd);
        if (it == open_.end()) continue;
        // poll(2) ignores negative descriptors, and the merge loop below uses the same mark to
        // leave the scripted revents alone.
        real[i].fd = -1;
        const FakeNode& n = nodes[it->second.node];
        short ev = 0;
        if (!n.frames.empty() && !it->second.queued.empty()) ev = POLLIN;
        if (n.frames.empty() && n.fail_after == FakeNode::Failure::pollerr) ev = POLLERR;
        // A dequeue error is announced as readable, so the caller goes on to DQBUF and meets the
        // error there.
        if (n.frames.empty() && (n.fail_after == FakeNode::Failure::enodev || n.fail_after == FakeNode::Failure::eio))
          ev = POLLIN;
        fds[i].revents = ev;
        if (ev) ++ready;
      }
    }
    // A pushed frame cannot wake poll(2), so a longer wait is cut to 5 ms and 0 may come back well
    // before `timeout_ms`; callers must loop. With something ready the wait is 0, yet a stop
    // signal is still picked up.
    int rc = ::poll(real.data(), count, ready ? 0 : std::min(timeout_ms, 5));
    if (rc < 0) return -errno;
    for (nfds_t i = 0; i < count; ++i)
      if (real[i].fd >= 0) fds[i].revents = real[i].revents;
    return ready + rc;
  }

  std::vector<std::string> calls_snapshot() {
    std::lock_guard lock(mutex_);
    return calls;
  }
  // Reaches 0 when the last frame is dequeued, which may be before the reader has finished with
  // it.
  std::size_t frames_left(std::size_t node) {
    std::lock_guard lock(mutex_);
    return nodes[node].frames.size();
  }
  void push_frame(std::size_t node, std::vector<std::uint8_t> frame) {
    std::lock_guard lock(mutex_);
    nodes[node].frames.push_back(std::move(frame));
  }
  std::size_t open_count() {
    std::lock_guard lock(mutex_);
    return open_.size();
  }
  // Successful dequeues summed over all nodes; failed ones do not count.
  std::uint64_t dequeued = 0;

 private:
  static constexpr std::uint32_t kBufferSize = 1 << 22;  // room for 1280×720 YUYV and more
  struct Open {
    std::size_t node = 0;
    std::vector<std::vector<std::uint8_t>> buffers;
    std::deque<std::uint32_t> queued;
    bool streaming = false;
  };
  static const FakeFormat* format(const FakeNode& n, std::uint32_t pixel_format) {
    for (const auto& f : n.formats)
      if (f.pixel_format == pixel_format) return &f;
    return nullptr;
  }
  std::mutex mutex_;
  std::map<int, Open> open_;
};

}  // namespace tavix::test
