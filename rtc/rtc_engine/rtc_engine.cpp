#include "rtc/rtc_engine/rtc_engine.hpp"

#include <malloc.h>

#include <cctype>

#include "logging/log.hpp"
#include "rtc/rtc_engine/lk_runtime.hpp"
#include "rtc/rtc_engine/task_handle.hpp"

namespace tavix::rtc_engine {

using namespace std::chrono_literals;

namespace {
constexpr const char* kTarget = "livekit::rtc_engine";

// A restart frees a whole session (its connections, sockets, threads'
// buffers), spread over malloc's arenas between what the new one keeps
// there; glibc gives back only what lies free at an arena's top, so each
// rejoin left its freed pages resident and the process only grew. Once the
// old session has gone, the free pages inside the arenas go back too.
constexpr std::chrono::seconds kTrimAfterRestart{5};
void trim_after_restart(Executor ex) {
  asio::co_spawn(
      ex,
      []() -> Task<void> {
        co_await sleep_for(kTrimAfterRestart);
        malloc_trim(0);
      },
      asio::detached);
}

class SystemEngineClock final : public EngineClock {
 public:
  WallTime wall_now() override { return std::chrono::system_clock::now(); }
  Task<bool> sleep(std::chrono::milliseconds d, CancellationToken stop) override {
    co_return co_await stop.sleep_for(d);
  }
};
}  // namespace

EngineClock& system_engine_clock() {
  // Never destroyed: an engine's reconnection still running while the
  // process exits (a Quit during a lost connection) reads it after the
  // statics are gone.
  static auto* clock = new SystemEngineClock;
  return *clock;
}

std::chrono::milliseconds backoff_ceiling(uint32_t attempt) {
  if (attempt == 0) attempt = 1;
  if (attempt > 16) return kBackoffMax;
  auto ms = kBackoffFirst.count() << (attempt - 1);
  return std::chrono::milliseconds(std::min<int64_t>(ms, kBackoffMax.count()));
}

std::chrono::milliseconds backoff_delay(uint32_t attempt, WallTime now) {
  auto since = now.time_since_epoch();
  uint64_t r = 0;
  if (since.count() > 0)
    r = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000);
  auto ceiling = static_cast<uint64_t>(backoff_ceiling(attempt).count());
  return std::chrono::milliseconds(r % (ceiling + 1));
}

// The reconnection lock. Its holders come from any task and thread, hence
// the mutex; waiters sleep on a token replaced at every change.
class ReconnectionLock : public std::enable_shared_from_this<ReconnectionLock> {
 public:
  // A reconnection's claim, made the moment it is decided so that holds
  // asked for from then on wait for it. Dropped unacquired, it withdraws.
  class Claim {
   public:
    explicit Claim(std::shared_ptr<ReconnectionLock> lock) : lock_(std::move(lock)) {}
    Claim(Claim&& other) noexcept : lock_(std::move(other.lock_)) {}
    Claim(const Claim&) = delete;
    ~Claim() {
      if (lock_) lock_->withdraw();
    }
    // Waits until no shared hold is left; empty when the wait was cancelled.
    Task<ReconnectionHold> acquire() {
      auto lock = std::exchange(lock_, nullptr);
      co_return co_await lock->exclusive();
    }

   private:
    std::shared_ptr<ReconnectionLock> lock_;
  };

  Claim claim() {
    std::lock_guard lock(mutex_);
    ++claims_;
    return Claim(shared_from_this());
  }

  // Waits while a reconnection holds or has claimed the lock; empty when
  // the wait was cancelled.
  Task<ReconnectionHold> shared() {
    auto self = shared_from_this();
    for (;;) {
      CancellationToken changed;
      bool granted = false;
      {
        std::lock_guard lock(mutex_);
        granted = !exclusive_ && claims_ == 0;
        if (granted) ++shared_;
        else changed = changed_;
      }
      if (granted) co_return ReconnectionHold(std::make_shared<Release>([self] { self->release_shared(); }));
      co_await changed.wait();
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        co_return ReconnectionHold();
    }
  }

