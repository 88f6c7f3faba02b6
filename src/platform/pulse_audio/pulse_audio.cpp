/*
 * Runs playback and recording streams on a sound server connection whose callbacks all execute on
 * one loop thread. Caller threads take the loop lock, start a request and sleep until a callback
 * signals; the loop thread pulls blocks for playout, pushes recorded ones and moves streams when
 * the server's defaults change. A Connection must be connected before it opens streams, and must
 * outlive them because each stream keeps bare pointers to it and its loop. The functions in
 * `shared` run short queries over one lazily made connection behind a mutex.
 */
#include "platform/pulse_audio/pulse_audio.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "platform/pulse_audio/loop_lock.hpp"

namespace tavix::platform::pulse_audio {

namespace {

// The server buffers about this much ahead of the device on playback.
constexpr uint32_t kPlaybackTargetMs = 30;

}  // namespace

// Shared between the Stream handle, which owns it, and the connection's list, which holds it
// weakly, so a default change can reach open streams without keeping closed ones alive. The server
// callbacks receive its bare address, so they must be cleared before the last owner lets go.
struct Stream::Impl {
  Connection::Impl* owner = nullptr;
  pa_threaded_mainloop* loop = nullptr;
  pa_stream* stream = nullptr;  // guarded by the loop lock
  AudioDirection direction = AudioDirection::Playout;
  Format format;
  // Both callbacks run on the loop thread with the loop lock held. They must not call Stream or
  // Connection methods that take the lock, since the library forbids locking from that thread, and
  // a slow callback holds up every other stream of the connection.
  PullBlock pull;
  PushBlock push;
  bool follow = false;           // guarded by the loop lock
  std::string pinned;            // the device of a stream that does not follow; guarded by the loop lock
  std::vector<int16_t> pending;  // capture: samples short of a block; loop thread only
  std::vector<int16_t> block;    // loop thread only
  std::atomic<uint64_t> blocks{0};
  bool paused = false;  // guarded by the loop lock
};

// Its address is the user data of the context callbacks, so it lives on the heap and stays put
// when the owning pointer moves from `connect` into the Connection.
struct Connection::Impl {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  std::vector<std::weak_ptr<Stream::Impl>> streams;  // guarded by the loop lock
  std::string default_sink;                          // guarded by the loop lock
  std::string default_source;                        // guarded by the loop lock
  // Counts server answers in which at least one default differed; a sink and a source changing in
  // the same answer add one, not two.
  std::atomic<uint64_t> default_changes{0};

  // Reads the context's latest error, so take the text before any clean-up call that could replace
  // it.
  std::string error_text() const { return pa_strerror(pa_context_errno(context)); }

  // Waits (lock held) for an operation started under the same lock.
  bool wait(pa_operation* op) {
    // A null operation means the request could not even be started. Otherwise the wait releases
    // the lock while it sleeps, which lets the loop thread run the answer callback. Signals wake
    // waiters for unrelated reasons too, such as another stream's state, so the operation's state
    // is checked again after each wake-up.
    if (!op) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
    // A lost connection cancels the operation and gives false. True means only that the answer
    // arrived, not that the server agreed: callers that need the verdict record it in their
    // callback. Since the operation is no longer running on return, callers may pass the callback
    // a pointer to a local variable.
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
  }

