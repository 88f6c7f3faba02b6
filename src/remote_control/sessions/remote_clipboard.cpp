/*
 * Moves clipboard text over byte streams and asks a window's owner for a copy. Both commands first
 * pass through clipboard_target(), which yields the window, the grant token and the share instance
 * or the first error. A paste then reads and checks the local text and sends it as a stream; a
 * copy records a pending grant and publishes a request. read_clipboard_stream() is the receiving
 * end. The installed clipboard functions and stream sender are process-wide and are copied out
 * under one mutex before use.
 */
#include "remote_control/sessions/remote_clipboard.hpp"

#include <mutex>

#include "base/random.hpp"
#include "remote_control/protocol/clipboard_request.hpp"
#include "remote_control/sessions/dispatch.hpp"

namespace tavix::remote_control::sessions {

namespace {

constexpr std::string_view kUnavailable = "clipboard unavailable";

// Guards both globals below. It is held only to copy or replace them, never while an installed
// function runs or a coroutine waits.
std::mutex g_access_mutex;
ClipboardAccess g_access;
ClipboardStreamSender g_sender;

std::uint64_t wall_ms_now() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock set before the epoch gives a negative count, which the cast would turn into a huge
  // number: -1 would become 18446744073709551615.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The steps the paste and the copy share: the open window, a grant token,
// an application-window share. Its owner, the local identity, the room and
// the share instance.
struct ClipboardTarget {
  RemoteWindowTarget window;
  std::string grant_token;
  std::optional<std::string> share_instance_id;
};

// Checks in a fixed order and returns the first failure: window, token, then share instance. The
// instance lookup needs the owner identity found by the first step, not the optional one the
// caller passed.
Result<ClipboardTarget> clipboard_target(session::SessionState* session, const RemoteWindows& windows,
                                         std::uint32_t window_id, const std::optional<std::string>& owner,
                                         const std::optional<std::string>& grant_token) {
  auto window = resolve_remote_window(session, windows, window_id, owner);
  if (!window) return fail(window.error());
  // An empty token counts as no token, so neither command sends a message without one.
  if (!grant_token || grant_token->empty()) return fail("remote-control grant is not active");
  auto instance = resolve_clipboard_target(windows, window_id, window->owner_identity);
  if (!instance) return fail(instance.error());
  return ClipboardTarget{std::move(*window), *grant_token, std::move(*instance)};
}

// The reader's next item in a struct: a wait on two operations merges a
// variant result into its own alternatives, which would make every item
// but a chunk look like the deadline.
struct NextItem {
  room::NextChunk item;
};
Task<NextItem> next_of(room::ByteStreamReader& reader) {
  auto item = co_await reader.next_chunk();
  NextItem next;
  next.item = std::move(item);
  co_return next;
}

}  // namespace

std::optional<ClipboardStreamAttributes> clipboard_stream_attributes(const room::ByteStreamInfo& info) {
  return remote_control::protocol::read_clipboard_stream_header(info.topic, info.mime_type, info.total_length,
                                                                info.attributes);
}

Task<std::optional<std::string>> read_clipboard_stream(room::ByteStreamReader& reader, std::uint64_t total,
                                                       std::chrono::steady_clock::duration window) {
  // One deadline covers the whole stream, not each chunk. With a window of 10 s and a first chunk
  // after 4 s, the next wait gets 6 s, so a sender cannot stretch the read by trickling chunks.
  const auto deadline = std::chrono::steady_clock::now() + window;
  std::string text;
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return std::nullopt;
    auto wait = with_timeout(next_of(reader), left);
    auto boxed = co_await std::move(wait);
    if (!boxed) co_return std::nullopt;
    auto* next = &boxed->item;
    if (auto* bytes = std::get_if<std::string>(next)) {
      const auto length = text.size() + bytes->size();
      // Tested before the append, so the buffer never grows past either bound. With 5 bytes
      // announced, chunks of 3 and 3 fail here because 6 > 5.
      if (length > total || length > kClipboardTextLimit) co_return std::nullopt;
      text += *bytes;
    } else if (std::holds_alternative<room::StreamError>(*next)) {
      co_return std::nullopt;
    } else {
      break;
    }
  }
  // The stream ended early: 3 bytes received of 5 announced is a failure, not a shorter text.
  if (text.size() != total) co_return std::nullopt;
  // The text is checked only once complete, because a chunk may end in the middle of a UTF-8
  // character.
  if (!check_text(ClipboardContent{text, false})) co_return std::nullopt;
  co_return text;
}

void install_clipboard_access(ClipboardAccess access) {
  std::lock_guard lock(g_access_mutex);
  g_access = std::move(access);
}

ClipboardAccess clipboard_access() {
  ClipboardAccess a;
  {
    std::lock_guard lock(g_access_mutex);
    a = g_access;
  }
  if (!a.read) a.read = []() -> Result<ClipboardContent> { return fail(std::string(kUnavailable)); };
  if (!a.write) a.write = [](const std::string&) -> Result<void> { return fail(std::string(kUnavailable)); };
  if (!a.sequence) a.sequence = [] { return std::uint32_t{0}; };
  if (!a.held_by) a.held_by = [](std::uint32_t) { return false; };
  return a;
}

RemoteClipboardState& remote_clipboard_state() {
  static RemoteClipboardState state;
  return state;
}