 private:
  struct Release {
    explicit Release(std::function<void()> f) : release(std::move(f)) {}
    ~Release() { release(); }
    std::function<void()> release;
  };

  Task<ReconnectionHold> exclusive() {
    auto self = shared_from_this();
    for (;;) {
      CancellationToken changed;
      bool granted = false;
      {
        std::lock_guard lock(mutex_);
        granted = !exclusive_ && shared_ == 0;
        if (granted) {
          --claims_;
          exclusive_ = true;
        } else {
          changed = changed_;
        }
      }
      if (granted) co_return ReconnectionHold(std::make_shared<Release>([self] { self->release_exclusive(); }));
      co_await changed.wait();
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
        withdraw();
        co_return ReconnectionHold();
      }
    }
  }
  void withdraw() {
    changed([&] { --claims_; });
  }
  void release_shared() {
    changed([&] { --shared_; });
  }
  void release_exclusive() {
    changed([&] { exclusive_ = false; });
  }
  void changed(std::function<void()> update) {
    CancellationToken wake;
    {
      std::lock_guard lock(mutex_);
      update();
      wake = std::exchange(changed_, CancellationToken());
    }
    wake.cancel();
  }

  std::mutex mutex_;
  int shared_ = 0;
  int claims_ = 0;
  bool exclusive_ = false;
  CancellationToken changed_;
};

struct EngineTaskSlot {
  TaskHandle handle;
  std::shared_ptr<SessionEventChannel> session_events;
};

struct EngineInner : std::enable_shared_from_this<EngineInner> {
  Executor ex;
  EngineOptions options;
  EngineClock* clock = nullptr;
  std::shared_ptr<LkRuntime> runtime;
  std::shared_ptr<EngineEventChannel> events;
  CancellationToken close_notify;
  // Held alone by a running reconnection, shared by the operations that use
  // the current session (publishing, muting, sender creation).
  std::shared_ptr<ReconnectionLock> reconnection_lock = std::make_shared<ReconnectionLock>();

  mutable std::mutex mutex;  // the running state; never held across an await
  std::shared_ptr<RtcSession> session;
  std::optional<EngineTaskSlot> slot;
  DisconnectReason reconnect_reason = livekit::UNKNOWN_REASON;
  bool closed = false;
  bool reconnecting = false;
  bool reconnect_allowed = true;
  bool full_reconnect = false;
  bool retry_now_stored = false;
  std::optional<CancellationToken> backoff_wait;       // the running back-off wait
  std::optional<CancellationToken> reconnection_over;  // cancelled when the running reconnection ends
  // What a closed session's association never acknowledged, until a
  // restart's new session takes it.
  std::vector<UnsentPacket> unsent;

  void start_engine_task(std::shared_ptr<SessionEventChannel> session_events);  // caller holds `mutex`
  Task<void> engine_task(std::shared_ptr<SessionEventChannel> session_events);
  Task<void> reconnect_task(ReconnectionLock::Claim claim);
  Task<EngineResult<>> reconnect_with_backoff();
  Task<EngineResult<>> try_resume_connection();
  Task<EngineResult<>> try_restart_connection(std::string url, std::string token);
  Task<void> close(DisconnectReason reason);
  void reconnection_needed(bool retry_now, bool full, DisconnectReason reason);

  // `task`, or nothing once the engine closes first.
  template <class T>
  Task<std::optional<T>> until_closed(Task<T> task) {
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await on_strand(std::move(task) || close_notify.wait());
    if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
    co_return std::nullopt;
  }
  // Puts a reconnection announcement (`Resuming`, `SignalRestarted`, ...) on
  // the event channel and waits for the room's answer, the sender's drop or
  // the engine's close. False when the engine was closed: nothing goes out
  // after `Disconnected`. The check and the send share the state lock, so an
  // announcement either precedes the close's `Disconnected` or is not made.
  template <class Event, class... Fields>
  Task<bool> announce_while_open(Fields... fields) {
    auto [tx, rx] = make_reply(ex);
    Event event{std::move(fields)..., std::move(tx)};  // see `announce` on why not braced in the call
    {
      std::lock_guard lock(mutex);
      if (closed) co_return false;
      events->send(EngineEvent(std::move(event)));
    }
    (void)co_await until_closed(rx->receive());
    co_return !is_closed();
  }
  bool is_closed() {
    std::lock_guard lock(mutex);
    return closed;
  }
};

