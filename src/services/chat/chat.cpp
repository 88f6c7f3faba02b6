/*
 * Sends chat packets for the pages and forwards received ones to them as events, with the payload
 * in base64 on the pages' side and as raw bytes on the room's. A send is validated, charged to a
 * process-wide rate limiter and then published with an awaited result. Receiving is a coroutine
 * per joined room that filters events by topic, size, sender and rate before emitting. It ends
 * when its receiver closes or when the shared generation counter no longer equals the one recorded
 * at the join.
 */
#include "services/chat/chat.hpp"

#include <mutex>

#include "base/base64.hpp"
#include "base/rate_limiter.hpp"
#include "base/unicode.hpp"
#include "logging/log.hpp"

namespace tavix::chat {
namespace {

constexpr std::string_view kTarget = "desktop_lib::chat";

// One limiter serves all sends in the process, so its mutex has to be held for each use.
struct SendLimiter {
  std::mutex mutex;
  RateLimiter limiter{kMessagesPerSecond, kMessagesPerSecond};
};

SendLimiter& send_limiter() {
  static SendLimiter limiter;
  return limiter;
}

}  // namespace

void reset_send_limiter_for_testing() {
  auto& s = send_limiter();
  std::lock_guard lock(s.mutex);
  s.limiter = RateLimiter(kMessagesPerSecond, kMessagesPerSecond);
}

json::OrderedJson to_json(const ChatMessage& m) {
  json::OrderedJson o;
  o["senderIdentity"] = m.sender_identity;
  // A missing name is written as an explicit null, so the key is present in every message.
  o["senderName"] = m.sender_name ? json::OrderedJson(*m.sender_name) : json::OrderedJson(nullptr);
  o["payloadBase64"] = m.payload_base64;
  return o;
}

Result<std::string> decode_payload(std::string_view payload_base64, const std::vector<std::string>& destinations) {
  auto bytes = base64_decode_checked(payload_base64);
  if (!bytes) return fail("payload is not valid base64: " + bytes.error());
  if (bytes->empty()) return fail("payload is empty");
  // The limit applies to the decoded bytes: 8192 pass and 8193 fail, however long the base64 text
  // is.
  if (bytes->size() > kMaxPayloadBytes)
    return fail("payload is " + std::to_string(bytes->size()) + " bytes; the limit is " +
                std::to_string(kMaxPayloadBytes));
  if (destinations.size() > kMaxDestinations)
    return fail("at most " + std::to_string(kMaxDestinations) +
                " destination identity (a history reply goes to one requester)");
  for (const auto& d : destinations) {
    // The blank test uses the trimmed text but the length test the original; the longest identity
    // accepted is 256 bytes.
    if (trim_white_space(d).empty() || d.size() >= 257) return fail("destination identities must be non-empty");
  }
  return bytes;
}

ChatMessage build_message(std::string_view sender_identity, std::string_view sender_name, std::string_view payload) {
  // A name of white space alone counts as no name; otherwise the trimmed form is what the pages
  // get.
  std::string_view trimmed = trim_white_space(sender_name);
  return {std::string(sender_identity), trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed),
          base64_encode(payload)};
}

Task<Result<void>> chat_publish(std::string payload_base64, std::optional<std::vector<std::string>> destinations,
                                std::function<std::shared_ptr<room::RoomView>()> current_room, Clocks& clocks) {
  std::vector<std::string> to = destinations.value_or(std::vector<std::string>{});
  // Validation comes before the limiter, so a malformed send costs no token.
  auto bytes = decode_payload(payload_base64, to);
  if (!bytes) co_return fail(bytes.error());
  {
    // The token is spent before the room is looked up, so a send without a
    // room still counts against the rate.
    auto& s = send_limiter();
    // The lock ends with this block, before the publish is awaited; holding it across the
    // suspension would block other sends.
    std::lock_guard lock(s.mutex);
    if (!s.limiter.try_acquire("chat", clocks.mono_now()))
      co_return fail("chat is sending too fast; try again in a moment");
  }
  if (!current_room) co_return fail("session state is not available");
  auto room = current_room();
  if (!room) co_return fail("join a room before sending chat");
  // The user is told a message did not go rather than shown it sent: the
  // publish waits for the server's acknowledgement.
  room::DataPacket packet{std::move(*bytes), std::string(kTopic), room::DataPacketKind::Reliable, std::move(to), true};
  auto sent = co_await room->publish_data(std::move(packet));
  if (!sent) co_return fail(sent.error().display());
  co_return Result<void>{};
}

void start_for_room(Runtime& runtime, room::RoomView& room, ReceiveContext context) {
  // The subscription is made during this call, not when the coroutine first runs, so it covers
  // events from here on.
  runtime.spawn("chat receiver", receive_loop(std::move(context), room.subscribe()));
}

Task<void> receive_loop(ReceiveContext ctx, room::RoomEventReceiver receiver) {
  // Each receiver has its own limiter, keyed by sender identity, so one busy sender cannot use up
  // another's allowance.
  RateLimiter limiter(kMessagesPerSecond, kMessagesPerSecond);
  SenderSweep sweep(ctx.clocks->mono_now());
  for (;;) {
    auto next = co_await receiver->receive();
    if (!next) co_return;
    // Checked after each wait, so a receiver left over from an earlier join emits nothing more and
    // exits at its next event.
    if (ctx.generation->load() != ctx.join_generation) {
      TAVIX_DEBUG(kTarget, "chat: receiver exiting for stale room generation");
      co_return;
    }
    auto* data = std::get_if<room::room_event::DataReceived>(&*next);
    if (!data || !data->topic || *data->topic != kTopic || !data->payload) continue;
    // Size and sender are checked before the limiter, so packets dropped for those reasons spend
    // no token.
    if (data->payload->size() > kMaxPayloadBytes) {
      TAVIX_DEBUG(kTarget, "chat: {} byte payload exceeds {}; dropped", data->payload->size(), kMaxPayloadBytes);
      continue;
    }
    if (!data->participant) continue;  // only an authenticated remote sender is trusted
    const auto& sender = *data->participant;
    MonoTime now = ctx.clocks->mono_now();
    const std::string identity = sender.identity();
    // Messages above the sender's rate are dropped without a log line or a reply.
    if (!limiter.try_acquire(identity, now)) continue;
    sweep.maybe_sweep(limiter, now);
    auto message = build_message(identity, sender.name(), *data->payload);
    ctx.events->emit_all("chat-data", to_json(message));
  }
}

}  // namespace tavix::chat