void install_clipboard_stream_sender(ClipboardStreamSender sender) {
  std::lock_guard lock(g_access_mutex);
  g_sender = std::move(sender);
}

Task<Result<void>> send_clipboard_stream(std::shared_ptr<room::RoomView> room, std::string text,
                                         room::ByteStreamOptions options) {
  ClipboardStreamSender sender;
  {
    std::lock_guard lock(g_access_mutex);
    sender = g_sender;
  }
  // An installed sender replaces the room path entirely, and its result is returned unchanged. The
  // room path adds a prefix to its error.
  if (sender) {
    auto sent = sender(std::move(room), std::move(text), std::move(options));
    co_return co_await std::move(sent);
  }
  auto local = room->local_participant();
  auto sent = co_await local.send_bytes(std::move(text), std::move(options));
  if (!sent) co_return fail("publish remote clipboard text stream: " + sent.error().display());
  co_return Result<void>{};
}

room::ByteStreamOptions clipboard_stream_options(const std::string& to, std::uint32_t window_id,
                                                 const std::string& operation_id, const std::string& grant_token,
                                                 bool paste, std::uint64_t length) {
  room::ByteStreamOptions o;
  o.topic = std::string(kClipboardTopic);
  o.mime_type = std::string(kClipboardMimeType);
  o.attributes = remote_control::protocol::clipboard_stream_attribute_map(
      ClipboardStreamAttributes{operation_id, grant_token, length, window_id, paste});
  // The same length goes into the attributes and the stream header. It must count bytes, not
  // characters, since the reader compares it with the bytes received.
  o.total_length = length;
  o.destination_identities = {to};
  return o;
}

Task<Result<void>> send_clipboard_text(Runtime& runtime, std::shared_ptr<session::SessionState> session,
                                       RemoteWindows windows, std::uint32_t window_id, std::optional<std::string> owner,
                                       std::optional<std::string> grant_token) {
  // The target is checked before the clipboard is read, so a refused paste never touches the local
  // clipboard.
  auto target = clipboard_target(session.get(), windows, window_id, owner, grant_token);
  if (!target) co_return fail(target.error());
  const auto access = clipboard_access();
  // The blocking task gets a pointer into this coroutine's frame, so `access` has to stay alive
  // until the await below has finished.
  const ClipboardAccess* a = &access;
  auto reading = run_blocking(runtime, [a] { return a->read(); });
  auto content = co_await std::move(reading);
  // The reader's own error is replaced by the general text; only the errors of check_text() reach
  // the caller as they are.
  if (!content) co_return fail(std::string(kUnavailable));
  auto text = check_text(*content);
  if (!text) co_return fail(text.error());
  // A failing random source leaves no operation id to send under.
  const auto operation_id = try_random_hex_id(16);
  if (!operation_id) co_return fail(std::string(kUnavailable));
  // The size is taken here, before the next statement moves the text away.
  auto options = clipboard_stream_options(target->window.owner_identity, window_id, *operation_id, target->grant_token,
                                          true, text->size());
  auto sent = send_clipboard_stream(target->window.room, std::move(*text), std::move(options));
  co_return co_await std::move(sent);
}

Task<Result<void>> request_clipboard_copy(std::shared_ptr<session::SessionState> session, RemoteWindows windows,
                                          std::uint32_t window_id, std::optional<std::string> owner,
                                          std::optional<std::string> grant_token, MonoTime now) {
  auto target = clipboard_target(session.get(), windows, window_id, owner, grant_token);
  if (!target) co_return fail(target.error());
  // The clipboard's sequence before the request is kept with the grant. Without a usable number
  // the copy is refused before anything is stored or sent.
  const auto sequence = clipboard_access().sequence();
  if (sequence == 0) co_return fail(std::string(kUnavailable));
  const auto made = try_random_hex_id(16);
  if (!made) co_return fail(std::string(kUnavailable));
  const std::string& operation_id = *made;
  auto& state = remote_clipboard_state();
  // Stored before the request goes out: the answer may arrive before publish_data() returns, and
  // it needs the pending entry to be there.
  state.grant_cache_store(ClipboardGrant{operation_id, target->window.owner_identity, target->grant_token,
                                         now + kClipboardOperationLife, sequence, window_id});
  remote_control::protocol::RemoteClipboardCopyRequest request;
  request.v = 1;
  request.target_user_id = target->window.owner_identity;
  request.controller_id = target->window.local_identity;
  request.window_id = window_id;
  request.seq = wall_ms_now();
  request.grant_token = target->grant_token;
  request.kind = "copy";
  request.operation_id = operation_id;
  request.target_kind = RemoteControlTargetKind::window;
  request.share_instance_id = target->share_instance_id;
  // A share announced without an instance id is addressed by window alone.
  if (!request.share_instance_id) request.target_kind.reset();
  room::DataPacket packet{request.serialize(),
                          std::string(remote_control::protocol::kRemoteControlTopic),
                          room::DataPacketKind::Reliable,
                          {target->window.owner_identity}};
  auto sent = co_await target->window.room->publish_data(std::move(packet));
  if (!sent) {
    // No answer can be expected for a request that failed to go out, so its pending entry is taken
    // back by operation id.
    state.grant_cache_remove_operation(operation_id);
    co_return fail("publish remote clipboard Copy request: " + sent.error().display());
  }
  co_return Result<void>{};
}

}  // namespace tavix::remote_control::sessions