namespace {
EngineError cancelled_by_close() { return EngineError::connection("attempt canncelled, engine is closed"); }
}  // namespace

void EngineInner::start_engine_task(std::shared_ptr<SessionEventChannel> session_events) {
  slot = EngineTaskSlot{spawn_task(ex, "engine_task", engine_task(session_events)), session_events};
}

Task<void> EngineInner::engine_task(std::shared_ptr<SessionEventChannel> session_events) {
  std::weak_ptr<EngineInner> weak = weak_from_this();
  for (;;) {
    auto item = co_await session_events->receive();
    if (!item || std::holds_alternative<ev::EngineTaskStop>(*item)) break;
    auto self = weak.lock();
    if (!self) break;
    if (auto* close_ev = std::get_if<ev::Close>(&*item)) {
      TAVIX_DEBUG(kTarget, "session closed: {}", close_ev->source);
      if (close_ev->action == LeaveRequestAction::Disconnect) {
        // Cleared before the close runs: the socket closing after the
        // server's leave must not start a resume.
        {
          std::lock_guard lock(self->mutex);
          self->reconnect_allowed = false;
        }
        // The close stops this task, so it runs beside it.
        asio::co_spawn(
            ex, [self, reason = close_ev->reason]() -> Task<void> { co_await self->close(reason); }, asio::detached);
      } else {
        self->reconnection_needed(close_ev->retry_now, close_ev->action == LeaveRequestAction::Reconnect,
                                  close_ev->reason);
      }
      continue;
    }
    std::visit(
        [&](auto&& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (!std::is_same_v<T, ev::EngineTaskStop> && !std::is_same_v<T, ev::Close>) {
            self->events->send(EngineEvent(std::forward<decltype(e)>(e)));
          }
        },
        std::move(*item));
  }
}

void EngineInner::reconnection_needed(bool retry_now, bool full, DisconnectReason reason) {
  std::lock_guard lock(mutex);
  if (!reconnect_allowed || closed) return;
  if (reconnecting) {
    full_reconnect = true;
    if (retry_now) {
      if (backoff_wait) backoff_wait->cancel();
      else retry_now_stored = true;
    }
    return;
  }
  reconnecting = true;
  if (full) full_reconnect = true;
  reconnect_reason = reason;
  reconnection_over = CancellationToken();
  // Claimed now: what asks for a hold from here on waits for this
  // reconnection, also before its task has started.
  auto claim = std::make_shared<ReconnectionLock::Claim>(reconnection_lock->claim());
  // Posted: the task takes this lock first thing.
  asio::post(ex, [self = shared_from_this(), claim] {
    asio::co_spawn(
        self->ex,
        [](std::shared_ptr<EngineInner> engine, std::shared_ptr<ReconnectionLock::Claim> c) -> Task<void> {
          co_await engine->reconnect_task(std::move(*c));
        }(self, claim),
        asio::detached);
  });
}