  // Loop thread: the server's defaults changed (or may have).
  void on_server_info(const pa_server_info* info) {
    // A failed request delivers null; the known defaults then stay as they were.
    if (!info) return;
    // The names are copied because the record belongs to the library and is valid only during the
    // callback. An absent name becomes empty, which the rest of the code reads as no default
    // device.
    const std::string sink = info->default_sink_name ? info->default_sink_name : "";
    const std::string source = info->default_source_name ? info->default_source_name : "";
    const bool sink_changed = sink != default_sink;
    const bool source_changed = source != default_source;
    default_sink = sink;
    default_source = source;
    // Subscription events also arrive for other server changes, and `refresh_defaults` comes here
    // on each query, so an answer with the same two names must neither count nor move anything.
    if (!sink_changed && !source_changed) return;
    default_changes.fetch_add(1);
    std::erase_if(streams, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : streams) {
      // The entry may still be alive while its Stream is being closed; the destructor nulls the
      // inner pointer under the loop lock, so the second test skips it.
      auto stream = weak.lock();
      if (!stream || !stream->stream) continue;
      // A stream has a valid server index only once it is ready.
      if (pa_stream_get_state(stream->stream) != PA_STREAM_READY) continue;
      const uint32_t index = pa_stream_get_index(stream->stream);
      pa_operation* op = nullptr;
      if (!stream->follow) {
        // The server takes every stream it was not told to keep along to
        // the new default; a stream opened on a named device goes back
        // there, and the explicit move makes the server keep it from now on.
        const char* now = pa_stream_get_device_name(stream->stream);
        // Compares where the stream is now with where it was pinned, so a stream still on its
        // device causes no request. For example, one pinned to A that the server took along to B
        // is sent back to A, while one still on A is left alone.
        if (now && stream->pinned != now) {
          op = stream->direction == AudioDirection::Playout
                   ? pa_context_move_sink_input_by_name(context, index, stream->pinned.c_str(), nullptr, nullptr)
                   : pa_context_move_source_output_by_name(context, index, stream->pinned.c_str(), nullptr, nullptr);
        }
      } else if (stream->direction == AudioDirection::Playout && sink_changed && !sink.empty()) {
        // A following stream reacts only to its own side: a new default source does not move
        // playout. With an empty name there is nowhere to go, so the stream stays put until a
        // later answer names a device.
        op = pa_context_move_sink_input_by_name(context, index, sink.c_str(), nullptr, nullptr);
      } else if (stream->direction == AudioDirection::Recording && source_changed && !source.empty()) {
        op = pa_context_move_source_output_by_name(context, index, source.c_str(), nullptr, nullptr);
      }
      // Dropping the reference does not cancel the request. Waiting for it here would hang,
      // because this is the thread that would have to deliver the answer.
      if (op) pa_operation_unref(op);
    }
  }

  static void on_context_state(pa_context*, void* self) {
    // Wakes threads blocked in `wait`, so that they notice an operation cancelled by the end of
    // the connection.
    pa_threaded_mainloop_signal(static_cast<Impl*>(self)->loop, 0);
  }

  static void on_event(pa_context* context, pa_subscription_event_type_t type, uint32_t, void* self) {
    // The low bits of the event type name what changed, and the rest say how, so the mask must be
    // applied before comparing.
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
    // The event carries no device names, so they are asked for again and arrive later on this same
    // thread.
    pa_operation* op = pa_context_get_server_info(
        context,
        [](pa_context*, const pa_server_info* info, void* me) { static_cast<Impl*>(me)->on_server_info(info); }, self);
    if (op) pa_operation_unref(op);
  }

  // Collects the answers of one list request. The callback runs once per device with `eol` at 0,
  // then a last time with a nonzero `eol` and no device, and only that last call wakes the caller.
  // An absent description becomes empty.
  Result<std::vector<Device>> list(AudioDirection direction) {
    struct Collect {
      Impl* impl;
      std::vector<Device> devices;
    } collect{this, {}};
    LoopLock lock(loop);
    pa_operation* op = nullptr;
    if (direction == AudioDirection::Playout) {
      op = pa_context_get_sink_info_list(
          context,
          [](pa_context*, const pa_sink_info* info, int eol, void* data) {
            auto* c = static_cast<Collect*>(data);
            if (eol == 0 && info) c->devices.push_back({info->name, info->description ? info->description : "", false});
            if (eol != 0) pa_threaded_mainloop_signal(c->impl->loop, 0);
          },
          &collect);
    } else {
      op = pa_context_get_source_info_list(
          context,
          [](pa_context*, const pa_source_info* info, int eol, void* data) {
            auto* c = static_cast<Collect*>(data);
            if (eol == 0 && info) {
              // The last field marks a source that records what a sink plays, as opposed to a real
              // input.
              c->devices.push_back(
                  {info->name, info->description ? info->description : "", info->monitor_of_sink != PA_INVALID_INDEX});
            }
            if (eol != 0) pa_threaded_mainloop_signal(c->impl->loop, 0);
          },
          &collect);
    }
    if (!wait(op)) return fail("pulse: device list failed: " + error_text());
    return std::move(collect.devices);
  }

