/*
 * Answers the V4L2 calls of `DeviceIo` from the script in `nodes`, with no device behind them.
 * `open` hands out a real eventfd as the descriptor and keys per-open state on it; `ioctl`, `mmap`
 * and `poll` look that state up again. Frames travel from a node's `frames` into the oldest queued
 * buffer on VIDIOC_DQBUF, so a caller has to request and queue buffers before a frame can arrive.
 * One mutex guards the script, the open descriptors and the call log against a reader thread, and
 * `push_frame` wakes a blocked `poll` through `wake_fd_`.
 */
#include "platform/v4l2/scripted_driver.hpp"

#include <linux/videodev2.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tavix::platform::v4l2 {

ScriptedDriver::ScriptedDriver() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ScriptedDriver::~ScriptedDriver() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

std::vector<std::string> ScriptedDriver::list_nodes() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.path);
  return out;
}

std::optional<std::string> ScriptedDriver::stable_link(const std::string& node) {
  std::lock_guard lock(mutex_);
  for (const auto& n : nodes)
    if (n.path == node) return n.link;
  return std::nullopt;
}

int ScriptedDriver::open(const std::string& path) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].path != path) continue;
    if (nodes[i].open_error) return -nodes[i].open_error;
    const int fd = ::eventfd(0, EFD_CLOEXEC);  // a unique number, never readable
    if (fd < 0) return -errno;
    // Keeps the node's index, not a pointer, so growing `nodes` later doesn't leave this entry
    // dangling; reordering `nodes` would make it name another node.
    open_[fd] = Open{i};
    calls_.push_back("open " + path);
    return fd;
  }
  return -ENOENT;
}

void ScriptedDriver::close(int fd) {
  std::lock_guard lock(mutex_);
  // Only a descriptor that `open` handed out is logged, so a second close of the same number adds
  // no entry.
  if (open_.erase(fd)) calls_.push_back("close");
  ::close(fd);
}

const ScriptedFormat* ScriptedDriver::format(const ScriptedNode& n, std::uint32_t pixel_format) {
  for (const auto& f : n.formats)
    if (f.pixel_format == pixel_format) return &f;
  return nullptr;
}