Task<void> EngineInner::reconnect_task(ReconnectionLock::Claim claim) {
  TAVIX_DEBUG(kTarget, "reconnection started");
  // The operations holding the session finish on it first; a close ends the
  // wait.
  auto held = co_await until_closed(claim.acquire());
  EngineResult<> result = unexpected(cancelled_by_close());
  if (held && *held) result = co_await reconnect_with_backoff();
  if (result) {
    TAVIX_INFO(kTarget, "RtcEngine successfully recovered");
  } else if (close_notify.is_cancelled()) {
    TAVIX_DEBUG(kTarget, "reconnection cancelled");
  } else {
    TAVIX_ERROR(kTarget, "failed to reconnect to the livekit room");
    bool is_closed;
    DisconnectReason reason;
    {
      std::lock_guard lock(mutex);
      is_closed = closed;
      reason = reconnect_reason;
    }
    if (!is_closed) co_await close(reason);
  }
  std::optional<CancellationToken> over;
  {
    std::lock_guard lock(mutex);
    reconnecting = false;
    retry_now_stored = false;
    over.swap(reconnection_over);
  }
  if (over) over->cancel();
}

Task<EngineResult<>> EngineInner::reconnect_with_backoff() {
  std::string url, token;
  {
    std::lock_guard lock(mutex);
    url = session->signal_client()->url();
    token = session->signal_client()->token();
  }
  bool resuming_announced = false, restarting_announced = false;
  for (uint32_t attempt = 1; attempt <= kReconnectAttempts; ++attempt) {
    bool full;
    {
      std::lock_guard lock(mutex);
      if (closed) co_return unexpected(EngineError::connection("attempt canncelled, engine is closed"));
      full = full_reconnect;
    }
    EngineResult<> r;
    if (full) {
      if (!restarting_announced) {
        restarting_announced = true;
        if (!co_await announce_while_open<ev::Restarting>()) co_return unexpected(cancelled_by_close());
      }
      TAVIX_WARN(kTarget, "restarting connection... attempt: {}", attempt);
      r = co_await try_restart_connection(url, token);
      if (r) {
        (void)co_await announce_while_open<ev::Restarted>();
        trim_after_restart(ex);
        co_return EngineResult<>{};
      }
    } else {
      if (!resuming_announced) {
        resuming_announced = true;
        if (!co_await announce_while_open<ev::Resuming>()) co_return unexpected(cancelled_by_close());
      }
      TAVIX_WARN(kTarget, "resuming connection... attempt: {}", attempt);
      r = co_await try_resume_connection();
      if (r) {
        (void)co_await announce_while_open<ev::Resumed>();
        co_return EngineResult<>{};
      }
    }
    if (is_closed()) co_return unexpected(cancelled_by_close());
    const char* what = full ? "restart" : "resume";
    const auto& err = r.error();
    if (err.kind == EngineError::Kind::Signal && err.signal && err.signal->kind == SignalError::Kind::Leave &&
        err.signal->leave_action == livekit::LeaveRequest_Action_DISCONNECT) {
      TAVIX_WARN(kTarget, "server requested disconnect during {}: {}", what,
                 disconnect_reason_name(err.signal->leave_reason));
      {
        std::lock_guard lock(mutex);
        reconnect_allowed = false;
      }
      co_await close(err.signal->leave_reason);
      co_return unexpected(EngineError::connection(std::string("server requested disconnect during ") + what));
    }
    if (err.is_auth_rejection()) {
      TAVIX_WARN(kTarget, "authentication rejected during {} ({}); not retrying", what, err.display());
      {
        std::lock_guard lock(mutex);
        reconnect_allowed = false;
      }
      co_await close(livekit::JOIN_FAILURE);
      co_return unexpected(EngineError::connection("authentication failed during reconnect"));
    }
    TAVIX_ERROR(kTarget, "{} connection failed: {}", full ? "restarting" : "resuming", err.display());
    if (!full) {
      std::lock_guard lock(mutex);
      full_reconnect = true;
    }

    auto delay = backoff_delay(attempt, clock->wall_now());
    CancellationToken wait;
    bool skip = false;
    {
      std::lock_guard lock(mutex);
      if (retry_now_stored) {
        retry_now_stored = false;
        skip = true;
      } else {
        backoff_wait = wait;
      }
    }
    if (skip) {
      TAVIX_DEBUG(kTarget, "retry_now signalled, skipping reconnect backoff");
      continue;
    }
    auto on_close = close_notify.on_cancel([wait]() mutable { wait.cancel(); });
    bool slept = co_await clock->sleep(delay, wait);
    {
      std::lock_guard lock(mutex);
      backoff_wait.reset();
    }
    if (!slept) {
      if (close_notify.is_cancelled()) TAVIX_DEBUG(kTarget, "engine closed, cancelling reconnect backoff");
      else TAVIX_DEBUG(kTarget, "retry_now signalled, skipping reconnect backoff");
    }
  }
  co_return unexpected(EngineError::connection("failed to reconnect after " + std::to_string(kReconnectAttempts)));
}