  // Asks the server for the current defaults and blocks until they are stored. It goes through
  // `on_server_info`, so even a plain query can move streams and raise `default_changes`. It takes
  // the loop lock itself, so callers run it before they take their own.
  Result<void> refresh_defaults() {
    LoopLock lock(loop);
    struct Ctx {
      Impl* impl;
    } ctx{this};
    pa_operation* op = pa_context_get_server_info(
        context,
        [](pa_context*, const pa_server_info* info, void* data) {
          auto* c = static_cast<Ctx*>(data);
          c->impl->on_server_info(info);
          pa_threaded_mainloop_signal(c->impl->loop, 0);
        },
        &ctx);
    if (!wait(op)) return fail("pulse: server info failed: " + error_text());
    return {};
  }

  static void on_stream_state(pa_stream*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }

  static void on_write(pa_stream* s, size_t nbytes, void* data) {
    auto* stream = static_cast<Stream::Impl*>(data);
    const std::size_t block_samples = stream->format.block_samples();
    const std::size_t block_bytes = block_samples * sizeof(int16_t);
    // Whole blocks only: the engine produces audio in 10 ms steps, and the
    // server accepts a little more than it asked for.
    const std::size_t count = std::max<std::size_t>(1, (nbytes + block_bytes - 1) / block_bytes);
    std::vector<int16_t>& out = stream->block;
    // Zeroing first means that a block nobody fills, because the stream is paused or has no
    // callback, goes out as silence. Reusing the vector avoids an allocation per request once it
    // has grown.
    out.assign(count * block_samples, 0);
    for (std::size_t i = 0; i < count; ++i) {
      if (stream->pull && !stream->paused) stream->pull(std::span(out.data() + i * block_samples, block_samples));
      stream->blocks.fetch_add(1, std::memory_order_relaxed);
    }
    // Without a free callback the library copies the samples, so the vector can be reused on the
    // next request.
    pa_stream_write(s, out.data(), out.size() * sizeof(int16_t), nullptr, 0, PA_SEEK_RELATIVE);
  }

  static void on_read(pa_stream* s, size_t, void* data) {
    auto* stream = static_cast<Stream::Impl*>(data);
    const std::size_t block_samples = stream->format.block_samples();
    while (pa_stream_readable_size(s) > 0) {
      const void* bytes = nullptr;
      std::size_t length = 0;
      // Zero length means the buffer is empty, and nothing may be dropped then. A null pointer
      // with a nonzero length is a gap in the recording instead, and it must be dropped like
      // ordinary data or the loop would meet it again.
      if (pa_stream_peek(s, &bytes, &length) < 0 || length == 0) break;
      const std::size_t samples = length / sizeof(int16_t);
      if (bytes) {
        const auto* first = static_cast<const int16_t*>(bytes);
        stream->pending.insert(stream->pending.end(), first, first + samples);
      } else {
        stream->pending.insert(stream->pending.end(), samples, 0);  // a hole in the record: silence
      }
      pa_stream_drop(s);
    }
    std::size_t offset = 0;
    // Server fragments need not match the block size, so the rest waits for the next read. With
    // blocks of 960 samples, 1200 pending samples give one block and leave 240. While paused,
    // blocks are consumed and counted but not delivered, which keeps the backlog from growing.
    while (stream->pending.size() - offset >= block_samples) {
      if (stream->push && !stream->paused)
        stream->push(std::span<const int16_t>(stream->pending.data() + offset, block_samples));
      stream->blocks.fetch_add(1, std::memory_order_relaxed);
      offset += block_samples;
    }
    // Erasing once after the loop shifts the leftover samples a single time instead of once per
    // block.
    stream->pending.erase(stream->pending.begin(), stream->pending.begin() + static_cast<std::ptrdiff_t>(offset));
  }

  Result<std::unique_ptr<Stream>> open(AudioDirection direction, const std::string& device, Format format,
                                       PullBlock pull, PushBlock push);

