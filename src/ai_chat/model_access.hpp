#pragma once
// How one start of the assistant reaches the model service: a token minted
// by the backend for the joined room ("hosted"), else the user's own key
// ("byok"), and the WebSocket address that goes with it. The token, the key
// and the room credential reach no log line and are kept by nobody once
// the start is over.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ai_chat/session.hpp"
#include "base/expected.hpp"
#include "base/runtime.hpp"
#include "services/transport/backend_http.hpp"

namespace tavix::ai_chat {

inline constexpr std::string_view kBuiltInModel = "models/gemini-3.1-flash-live-preview";

enum class AiChatSessionMode { hosted, byok };
std::string_view mode_text(AiChatSessionMode m);

struct ModelAccess {
  AiChatSessionMode mode = AiChatSessionMode::byok;
  std::string credential;
  std::string model;
};

struct AiTokenResponse {
  std::string token;
  std::optional<std::string> model;
};
// Exactly one object; `token` a string, `model` a string or null; others
// ignored.
std::optional<AiTokenResponse> parse_token_response(std::string_view body);

// What a start knows when it asks: each absent when missing.
struct ModelAccessInputs {
  std::optional<std::string> backend_origin;
  std::optional<std::string> room_name;
  std::optional<std::string> identity;
  std::optional<std::string> room_credential;
  std::optional<std::string> user_key;  // as stored
};

// One exchange with the backend; the default is the process's shared
// client.
using TokenSender = std::function<Task<transport::backend_http::Outcome>(transport::backend_http::Request,
                                                                         std::chrono::milliseconds limit)>;

struct ModelAccessOptions {
  std::chrono::milliseconds token_limit{12000};
  TokenSender send;  // null: the process backend's client
};

Task<expected<ModelAccess, EndReason>> obtain_model_access(ModelAccessInputs inputs, ModelAccessOptions options = {});

// "host" or "host:port" of the model service's WebSocket endpoint, a build
// setting.
std::string_view built_in_model_endpoint();
// wss://<authority><path>?key=… or ?access_token=…, the credential as it is.
std::string model_endpoint_url(const ModelAccess& access, std::string_view authority = built_in_model_endpoint());

}  // namespace tavix::ai_chat