Task<EngineResult<>> EngineInner::try_resume_connection() {
  std::shared_ptr<RtcSession> s;
  {
    std::lock_guard lock(mutex);
    s = session;
  }
  auto response = co_await s->resume_signalling();
  if (!response) co_return unexpected(response.error());
  if (!co_await announce_while_open<ev::SignalResumed>(*response)) co_return unexpected(cancelled_by_close());
  auto ice = co_await s->restart_publisher_ice();
  if (!ice) co_return ice;
  auto pcs = co_await until_closed(s->wait_pc_connection(1s));
  if (!pcs) co_return unexpected(cancelled_by_close());
  if (!*pcs) co_return *pcs;
  if (!s->signal_client()->is_connected())
    co_return unexpected(EngineError::connection("signal connection severed during resume"));
  s->signal_client()->set_reconnected();
  co_return EngineResult<>{};
}

Task<EngineResult<>> EngineInner::try_restart_connection(std::string url, std::string token) {
  std::shared_ptr<RtcSession> old;
  std::optional<EngineTaskSlot> old_slot;
  {
    std::lock_guard lock(mutex);
    old = session;
    old_slot.swap(slot);
  }
  if (old_slot) {
    co_await old->close(livekit::CLIENT_INITIATED);
    // What the old association never acknowledged goes again on the new
    // session, kept here across failed attempts.
    auto owed = co_await old->take_unacknowledged();
    {
      std::lock_guard lock(mutex);
      for (auto& p : owed) unsent.push_back(std::move(p));
    }
    old_slot->session_events->send(ev::EngineTaskStop{});
    co_await old_slot->handle.join();
  }
  if (is_closed()) co_return unexpected(cancelled_by_close());
  auto connected = co_await RtcSession::connect(ex, url, token, options);
  if (!connected) co_return unexpected(connected.error());
  std::optional<EngineResult<>> pcs;
  if (co_await announce_while_open<ev::SignalRestarted>(connected->join))
    pcs = co_await until_closed(connected->session->wait_pc_connection());
  if (!pcs || !*pcs) {
    // Closed meanwhile, or not connected: the new session is not wanted.
    co_await connected->session->close(livekit::CLIENT_INITIATED);
    if (!pcs) co_return unexpected(cancelled_by_close());
    co_return *pcs;
  }
  std::vector<UnsentPacket> carried;
  {
    std::lock_guard lock(mutex);
    carried = std::exchange(unsent, {});
  }
  if (!carried.empty()) {
    // Sent before anything published on the new session: publishes wait
    // for this reconnection to end. The channel must be open to take them.
    auto ready = co_await until_closed(connected->session->ensure_publisher_connected(DataPacketKind::Reliable));
    if (ready && !*ready)
      TAVIX_WARN(kTarget, "the new session's reliable channel is not open: {}", ready->error().display());
    connected->session->carry_over(std::move(carried));
  }
  bool engine_closed;
  {
    std::lock_guard lock(mutex);
    engine_closed = closed;
    if (!closed) {
      session = connected->session;
      full_reconnect = false;
      start_engine_task(connected->events);
    }
  }
  if (engine_closed) {
    // Closed while this attempt ran: the new session is not wanted.
    co_await connected->session->close(livekit::CLIENT_INITIATED);
    co_return unexpected(EngineError::connection("attempt canncelled, engine is closed"));
  }
  co_return EngineResult<>{};
}

