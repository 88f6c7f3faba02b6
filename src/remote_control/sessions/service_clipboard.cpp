// The service's remote clipboard. On the sharer: a paste stream from a
// controller granted on the window is read, then put on the clipboard and
// the paste shortcut replayed; a copy request from such a controller
// replays the copy shortcut, waits for the window to copy and sends the
// text back. On the controller: a copy response that matches the pending
// copy goes onto the local clipboard, unless the user copied something
// meanwhile. Every failure on the receiving side is silent.

#include <thread>

#include "logging/log.hpp"
#include "logging/redact.hpp"
#include "remote_control/sessions/admission.hpp"
#include "remote_control/sessions/service.hpp"
#include "remote_control/sessions/service_life.hpp"

namespace tavix::remote_control::sessions {

namespace {
constexpr std::string_view kTarget = "desktop_lib::remote_clipboard";
constexpr std::chrono::milliseconds kCopyPoll{10};
}  // namespace

struct Service::CopyJob {
  std::string controller;
  std::uint32_t window_id = 0;
  std::string operation_id;
  std::string grant_token;
  RoomContext room;
  std::optional<std::string> text;  // what the job read
};

std::size_t Service::clipboard_streams() const {
  std::lock_guard lock(clipboard_streams_mutex_);
  return clipboard_streams_.size();
}

void Service::set_clipboard_access(ClipboardAccess access) {
  std::lock_guard lock(clipboard_streams_mutex_);
  own_clipboard_ = std::move(access);
}

ClipboardAccess Service::clipboard() const {
  {
    std::lock_guard lock(clipboard_streams_mutex_);
    if (own_clipboard_) return *own_clipboard_;
  }
  return clipboard_access();
}

void Service::handle_clipboard_stream(const std::string& sender, room::ByteStreamReader reader) {
  const auto attributes = clipboard_stream_attributes(reader.info());
  if (!attributes) {
    TAVIX_DEBUG(kTarget, "remote-control: ignoring clipboard stream with an invalid header from '{}'",
                logging::neutralize(sender));
    return;
  }
  auto& state = remote_clipboard_state();
  const auto now = clocks_.mono_now();
  state.prune_seen_operations(now);
  // Nothing is read for a sender that has no business sending this stream.
  bool expected = false;
  if (attributes->paste) {
    for (const auto& key : core_.grant_keys_of_window_controller(attributes->window_id, sender))
      if (core_.lookup_grant_token(key) == attributes->grant_token) expected = true;
  } else if (const auto grant = state.grant_cache_get(now)) {
    expected = grant->operation_id == attributes->operation_id && grant->owner_identity == sender &&
               grant->window_id == attributes->window_id && grant->grant_token == attributes->grant_token;
  }
  if (!expected) {
    TAVIX_DEBUG(kTarget, "remote-control: ignoring unexpected clipboard {} stream for window {} from '{}'",
                attributes->paste ? "paste" : "copyResponse", attributes->window_id, logging::neutralize(sender));
    return;
  }
  {
    std::lock_guard lock(clipboard_streams_mutex_);
    if (!clipboard_streams_.insert(sender).second) {
      TAVIX_DEBUG(kTarget, "remote-control: ignoring a second clipboard stream from '{}'", logging::neutralize(sender));
      return;
    }
  }
  auto r = room();
  RoomContext context = r ? r->context : RoomContext{};
  auto task = clipboard_stream_task(clipboard_life_, sender, *attributes, std::move(reader), std::move(context));
  runtime_.spawn("remote clipboard stream", std::move(task));
}

Task<void> Service::clipboard_stream_task(std::shared_ptr<ClipboardLife> life, std::string sender,
                                          ClipboardStreamAttributes attributes, room::ByteStreamReader reader,
                                          RoomContext room) {
  auto reading = read_clipboard_stream(reader, attributes.total_length, kClipboardStreamWindow);
  auto text = co_await std::move(reading);
  Runtime* runtime = nullptr;
  {
    std::shared_lock lock(life->mutex);
    if (life->service == nullptr) co_return;
    {
      std::lock_guard streams(life->service->clipboard_streams_mutex_);
      life->service->clipboard_streams_.erase(sender);
    }
    runtime = &life->service->runtime_;
  }
  if (!text) {
    // A late or repeated answer to this copy cannot be used any more.
    if (!attributes.paste) remote_clipboard_state().grant_cache_remove_operation(attributes.operation_id);
    co_return;
  }
  if (room.generation && room.generation->load() != room.join_generation) co_return;
  ClipboardLife* l = life.get();
  const std::string* who = &sender;
  const ClipboardStreamAttributes* a = &attributes;
  const std::string* t = &*text;
  auto apply = run_blocking(*runtime, [l, who, a, t] {
    std::shared_lock lock(l->mutex);
    if (l->service == nullptr) return false;
    if (a->paste) l->service->apply_remote_paste(*who, *a, *t);
    else l->service->apply_copy_response(*who, *a, *t);
    return true;
  });
  co_await std::move(apply);
}

std::optional<RemoteControlMessage> Service::clipboard_shortcut(const std::string& controller, std::uint32_t window_id,
                                                                const std::string& grant_token, bool paste) {
  // A display share has no clipboard of its own to serve, and a share whose
  // window went none at all.
  const auto instance = session_->share_target_for_replay(window_id);
  if (!instance) return std::nullopt;
  const auto local = local_identity();
  if (!local) return std::nullopt;
  RemoteControlMessage m;
  m.kind = remote_control::protocol::RemoteControlType::key;
  m.action = remote_control::protocol::RemoteControlAction::down;
  m.target_user_id = *local;
  m.controller_id = controller;
  m.window_id = window_id;
  m.target_kind = RemoteControlTargetKind::window;
  m.share_instance_id = *instance;
  m.grant_token = grant_token;
  m.code = paste ? "KeyV" : "KeyC";
  m.key = paste ? "v" : "c";
  m.location = 0;
  m.modifiers.ctrl = true;
  if (!control_enabled(window_id) || !drop_input_if_unauthorized(core_, m)) return std::nullopt;
  return m;
}

bool Service::replay_shortcut(const RemoteControlMessage& down) {
  ReplayJob job;
  job.message = down;
  job.target_pid = owner_pid(down.window_id);
  job.publish_result = false;
  const std::atomic<bool> cancelled{false};
  if (auto r = inject(job, cancelled); r.error) {
    TAVIX_DEBUG(kTarget, "remote-control: clipboard shortcut for window {} not replayed: {}", down.window_id, *r.error);
    return false;
  }
  // What was pressed is let go even if the grant ended in between.
  job.message.action = remote_control::protocol::RemoteControlAction::up;
  job.release = true;
  (void)inject(job, cancelled);
  return true;
}

void Service::apply_remote_paste(const std::string& sender, const ClipboardStreamAttributes& attributes,
                                 const std::string& text) {
  const auto shortcut = clipboard_shortcut(sender, attributes.window_id, attributes.grant_token, true);
  if (!shortcut) return;
  auto& state = remote_clipboard_state();
  auto lock = state.try_lock_clipboard();
  if (!lock) return;
  if (!state.remember_paste_operation(sender, attributes.operation_id, clocks_.mono_now())) return;
  const auto access = clipboard();
  if (!access.write(text)) return;
  if (replay_shortcut(*shortcut))
    TAVIX_INFO(kTarget, "remote-control: pasted {} bytes from '{}' into window {}", text.size(),
               logging::neutralize(sender), attributes.window_id);
}

void Service::handle_copy_request(const std::string& sender, const RemoteClipboardCopyRequest& request) {
  const auto local = local_identity();
  if (!local || request.target_user_id != *local) return;
  if (request.controller_id != sender) return;
  if (!is_operation_id(request.operation_id)) return;
  if (request.grant_token.empty()) return;
  if (request.target_kind == RemoteControlTargetKind::unknown) return;
  if (request.target_kind.has_value() != request.share_instance_id.has_value()) return;
  const auto s = share(request.window_id);
  if (!s || s->kind != publisher::ShareKind::window) return;
  if (request.share_instance_id &&
      (*request.share_instance_id != s->share_instance || request.target_kind != RemoteControlTargetKind::window))
    return;
  if (!clipboard_shortcut(sender, request.window_id, request.grant_token, false)) {
    TAVIX_DEBUG(kTarget, "remote-control: dropping clipboard copy request for window {} from '{}'", request.window_id,
                logging::neutralize(sender));
    return;
  }
  auto r = room();
  if (!r) return;
  auto job = std::make_shared<CopyJob>();
  job->controller = sender;
  job->window_id = request.window_id;
  job->operation_id = request.operation_id;
  job->grant_token = request.grant_token;
  job->room = r->context;
  auto task = copy_response_task(clipboard_life_, std::move(job));
  runtime_.spawn("remote clipboard copy", std::move(task));
}

void Service::run_copy_job(CopyJob& job) {
  auto shortcut = clipboard_shortcut(job.controller, job.window_id, job.grant_token, false);
  if (!shortcut) return;
  auto& state = remote_clipboard_state();
  auto lock = state.try_lock_clipboard();
  if (!lock) return;
  if (!state.remember_copy_operation(job.controller, job.operation_id, clocks_.mono_now())) return;
  const auto access = clipboard();
  const auto before = access.sequence();
  if (before == 0) return;
  // Only what the shared window's own client copied may go back: without
  // its pid nothing could tell.
  const auto pid = owner_pid(job.window_id);
  if (!pid) return;
  if (!replay_shortcut(*shortcut)) return;
  // The count may first show an earlier change (our own paste a moment
  // ago): the window's copy is the one its client holds.
  const auto deadline = std::chrono::steady_clock::now() + kCopyWait;
  while (access.sequence() == before || !access.held_by(*pid)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      TAVIX_DEBUG(kTarget, "remote-control: window {} copied nothing", job.window_id);
      return;
    }
    std::this_thread::sleep_for(kCopyPoll);
  }
  // The grant may have ended while we waited.
  if (!clipboard_shortcut(job.controller, job.window_id, job.grant_token, false)) return;
  if (!access.held_by(*pid)) {
    TAVIX_DEBUG(kTarget, "remote-control: the clipboard of window {} is not the window's own copy", job.window_id);
    return;
  }
  auto content = access.read();
  if (!content) return;
  auto text = check_text(*content);
  if (!text) {
    TAVIX_DEBUG(kTarget, "remote-control: copied text of window {} not sent: {}", job.window_id, text.error());
    return;
  }
  job.text = std::move(*text);
}

