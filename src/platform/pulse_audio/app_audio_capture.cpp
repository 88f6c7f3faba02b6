#include "platform/pulse_audio/app_audio_capture.hpp"

#include <poll.h>
#include <pthread.h>
#include <pulse/pulseaudio.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "base/error_text.hpp"
#include "platform/pulse_audio/loop_lock.hpp"

namespace tavix::platform::pulse_audio {

namespace {

constexpr std::size_t kBlockSamples = kCaptureRate / 100 * kCaptureChannels;  // 10 ms
// What one stream may hold before its oldest samples go. The worker mixes
// whatever is ready as soon as it runs, so a stream holds much only when
// the worker was held up (a loaded machine, a slow consumer) or the server
// sent a long stretch at once: both are audio that must still go out, so
// the bound is the longest stretch the server sends a monitor stream
// (about 2 s), and only a worker stuck for longer loses samples.
constexpr std::size_t kMaxBufferedSamples = kBlockSamples * 200;
// How far one stream may run ahead of a silent one before the mix goes on
// without it.
constexpr std::size_t kMaxLagBlocks = 3;

int open_pidfd(uint32_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)); }

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

void signal_fd(int fd) {
  const uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(fd, &one, sizeof(one));
}

void drain_fd(int fd) {
  uint64_t value = 0;
  [[maybe_unused]] auto got = ::read(fd, &value, sizeof(value));
}

// Opens a live process's pidfd, or says why not.
Result<int> open_live_process(uint32_t pid) {
  const int fd = open_pidfd(pid);
  if (fd < 0) {
    const int error = errno;
    if (error == ESRCH) return fail("process " + std::to_string(pid) + " is not running");
    return fail("process " + std::to_string(pid) +
                " is not available for screen audio: " + tavix::system_error_text(error));
  }
  // An exited process that nobody reaped yet still has a pidfd, readable.
  if (readable(fd)) {
    ::close(fd);
    return fail("process " + std::to_string(pid) + " is not running");
  }
  return fd;
}

std::optional<uint32_t> parent_of(uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  std::string line;
  std::getline(stat, line);
  // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::string state;
  long long ppid = -1;
  if (!(rest >> state >> ppid) || ppid < 0) return std::nullopt;
  return static_cast<uint32_t>(ppid);
}

}  // namespace

bool in_process_tree(uint32_t pid, uint32_t ancestor) {
  if (pid == 0 || ancestor == 0) return false;
  // Bounded: a pid table has no cycles, but a racing reuse must not loop.
  for (int depth = 0; depth < 4096 && pid > 1; ++depth) {
    if (pid == ancestor) return true;
    auto parent = parent_of(pid);
    if (!parent) return false;
    pid = *parent;
  }
  return pid == ancestor;
}

std::string capture_label(CaptureScope scope, uint32_t pid) {
  return scope == CaptureScope::System ? std::string("tavix-window-audio-system")
                                       : "tavix-window-audio-process-" + std::to_string(pid);
}

// One recorded sink-input.
struct MonitorStream {
  uint32_t sink_input = PA_INVALID_INDEX;
  uint32_t sink = PA_INVALID_INDEX;
  pa_stream* stream = nullptr;    // loop lock
  bool dead = false;              // loop lock: ended by the server (a move, a removal)
  std::vector<int16_t> buffered;  // Impl::buffer_mutex
};

struct AppAudioCapture::Impl {
  CaptureScope scope = CaptureScope::System;
  uint32_t pid = 0;
  std::string label;
  CaptureChunk chunk;
  CaptureError on_error;

  int stop_fd = -1;
  int data_fd = -1;
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> failed{false};
  std::atomic<bool> stopped{false};
  std::mutex join_mutex;
  std::thread worker;

  // Set up by the worker thread; the loop thread runs the callbacks.
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  // By sink-input. Changed under the loop lock and buffer_mutex both, so
  // the loop's callbacks read it under the first and the mixing worker
  // under the second.
  std::map<uint32_t, std::unique_ptr<MonitorStream>> streams;
  std::atomic<bool> context_lost{false};
  int pending_opens = 0;    // loop lock: sink look-ups under way for streams to record
  std::mutex buffer_mutex;  // leaf: guards every MonitorStream::buffered