Task<void> EngineInner::close(DisconnectReason reason) {
  std::shared_ptr<RtcSession> s;
  std::optional<EngineTaskSlot> old_slot;
  {
    std::lock_guard lock(mutex);
    if (closed) co_return;
    closed = true;
    s = session;
    old_slot.swap(slot);
  }
  close_notify.cancel();
  if (s) {
    co_await s->close(reason);
    // Nothing more will send them: their publishers hear "closed".
    (void)co_await s->take_unacknowledged();
  }
  {
    std::lock_guard lock(mutex);
    unsent.clear();
  }
  if (old_slot) {
    old_slot->session_events->send(ev::EngineTaskStop{});
    co_await old_slot->handle.join();
  }
  events->send(ev::Disconnected{reason});
  // The room's reading ends with it: nothing comes after `Disconnected`.
  events->close();
}

// ---- the handle -------------------------------------------------------------------------------

Task<EngineResult<RtcEngine::Connected>> RtcEngine::connect(Executor ex, std::string url, std::string token,
                                                            EngineOptions options, EngineClock& clock) {
  auto runtime = LkRuntime::get();
  std::optional<EngineError> last;
  for (uint32_t i = 0; i <= options.join_retries; ++i) {
    auto connected = co_await RtcSession::connect(ex, url, token, options);
    EngineResult<> failure;
    if (connected) {
      auto pcs = co_await connected->session->wait_pc_connection();
      if (pcs) {
        auto inner = std::make_shared<EngineInner>();
        inner->ex = ex;
        inner->options = options;
        inner->clock = &clock;
        inner->runtime = runtime;
        inner->events = std::make_shared<EngineEventChannel>(ex);
        {
          std::lock_guard lock(inner->mutex);
          inner->session = connected->session;
          inner->start_engine_task(connected->events);
        }
        co_return Connected{RtcEngine(inner), connected->join, inner->events};
      }
      co_await connected->session->close(livekit::CLIENT_INITIATED);
      failure = unexpected(pcs.error());
    } else {
      failure = unexpected(connected.error());
    }
    const auto& err = failure.error();
    if (err.is_auth_rejection()) {
      TAVIX_WARN(kTarget, "authentication rejected during connect ({}); not retrying", err.display());
      co_return unexpected(err);
    }
    if (i < options.join_retries)
      TAVIX_WARN(kTarget, "failed to connect: {}, retrying... ({}/{})", err.display(), i + 1, options.join_retries);
    last = err;
  }
  co_return unexpected(*last);
}

Task<EngineResult<ReconnectionHold>> RtcEngine::hold_reconnection() {
  auto hold = co_await inner_->reconnection_lock->shared();
  if (!hold || is_closed() || !session()) co_return unexpected(EngineError::connection("engine is closed"));
  co_return hold;
}

Task<void> RtcEngine::wait_reconnection() { (void)co_await inner_->reconnection_lock->shared(); }

Task<EngineResult<>> RtcEngine::publish_data(livekit::DataPacket packet, DataPacketKind kind, bool confirm) {
  std::shared_ptr<RtcSession> tried;
  EngineResult<> last = unexpected(EngineError::connection("engine is closed"));
  for (;;) {
    // Waits out a reconnection: a resume's re-sent packets go ahead of this
    // one, and a restart's new session takes it.
    std::shared_ptr<RtcSession> s;
    {
      auto hold = co_await hold_reconnection();
      if (!hold) co_return unexpected(hold.error());
      s = session();
    }
    // Each session is tried once: only a restart brings another.
    if (s == tried) co_return last;
    tried = s;
    // Not held across this wait: a path that needs a resume to come back
    // must not keep the resume from starting.
    auto ready = co_await s->ensure_publisher_connected(kind);
    if (!ready) {
      last = ready;
      if (s->is_closed() && !is_closed()) continue;  // replaced: the next session may take it
      co_return last;
    }
    // The packet is kept: the session stamps its own participant on a copy,
    // and "closed" says the closed session never sent it.
    last = co_await s->publish_data(packet, kind, confirm);
    if (last || !s->is_closed() || is_closed()) co_return last;
  }
}