Task<void> Service::copy_response_task(std::shared_ptr<ClipboardLife> life, std::shared_ptr<CopyJob> job) {
  Runtime* runtime = nullptr;
  {
    std::shared_lock lock(life->mutex);
    if (life->service == nullptr) co_return;
    runtime = &life->service->runtime_;
  }
  ClipboardLife* l = life.get();
  CopyJob* j = job.get();
  auto run = run_blocking(*runtime, [l, j] {
    std::shared_lock lock(l->mutex);
    if (l->service != nullptr) l->service->run_copy_job(*j);
    return true;
  });
  co_await std::move(run);
  if (!job->text) co_return;
  if (job->room.generation && job->room.generation->load() != job->room.join_generation) co_return;
  if (!job->room.view) co_return;
  const auto length = job->text->size();
  auto options = clipboard_stream_options(job->controller, job->window_id, job->operation_id, job->grant_token, false,
                                          length);
  auto send = send_clipboard_stream(job->room.view, std::move(*job->text), std::move(options));
  auto sent = co_await std::move(send);
  if (sent)
    TAVIX_INFO(kTarget, "remote-control: sent {} copied bytes of window {} to '{}'", length, job->window_id,
               logging::neutralize(job->controller));
}

void Service::apply_copy_response(const std::string& sender, const ClipboardStreamAttributes& attributes,
                                  const std::string& text) {
  auto& state = remote_clipboard_state();
  const auto now = clocks_.mono_now();
  const auto grant = state.grant_cache_get(now);
  if (!grant || grant->operation_id != attributes.operation_id || grant->owner_identity != sender ||
      grant->window_id != attributes.window_id || grant->grant_token != attributes.grant_token)
    return;
  if (!is_remote_window_shown(attributes.window_id, sender)) {
    state.grant_cache_remove_operation(attributes.operation_id);
    return;
  }
  auto lock = state.try_lock_clipboard();
  if (!lock) return;
  const auto taken = state.grant_cache_take(attributes.operation_id, sender, attributes.window_id, now);
  if (!taken) return;
  const auto access = clipboard();
  // A changed clipboard means the user copied something since asking.
  const auto sequence = access.sequence();
  if (sequence == 0 || sequence != taken->clipboard_sequence) {
    TAVIX_DEBUG(kTarget, "remote-control: copied text of window {} discarded: the local clipboard changed",
                attributes.window_id);
    return;
  }
  if (access.write(text))
    TAVIX_INFO(kTarget, "remote-control: copied {} bytes from window {} of '{}'", text.size(), attributes.window_id,
               logging::neutralize(sender));
}

void Service::forget_clipboard(const RevokeScope& scope) {
  auto& state = remote_clipboard_state();
  if (!scope.window_id && !scope.controller) {
    state.grant_cache_clear();
    state.clear_seen_copies();
    state.clear_seen_pastes();
    return;
  }
  if (scope.window_id) {
    // One pair's revocation drops the window's grant only when that pair
    // owns it; a window's drops it whoever owns it.
    if (scope.controller) state.grant_cache_remove(*scope.window_id, *scope.controller);
    else state.grant_cache_remove(*scope.window_id);
    return;
  }
  state.grant_cache_remove_owner(*scope.controller);
  state.forget_controller_copies(*scope.controller);
  state.forget_controller_pastes(*scope.controller);
}

void Service::forget_clipboard_grant(std::uint32_t window_id, std::string_view owner) {
  remote_clipboard_state().grant_cache_remove(window_id, owner);
}

}  // namespace tavix::remote_control::sessions
