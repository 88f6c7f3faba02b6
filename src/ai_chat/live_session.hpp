#pragma once
// A session's start and its run: the checks, the model access, the slot
// claim, the WebSocket opened within 15 s (a stop while connecting wins),
// the setup message first in the outgoing queue, the digest worker, and
// then two tasks until the end: the live loop, which reads the service and
// decides the end reason, and the connection writer, the socket's only
// writer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ai_chat/ax_digest.hpp"
#include "ai_chat/model_access.hpp"
#include "ai_chat/model_socket.hpp"
#include "ai_chat/session.hpp"
#include "ai_chat/settings.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"

namespace tavix::ai_chat {

inline constexpr std::chrono::seconds kSessionLimit{300};
inline constexpr std::chrono::seconds kConnectLimit{15};

struct AiChatStartResult {
  bool started = false;
  EndReason reason = EndReason::error;  // when not started
};
json::OrderedJson to_json(const AiChatStartResult& r);

// The class of a close reason: quota, mint-failed, model-unavailable or
// error.
EndReason close_reason_class(std::string_view reason);

// Whether TAVIX_AI_CONTROL arms the window tools: trimmed, exactly "1".
bool control_armed(const std::optional<std::string>& value);

// What the live loop asks of the assistant's voice, tool calls, topic and
// the meeting microphone. Each is optional.
struct LiveHooks {
  std::function<void(std::uint32_t window_id)> voice_start;
  std::function<void(const std::string& pcm24k)> play_locally;
  std::function<void(const std::string& pcm24k)> voice_enqueue;
  std::function<void()> stop_local_playout;
  std::function<void()> voice_interrupt;
  std::function<bool()> local_voice_audible;
  std::function<void(bool ducked)> duck_microphone;
  std::function<void(std::uint32_t window_id, std::vector<protocol::FunctionCall> calls)> queue_tool_calls;
  std::function<void(std::uint32_t window_id, std::uint64_t seconds_left)> announce_active;
};

struct StartEnvironment {
  Executor executor;
  SessionSlot* slot = &process_slot();
  Clocks* clocks = &system_clocks();
  std::function<AiChatSettings()> settings = [] { return settings::snapshot(); };
  // None: no session state to ask ("error").
  std::function<bool(std::uint32_t window_id)> is_window_shared;
  std::function<std::optional<std::string>()> local_identity;
  std::function<Task<expected<ModelAccess, EndReason>>(const AiChatSettings&)> model_access;
  std::string endpoint_authority{built_in_model_endpoint()};
  std::chrono::milliseconds connect_limit{kConnectLimit};
  std::function<std::optional<std::string>(const char* name)> env;  // null: the process environment
  TreeReader tree_reader;                                           // null: no digests
  DigestWorkerOptions digest_options;
  std::function<std::uint64_t()> begin_control_session;
  LiveHooks hooks;
};

Task<AiChatStartResult> start_session(StartEnvironment env, std::uint32_t window_id,
                                      std::optional<std::string> starter_identity);

}  // namespace tavix::ai_chat