Task<EngineResult<>> RtcEngine::send_request(livekit::SignalRequest request) {
  auto s = session();
  // Not held for after a reconnection: a restart would drop it after we
  // had reported it sent.
  if (!s || !s->signal_client()->send_unheld(request))
    co_return unexpected(EngineError::connection("signal connection unavailable"));
  co_return EngineResult<>{};
}

RtcEngine::ResponseWaiter RtcEngine::expect_response(uint32_t request_id) {
  auto s = session();
  return s ? ResponseWaiter(s->register_response(request_id)) : ResponseWaiter();
}

Task<EngineResult<>> RtcEngine::mute_track(std::string track_sid, bool muted) {
  auto hold = co_await hold_reconnection();
  if (!hold) co_return unexpected(hold.error());
  auto s = session();
  livekit::SignalRequest req;
  req.mutable_mute()->set_sid(track_sid);
  req.mutable_mute()->set_muted(muted);
  if (!s->signal_client()->send_checked(req))
    co_return unexpected(EngineError::connection("signal connection unavailable"));
  co_return EngineResult<>{};
}

Task<EngineResult<livekit::TrackInfo>> RtcEngine::add_track(livekit::AddTrackRequest request, ReconnectionHold held) {
  if (!held) {
    auto hold = co_await hold_reconnection();
    if (!hold) co_return unexpected(hold.error());
    held = std::move(*hold);
  }
  auto s = session();
  if (is_closed() || !s) co_return unexpected(EngineError::connection("engine is closed"));
  const std::string cid = request.cid();
  // Registered before the request goes out, so an answer cannot beat it.
  auto waiter = co_await s->register_pending_track(cid);
  if (!waiter) co_return unexpected(EngineError::internal("track already published"));
  livekit::SignalRequest req;
  *req.mutable_add_track() = std::move(request);
  s->signal_client()->send(req);
  // The entry may be dropped meanwhile (the track removed, the session
  // gone); the answer then never comes and the time limit ends the wait.
  auto got = co_await with_timeout(waiter->receive(), kTrackPublishTimeout);
  if (got && *got) co_return std::move(**got);
  s->forget_pending_track(cid);
  co_return unexpected(EngineError::internal("track publication timed out, no response received from the server"));
}

namespace {
std::string ascii_lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trim(std::string_view text) {
  auto b = text.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  auto e = text.find_last_not_of(" \t");
  return std::string(text.substr(b, e - b + 1));
}

// The profile-level-id of an H.264 capability, lower-cased; none without one.
std::optional<std::string> profile_level_id(const rtc::RtpCodecCapability& c) {
  if (!c.sdp_fmtp_line) return std::nullopt;
  std::string_view line = *c.sdp_fmtp_line;
  while (!line.empty()) {
    auto end = line.find(';');
    auto pair = line.substr(0, end);
    line = end == std::string_view::npos ? std::string_view() : line.substr(end + 1);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (ascii_lower(trim(pair.substr(0, eq))) == "profile-level-id") return ascii_lower(trim(pair.substr(eq + 1)));
  }
  return std::nullopt;
}
}  // namespace

std::vector<rtc::RtpCodecCapability> video_codec_preferences(std::vector<rtc::RtpCodecCapability> capabilities,
                                                             uint32_t video_codec, bool high_profile_first) {
  static const char* names[] = {"vp8", "h264", "vp9", "av1", "h265"};
  const std::string target = std::string("video/") + (video_codec < 5 ? names[video_codec] : "vp8");
  std::vector<rtc::RtpCodecCapability> kept;
  for (auto& c : capabilities)
    if (ascii_lower(c.mime_type) == target) kept.push_back(std::move(c));
  if (target != "video/h264") return kept;
  std::vector<rtc::RtpCodecCapability> a, b, baseline, rest;
  for (auto& c : kept) {
    auto id = profile_level_id(c);
    bool high = id && id->size() >= 2 && id->compare(0, 2, "64") == 0;
    if (high && high_profile_first) (id->size() >= 4 && id->compare(2, 2, "00") == 0 ? a : b).push_back(std::move(c));
    else if (id && *id == "42e01f") baseline.push_back(std::move(c));
    else rest.push_back(std::move(c));
  }
  std::vector<rtc::RtpCodecCapability> out;
  for (auto* group : {&a, &b, &baseline, &rest})
    for (auto& c : *group) out.push_back(std::move(c));
  return out;
}

