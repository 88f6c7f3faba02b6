#pragma once
// Clipboard text between a controller and the sharer of a window: a paste
// sends the controller's text to the sharer, who puts it on its clipboard
// and replays the paste shortcut; a copy asks the sharer to replay the copy
// shortcut and send back what the window copied. The text travels as one
// byte stream on "tavix.remote-control.clipboard-text" with exactly four
// attributes; at most 1 MiB of UTF-8 without NUL, within 10 s.
//
// Reading a stream never reserves what its header announces: the buffer
// grows with what arrived, and a chunk past the announced length or the
// limit ends it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/expected.hpp"
#include "base/runtime.hpp"
#include "remote_control/protocol/clipboard_stream.hpp"
#include "remote_control/sessions/clipboard_state.hpp"
#include "remote_control/sessions/controller_send.hpp"
#include "rtc/room/room.hpp"
#include "session/state/session_state.hpp"

namespace tavix::remote_control::sessions {

using remote_control::protocol::ClipboardStreamAttributes;
using remote_control::protocol::kClipboardMimeType;
inline constexpr std::chrono::seconds kClipboardStreamWindow{10};
// How long the sharer waits for the window to copy after the shortcut.
inline constexpr std::chrono::seconds kCopyWait{2};

// The header of a clipboard stream, or none (the check is
// `remote_control::protocol::read_clipboard_stream_header`).
std::optional<ClipboardStreamAttributes> clipboard_stream_attributes(const room::ByteStreamInfo& info);

// The whole text of a stream whose header announced `total` bytes, or none
// when it fails: not complete within `window`, a chunk past `total` or the
// limit, fewer bytes at the end, a stream error, invalid UTF-8 or a NUL.
Task<std::optional<std::string>> read_clipboard_stream(room::ByteStreamReader& reader, std::uint64_t total,
                                                       std::chrono::steady_clock::duration window);

// The system clipboard as remote control uses it. `sequence` counts changes
// of the clipboard's owner (0: the clipboard cannot be followed);
// `held_by` tells whether a process's client holds it now.
struct ClipboardAccess {
  std::function<Result<ClipboardContent>()> read;
  std::function<Result<void>(const std::string& text)> write;
  std::function<std::uint32_t()> sequence;
  std::function<bool(std::uint32_t pid)> held_by;
};
// The process's clipboard access; unset functions answer "clipboard
// unavailable".
void install_clipboard_access(ClipboardAccess access);
ClipboardAccess clipboard_access();

// The process's remote clipboard bookkeeping.
RemoteClipboardState& remote_clipboard_state();

// How a clipboard stream leaves: the room's local participant, or a test's.
using ClipboardStreamSender = std::function<Task<Result<void>>(std::shared_ptr<room::RoomView> room, std::string text,
                                                               room::ByteStreamOptions options)>;
void install_clipboard_stream_sender(ClipboardStreamSender sender);
Task<Result<void>> send_clipboard_stream(std::shared_ptr<room::RoomView> room, std::string text,
                                         room::ByteStreamOptions options);

// The stream options of a clipboard text to `to`.
room::ByteStreamOptions clipboard_stream_options(const std::string& to, std::uint32_t window_id,
                                                 const std::string& operation_id, const std::string& grant_token,
                                                 bool paste, std::uint64_t length);

// The controller's commands. Both find the open remote window, need a grant
// token, refuse a display share, and address the window's owner alone.
// The paste sends the local clipboard's text (read on the blocking pool); the copy stores the pending
// copy and sends the request, whose answer arrives later as a stream.
Task<Result<void>> send_clipboard_text(Runtime& runtime, std::shared_ptr<session::SessionState> session,
                                       RemoteWindows windows, std::uint32_t window_id, std::optional<std::string> owner,
                                       std::optional<std::string> grant_token);
Task<Result<void>> request_clipboard_copy(std::shared_ptr<session::SessionState> session, RemoteWindows windows,
                                          std::uint32_t window_id, std::optional<std::string> owner,
                                          std::optional<std::string> grant_token, MonoTime now);

}  // namespace tavix::remote_control::sessions