int ScriptedDriver::ioctl(int fd, unsigned long request, void* arg) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(fd);
  if (it == open_.end()) return -EBADF;
  Open& o = it->second;
  ScriptedNode& n = nodes[o.node];
  switch (request) {
    case VIDIOC_QUERYCAP: {
      auto* cap = static_cast<v4l2_capability*>(arg);
      // snprintf cuts a long name to fit the field and still ends it with a NUL.
      std::snprintf(reinterpret_cast<char*>(cap->card), sizeof cap->card, "%s", n.card.c_str());
      std::uint32_t caps = 0;
      if (n.video_capture) caps |= V4L2_CAP_VIDEO_CAPTURE;
      if (n.streaming) caps |= V4L2_CAP_STREAMING;
      if (n.metadata_capture) caps |= V4L2_CAP_META_CAPTURE;
      if (!n.streaming) caps |= V4L2_CAP_READWRITE;
      // The physical device's caps cover every node; the node's own are in
      // device_caps, which is what must decide.
      cap->capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_DEVICE_CAPS;
      cap->device_caps = caps;
      return 0;
    }
    case VIDIOC_ENUM_FMT: {
      auto* d = static_cast<v4l2_fmtdesc*>(arg);
      if (n.enum_format_error) return -n.enum_format_error;
      // -EINVAL past the last entry is how a V4L2 enumeration ends; `list_modes` takes it as the
      // end, not as a failure.
      if (d->index >= n.formats.size()) return -EINVAL;
      d->pixelformat = n.formats[d->index].pixel_format;
      return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
      auto* s = static_cast<v4l2_frmsizeenum*>(arg);
      const ScriptedFormat* f = format(n, s->pixel_format);
      if (!f || s->index >= f->sizes.size()) return -EINVAL;
      s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
      s->discrete.width = f->sizes[s->index].width;
      s->discrete.height = f->sizes[s->index].height;
      return 0;
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
      auto* iv = static_cast<v4l2_frmivalenum*>(arg);
      const ScriptedFormat* f = format(n, iv->pixel_format);
      if (!f) return -EINVAL;
      // The first entry with this exact size answers. One without intervals gives -EINVAL at index
      // 0, which `rates_of` turns into a 0/0 rate.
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
      // Logged before the error check, so a refused request shows up in the log too, for example
      // "S_FMT YUYV 1280x720".
      calls_.push_back("S_FMT " + fourcc_text(f->fmt.pix.pixelformat) + " " + std::to_string(f->fmt.pix.width) + "x" +
                       std::to_string(f->fmt.pix.height));
      if (n.set_format_error) return -n.set_format_error;
      if (n.answer) {
        // Only the format, width and height of the answer are used; the stride is worked out below
        // from the answered values, not the requested ones.
        const auto a = n.answer(Mode{f->fmt.pix.pixelformat, f->fmt.pix.width, f->fmt.pix.height, 0, 0});
        f->fmt.pix.pixelformat = a.pixel_format;
        f->fmt.pix.width = a.width;
        f->fmt.pix.height = a.height;
      }
      // YUYV takes two bytes per pixel, so a width of 1280 gives 2560; other formats count one
      // byte per pixel, as in NV12's luma rows. MJPEG is compressed and reports 0 whatever
      // `bytes_per_line` says.
      const std::uint32_t packed = f->fmt.pix.pixelformat == kYuyv ? 2 * f->fmt.pix.width : f->fmt.pix.width;
      f->fmt.pix.bytesperline = f->fmt.pix.pixelformat == kMjpeg ? 0 : n.bytes_per_line ? n.bytes_per_line : packed;
      return 0;
    }
    case VIDIOC_S_PARM: return 0;  // keeps the interval asked for
    case VIDIOC_REQBUFS: {
      auto* r = static_cast<v4l2_requestbuffers*>(arg);
      // Grants exactly the count asked for. Replacing the vectors invalidates pointers that `mmap`
      // returned for the earlier buffers.
      o.buffers.assign(r->count, std::vector<std::uint8_t>(kBufferSize));
      return 0;
    }
    case VIDIOC_QUERYBUF: {
      auto* b = static_cast<v4l2_buffer*>(arg);
      if (b->index >= o.buffers.size()) return -EINVAL;
      b->length = kBufferSize;
      // The offset encodes the index for `mmap` to divide back: index 2 gives 8388608, and 8388608
      // / 4194304 is 2 again.
      b->m.offset = b->index * kBufferSize;
      return 0;
    }
    case VIDIOC_QBUF: o.queued.push_back(static_cast<v4l2_buffer*>(arg)->index); return 0;
    case VIDIOC_DQBUF: {
      auto* b = static_cast<v4l2_buffer*>(arg);
      // The scripted failure comes only once the frames have run out, and then even if no buffer
      // is queued.
      if (n.frames.empty()) {
        if (n.fail_after == ScriptedNode::Failure::enodev) return -ENODEV;
        if (n.fail_after == ScriptedNode::Failure::eio) return -EIO;
        return -EAGAIN;
      }
      // Checked before the frame is taken, so a frame without a buffer stays in the script for a
      // later dequeue.
      if (o.queued.empty()) return -EAGAIN;
      b->index = o.queued.front();
      o.queued.pop_front();
      auto frame = std::move(n.frames.front());
      n.frames.pop_front();
      std::memcpy(o.buffers[b->index].data(), frame.data(), std::min<std::size_t>(frame.size(), kBufferSize));
      // Reports the frame's whole size even if the copy above was cut to the buffer; the stream's
      // reader bounds it by the mapped length.
      b->bytesused = static_cast<std::uint32_t>(frame.size());
      // Raised before the lookup, so the first frame is number 1. The count belongs to this open
      // and starts again after a reopen, while `dequeued_` runs on across nodes and opens.
      ++o.dequeued;
      if (std::find(n.flagged.begin(), n.flagged.end(), o.dequeued) != n.flagged.end()) {
        b->flags |= V4L2_BUF_FLAG_ERROR;
      }
      ++dequeued_;
      return 0;
    }
    case VIDIOC_STREAMON:
      o.streaming = true;
      calls_.push_back("STREAMON");
      return 0;
    case VIDIOC_STREAMOFF:
      o.streaming = false;
      calls_.push_back("STREAMOFF");
      return 0;
    default: return -ENOTTY;
  }
}