Task<EngineResult<rtc::RtpTransceiver>> RtcEngine::create_sender(rtc::MediaStreamTrack track, SenderOptions options,
                                                                 std::vector<rtc::RtpEncodingParameters> encodings,
                                                                 ReconnectionHold held) {
  if (!held) {
    auto hold = co_await hold_reconnection();
    if (!hold) co_return unexpected(hold.error());
    held = std::move(*hold);
  }
  auto s = session();
  if (is_closed() || !s) co_return unexpected(EngineError::connection("engine is closed"));
  const bool video = track.is_video();
  if (video) {
    uint64_t total = 0;
    for (const auto& e : encodings)
      if (e.max_bitrate && *e.max_bitrate > 0) total += *e.max_bitrate;
    s->set_max_send_bitrate(total ? std::optional<uint64_t>(total) : std::nullopt);
  }
  rtc::RtpTransceiverInit init;
  init.direction = rtc::RtpTransceiverDirection::SendOnly;
  init.send_encodings = std::move(encodings);
  auto transceiver = co_await s->add_publisher_transceiver(track, std::move(init));
  if (!transceiver || !video) co_return transceiver;

  auto sender = transceiver->sender();
  auto degradation = options.degradation_preference;
  if (options.source == livekit::SCREEN_SHARE) {
    track.video()->set_content_hint(rtc::kContentHintDetailed);
    degradation = rtc::DegradationPreference::MaintainResolution;
  }
  if (degradation) {
    auto set = sender.set_degradation_preference(*degradation);
    if (!set) co_return unexpected(EngineError::rtc(set.error().message));
  }
  sender.set_video_encoder_backend(options.video_encoder_backend);
  auto caps = inner_->runtime->factory().rtp_sender_capabilities(rtc::MediaKind::Video);
  auto prefs = video_codec_preferences(std::move(caps.codecs), options.video_codec, options.prefer_h264_high_profile);
  auto set = transceiver->set_codec_preferences(prefs);
  if (!set) co_return unexpected(EngineError::rtc(set.error().message));
  co_return transceiver;
}

Task<EngineResult<>> RtcEngine::remove_track(rtc::RtpSender sender) {
  std::shared_ptr<RtcSession> s;
  {
    std::lock_guard lock(inner_->mutex);
    if (inner_->closed) co_return unexpected(EngineError::connection("engine is closed"));
    s = inner_->session;
  }
  co_return co_await s->remove_track(std::move(sender));
}

void RtcEngine::publisher_negotiation_needed() {
  asio::co_spawn(
      inner_->ex,
      [engine = *this]() mutable -> Task<void> {
        co_await engine.wait_reconnection();
        auto s = engine.session();
        if (engine.is_closed() || !s) co_return;
        s->publisher_negotiation_needed();
      },
      asio::detached);
}

Task<void> RtcEngine::close(DisconnectReason reason) { co_await inner_->close(reason); }

void RtcEngine::reconnection_needed(bool retry_now, bool full_reconnect, DisconnectReason reason) {
  inner_->reconnection_needed(retry_now, full_reconnect, reason);
}

std::shared_ptr<RtcSession> RtcEngine::session() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->session;
}

bool RtcEngine::is_closed() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->closed;
}

bool RtcEngine::is_reconnecting() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->reconnecting;
}

}  // namespace tavix::rtc_engine
