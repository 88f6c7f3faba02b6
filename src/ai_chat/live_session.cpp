/*
 * Opens a connection to the model service for one shared window and drives the session until it
 * ends. `start_session` runs the checks, claims the slot, connects, queues the setup message and
 * promotes the session; a failure after the claim is reported through the slot's `fail_start`. It
 * then hands over to `run`, which polls the limits and handles incoming messages, while
 * `write_loop` drains the outgoing queue. These tasks, the digest worker and the slot share one
 * stop flag.
 */
#include "ai_chat/live_session.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>

#include "base/unicode.hpp"
#include "logging/log.hpp"

namespace tavix::ai_chat {

namespace {

constexpr const char* kTarget = "desktop_lib::ai_chat::session";
// Bounds how long a turn of the live loop sleeps, and so how late it notices a stop, an unshared
// window or a change in ducking.
constexpr auto kTurnWait = std::chrono::milliseconds(250);
constexpr auto kFramePeriod = std::chrono::seconds(1);
// Bridges short gaps in the voice: last heard at 10.0 s, the microphone stays ducked until 10.75 s
// and is released on the first turn from then on.
constexpr auto kDuckHold = std::chrono::milliseconds(750);
constexpr auto kSlowSend = std::chrono::milliseconds(20);

std::atomic<std::uint64_t> g_attempts{0};

template <class F>
void call(const F& f, auto&&... args) {
  if (f) f(std::forward<decltype(args)>(args)...);
}

AiChatStartResult refused(EndReason r) { return {false, r}; }

// The connection writer: the socket's only writer.
Task<void> write_loop(std::shared_ptr<ModelSocket> socket, std::shared_ptr<OutgoingQueue> queue, Flag stop) {
  // The flag is read after the wait, so a message received once the stop is set is discarded, not
  // sent.
  for (;;) {
    auto message = co_await queue->receive();
    if (!message || stop->load()) break;
    const auto began = std::chrono::steady_clock::now();
    auto sent = co_await socket->send_text(std::move(*message));
    if (!sent) {
      TAVIX_DEBUG(kTarget, "ai_chat: outbound send failed: {}", sent.error());
      break;
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    if (took > kSlowSend) TAVIX_DEBUG(kTarget, "ai_chat: slow send {}ms", took.count());
  }
  // Later offers are dropped; the socket's sending side closes.
  queue->close();
  co_await socket->close();
}

struct LoopArgs {
  StartEnvironment env;
  std::uint32_t window_id = 0;
  std::uint64_t attempt = 0;
  std::shared_ptr<ModelSocket> socket;
  OutgoingSender outgoing;
  std::shared_ptr<AxDigestChannel> digests;
  Flag stop;
  std::function<bool()> window_shared;
};

Task<void> run(LoopArgs a) {
  // References into `a`, which lives in this coroutine's frame. The clocks and the slot are plain
  // pointers in the environment and must outlive the session.
  auto& clocks = *a.env.clocks;
  const auto& hooks = a.env.hooks;
  SessionSlot& slot = *a.env.slot;
  const MonoTime started = clocks.mono_now();
  bool live = false;
  EndReason reason = EndReason::error;
  // Set by GoAway, so that the close which follows does not replace the time limit with a class
  // guessed from its text.
  bool reason_fixed = false;
  std::optional<std::uint64_t> last_left;
  MonoTime next_frame = started;
  bool ducked = false;
  std::optional<MonoTime> last_heard;

  for (;;) {
    if (a.stop->load()) {
      reason = EndReason::stopped;
      break;
    }
    const MonoTime now = clocks.mono_now();
    if (hooks.local_voice_audible && hooks.local_voice_audible()) last_heard = now;
    const bool duck = last_heard && now - *last_heard < kDuckHold;
    if (duck != ducked) {
      ducked = duck;
      call(hooks.duck_microphone, ducked);
    }
    // Whole seconds, rounded down: at 4.9 s elapsed is 4 and 296 are left. The limit test comes
    // before the subtraction below, so `left` is at least 1 and cannot wrap.
    const auto elapsed = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(now - started).count());
    if (elapsed >= static_cast<std::uint64_t>(kSessionLimit.count())) {
      reason = EndReason::time_limit;
      break;
    }
    if (!a.window_shared()) {
      TAVIX_INFO(kTarget, "ai_chat: window {} no longer shared -- ending session", a.window_id);
      reason = EndReason::not_shared;
      break;
    }
    const std::uint64_t left = static_cast<std::uint64_t>(kSessionLimit.count()) - elapsed;
    // Turns come several times a second, but a value is emitted once; the empty start value makes
    // the first turn emit 300.
    if (last_left != left) {
      slot.emit_seconds_left(a.window_id, left);
      last_left = left;
      // Nested in the change test, so a second divisible by five is announced once, not on each of
      // its turns.
      if (elapsed % 5 == 0 && live) call(hooks.announce_active, a.window_id, left);
    }
    if (live && now >= next_frame) {
      next_frame = now + kFramePeriod;
      slot.send_window_frame(a.window_id, a.outgoing);
    }
    // Takes whatever is waiting without blocking. This also runs before the session is live; the
    // setup message was queued before the digest worker started.
    while (auto event = a.digests->try_receive()) {
      if (!event->digest) continue;
      a.outgoing.offer(event->kind == AxDigestEvent::Kind::initial
                           ? protocol::initial_snapshot_context(event->digest->text)
                           : protocol::snapshot_update_context(event->digest->text));
    }

    // Waits no longer than until the next still image is due: a full wait
    // sent it up to a quarter second late (40 ms typical, 140 ms seen under
    // load), and the second to the image after it counts from then.
    auto wait = kTurnWait;
    // Rounded up, because rounding down would wake the loop just before the image is due and make
    // it spin. With 180.3 ms to go it waits 181 ms, with 900 ms it waits 250 ms, and an overdue
    // image gives 0.
    if (live)
      wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(next_frame - clocks.mono_now()),
                        std::chrono::milliseconds(0), kTurnWait);
    auto incoming = co_await a.socket->next(wait);
    // The wait ran out without a message; the checks at the top get their next turn.
    if (!incoming) continue;
    if (incoming->kind == Incoming::Kind::error) {
      TAVIX_DEBUG(kTarget, "ai_chat: ws stream error: {}", incoming->data);
      reason = EndReason::error;
      break;
    }
    if (incoming->kind == Incoming::Kind::end) {
      reason = EndReason::error;
      break;
    }
    if (incoming->kind == Incoming::Kind::close) {
      if (!reason_fixed) reason = close_reason_class(incoming->data);
      TAVIX_INFO(kTarget, "ai_chat: server closed session ({})", log_form(reason));
      break;
    }
    const auto events = incoming->kind == Incoming::Kind::text
                            ? protocol::dispatch_server_message(incoming->data)
                            : protocol::dispatch_binary_server_message(incoming->data);
    for (const auto& e : events) {
      if (std::holds_alternative<protocol::event::SetupComplete>(e)) {
        // Opens the gate for periodic images and announcements. The opening text goes out before
        // the first image, and the image period restarts from here.
        live = true;
        slot.emit_state(a.window_id, AiChatState::live());
        TAVIX_INFO(kTarget, "ai_chat: session live for window {}", a.window_id);
        co_await a.outgoing.send(protocol::text_turn(protocol::session_start_text()));
        call(hooks.voice_start, a.window_id);
        slot.send_window_frame(a.window_id, a.outgoing);
        next_frame = clocks.mono_now() + kFramePeriod;
      } else if (const auto* audio = std::get_if<protocol::event::Audio>(&e)) {
        call(hooks.play_locally, audio->bytes);
        call(hooks.voice_enqueue, audio->bytes);
      } else if (const auto* out = std::get_if<protocol::event::OutputTranscript>(&e)) {
        slot.append_transcript(a.window_id, "assistant", out->text, false);
      } else if (const auto* in = std::get_if<protocol::event::InputTranscript>(&e)) {
        slot.append_transcript(a.window_id, "user", in->text, false);
      } else if (std::holds_alternative<protocol::event::TurnComplete>(e)) {
        // Adds no words; the last argument marks the end of the turn, where the pieces above pass
        // false.
        slot.append_transcript(a.window_id, "assistant", "", true);
      } else if (std::holds_alternative<protocol::event::Interrupted>(e)) {
        // Audio was fed to both the local playout and the voice queue, so both must be cut off.
        call(hooks.stop_local_playout);
        call(hooks.voice_interrupt);
      } else if (std::holds_alternative<protocol::event::GoAway>(e)) {
        // The loop does not end here: it goes on serving messages until the service closes or
        // another end condition is met.
        reason = EndReason::time_limit;
        reason_fixed = true;
      } else if (const auto* tools = std::get_if<protocol::event::ToolCalls>(&e)) {
        call(hooks.queue_tool_calls, a.window_id, tools->calls);
      }
    }
  }