  std::atomic<uint64_t> streams_opened{0};
  std::atomic<uint64_t> live_streams{0};
  std::atomic<uint64_t> chunks{0};
  std::atomic<uint64_t> samples_read{0};
  uint32_t own_pid = static_cast<uint32_t>(::getpid());

  ~Impl() {
    if (stop_fd >= 0) ::close(stop_fd);
    if (data_fd >= 0) ::close(data_fd);
  }

  bool wanted(const pa_sink_input_info& info) const {
    const char* text = info.proplist ? pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
    std::optional<uint32_t> owner;
    if (text) {
      char* end = nullptr;
      const unsigned long value = std::strtoul(text, &end, 10);
      if (end && *end == '\0' && value > 0 && value <= UINT32_MAX) owner = static_cast<uint32_t>(value);
    }
    if (scope == CaptureScope::Process) return owner && in_process_tree(*owner, pid);
    // A stream whose client names no process cannot be ours: ours always do.
    return !owner || !in_process_tree(*owner, own_pid);
  }

  // ---- loop thread (or the worker with the loop lock) ----

  static void on_context_state(pa_context* c, void* self) {
    auto* impl = static_cast<Impl*>(self);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) {
      impl->context_lost = true;
      signal_fd(impl->data_fd);
    }
    pa_threaded_mainloop_signal(impl->loop, 0);
  }

  static void on_event(pa_context* c, pa_subscription_event_type_t type, uint32_t index, void* self) {
    auto* impl = static_cast<Impl*>(self);
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
      impl->close_stream(index);
      return;
    }
    impl->query(c, index);
  }

  void query(pa_context* c, uint32_t sink_input) {
    pa_operation* op = pa_context_get_sink_input_info(c, sink_input, on_sink_input, this);
    if (op) pa_operation_unref(op);
  }

  static void on_sink_input(pa_context* c, const pa_sink_input_info* info, int eol, void* self) {
    if (eol != 0 || !info) return;
    static_cast<Impl*>(self)->consider(c, *info);
  }

  void consider(pa_context* c, const pa_sink_input_info& info) {
    if (stop_requested) return;
    auto found = streams.find(info.index);
    if (!wanted(info)) {
      if (found != streams.end()) close_stream(info.index);
      return;
    }
    if (found != streams.end() && !found->second->dead && found->second->sink == info.sink) return;
    if (found != streams.end()) close_stream(info.index);  // moved, or ended by the move: record it anew
    struct Pending {
      Impl* impl;
      uint32_t sink_input;
    };
    auto* pending = new Pending{this, info.index};
    ++pending_opens;
    pa_operation* op = pa_context_get_sink_info_by_index(
        c, info.sink,
        [](pa_context* ctx, const pa_sink_info* sink, int eol, void* data) {
          auto* p = static_cast<Pending*>(data);
          if (eol == 0 && sink) {
            p->impl->open_stream(ctx, p->sink_input, sink->index, sink->monitor_source);
            return;
          }
          --p->impl->pending_opens;  // the end of the list always comes last
          pa_threaded_mainloop_signal(p->impl->loop, 0);
          delete p;
        },
        pending);
    if (op) {
      pa_operation_unref(op);
    } else {
      --pending_opens;
      delete pending;
    }
  }

  void open_stream(pa_context* c, uint32_t sink_input, uint32_t sink, uint32_t monitor_source) {
    if (stop_requested || streams.count(sink_input)) return;
    pa_sample_spec spec{PA_SAMPLE_S16LE, kCaptureRate, static_cast<uint8_t>(kCaptureChannels)};
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    auto entry = std::make_unique<MonitorStream>();
    entry->sink_input = sink_input;
    entry->sink = sink;
    entry->stream = pa_stream_new(c, "screen audio", &spec, &map);
    if (!entry->stream) return;
    if (pa_stream_set_monitor_stream(entry->stream, sink_input) < 0) {
      pa_stream_unref(entry->stream);
      return;
    }
    pa_stream_set_read_callback(entry->stream, on_read, this);
    pa_stream_set_state_callback(entry->stream, on_stream_state, this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    // One 10 ms block a fragment. Left to itself the server sends a monitor
    // stream's audio in fragments of up to a second or more, which is no
    // audio for a call; with ADJUST_LATENCY this size is also the latency
    // the sink is asked to render at.
    attr.fragsize = static_cast<uint32_t>(kBlockSamples * sizeof(int16_t));
    const std::string device = std::to_string(monitor_source);
    // Never moved by the server: the monitor belongs to the stream's sink.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(entry->stream, device.c_str(), &attr, flags) < 0) {
      pa_stream_set_read_callback(entry->stream, nullptr, nullptr);
      pa_stream_set_state_callback(entry->stream, nullptr, nullptr);
      pa_stream_unref(entry->stream);
      return;
    }
    streams_opened.fetch_add(1);
    live_streams.fetch_add(1);
    // The worker walks the map under the buffer lock alone while it mixes.
    std::lock_guard lock(buffer_mutex);
    streams.emplace(sink_input, std::move(entry));
  }

  MonitorStream* by_stream(pa_stream* s) {
    for (auto& [index, entry] : streams)
      if (entry->stream == s) return entry.get();
    return nullptr;
  }

  static void on_stream_state(pa_stream* s, void* self) {
    auto* impl = static_cast<Impl*>(self);
    const auto state = pa_stream_get_state(s);
    if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) return;
    MonitorStream* entry = impl->by_stream(s);
    if (!entry || entry->dead) return;
    // The server ends a monitor stream when its sink-input moves away; ask
    // where it is now (a removal answers nothing and its event drops it).
    entry->dead = true;
    impl->live_streams.fetch_sub(1);
    impl->query(pa_stream_get_context(s), entry->sink_input);
  }

  static void on_read(pa_stream* s, size_t, void* self) {
    auto* impl = static_cast<Impl*>(self);
    MonitorStream* entry = impl->by_stream(s);
    bool any = false;
    while (pa_stream_readable_size(s) > 0) {
      const void* bytes = nullptr;
      std::size_t length = 0;
      if (pa_stream_peek(s, &bytes, &length) < 0 || length == 0) break;
      if (entry) {
        std::lock_guard lock(impl->buffer_mutex);
        const std::size_t samples = length / sizeof(int16_t);
        auto& out = entry->buffered;
        impl->samples_read.fetch_add(samples, std::memory_order_relaxed);
        if (bytes) {
          const auto* first = static_cast<const int16_t*>(bytes);
          out.insert(out.end(), first, first + samples);
        } else {
          out.insert(out.end(), samples, 0);  // a hole in the record
        }
        if (out.size() > kMaxBufferedSamples) {
          const std::size_t excess = (out.size() - kMaxBufferedSamples + 1) & ~std::size_t{1};
          out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(excess));
        }
        any = true;
      }
      pa_stream_drop(s);
    }
    if (any) signal_fd(impl->data_fd);
  }

  void close_stream(uint32_t sink_input) {
    auto found = streams.find(sink_input);
    if (found == streams.end()) return;
    auto& entry = *found->second;
    if (entry.stream) {
      pa_stream_set_read_callback(entry.stream, nullptr, nullptr);
      pa_stream_set_state_callback(entry.stream, nullptr, nullptr);
      if (!entry.dead) {
        pa_stream_disconnect(entry.stream);
        live_streams.fetch_sub(1);
      }
      pa_stream_unref(entry.stream);
    }
    std::lock_guard lock(buffer_mutex);
    streams.erase(found);
  }

  // ---- the worker ----

  // Sums one 10 ms block from every stream, so the output runs at the
  // streams' own pace: a block goes out once every recording stream has
  // one, or once one of them is kMaxLagBlocks ahead (a stream that stalls,
  // such as a paused program, then adds nothing rather than holding the
  // others back).
  void mix_ready(std::vector<int16_t>& mixed, std::vector<int32_t>& sum) {
    for (;;) {
      sum.assign(kBlockSamples, 0);
      {
        std::lock_guard lock(buffer_mutex);
        std::size_t ready = 0, waiting = 0, most = 0;
        for (auto& [index, entry] : streams) {
          const std::size_t blocks = entry->buffered.size() / kBlockSamples;
          most = std::max(most, blocks);
          if (blocks > 0) ++ready;
          else ++waiting;
        }
        if (ready == 0 || (waiting > 0 && most < kMaxLagBlocks)) return;
        for (auto& [index, entry] : streams) {
          auto& in = entry->buffered;
          if (in.size() < kBlockSamples) continue;
          for (std::size_t i = 0; i < kBlockSamples; ++i) sum[i] += in[i];
          in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(kBlockSamples));
        }
      }
      mixed.resize(kBlockSamples);
      for (std::size_t i = 0; i < kBlockSamples; ++i)
        mixed[i] = static_cast<int16_t>(std::clamp<int32_t>(sum[i], INT16_MIN, INT16_MAX));
      chunks.fetch_add(1, std::memory_order_relaxed);
      if (chunk) chunk(mixed);
    }
  }

  Result<void> set_up() {
    loop = pa_threaded_mainloop_new();
    if (!loop) return fail("failed to create the sound server main loop for screen audio");
    context = pa_context_new(pa_threaded_mainloop_get_api(loop), "Tavix screen audio");
    if (!context) return fail("failed to create the sound server context for screen audio");
    pa_context_set_state_callback(context, on_context_state, this);
    if (pa_threaded_mainloop_start(loop) < 0)
      return fail("failed to start the sound server main loop for screen audio");
    LoopLock lock(loop);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return fail(std::string("failed to connect to the sound server for screen audio: ") +
                  pa_strerror(pa_context_errno(context)));
    for (;;) {
      const auto state = pa_context_get_state(context);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state))
        return fail(std::string("failed to connect to the sound server for screen audio: ") +
                    pa_strerror(pa_context_errno(context)));
      if (stop_requested) return fail("screen-audio start was abandoned");
      pa_threaded_mainloop_wait(loop);
    }
    context_lost = false;
    pa_context_set_subscribe_callback(context, on_event, this);
    pa_operation* sub = pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr);
    if (!sub)
      return fail(std::string("failed to follow the sound server's streams: ") +
                  pa_strerror(pa_context_errno(context)));
    pa_operation_unref(sub);
    struct Listed {
      Impl* impl;
      bool done = false;
    } listed{this};
    pa_operation* op = pa_context_get_sink_input_info_list(
        context,
        [](pa_context* c, const pa_sink_input_info* info, int eol, void* data) {
          auto* l = static_cast<Listed*>(data);
          if (eol == 0 && info) {
            l->impl->consider(c, *info);
            return;
          }
          l->done = true;
          pa_threaded_mainloop_signal(l->impl->loop, 0);
        },
        &listed);
    if (!op)
      return fail(std::string("failed to list the sound server's streams: ") + pa_strerror(pa_context_errno(context)));
    while (!listed.done && pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
    pa_operation_unref(op);
    // The report says what plays now is recorded: its monitors are open.
    while (pending_opens > 0 && PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) pa_threaded_mainloop_wait(loop);
    return {};
  }

  void tear_down() {
    if (loop && context) {
      LoopLock lock(loop);
      while (!streams.empty()) close_stream(streams.begin()->first);
      pa_context_set_subscribe_callback(context, nullptr, nullptr);
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
    }
    if (loop) pa_threaded_mainloop_stop(loop);
    if (context) pa_context_unref(context);
    if (loop) pa_threaded_mainloop_free(loop);
    context = nullptr;
    loop = nullptr;
  }

  void run(std::promise<Result<void>> report) {
    int pidfd = -1;
    std::optional<std::string> ended;
    auto started = [&]() -> Result<void> {
      if (scope == CaptureScope::Process) {
        auto opened = open_live_process(pid);
        if (!opened) return fail(opened.error());
        pidfd = *opened;
      }
      return set_up();
    }();
    if (!started) {
      tear_down();
      if (pidfd >= 0) ::close(pidfd);
      report.set_value(fail(started.error()));
      return;
    }
    report.set_value({});

    std::vector<int16_t> mixed;
    std::vector<int32_t> sum;
    while (!stop_requested) {
      pollfd fds[3] = {{stop_fd, POLLIN, 0}, {data_fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
      const int n = ::poll(fds, pidfd >= 0 ? 3 : 2, 100);
      if (n < 0 && errno != EINTR) {
        ended = std::string("screen-audio wait failed: ") + tavix::system_error_text(errno);
        break;
      }
      if (stop_requested) break;
      if (n > 0 && (fds[1].revents & POLLIN)) drain_fd(data_fd);
      // What was recorded before the process went still goes out.
      mix_ready(mixed, sum);
      if (pidfd >= 0 && readable(pidfd)) {
        ended = "captured process exited";
        break;
      }
      if (context_lost) {
        ended = "the sound server connection for screen audio ended";
        break;
      }
    }
    tear_down();
    if (pidfd >= 0) ::close(pidfd);
    if (ended && !stop_requested) {
      if (!failed.exchange(true) && on_error) on_error(*ended);
    }
  }
};

AppAudioCapture::AppAudioCapture(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

AppAudioCapture::~AppAudioCapture() { (void)stop(); }

Result<std::unique_ptr<AppAudioCapture>> AppAudioCapture::start(CaptureScope scope, uint32_t pid, CaptureChunk chunk,
                                                                CaptureError on_error,
                                                                std::chrono::milliseconds startup_limit) {
  if (scope == CaptureScope::Process) {
    if (pid == 0) return fail("invalid process id for screen audio");
    auto opened = open_live_process(pid);
    if (!opened) return fail(opened.error());
    ::close(*opened);
  } else {
    pid = 0;
  }
  auto impl = std::make_shared<Impl>();
  impl->scope = scope;
  impl->pid = pid;
  impl->label = capture_label(scope, pid);
  impl->chunk = std::move(chunk);
  impl->on_error = std::move(on_error);
  impl->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl->data_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->stop_fd < 0 || impl->data_fd < 0)
    return fail(std::string("failed to create screen-audio stop event: ") + tavix::system_error_text(errno));

  std::promise<Result<void>> report;
  auto reported = report.get_future();
  try {
    impl->worker = std::thread([impl, report = std::move(report)]() mutable {
      const std::string name = ("tavix-screen-audio-" + impl->label).substr(0, 15);  // the kernel keeps 15 bytes
      pthread_setname_np(pthread_self(), name.c_str());
      impl->run(std::move(report));
    });
  } catch (const std::system_error& e) {
    return fail(std::string("failed to start screen-audio worker: ") + e.what());
  }
  auto abandon = [&] {
    impl->stop_requested = true;
    signal_fd(impl->stop_fd);
    if (impl->worker.joinable()) impl->worker.join();
  };
  if (reported.wait_for(startup_limit) != std::future_status::ready) {
    impl->stop_requested = true;
    signal_fd(impl->stop_fd);
    // The worker may sit in the server connect; it checks the stop flag on
    // every state change and gives up with its own report.
    impl->worker.detach();
    return fail("screen-audio worker startup failed: timed out waiting on channel");
  }
  auto result = reported.get();
  if (!result) {
    abandon();
    return fail(result.error());
  }
  return std::unique_ptr<AppAudioCapture>(new AppAudioCapture(std::move(impl)));
}

Result<void> AppAudioCapture::stop() {
  if (impl_->stopped.exchange(true)) return {};
  impl_->stop_requested = true;
  signal_fd(impl_->stop_fd);
  std::lock_guard lock(impl_->join_mutex);
  if (impl_->worker.joinable()) {
    if (impl_->worker.get_id() == std::this_thread::get_id()) {
      impl_->worker.detach();  // asked from its own callbacks: it ends by itself
      return fail("screen-audio worker '" + impl_->label + "' stopped from its own thread");
    }
    impl_->worker.join();
  }
  return {};
}

bool AppAudioCapture::failed() const { return impl_->failed.load(); }

CaptureStats AppAudioCapture::stats() const {
  return {impl_->streams_opened.load(), impl_->live_streams.load(), impl_->chunks.load(), impl_->samples_read.load()};
}

const std::string& AppAudioCapture::label() const { return impl_->label; }

}  // namespace tavix::platform::pulse_audio