  // Also cleans up after a `connect` that failed halfway, hence the null checks. The context is
  // let go under the lock while the loop may still be running. The stop comes after the lock is
  // released because it joins the loop thread, which needs that lock to finish.
  ~Impl() {
    if (context) {
      {
        LoopLock lock(loop);
        pa_context_disconnect(context);
        pa_context_unref(context);
      }
      context = nullptr;
    }
    if (loop) {
      pa_threaded_mainloop_stop(loop);
      pa_threaded_mainloop_free(loop);
    }
  }
};

Result<std::unique_ptr<Stream>> Connection::Impl::open(AudioDirection direction, const std::string& device,
                                                       Format format, PullBlock pull, PushBlock push) {
  // Below 100 Hz a 10 ms block holds less than one sample per channel, and an empty block would
  // make `on_write` divide by zero and `on_read` loop forever. The channel limit also keeps the
  // cast to 8 bits below from losing anything.
  if (format.sample_rate < 100 || format.channels == 0 || format.channels > PA_CHANNELS_MAX) {
    return fail("pulse: unsupported format");
  }
  auto impl = std::make_shared<Stream::Impl>();
  impl->owner = this;
  impl->loop = loop;
  impl->direction = direction;
  impl->format = format;
  impl->pull = std::move(pull);
  impl->push = std::move(push);
  // An empty device name means follow the default; the server then picks the device at connection
  // time and `on_server_info` moves the stream later.
  impl->follow = device.empty();
  impl->pinned = device;

  pa_sample_spec spec{PA_SAMPLE_S16LE, format.sample_rate, static_cast<uint8_t>(format.channels)};
  pa_channel_map map;
  pa_channel_map_init_auto(&map, format.channels, PA_CHANNEL_MAP_DEFAULT);
  const uint32_t block_bytes = static_cast<uint32_t>(format.block_samples() * sizeof(int16_t));

  LoopLock lock(loop);
  impl->stream = pa_stream_new(context, direction == AudioDirection::Playout ? "playout" : "recording", &spec, &map);
  if (!impl->stream) return fail("pulse: stream creation failed: " + error_text());
  pa_stream_set_state_callback(impl->stream, on_stream_state, loop);
  // A value of -1 in any of these fields leaves the choice to the server.
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.prebuf = static_cast<uint32_t>(-1);
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY);
  const char* name = device.empty() ? nullptr : device.c_str();
  int rc = 0;
  if (direction == AudioDirection::Playout) {
    // Three blocks of 10 ms: with 1920 bytes each, the target is 5760 bytes. The server then asks
    // for more in steps of at least one block, which suits the whole-block writes of `on_write`.
    attr.tlength = block_bytes * (kPlaybackTargetMs / 10);
    attr.minreq = block_bytes;
    attr.fragsize = static_cast<uint32_t>(-1);
    pa_stream_set_write_callback(impl->stream, on_write, impl.get());
    rc = pa_stream_connect_playback(impl->stream, name, &attr, flags, nullptr, nullptr);
  } else {
    attr.tlength = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = block_bytes;
    pa_stream_set_read_callback(impl->stream, on_read, impl.get());
    rc = pa_stream_connect_record(impl->stream, name, &attr, flags);
  }
  // The callbacks hold bare pointers to `impl`, which dies when this function fails, so they are
  // cleared before the reference is given up.
  auto drop = [&] {
    pa_stream_set_state_callback(impl->stream, nullptr, nullptr);
    pa_stream_set_write_callback(impl->stream, nullptr, nullptr);
    pa_stream_set_read_callback(impl->stream, nullptr, nullptr);
    pa_stream_unref(impl->stream);
    impl->stream = nullptr;
  };
  if (rc < 0) {
    // The text is built before the clean-up so that it describes the original failure.
    std::string text = "pulse: stream connection failed: " + error_text();
    drop();
    return fail(text);
  }
  // The state callback signals each change. Waiting releases the lock, so audio callbacks may
  // already run before the caller has received the Stream.
  for (;;) {
    const pa_stream_state_t state = pa_stream_get_state(impl->stream);
    if (state == PA_STREAM_READY) break;
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
      std::string text = "pulse: stream failed: " + error_text();
      pa_stream_disconnect(impl->stream);
      drop();
      return fail(text);
    }
    pa_threaded_mainloop_wait(loop);
  }
  std::erase_if(streams, [](const auto& weak) { return weak.expired(); });
  // Listed only once ready, so a default change never acts on a half-opened stream. Closed entries
  // are swept out just before, which bounds the list even if the defaults never change.
  streams.push_back(impl);
  return std::unique_ptr<Stream>(new Stream(impl));
}

// ---- Stream ----