  // A stop from elsewhere racing the loop's own ducking must not leave the
  // microphone muted: the loop lets go of what it applied.
  if (ducked) call(hooks.duck_microphone, false);
  // Ends the digest worker, which would otherwise have no one reading its channel.
  a.digests->close();
  slot.end_live(a.window_id, a.attempt, a.stop, reason);
  // Let go here, not when the frame goes: that may happen only as the
  // runtime shuts down, when closing the queue is no longer safe.
  a.outgoing = OutgoingSender{};
  a.socket.reset();
}

}  // namespace

// The reason is written only for a refusal; a successful start carries a filler value there.
json::OrderedJson to_json(const AiChatStartResult& r) {
  json::OrderedJson j = json::OrderedJson::object();
  j["started"] = r.started;
  if (!r.started) j["reason"] = json_form(r.reason);
  return j;
}

// The text is lowered first, so the words listed below must be lower case. Groups are tried in
// order and the first hit wins: "Token quota exceeded for model" matches all three and is classed
// as quota, while "Invalid API key for model" is classed as mint-failed.
EndReason close_reason_class(std::string_view reason) {
  std::string lower(reason);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  auto any = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return lower.find(w) != std::string::npos; });
  };
  if (any({"credit", "prepayment", "quota", "billing"})) return EndReason::quota;
  if (any({"api key", "unregistered", "token", "credential", "permission"})) return EndReason::mint_failed;
  if (any({"not found", "model"})) return EndReason::model_unavailable;
  return EndReason::error;
}