void* ScriptedDriver::mmap(int fd, std::size_t length, std::uint32_t offset) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(fd);
  if (it == open_.end() || length != kBufferSize) return nullptr;
  // The memory stays owned by the open entry, so the pointer holds until the descriptor is closed
  // or buffers are requested anew. That is why `munmap` has nothing to release and only logs.
  return it->second.buffers.at(offset / kBufferSize).data();
}

void ScriptedDriver::munmap(void*, std::size_t) {
  std::lock_guard lock(mutex_);
  calls_.push_back("munmap");
}

int ScriptedDriver::poll(pollfd* fds, nfds_t count, int timeout_ms) {
  // The script's readiness for the nodes; the other descriptors are real.
  auto scripted = [&] {
    // Takes the mutex itself, so it must be called with the mutex free.
    std::lock_guard lock(mutex_);
    int ready = 0;
    for (nfds_t i = 0; i < count; ++i) {
      auto it = open_.find(fds[i].fd);
      if (it == open_.end()) continue;
      const ScriptedNode& n = nodes[it->second.node];
      short ev = 0;
      // A frame counts as readable only with a buffer queued to receive it, matching what
      // VIDIOC_DQBUF would do.
      if (!n.frames.empty() && !it->second.queued.empty()) ev = POLLIN;
      if (n.frames.empty() && n.fail_after == ScriptedNode::Failure::pollerr) ev = POLLERR;
      // ENODEV and EIO show as readable so that the caller goes on to dequeue and gets the error
      // there.
      if (n.frames.empty() &&
          (n.fail_after == ScriptedNode::Failure::enodev || n.fail_after == ScriptedNode::Failure::eio))
        ev = POLLIN;
      fds[i].revents = ev;
      if (ev) ++ready;
    }
    return ready;
  };
  std::vector<pollfd> real;
  // Maps each entry of `real` back to the caller's array: for {node, stop} it holds {1}, and
  // `real` becomes {stop, wake}.
  std::vector<nfds_t> where;
  {
    std::lock_guard lock(mutex_);
    for (nfds_t i = 0; i < count; ++i) {
      fds[i].revents = 0;
      if (open_.count(fds[i].fd)) continue;
      real.push_back(fds[i]);
      where.push_back(i);
    }
  }
  // Goes last, so `back()` finds it and the copy loop over `where` stops short of it.
  real.push_back(pollfd{wake_fd_, POLLIN, 0});
  int ready = scripted();
  // Runs without the mutex, or `push_frame` could not get in to end the wait. With a node already
  // ready the timeout is 0, which still picks up a signalled stop descriptor.
  const int rc = ::poll(real.data(), real.size(), ready ? 0 : timeout_ms);
  if (rc < 0) return -errno;
  if (real.back().revents & POLLIN) {
    std::uint64_t drained = 0;
    // Reading resets the counter; otherwise later polls would return at once. Readiness is then
    // computed again, since the push came after the first look.
    [[maybe_unused]] auto n = ::read(wake_fd_, &drained, sizeof drained);
    ready = scripted();
  }
  int total = ready;
  for (std::size_t k = 0; k < where.size(); ++k) {
    fds[where[k]].revents = real[k].revents;
    if (real[k].revents) ++total;
  }
  return total;
}

std::vector<std::string> ScriptedDriver::calls_snapshot() {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t ScriptedDriver::frames_left(std::size_t node) {
  std::lock_guard lock(mutex_);
  return nodes[node].frames.size();
}

void ScriptedDriver::push_frame(std::size_t node, std::vector<std::uint8_t> frame) {
  {
    std::lock_guard lock(mutex_);
    nodes[node].frames.push_back(std::move(frame));
  }
  // Written after the frame is in place. The counter stays readable until a poll drains it, so a
  // push made just before the poll isn't lost, and several pushes may merge into one wake.
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

std::size_t ScriptedDriver::open_count() {
  std::lock_guard lock(mutex_);
  return open_.size();
}

std::uint64_t ScriptedDriver::dequeued() {
  std::lock_guard lock(mutex_);
  return dequeued_;
}

}  // namespace tavix::platform::v4l2