Stream::Stream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Callbacks run with the lock held, so once it is acquired none is in progress, and after they are
// cleared none will start. When the destructor returns, whatever `pull` and `push` refer to may be
// destroyed. It must not run on the loop thread, that is, from inside those callbacks.
Stream::~Stream() {
  LoopLock lock(impl_->loop);
  if (!impl_->stream) return;
  pa_stream_set_state_callback(impl_->stream, nullptr, nullptr);
  pa_stream_set_write_callback(impl_->stream, nullptr, nullptr);
  pa_stream_set_read_callback(impl_->stream, nullptr, nullptr);
  pa_stream_disconnect(impl_->stream);
  pa_stream_unref(impl_->stream);
  impl_->stream = nullptr;
}

AudioDirection Stream::direction() const { return impl_->direction; }

std::string Stream::device() const {
  LoopLock lock(impl_->loop);
  if (!impl_->stream) return {};
  // The name belongs to the stream and can be replaced when the stream moves, so it is copied
  // while the lock is held.
  const char* name = pa_stream_get_device_name(impl_->stream);
  return name ? name : "";
}

bool Stream::follows_default() const {
  LoopLock lock(impl_->loop);
  return impl_->follow;
}

uint64_t Stream::blocks() const { return impl_->blocks.load(std::memory_order_relaxed); }

// Sets the flag first, so that callbacks running while this waits already act on the new state,
// then empties the playback buffer and corks or uncorks the stream. Each request is waited for, so
// this blocks for a round trip or two and cannot be called from `pull` or `push`.
Result<void> Stream::set_paused(bool paused) {
  LoopLock lock(impl_->loop);
  if (!impl_->stream || !impl_->owner) return fail("pulse: the stream is gone");
  impl_->paused = paused;
  auto signal = [](pa_stream*, int, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  };
  // Audio queued before a pause must not play after the resume.
  if (impl_->direction == AudioDirection::Playout &&
      !impl_->owner->wait(pa_stream_flush(impl_->stream, signal, impl_->loop)))
    return fail("pulse: flushing the stream failed: " + impl_->owner->error_text());
  if (!impl_->owner->wait(pa_stream_cork(impl_->stream, paused ? 1 : 0, signal, impl_->loop)))
    return fail(std::string("pulse: ") + (paused ? "pausing" : "resuming") +
                " the stream failed: " + impl_->owner->error_text());
  return {};
}

bool Stream::paused() const {
  LoopLock lock(impl_->loop);
  return impl_->paused;
}

// ---- Connection ----

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

