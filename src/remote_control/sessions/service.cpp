/*
 * Ties the remote control stages into one running service and answers their questions about the
 * room, the shares and injection. Packets and bundles go to the current room's dispatcher or
 * admission, resolve jobs to the resolver, replay jobs to the shards, and statuses back to
 * controllers over the lanes. The room record can be replaced at each join, so methods work on a
 * copy of it. A housekeeping thread drives timed work, and delayed jobs reach the service through
 * shared life records that the destructor clears before it stops the threads.
 */
#include "remote_control/sessions/service.hpp"

#include <algorithm>
#include <cctype>

#include "base/thread.hpp"
#include "logging/log.hpp"
#include "logging/redact.hpp"
#include "overlays/telepointer/sender.hpp"
#include "remote_control/protocol/controller.hpp"
#include "remote_control/sessions/latency_probes.hpp"
#include "remote_control/sessions/latency_telemetry.hpp"
#include "remote_control/sessions/receiver.hpp"
#include "remote_control/sessions/replay_summary.hpp"
#include "remote_control/sessions/service_life.hpp"
#include "share/capture/region_view_options.hpp"
#include "share/capture/target_catalog.hpp"
#include "share/publisher/publish_options.hpp"

namespace tavix::remote_control::sessions {

namespace {

constexpr std::string_view kTarget = "desktop_lib::remote_control";

// Guards the pointer, not the service behind it. current() hands out a shared owner, so a caller
// keeps the service it got even if install() replaces it meanwhile.
std::mutex g_current_mutex;
std::shared_ptr<Service> g_current;

// Records serialize to text while the events take JSON. Text that does not parse becomes an empty
// object, so the event still goes out, but without fields.
json::OrderedJson parsed(const std::string& text) {
  auto j = json::parse_strict_ordered(text);
  return j ? std::move(*j) : json::OrderedJson::object();
}

}  // namespace

std::shared_ptr<Service> Service::current() {
  std::lock_guard lock(g_current_mutex);
  return g_current;
}

// Null uninstalls; current() then returns null, which its callers have to expect.
void Service::install(std::shared_ptr<Service> service) {
  std::lock_guard lock(g_current_mutex);
  g_current = std::move(service);
}

// C++ builds the members in the order the class declares them, whatever the order written here.
// The stages receive references to one another and to this unfinished object, so the declaration
// order matters to any stage constructor that does more than keep them.
Service::Service(std::shared_ptr<session::SessionState> session, shell::UiEvents& events, Runtime& runtime,
                 RemoteControlCore& core, Clocks& clocks, Injection injection, ReplayShards::Options replay)
    : session_(std::move(session)),
      events_(events),
      runtime_(runtime),
      core_(core),
      clocks_(clocks),
      injection_(std::move(injection)),
      desk_(core, clocks, *this),
      revocations_(core, desk_, throttle_, *this),
      lanes_(core, runtime),
      resolver_(core, clocks, revocations_, *this),
      shards_(core, clocks, *this, replay),
      life_(std::make_shared<ServiceLife>()) {
  // Set last, once all members exist, so a timer or clipboard job that finds the service through
  // these records never meets it half built.
  life_->service = this;
  clipboard_life_->service = this;
}

Service::~Service() {
  {
    // A gap check running now finishes first; later ones find no service.
    std::lock_guard lock(life_->mutex);
    life_->service = nullptr;
  }
  {
    // A clipboard job running now finishes first.
    std::unique_lock lock(clipboard_life_->mutex);
    clipboard_life_->service = nullptr;
  }
  {
    // Setting the flag under the mutex closes the window between housekeeping's check of it and
    // its wait, where the notification could otherwise be missed. The lock is gone again before
    // the join, because housekeeping needs it after each tick to see the flag.
    std::lock_guard lock(tick_mutex_);
    stopping_ = true;
    tick_cv_.notify_all();
  }
  // The thread is started by the first start_receiver, so a service that never joined a room has
  // nothing to join here.
  if (housekeeping_.joinable()) housekeeping_.join();
  // The resolver thread hands jobs to the shards and the shard and
  // injection threads call back into this service: both end while every
  // member they reach is still here, the resolver first.
  resolver_.stop();
  shards_.stop();
}

// Builds a fresh dispatcher and admission for the room being joined. Both are shared, so a call
// still running on the previous room finishes with the objects it started with.
void Service::start_receiver(RoomContext context) {
  auto dispatcher = std::make_shared<Dispatcher>(core_, clocks_, *this, desk_, revocations_, refusals_,
                                                 context.identity);
  auto admission = std::make_shared<Admission>(core_, clocks_, revocations_, *this, refusals_, context.identity);
  TAVIX_INFO(kTarget, "remote-control: receiver starting for identity '{}' -- Accessibility {}",
             logging::neutralize(context.identity), input_desktop_is_default() ? "GRANTED" : "DENIED");
  {
    // The record is in place before the receiver starts, since packets delivered without a room
    // are dropped.
    std::lock_guard lock(room_mutex_);
    room_ = Room{context, dispatcher, admission};
  }
  {
    std::lock_guard lock(tick_mutex_);
    // One thread serves all rooms: at a second join it is still joinable and is left running.
    if (!housekeeping_.joinable()) housekeeping_ = std::thread([this] { housekeeping(); });
  }
  // Without a view there is no stream to receive from, but the room record stands, so handle_input
  // still finds its admission.
  if (context.view) {
    ReceiverContext receiver{dispatcher, context.generation, context.join_generation, {}};
    receiver.clipboard_stream = [this](const std::string& sender, room::ByteStreamReader reader) {
      handle_clipboard_stream(sender, std::move(reader));
    };
    remote_control::sessions::start_receiver(runtime_, *context.view, std::move(receiver));
  }
}

void Service::housekeeping() {
  set_current_thread_name("tavix-rc-housekeeping");
  std::unique_lock lock(tick_mutex_);
  while (!stopping_) {
    // There is no predicate, so a spurious wake just makes one tick come early. The wait starts
    // after the tick ends, which makes the real period 250 ms plus the time the tick took.
    tick_cv_.wait_for(lock, std::chrono::milliseconds(250));
    if (stopping_) break;
    // Dropped for the tick so that the destructor can set `stopping_` while one is running, and so
    // that no stage is called with this mutex held.
    lock.unlock();
    tick();
    lock.lock();
  }
}

void Service::tick() {
  refusals_.flush();
  desk_.run_due();
  if (auto r = room()) r->dispatcher->run_due();
  // Catches a key or button whose release never came: once its time is up, it is let go by the
  // same path a revocation uses.
  revocations_.release_held_inputs(core_.expire_held_inputs(clocks_.mono_now()), reason::kHeldInputExpired);
  const auto now = clocks_.mono_now();
  rc_latency_telemetry::tick(rc_latency_telemetry::TelemetryRole::host, core_.grant_count() > 0, now);
  rc_latency_telemetry::sweep_controller_sessions(
      [this](std::uint32_t window_id, std::string_view host) { return is_remote_window_shown(window_id, host); }, now);
  // fetch_add returns the count before the addition, hence the `+ 1`. If the limit were 4, ticks
  // that read 0, 1 and 2 would pass, and the one that reads 3 would reset the counter and log.
  if (summary_ticks_.fetch_add(1) + 1 >= kSummaryEveryTicks) {
    summary_ticks_.store(0);
    summary_log();
  }
}

// The stats are taken before the log level is looked at, so the call is made each period even when
// nothing is written. Returns the line it logged, or nothing if there was no summary or info is
// off.
std::optional<std::string> Service::summary_log() {
  const auto summary = replay_summary(shards_.take_stats());
  if (!summary || !logging::level_enabled(logging::Level::info)) return std::nullopt;
  auto line = replay_summary_line(*summary, shards_.high_rate_drops(), resolver_.dropped_high_rate());
  TAVIX_INFO(kTarget, "{}", line);
  return line;
}

std::uint64_t Service::events_handled() const {
  auto r = room();
  return r ? r->dispatcher->events_handled() : 0;
}

// Hands out a copy, so callers use the dispatcher, admission and view without this mutex, and the
// shared pointers stay valid if start_receiver swaps the room meanwhile.
std::optional<Service::Room> Service::room() const {
  std::lock_guard lock(room_mutex_);
  return room_;
}

std::vector<RemoteControlCapability> Service::capabilities(std::uint32_t window_id, RemoteControlTargetKind kind) {
  const auto& sources = session_->share_target_sources;
  // The registry and the catalog fall back separately: a session may bring one of its own and
  // still use capture's for the other.
  return host_capabilities(window_id, kind, sources.registry ? *sources.registry : capture::capture_targets(),
                           sources.catalog ? *sources.catalog : capture::target_catalog());
}

// Returns a copy made under the session lock. Plain fields such as `full_control` are a snapshot,
// while `remote_control_allowed` points to an atomic, so reading it later still gives the current
// value. No joined room and no such share look the same to the caller.
std::optional<session::ShareEntry> Service::share(std::uint32_t window_id) {
  std::lock_guard lock(session_->mutex);
  if (!session_->joined) return std::nullopt;
  for (const auto& s : session_->joined->shares)
    if (s.window_id == window_id) return s;
  return std::nullopt;
}

// --- what the stages ask ----------------------------------------------------

std::optional<std::string> Service::local_identity() {
  // Two sources in turn: the room's own answer, then the identity kept in the joined record.
  // Nothing is returned if neither has one.
  auto r = session_->room_and_identity();
  if (r) return r->second;
  std::lock_guard lock(session_->mutex);
  if (session_->joined) return session_->joined->identity;
  return std::nullopt;
}

// The view is copied under the session lock and asked after the lock is released, so the room is
// not queried with the session mutex held, and the shared pointer keeps the view alive. The other
// participant lookups follow the same pattern.
bool Service::is_remote_participant(std::string_view identity) {
  std::shared_ptr<room::RoomView> view;
  {
    std::lock_guard lock(session_->mutex);
    if (!session_->joined) return false;
    view = session_->joined->view;
  }
  if (!view) return false;
  return view->remote_participants().contains(std::string(identity));
}

std::optional<std::string> Service::participant_session(std::string_view identity) {
  std::shared_ptr<room::RoomView> view;
  {
    std::lock_guard lock(session_->mutex);
    if (!session_->joined) return std::nullopt;
    view = session_->joined->view;
  }
  if (!view) return std::nullopt;
  auto remotes = view->remote_participants();
  auto it = remotes.find(std::string(identity));
  if (it == remotes.end()) return std::nullopt;
  auto sid = it->second.sid();
  // An empty id is reported as none, so that two participants without one are not taken for the
  // same session.
  if (sid.empty()) return std::nullopt;
  return sid;
}

RemoteControlPolicy Service::policy() {
  // The session stores the policy as a number. A value outside the known ones ends in `ask`, so it
  // leads to a question and not to automatic control.
  switch (static_cast<session::RemoteControlPolicy>(session_->remote_control_effective_policy.load())) {
    case session::RemoteControlPolicy::off: return RemoteControlPolicy::off;
    case session::RemoteControlPolicy::automatic: return RemoteControlPolicy::automatic;
    default: return RemoteControlPolicy::ask;
  }
}

bool Service::share_remote_control_allowed(std::uint32_t window_id) {
  auto s = share(window_id);
  // A missing share, a missing flag and a zero flag all count as not allowed.
  return s && s->remote_control_allowed && s->remote_control_allowed->load() != 0;
}

ShareControlMode Service::window_control_mode(std::uint32_t window_id) {
  auto s = share(window_id);
  // A window that is not shared gets the cursor preserving mode, the same as a share without full
  // control.
  return s && s->full_control ? ShareControlMode::fullControl : ShareControlMode::cursorPreserving;
}

std::string Service::participant_display_name(std::string_view identity) {
  std::shared_ptr<room::RoomView> view;
  {
    std::lock_guard lock(session_->mutex);
    if (session_->joined) view = session_->joined->view;
  }
  // Stays empty when no room is joined or the participant is not in it; display_name_for then
  // decides what to show.
  std::string name;
  if (view)
    if (auto remotes = view->remote_participants(); remotes.contains(std::string(identity)))
      name = remotes.at(std::string(identity)).name();
  return session::display_name_for(name);
}

std::optional<std::string> Service::shared_window_title(std::uint32_t window_id) {
  return session_->shared_window_title(window_id);
}

bool Service::input_desktop_is_default() {
  // With no probe supplied the desktop counts as the default one.
  return injection_.input_desktop_is_default ? injection_.input_desktop_is_default() : true;
}

// Shared, and its target still resolves.
bool Service::window_is_shared(std::uint32_t window_id) {
  return session_->share_target_for_window(window_id).has_value();
}

// Returns the text of the first check that fails, or nothing if the request may go on. The order
// is needed: the kind and the share instance are dereferenced further down and are known to be
// present only after the first check.
std::optional<std::string> Service::check_request(const RemoteControlMessage& request) {
  // A controller that names neither the kind nor the share instance it saw
  // cannot be told apart from one aiming at an earlier share.
  if (!request.target_kind || !request.share_instance_id || request.share_instance_id->empty())
    return std::string("controller upgrade required");
  auto target = session_->resolve_share_target_entry(request.window_id, *request.share_instance_id);
  if (!target) return std::string("target share instance is unavailable");
  // Just two kinds are compared here, so a target marked `non_window` has to be requested as a
  // display.
  const auto live = target->non_window ? RemoteControlTargetKind::display : RemoteControlTargetKind::window;
  if (*request.target_kind != live) return std::string("target kind does not match the active share");
  const auto offered = capabilities(request.window_id, *request.target_kind);
  if (offered.empty()) return std::string("target application is outside the supported Windows envelope");
  // One capability in common is enough: a controller with A and B matches a host offering B and C
  // through B. An empty controller list fails, because any_of over nothing is false.
  const bool shared_route = std::any_of(
      request.controller_capabilities.begin(), request.controller_capabilities.end(),
      [&](RemoteControlCapability c) { return std::find(offered.begin(), offered.end(), c) != offered.end(); });
  if (!shared_route) return std::string("controller and host have no compatible control route");
  return std::nullopt;
}

// Both switches have to agree: the overall policy can turn control off for all shares, the share's
// flag just for its own window.
bool Service::control_enabled(std::uint32_t window_id) {
  return policy() != RemoteControlPolicy::off && share_remote_control_allowed(window_id);
}

ShareTargetAnswer Service::visible_share_target(std::uint32_t window_id) {
  using Visible = session::VisibleShareTarget::Kind;
  // The rectangle is passed on only for a visible target; the other answers carry an empty one
  // that must not be used as a position. `not_shared` leaves the switch for the final return.
  const auto answer = session_->visible_share_target(window_id);
  const auto& r = answer.rect;
  switch (answer.kind) {
    case Visible::visible: return {ShareTargetAnswer::Kind::found, {r.x, r.y, r.width, r.height}};
    case Visible::hidden: return {ShareTargetAnswer::Kind::off_screen, {}};
    case Visible::stale: return {ShareTargetAnswer::Kind::unavailable, {}};
    case Visible::not_shared: break;
  }
  return {ShareTargetAnswer::Kind::not_shared, {}};
}

bool Service::is_display_share(std::uint32_t window_id) {
  auto s = share(window_id);
  // Every share kind other than a window counts as a display here, and no share at all answers
  // false.
  return s && s->kind != publisher::ShareKind::window;
}

std::optional<std::uint32_t> Service::owner_pid(std::uint32_t window_id) {
  return session_->resolve_share_target(window_id);
}

// --- what the stages do ---------------------------------------------------

void Service::emit_status_event(const RemoteControlStatusEvent& event, std::string_view lane, bool loud) {
  // `loud` picks the log level and nothing else in this method; a quiet status still reaches the
  // region view and the page.
  TAVIX_LOG(loud ? logging::Level::info : logging::Level::debug, kTarget,
            "remote-control: status emitted ({}) status='{}' window={} controller='{}': {}", lane, event.status,
            event.window_id, logging::neutralize(event.controller_id), logging::neutralize(event.message));
  // A region share's window shows whether it is under control, and by whom.
  capture::emit_control_state(
      events_,
      capture::ControlStatusEvent{event.status, event.window_id,
                                  event.controller_id.empty() ? std::nullopt : std::optional(event.controller_id)});
  events_.emit_all("remote-control-status", parsed(event.serialize()));
}

void Service::publish_activity(std::uint32_t window_id, const std::string& controller, double x, double y,
                               std::string_view activity) {
  std::shared_ptr<room::RoomView> view;
  {
    std::lock_guard lock(session_->mutex);
    if (session_->joined) view = session_->joined->view;
  }
  if (!view) return;
  telepointer::PointerMessage message;
  message.window_id = window_id;
  // The message names the controller, not the local user, though it is published from this
  // machine.
  message.user_id = controller;
  message.x = x;
  message.y = y;
  message.visible = true;
  // Any activity text other than "click" is sent as typing.
  message.activity = activity == "click" ? telepointer::Activity::click : telepointer::Activity::type;
  telepointer::publish(runtime_, std::move(view), message);
}

// May send nothing: should_emit_status decides first, with `force` handed to it. publish_status
// below skips that check.
void Service::send_status(const RemoteControlStatusEvent& event, bool force) {
  if (!should_emit_status(core_, event, force)) return;
  publish_status(event);
}

void Service::publish_status(const RemoteControlStatusEvent& event) { publish(event, true); }

// Shows the status locally first, so the sharer's page learns of it even when it cannot be sent.
// `loud` is handed to the lane as well.
void Service::publish(const RemoteControlStatusEvent& event, bool loud) {
  emit_status_event(event, "local+controller", loud);
  auto r = room();
  const auto identity = local_identity();
  // Sending needs the room record, its view and a local identity. If one is missing, the status
  // ends with this warning and is not kept for a later join.
  if (!r || !r->context.view || !identity) {
    TAVIX_WARN(kTarget, "remote-control: cannot publish status '{}' for window {} to '{}' because no room is joined",
               event.status, event.window_id, logging::neutralize(event.controller_id));
    return;
  }
  // The message is built before it is pushed, so it carries the identity and clock of this moment,
  // whenever the lane sends it.
  lanes_.push(event.controller_id,
              build_host_status_message(core_, event, *identity, clocks_.wall_now(),
                                        [this](std::uint32_t window_id, RemoteControlTargetKind kind) {
                                          return capabilities(window_id, kind);
                                        }),
              r->context.view, loud);
}

// Shares its throttle with publish_failure_notice, so a refusal answered here counts against the
// pair's failure notices too. Revoking the pair resets it.
bool Service::answer_refusal(std::uint32_t window_id, std::string_view sender) {
  return throttle_.pass(window_id, sender, clocks_.mono_now());
}

// The result of admit() becomes `loud`, so it governs how the status is logged, not whether it is
// published.
void Service::send_refusal_status(const RemoteControlStatusEvent& event) {
  publish(event, refusals_.admit(event.controller_id, "statuses sent in answer to refused packets"));
}

// Unlike a refusal status, this one has to pass should_emit_status before it is published at all.
void Service::send_repeated_status(const RemoteControlStatusEvent& event) {
  if (!should_emit_status(core_, event, false)) return;
  publish(event, refusals_.admit(event.controller_id, "statuses repeated in answer to repeated requests"));
}

void Service::emit_local_status(const RemoteControlStatusEvent& event) {
  if (should_emit_status(core_, event, false)) emit_status_event(event, "local");
}

void Service::consent_requested(const ControlConsentRequest& request) {
  events_.emit_all("control-consent-requested", parsed(request.serialize()));
}

void Service::revoke_window_controller(std::uint32_t window_id, std::string_view controller) {
  revocations_.revoke_window_controller(window_id, controller);
}

std::string Service::window_codec_name() {
  auto name = std::string(publisher::publish_codec_name(publisher::force_codec_from_env()));
  // The lambda takes unsigned char because tolower is undefined for negative values other than
  // EOF, which a plain char can hold.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name;
}

void Service::queue_releases(std::vector<ReplayJob> jobs) {
  // Dispatched one at a time in list order. These jobs are made on this side and not sent by a
  // controller, so they carry no reply identity.
  for (auto& j : jobs) shards_.dispatch(std::move(j), std::nullopt);
}

void Service::release_injected_input(const RevokeScope& scope) {
  // The injection hooks are optional, so each is tested before it is called.
  if (injection_.release) injection_.release(scope);
}

void Service::forget_controller_operations(const RevokeScope& scope) {
  auto& ops = remote_control::protocol::ControllerOperations::instance();
  // The window is tested before the controller, so a scope with both would take the window branch
  // and clear the whole window. The pair revocation does not call this; the others pass an empty,
  // a window or a controller scope.
  if (!scope.window_id && !scope.controller) ops.clear();
  else if (scope.window_id) ops.remove_window(*scope.window_id, std::nullopt);
  else ops.remove_peer(*scope.controller);
}

// Just the window part is passed on: revoke_all gives none, revoke_window gives its own.
void Service::forget_share_targets(const RevokeScope& scope) { resolver_.forget_share_targets(scope.window_id); }

void Service::handle_input(const RemoteControlMessage& input, MonoTime arrival) {
  if (auto r = room()) r->admission->handle_input(input, arrival);
}

void Service::handle_input_bundle(const std::string& sender, const InputBundle& bundle) {
  // Held across both accepting and delivering. Otherwise a gap check on another thread could pass
  // later inputs to the dispatcher between the two steps, and they would arrive out of stream
  // order.
  std::lock_guard lock(bundle_delivery_mutex_);
  auto delivery = core_.streams().accept_bundle(sender, bundle, clocks_.mono_now());
  deliver_bundle_inputs(sender, bundle.window_id, std::move(delivery));
}

// Both callers hold `bundle_delivery_mutex_`. The steps are to log what was dropped or recovered,
// release held input after a gap, dispatch what is ready, and arm a timer if the receiver asks for
// one.
void Service::deliver_bundle_inputs(const std::string& sender, std::uint32_t window_id,
                                    remote_control::protocol::StreamDelivery delivery) {
  const auto who = logging::neutralize(sender);
  if (delivery.retired)
    TAVIX_DEBUG(kTarget, "remote-control: dropping input bundle from a retired stream of '{}'", who);
  if (delivery.earlier_slot_count > 0)
    TAVIX_DEBUG(kTarget,
                "remote-control: {} input(s) delivered from a bundle's earlier slots (redundant copy or paced batch) "
                "for window {} from '{}'",
                delivery.earlier_slot_count, window_id, who);
  if (delivery.skipped_count > 0) {
    TAVIX_WARN(kTarget,
               "remote-control: {} input(s) from '{}' for window {} lost past the {}ms gap hold -- skipping ahead and "
               "releasing held input",
               delivery.skipped_count, who, window_id, kStreamGapHold.count());
    // A key or button whose release was lost in the gap must not stay down,
    // unless the first input after the gap keeps it pressed.
    std::optional<RemoteControlMessage> next;
    // The position is an index into `ready`. With three inputs ready and position 1, `next` is the
    // second one, the first past the gap. A position equal to the size means nothing followed the
    // gap, and `next` stays empty.
    if (delivery.gap_position && *delivery.gap_position < delivery.ready.size())
      next = delivery.ready[*delivery.gap_position];
    // Done before the loop below, so a press dispatched by this same call is not among the held
    // input taken here.
    revocations_.release_held_inputs(core_.take_held_inputs_for_gap(window_id, sender, next),
                                     reason::kRedundantInputGap);
  }
  if (auto r = room())
    for (auto& m : delivery.ready) r->dispatcher->handle_packet(sender, std::move(m));
  if (delivery.arm_gap_timer) arm_gap_timer(sender, window_id);
}

void Service::arm_gap_timer(const std::string& sender, std::uint32_t window_id) {
  {
    std::lock_guard lock(gap_timers_mutex_);
    // At most one timer runs per sender and window. If the pair is already in the set, the timer
    // under way will do the check, and this call has nothing to add.
    if (!gap_timers_.emplace(sender, window_id).second) return;
  }
  auto task = gap_timer(life_, sender, window_id);
  runtime_.spawn("remote-control stream gap timer", std::move(task));
}

// The parameters are taken by value because the coroutine outlives the call that made it;
// references to the caller's strings would dangle during the sleep.
Task<void> Service::gap_timer(std::shared_ptr<ServiceLife> life, std::string sender, std::uint32_t window_id) {
  co_await sleep_for(kStreamGapHold);
  // Stays locked through the whole check, so the service cannot be destroyed in the middle of it.
  std::lock_guard lock(life->mutex);
  if (life->service != nullptr) life->service->run_gap_check(sender, window_id);
}

void Service::run_gap_check(const std::string& sender, std::uint32_t window_id) {
  {
    std::lock_guard lock(gap_timers_mutex_);
    // Erased before anything else, even before the early return. deliver_bundle_inputs may need to
    // arm a new timer for the same pair, and with the entry still there that would be skipped.
    gap_timers_.erase({sender, window_id});
  }
  // The room it was armed for may have been left.
  auto r = room();
  // A room joined at generation 4 whose counter now reads 5 is no longer current, so its check is
  // dropped. A room without a counter is not tested.
  if (!r || (r->context.generation && r->context.generation->load() != r->context.join_generation)) return;
  std::lock_guard lock(bundle_delivery_mutex_);
  auto delivery = core_.streams().stream_receiver_gap_check(sender, window_id, clocks_.mono_now());
  deliver_bundle_inputs(sender, window_id, std::move(delivery));
}

// The throttle is asked last of the three gates, so an input that one of the first two turns away
// does not count against the pair. send_status can still suppress a notice that repeats.
void Service::publish_failure_notice(const RemoteControlMessage& input, const RemoteControlStatusEvent& event) {
  if (is_complete_v2(input)) return;
  if (core_.grant_keys_of_window_controller(input.window_id, input.controller_id).empty()) return;
  if (!throttle_.pass(input.window_id, input.controller_id, clocks_.mono_now())) return;
  send_status(event, false);
}

// Turns an error text into a status and a message, then goes through the gates above, so a failure
// may well produce no notice.
void Service::status_for_failure(const RemoteControlMessage& input, std::string_view error) {
  const auto [status, message] = host_status_for_error(error);
  publish_failure_notice(input, status_event(input.controller_id, status, message, input.window_id));
}

void Service::publish_result(const RemoteControlMessage& result) {
  auto r = room();
  if (!r || !r->context.view) return;
  std::optional<MonoTime> admitted;
  // The admission time is looked up under the controller's id, which a result carries as its
  // target. The copy puts that id in place for the lookup, while the result itself is sent
  // unchanged. If no envelope can be formed, the time stays empty and the result still goes out.
  if (auto e = partial_envelope([&] {
        auto m = result;
        m.controller_id = result.target_user_id;
        return m;
      }()))
    admitted = core_.operation_admitted_at(*e);
  runtime_.spawn("remote-control result",
                 remote_control::sessions::publish_result(core_, r->context.view, result, admitted, clocks_));
}

void Service::enqueue_resolve(const RemoteControlMessage& input, std::optional<AdmissionEnvelope> envelope,
                              MonoTime arrival) {
  rc_latency_telemetry::record_host_arrival(input, arrival);
  // The identity goes in twice: as a plain string with a fallback, and as an optional that keeps
  // "unknown" distinct.
  resolver_.enqueue(ResolveJob{input, local_identity().value_or(""), std::move(envelope), local_identity(), arrival});
}

void Service::release_window_keys(std::uint32_t window_id) {
  if (injection_.release) injection_.release(RevokeScope{window_id, std::nullopt});
}

void Service::dispatch_to_replay_shard(ReplayJob job, std::optional<std::string> reply_identity) {
  shards_.dispatch(std::move(job), std::move(reply_identity));
}

InjectionResult Service::inject(const ReplayJob& job, const std::atomic<bool>& cancelled) {
  // A missing hook gives an error result, so the caller sees a failure and not an input that
  // seemed to work.
  if (!injection_.inject) return InjectionResult{"remote input is not available on this host"};
  return injection_.inject(job, cancelled);
}

// --- commands and hooks -----------------------------------------------------

bool Service::answer_consent(std::uint32_t window_id, const std::string& controller, bool approve) {
  return desk_.answer_consent(window_id, controller, approve, RemoteControlReason::consentDenied);
}

bool Service::answer_escalation(std::uint32_t window_id, const std::string& controller) {
  return desk_.take_escalation_request(window_id, controller);
}

std::vector<ControlConsentRequest> Service::open_consent_prompts() { return desk_.open_prompts(); }

void Service::revoke_command(std::uint32_t window_id, const std::string& controller) {
  revocations_.revoke_command(window_id, controller);
}

void Service::revoke_all() {
  revocations_.revoke_all();
  // The arrival times noted by enqueue_resolve belong to inputs whose control has just ended, so
  // they go once the revocation is done.
  rc_latency_telemetry::clear_host_arrivals();
}

void Service::revoke_window(std::uint32_t window_id, std::string_view reason) {
  revocations_.revoke_window(window_id, reason);
}

// The revocations do not reach this hook; they use `release` alone, so a caller that wants
// injection to forget the window has to ask for it here.
void Service::forget_key_targets(std::uint32_t window_id) {
  if (injection_.forget_window) injection_.forget_window(window_id);
}

}  // namespace tavix::remote_control::sessions
