#pragma once
// A scripted V4L2 driver behind `DeviceIo`, so the capture code can run
// whole without a camera: nodes with their capabilities, formats, sizes and
// intervals, an answer to each format request, mmap buffers and a script of
// frames, then optionally a failure (ENODEV or EIO on dequeue, or a poll
// error). Its poll really blocks, on the caller's descriptors (the reader's
// stop eventfd) and on an eventfd of its own that a pushed frame signals, so
// a stop is seen only if the stop eventfd wakes the reader.
//
// Tests link it; the application never does. It lives here because only
// this layer speaks the driver's ioctl structures.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/v4l2/v4l2.hpp"

namespace tavix::platform::v4l2 {

struct ScriptedSize {
  std::uint32_t width = 0, height = 0;
  // Intervals as numerator/denominator seconds; empty: the driver gives none.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> intervals;
};

struct ScriptedFormat {
  std::uint32_t pixel_format = 0;
  std::vector<ScriptedSize> sizes;
};

struct ScriptedNode {
  std::string path;
  std::optional<std::string> link;
  std::string card = "Fake Camera";
  // The node's device caps.
  bool video_capture = true;
  bool streaming = true;
  bool metadata_capture = false;
  int open_error = 0;         // errno for open, 0: opens
  int enum_format_error = 0;  // errno for VIDIOC_ENUM_FMT, 0: lists `formats`
  std::vector<ScriptedFormat> formats;
  // The driver's answer to S_FMT (format, width, height); by default it
  // echoes the request.
  std::function<FormatAnswer(const Mode& requested)> answer;
  std::uint32_t bytes_per_line = 0;  // 0: the packed width
  int set_format_error = 0;          // errno for S_FMT
  // Frames handed out one per dequeue, then `fail_after` (if set).
  std::deque<std::vector<std::uint8_t>> frames;
  // Frames (by their 1-based place in `frames`) that come back flagged as
  // damaged by the driver (V4L2_BUF_FLAG_ERROR).
  std::vector<std::uint64_t> flagged;
  enum class Failure { none, enodev, eio, pollerr } fail_after = Failure::none;
};

class ScriptedDriver final : public DeviceIo {
 public:
  ScriptedDriver();
  ~ScriptedDriver() override;
  ScriptedDriver(const ScriptedDriver&) = delete;
  ScriptedDriver& operator=(const ScriptedDriver&) = delete;

  // Set before the driver is used, or changed between uses.
  std::vector<ScriptedNode> nodes;

  std::vector<std::string> list_nodes() override;
  std::optional<std::string> stable_link(const std::string& node) override;
  int open(const std::string& path) override;
  void close(int fd) override;
  int ioctl(int fd, unsigned long request, void* arg) override;
  void* mmap(int fd, std::size_t length, std::uint32_t offset) override;
  void munmap(void* address, std::size_t length) override;
  int poll(pollfd* fds, nfds_t count, int timeout_ms) override;

  // open/close/STREAMON/STREAMOFF/munmap and S_FMT, in order.
  std::vector<std::string> calls_snapshot();
  std::size_t frames_left(std::size_t node);
  // Adds a frame to a node's script and wakes a blocked poll.
  void push_frame(std::size_t node, std::vector<std::uint8_t> frame);
  std::size_t open_count();
  std::uint64_t dequeued();

 private:
  static constexpr std::uint32_t kBufferSize = 1 << 22;  // room for 1280×720 YUYV and more
  struct Open {
    std::size_t node = 0;
    std::vector<std::vector<std::uint8_t>> buffers;
    std::deque<std::uint32_t> queued;
    bool streaming = false;
    std::uint64_t dequeued = 0;
  };
  static const ScriptedFormat* format(const ScriptedNode& n, std::uint32_t pixel_format);

  std::mutex mutex_;
  std::map<int, Open> open_;
  std::vector<std::string> calls_;
  std::uint64_t dequeued_ = 0;
  int wake_fd_ = -1;
};

}  // namespace tavix::platform::v4l2