// The limit covers only the wait for the context to become ready, not the first query of the
// defaults. On every early return the lock guard, declared after `impl`, releases the lock before
// `impl` is destroyed and stops the loop.
Result<std::unique_ptr<Connection>> Connection::connect(const std::string& application_name,
                                                        std::chrono::milliseconds limit) {
  auto impl = std::make_unique<Impl>();
  impl->loop = pa_threaded_mainloop_new();
  if (!impl->loop) return fail("pulse: no main loop");
  impl->context = pa_context_new(pa_threaded_mainloop_get_api(impl->loop), application_name.c_str());
  if (!impl->context) return fail("pulse: no context");
  // Set before the loop starts, so no lock is needed yet.
  pa_context_set_state_callback(impl->context, Impl::on_context_state, impl.get());
  if (pa_threaded_mainloop_start(impl->loop) < 0) return fail("pulse: main loop did not start");
  {
    LoopLock lock(impl->loop);
    // The flag keeps the client from launching a sound server when none is running; that case is
    // reported as a failure.
    if (pa_context_connect(impl->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return fail("pulse: " + impl->error_text());
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(impl->context);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) return fail("pulse: " + impl->error_text());
      if (std::chrono::steady_clock::now() >= deadline) return fail("pulse: the sound server did not answer");
      // The state callback signals; the short sleep bounds the wait without
      // a timed wait in the loop's API.
      pa_threaded_mainloop_unlock(impl->loop);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      pa_threaded_mainloop_lock(impl->loop);
    }
    // Subscribed before the first query of the defaults, so a change that happens between the two
    // still arrives as an event.
    pa_context_set_subscribe_callback(impl->context, Impl::on_event, impl.get());
    pa_operation* op = pa_context_subscribe(impl->context, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr);
    if (op) pa_operation_unref(op);
  }
  if (auto refreshed = impl->refresh_defaults(); !refreshed) return fail(refreshed.error());
  // The first answer differs from the initial empty names and so counts as a change; resetting
  // makes the counter start from the defaults found at connection time.
  impl->default_changes.store(0);
  return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

Result<std::vector<Device>> Connection::playback_devices() { return impl_->list(AudioDirection::Playout); }
Result<std::vector<Device>> Connection::capture_devices() { return impl_->list(AudioDirection::Recording); }

Result<std::string> Connection::default_playback_device() {
  if (auto refreshed = impl_->refresh_defaults(); !refreshed) return fail(refreshed.error());
  LoopLock lock(impl_->loop);
  return impl_->default_sink;
}

Result<std::string> Connection::default_capture_device() {
  if (auto refreshed = impl_->refresh_defaults(); !refreshed) return fail(refreshed.error());
  LoopLock lock(impl_->loop);
  return impl_->default_source;
}

namespace {
// Lives on the caller's stack while the request runs. `found` tells a real answer from one that
// ended without a device.
struct DefaultFormatQuery {
  pa_threaded_mainloop* loop;
  bool found = false;
  Format format;
};
// The answer to a sink's or a source's information request: both records
// carry the device's `sample_spec`.
template <class Info>
void on_default_device_info(pa_context*, const Info* info, int eol, void* data) {
  auto* q = static_cast<DefaultFormatQuery*>(data);
  if (eol == 0 && info) {
    q->found = true;
    q->format.sample_rate = info->sample_spec.rate;
    q->format.channels = info->sample_spec.channels;
  }
  if (eol != 0) pa_threaded_mainloop_signal(q->loop, 0);
}
}  // namespace

// Refreshes the defaults, then asks for the sample format of the device on that side. The name is
// copied because `wait` releases the lock, and the stored default can change in the meantime.
Result<Format> Connection::default_device_format(AudioDirection direction) {
  if (auto refreshed = impl_->refresh_defaults(); !refreshed) return fail(refreshed.error());
  DefaultFormatQuery ctx{impl_->loop};
  LoopLock lock(impl_->loop);
  const std::string name = direction == AudioDirection::Playout ? impl_->default_sink : impl_->default_source;
  if (name.empty()) return fail("pulse: no default device");
  pa_operation* op = direction == AudioDirection::Playout
                         ? pa_context_get_sink_info_by_name(impl_->context, name.c_str(),
                                                            on_default_device_info<pa_sink_info>, &ctx)
                         : pa_context_get_source_info_by_name(impl_->context, name.c_str(),
                                                              on_default_device_info<pa_source_info>, &ctx);
  // For an unknown name the request still completes, but with no record, so `found` has to be
  // checked as well.
  if (!impl_->wait(op) || !ctx.found) return fail("pulse: no device " + name + ": " + impl_->error_text());
  if (ctx.format.sample_rate == 0 || ctx.format.channels == 0) return fail("pulse: device " + name + " has no format");
  return ctx.format;
}

Result<void> Connection::set_default_playback_device(const std::string& device) {
  LoopLock lock(impl_->loop);
  pa_operation* op = pa_context_set_default_sink(
      impl_->context, device.c_str(),
      [](pa_context*, int, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
      impl_->loop);
  if (!impl_->wait(op)) return fail("pulse: " + impl_->error_text());
  return {};
}

Result<void> Connection::set_default_capture_device(const std::string& device) {
  LoopLock lock(impl_->loop);
  pa_operation* op = pa_context_set_default_source(
      impl_->context, device.c_str(),
      [](pa_context*, int, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
      impl_->loop);
  if (!impl_->wait(op)) return fail("pulse: " + impl_->error_text());
  return {};
}

Result<std::unique_ptr<Stream>> Connection::open_playback(const std::string& device, Format format, PullBlock pull) {
  return impl_->open(AudioDirection::Playout, device, format, std::move(pull), nullptr);
}

Result<std::unique_ptr<Stream>> Connection::open_capture(const std::string& device, Format format, PushBlock push) {
  return impl_->open(AudioDirection::Recording, device, format, nullptr, std::move(push));
}

// An empty device puts the stream back to following the default; a name pins it there. This blocks
// until the server answers and reports a refusal as an error.
Result<void> Connection::move(Stream& stream, const std::string& device) {
  if (stream.impl_->owner != impl_.get()) return fail("pulse: the stream belongs to another connection");
  if (auto refreshed = impl_->refresh_defaults(); !refreshed) return fail(refreshed.error());
  LoopLock lock(impl_->loop);
  auto& s = *stream.impl_;
  if (!s.stream) return fail("pulse: the stream is closed");
  // Recorded before the request, because a default change handled while this waits must already
  // see the new choice and not send the stream back to the old device.
  s.follow = device.empty();
  s.pinned = device;
  std::string target = device;
  // Resolved separately from `pinned`, which stays empty for a following stream.
  if (target.empty()) target = s.direction == AudioDirection::Playout ? impl_->default_sink : impl_->default_source;
  if (target.empty()) return fail("pulse: no default device");
  const uint32_t index = pa_stream_get_index(s.stream);
  struct Ctx {
    pa_threaded_mainloop* loop;
    int success = 0;
  } ctx{impl_->loop};
  auto done = [](pa_context*, int success, void* data) {
    auto* c = static_cast<Ctx*>(data);
    c->success = success;
    pa_threaded_mainloop_signal(c->loop, 0);
  };
  pa_operation* op = s.direction == AudioDirection::Playout
                         ? pa_context_move_sink_input_by_name(impl_->context, index, target.c_str(), done, &ctx)
                         : pa_context_move_source_output_by_name(impl_->context, index, target.c_str(), done, &ctx);
  if (!impl_->wait(op) || !ctx.success) return fail("pulse: moving the stream failed: " + impl_->error_text());
  return {};
}

uint64_t Connection::default_changes() const { return impl_->default_changes.load(); }

bool Connection::connected() const {
  LoopLock lock(impl_->loop);
  return pa_context_get_state(impl_->context) == PA_CONTEXT_READY;
}

// Reads the mute switch of the source itself on the server; a muted source is a successful result
// of true, while an unknown one is an error.
Result<bool> Connection::source_muted(const std::string& device) {
  struct Ctx {
    pa_threaded_mainloop* loop;
    bool found = false;
    bool muted = false;
  } ctx{impl_->loop};
  LoopLock lock(impl_->loop);
  pa_operation* op = pa_context_get_source_info_by_name(
      impl_->context, device.c_str(),
      [](pa_context*, const pa_source_info* info, int eol, void* data) {
        auto* c = static_cast<Ctx*>(data);
        if (eol == 0 && info) {
          c->found = true;
          c->muted = info->mute != 0;
        }
        if (eol != 0) pa_threaded_mainloop_signal(c->loop, 0);
      },
      &ctx);
  if (!impl_->wait(op) || !ctx.found) return fail("pulse: no capture device " + device + ": " + impl_->error_text());
  return ctx.muted;
}

namespace shared {

namespace {

// A function-local static is built on first use, so it is ready even when called during the
// start-up of other static objects.
std::mutex& shared_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The shared connection, made (again) when there is none or it died.
// Called with shared_mutex() held.
Result<Connection*> live_connection() {
  // The pointer handed out is good only while the mutex is held, since a later call may replace a
  // dead connection. A failed attempt leaves none behind, so the next call tries again and can
  // take up to two seconds to become ready.
  static std::unique_ptr<Connection> connection;
  if (connection && connection->connected()) return connection.get();
  connection.reset();
  auto made = Connection::connect("Tavix devices", std::chrono::seconds(2));
  if (!made) return fail(made.error());
  connection = std::move(*made);
  return connection.get();
}

}  // namespace

// The mutex is held for the whole query, so callers from several threads take turns, and one may
// also wait for another's reconnection.
Result<std::vector<Device>> devices(AudioDirection direction) {
  std::lock_guard lock(shared_mutex());
  auto connection = live_connection();
  if (!connection) return fail(connection.error());
  return direction == AudioDirection::Playout ? (*connection)->playback_devices() : (*connection)->capture_devices();
}

Result<std::string> default_device(AudioDirection direction) {
  std::lock_guard lock(shared_mutex());
  auto connection = live_connection();
  if (!connection) return fail(connection.error());
  return direction == AudioDirection::Playout ? (*connection)->default_playback_device()
                                              : (*connection)->default_capture_device();
}

Result<bool> source_muted(const std::string& device) {
  std::lock_guard lock(shared_mutex());
  auto connection = live_connection();
  if (!connection) return fail(connection.error());
  return (*connection)->source_muted(device);
}

}  // namespace shared

}  // namespace tavix::platform::pulse_audio
