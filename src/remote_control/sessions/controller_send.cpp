/*
 * Builds the controller's outgoing messages and publishes them to the host over the joined room. A
 * window is first resolved to its room and owner through the installed `RemoteWindows` callbacks,
 * and those identities then address the message. `send_draft` offers each message to the core's
 * stream queue: what the queue does not take is published at once by itself, the rest travels in
 * bundles that are sent twice and followed by trailing bundles from spawned tasks. Those tasks
 * hold the room by shared pointer but the core and runtime by reference, so both must outlive
 * them.
 */
#include "remote_control/sessions/controller_send.hpp"

#include <fmt/format.h>

#include <mutex>
#include <variant>

#include "base/json.hpp"
#include "logging/log.hpp"
#include "logging/redact.hpp"
#include "remote_control/protocol/controller.hpp"
#include "remote_control/sessions/publish.hpp"

namespace tavix::remote_control::sessions {

namespace {

constexpr std::string_view kTarget = "desktop_lib::remote_control";

std::mutex g_windows_mutex;
RemoteWindows g_windows;

std::string not_open(std::uint32_t window_id) { return fmt::format("remote window {} is not open", window_id); }

// In UTF-8 the bytes after a character's first have 10 as their top bits. For é (C3 A9), A9 & C0
// is 80 and counts as a continuation, while C3 & C0 is C0 and does not.
bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

std::uint64_t wall_ms(WallTime t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // A clock set before the epoch gives a negative count, which the unsigned cast would turn into a
  // huge value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

void install_remote_windows(RemoteWindows windows) {
  std::lock_guard lock(g_windows_mutex);
  g_windows = std::move(windows);
}

// Hands out a copy, so callers run the callbacks without holding the mutex, and a later install
// does not change a copy already taken.
RemoteWindows remote_windows() {
  std::lock_guard lock(g_windows_mutex);
  return g_windows;
}

Result<RemoteWindowTarget> resolve_remote_window(session::SessionState* session, const RemoteWindows& windows,
                                                 std::uint32_t window_id, const std::optional<std::string>& owner) {
  if (!session) return fail("session state is not available");
  RemoteWindowTarget target;
  auto joined = session->view_and_identity();
  if (!joined) return fail("join a room before using remote control");
  target.room = std::move(joined->first);
  target.local_identity = std::move(joined->second);
  // A callback that is not set is treated like a window that is not open, instead of being called
  // while empty.
  const auto share = windows.share_target ? windows.share_target(window_id, owner) : std::nullopt;
  if (!share) return fail(not_open(window_id));
  target.owner_identity = share->owner_identity;
  return target;
}

Result<std::optional<std::string>> resolve_clipboard_target(const RemoteWindows& windows, std::uint32_t window_id,
                                                            const std::string& owner) {
  const auto share = windows.share_target ? windows.share_target(window_id, owner) : std::nullopt;
  if (!share || share->owner_identity != owner) return fail(not_open(window_id));
  if (share->is_display) return fail("remote clipboard requires an application-window share");
  // Success may still carry no id, when the share has none; callers must tell that apart from the
  // failures above.
  return share->share_instance_id;
}

RemoteControlMessage message_from_draft(const RemoteControlDraft& d, const std::string& local,
                                        const std::string& owner) {
  RemoteControlMessage m;
  m.v = 1;
  m.kind = d.kind;
  m.action = d.action;
  // Both identities come from the arguments, not from the draft: the target is the window's owner
  // and the controller is the local user.
  m.target_user_id = owner;
  m.controller_id = local;
  m.window_id = d.window_id;
  m.seq = d.seq;
  m.target_kind = d.target_kind;
  m.share_instance_id = d.share_instance_id;
  m.controller_capabilities = d.controller_capabilities;
  m.x = d.x;
  m.y = d.y;
  m.button = d.button;
  m.buttons = d.buttons;
  m.click_count = d.click_count;
  m.delta_x = d.delta_x;
  m.delta_y = d.delta_y;
  m.delta_mode = d.delta_mode;
  m.key = d.key;
  m.code = d.code;
  m.repeat = d.repeat;
  m.location = d.location;
  m.text = d.text;
  m.grant_token = d.grant_token;
  m.sent_at_ms = d.sent_at_ms;
  m.modifiers = d.modifiers;
  return m;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if (!continuation(c)) ++n;
  return n;
}

// Cuts only where a character starts, so no UTF-8 sequence is split. With cap 2, "aébc" gives "aé"
// (three bytes) and "bc". Empty text gives one empty piece, not an empty list.
std::vector<std::string> split_text_chunks(std::string_view text, std::size_t cap) {
  std::vector<std::string> pieces;
  // With a cap of 0 the test below would match only at the first character, giving an empty piece
  // and then the whole text uncut.
  if (cap == 0) cap = 1;
  std::size_t start = 0;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (continuation(static_cast<unsigned char>(text[i]))) continue;
    // The cut waits until a further character arrives, so text that fills its last piece exactly
    // leaves no empty piece behind.
    if (chars == cap) {
      pieces.emplace_back(text.substr(start, i - start));
      start = i;
      chars = 0;
    }
    ++chars;
  }
  pieces.emplace_back(text.substr(start));
  return pieces;
}

RemoteControlMessage control_message(std::uint32_t window_id, const std::string& owner, const std::string& local,
                                     bool active, bool escalation, WallTime now) {
  RemoteControlMessage m;
  m.v = 1;
  // An escalation is sent as a request even when `active` is false; only the reason sets it apart.
  m.kind = active || escalation ? remote_control::protocol::RemoteControlType::request
                                : remote_control::protocol::RemoteControlType::release;
  if (escalation) m.reason = remote_control::protocol::RemoteControlReason::requestEscalation;
  m.target_user_id = owner;
  m.controller_id = local;
  m.window_id = window_id;
  // The sequence number follows the caller's `now`, while the send time is read from the system
  // clock here, so the two can differ.
  m.seq = wall_ms(now);
  m.sent_at_ms = wall_ms(system_clocks().wall_now());
  return m;
}

Result<void> apply_overlay_step(const RemoteWindows& windows, RemoteControlMessage& request, std::uint32_t window_id,
                                const std::string& owner) {
  remote_control::protocol::RemoteWindowLookups lookups;
  // The lookups capture `windows` by reference and are meant only for the call below; they must
  // not be kept beyond this function.
  lookups.share_target = [&](std::uint32_t id,
                             std::string_view who) -> std::optional<remote_control::protocol::RequestShareTarget> {
    const auto share = windows.share_target ? windows.share_target(id, std::string(who)) : std::nullopt;
    if (!share) return std::nullopt;
    return remote_control::protocol::RequestShareTarget{
        share->share_instance_id, share->is_display ? remote_control::protocol::RemoteControlTargetKind::display
                                                    : remote_control::protocol::RemoteControlTargetKind::window};
  };
  lookups.listed = [&](std::uint32_t id, std::string_view who) { return windows.listed && windows.listed(id, who); };
  return remote_control::protocol::stamp_share_target(window_id, owner, request, lookups);
}

void emit_status_event(shell::UiEvents& events, const RemoteControlStatusEvent& event) {
  TAVIX_INFO(kTarget, "remote-control: status emitted (local) status='{}' window={} controller='{}': {}", event.status,
             event.window_id, logging::neutralize(event.controller_id), logging::neutralize(event.message));
  auto payload = json::parse_strict_ordered(event.serialize());
  // If the serialized event does not parse, the pages still get the event, with an empty object as
  // its payload.
  events.emit_all("remote-control-status", payload ? std::move(*payload) : json::OrderedJson::object());
}

Result<void> controller_status_timeout(session::SessionState* session, const RemoteWindows& windows,
                                       shell::UiEvents& events, std::uint32_t window_id,
                                       const std::optional<std::string>& owner) {
  auto target = resolve_remote_window(session, windows, window_id, owner);
  if (!target) return fail(target.error());
  TAVIX_WARN(kTarget,
             "remote-control: controller timeout waiting for active status for window {} controller='{}' "
             "target='{}' (controller-side request budget elapsed; {}ms without consent, longer while "
             "awaitingConsent)",
             window_id, logging::neutralize(target->local_identity), logging::neutralize(target->owner_identity),
             kControllerRequestBudgetMs);
  if (!windows.set_overlay) return fail(fmt::format("control overlay for window {} is not open", window_id));
  // The overlay goes off before the failure is announced; if that fails, its error is returned and
  // no status is emitted.
  if (auto off = windows.set_overlay(window_id, owner, false); !off) return off;
  RemoteControlStatusEvent event;
  // Both identity fields name the window's owner, not the local user that the log line above gives
  // as the controller.
  event.controller_id = target->owner_identity;
  event.owner_identity = target->owner_identity;
  event.message = std::string(kRequestTimedOutMessage);
  event.status = "requestFailed";
  event.window_id = window_id;
  emit_status_event(events, event);
  return {};
}

Task<Result<void>> send_draft(Runtime& runtime, RemoteControlCore& core, std::shared_ptr<room::RoomView> room,
                              RemoteControlMessage message) {
  const auto now = std::chrono::steady_clock::now();
  auto queued = core.streams().queue_stream_input(message, now);
  if (!queued) {
    auto direct = encode_and_publish(core, room, std::move(message));
    co_return co_await std::move(direct);
  }

  const std::string destination = message.target_user_id;
  const auto window_id = message.window_id;
  const std::string stream_id = queued->first;
  const auto outcome = queued->second;
  if (const auto* now_bundle = std::get_if<remote_control::protocol::SendNow>(&outcome)) {
    auto first_copy = publish_bundle(room, now_bundle->bundle, destination);
    auto first = co_await std::move(first_copy);
    // A failed first copy goes back to the caller, and neither the second copy nor the trailing
    // bundles follow.
    if (!first) co_return first;
    // The second copy is for a lossy lane's drop; its own loss changes nothing.
    auto second_copy = publish_bundle(room, now_bundle->bundle, destination);
    (void)co_await std::move(second_copy);
    // Spawned rather than awaited, so the caller has its answer after the two copies and does not
    // sit through the trailing delays.
    runtime.spawn("remote-control trailing bundles",
                  trailing_bundle_task(core, stream_id, destination, room, now_bundle->bundle_number, window_id));
    co_return Result<void>{};
  }
  // Here success means that the input is queued, not that it was sent. An outcome that is neither
  // of the two kinds starts nothing and also reports success.
  if (const auto* after = std::get_if<remote_control::protocol::SendAfter>(&outcome)) {
    runtime.spawn("remote-control paced bundle",
                  paced_bundle_task(runtime, core, destination, stream_id, after->delay, room, window_id));
  }
  co_return Result<void>{};
}

Task<void> paced_bundle_task(Runtime& runtime, RemoteControlCore& core, std::string destination, std::string stream_id,
                             std::chrono::nanoseconds delay, std::shared_ptr<room::RoomView> room,
                             std::uint32_t window_id) {
  co_await sleep_for(delay);
  // The bundle is fetched after the sleep, not passed in, so the core decides at send time what
  // goes out; with none to send, the task ends.
  auto paced = core.streams().paced_bundle(window_id, destination, stream_id, std::chrono::steady_clock::now());
  if (!paced) co_return;
  auto first_copy = publish_bundle(room, paced->bundle, destination);
  auto first = co_await std::move(first_copy);
  // `send_draft` has already returned by now, so a failure can only be logged; it also skips the
  // second copy and the trailing bundles.
  if (!first) {
    TAVIX_WARN(kTarget, "remote-control: paced input bundle publish failed: {}", first.error());
    co_return;
  }
  auto second_copy = publish_bundle(room, paced->bundle, destination);
  (void)co_await std::move(second_copy);
  runtime.spawn("remote-control trailing bundles",
                trailing_bundle_task(core, stream_id, destination, room, paced->bundle_number, window_id));
}

Task<void> trailing_bundle_task(RemoteControlCore& core, std::string stream_id, std::string destination,
                                std::shared_ptr<room::RoomView> room, std::uint64_t bundle_number,
                                std::uint32_t window_id) {
  const auto started = std::chrono::steady_clock::now();
  for (auto offset : {remote_control::protocol::kTrailingFirst, remote_control::protocol::kTrailingSecond}) {
    // Offsets count from the start of the task, so publishing time does not add up. Were they 20
    // and 50 ms and the first publish took 10 ms, the second wait would be 20 ms. A moment already
    // past is not waited for.
    const auto wait = started + offset - std::chrono::steady_clock::now();
    if (wait > std::chrono::nanoseconds::zero()) co_await sleep_for(wait);
    auto bundle = core.streams().trailing_bundle(window_id, destination, stream_id, bundle_number,
                                                 std::chrono::steady_clock::now());
    // When the core has no trailing bundle for this number, the remaining round is dropped too.
    if (!bundle) co_return;
    auto copy = publish_bundle(room, std::move(*bundle), destination);
    auto sent = co_await std::move(copy);
    // A failed publish does not end the loop: the later round still gets its try.
    if (!sent) TAVIX_DEBUG(kTarget, "remote-control: trailing input bundle publish failed: {}", sent.error());
  }
}

}  // namespace tavix::remote_control::sessions