bool control_armed(const std::optional<std::string>& value) {
  // " 1 " arms the tools; an unset variable, "true" and "01" do not.
  return value && is_valid_utf8(*value) && trim_white_space(*value) == "1";
}

// The parameters are taken by value because the coroutine suspends, and references to the caller's
// objects could dangle by the time it resumes.
Task<AiChatStartResult> start_session(StartEnvironment env, std::uint32_t window_id,
                                      std::optional<std::string> starter_identity) {
  SessionSlot& slot = *env.slot;
  const auto settings = env.settings();
  if (!settings.enabled) co_return refused(EndReason::disabled);
  if (!env.is_window_shared) co_return refused(EndReason::error);
  if (!env.is_window_shared(window_id)) co_return refused(EndReason::not_shared);
  // An early refusal that spares the request for model access. It reserves nothing: another start
  // may get in during the wait below, so `begin_connecting` has the final word.
  if (slot.active_window()) co_return refused(EndReason::busy);

  auto access = co_await env.model_access(settings);
  if (!access) co_return refused(access.error());
  if (!starter_identity && env.local_identity) starter_identity = env.local_identity();

  auto is_shared = env.is_window_shared;
  // Captures its own copy of the function, not `env`, which is moved into the live loop at the
  // end.
  std::function<bool()> window_shared = [is_shared, window_id] { return is_shared(window_id); };
  // Asked again because the sharing may have ended while model access was being obtained.
  if (!window_shared()) co_return refused(EndReason::not_shared);

  const std::uint64_t attempt = ++g_attempts;
  auto claimed = slot.begin_connecting(window_id, attempt);
  if (const auto* r = std::get_if<EndReason>(&claimed)) co_return refused(*r);
  const auto handles = std::get<ConnectingHandles>(claimed);
  slot.emit_state(window_id, AiChatState::connecting());
  TAVIX_INFO(kTarget, "ai_chat: starting session for window {} (mode={}, model={})", window_id, mode_text(access->mode),
             access->model);

  // The socket, within 15 s; a stop while connecting cuts the attempt off.
  auto connector = std::make_shared<ModelSocket::Connector>(env.executor);
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  handles.wake->on_fire([connector] { connector->abort(); });
  asio::steady_timer limit(env.executor, env.connect_limit);
  // An error code means the timer was cancelled, as happens once connecting is over. `timed_out`
  // only chooses the log line; both kinds of failure are reported as offline.
  limit.async_wait([connector, timed_out](boost::system::error_code ec) {
    if (ec) return;
    timed_out->store(true);
    connector->abort();
  });
  // Copied out now, since `access` is overwritten right after connecting and the setup message
  // still needs the model.
  const std::string model = access->model;
  auto connected = co_await connector->connect(model_endpoint_url(*access, env.endpoint_authority));
  limit.cancel();
  access = unexpected(EndReason::error);  // the credential goes with it
  // Tested before the connection result: a stop aborts the connector too, and the failed connect
  // would otherwise be reported as offline instead of stopped.
  if (handles.wake->fired()) {
    TAVIX_INFO(kTarget, "ai_chat: start for window {} cancelled while connecting", window_id);
    co_return refused(slot.fail_start(window_id, attempt, handles.cancel, EndReason::stopped));
  }
  if (!connected) {
    if (timed_out->load()) TAVIX_WARN(kTarget, "ai_chat: WS connect timed out");
    else TAVIX_WARN(kTarget, "ai_chat: WS connect failed ({})", connected.error());
    co_return refused(slot.fail_start(window_id, attempt, handles.cancel, EndReason::offline));
  }
  auto socket = std::move(*connected);

  Flag stop = make_flag();
  auto queue = std::make_shared<OutgoingQueue>(env.executor);
  OutgoingSender outgoing(queue);
  asio::co_spawn(env.executor, write_loop(socket, queue, stop), asio::detached);

  // A null pointer from `getenv` must become an empty optional, as a string cannot be built from
  // it.
  const auto armed = control_armed(env.env ? env.env("TAVIX_AI_CONTROL") : []() -> std::optional<std::string> {
    const char* v = std::getenv("TAVIX_AI_CONTROL");
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }());
  const std::uint64_t control_session = env.begin_control_session ? env.begin_control_session() : 0;
  if (armed) TAVIX_INFO(kTarget, "ai_chat: window control ARMED for this session ({}=1)", "TAVIX_AI_CONTROL");

  // Queued before the digest worker and the live loop exist, so nothing of theirs can get ahead of
  // it.
  if (!co_await outgoing.send(protocol::setup_message(model, armed))) {
    slot.abort_start(stop);
    co_return refused(slot.fail_start(window_id, attempt, handles.cancel, EndReason::error));
  }

  // The store is shared by the worker, which fills it, and the live session in the slot; the
  // channel links the worker to the live loop. Without a tree reader the channel just stays empty.
  auto store = std::make_shared<AxDigestStore>();
  auto digests = std::make_shared<AxDigestChannel>(env.executor, kDigestChannelCapacity);
  if (env.tree_reader)
    spawn_digest_worker(window_id, stop, window_shared, digests, store, env.tree_reader, env.digest_options);

  LiveSession session;
  session.window_id = window_id;
  session.attempt = attempt;
  session.control_session_id = control_session;
  session.started_by = starter_identity;
  session.stop = stop;
  session.outgoing = outgoing;
  session.window_shared = window_shared;
  session.digests = store;
  // The claim may have been lost during the waits above. The writer and the digest worker are
  // already running by now, so this way out has to end them as well.
  if (!slot.promote_live(std::move(session))) {
    TAVIX_INFO(kTarget, "ai_chat: abandoning the start for window {} -- the slot is no longer ours", window_id);
    slot.abort_start(stop);
    digests->close();
    co_return refused(slot.fail_start(window_id, attempt, handles.cancel, EndReason::stopped));
  }

  LoopArgs args{std::move(env),      window_id, attempt, std::move(socket),
                std::move(outgoing), digests,   stop,    window_shared};
  // Copied out first: the order in which call arguments are evaluated is unspecified, so reading
  // `args` in the same call that moves it could find it already emptied.
  const auto executor = args.env.executor;
  asio::co_spawn(executor, run(std::move(args)), asio::detached);
  co_return AiChatStartResult{true, EndReason::stopped};
}

}  // namespace tavix::ai_chat
