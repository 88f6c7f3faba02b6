/*
 * Settles which credential and model one start of the assistant uses. obtain_model_access asks the
 * backend first through request_token, which sends the identity and room as JSON and gives the
 * body of a 2xx answer to parse_token_response. A failure there is kept as an EndReason, and the
 * user's own key is tried next; the reason goes back to the caller only when that key is missing
 * or blank too. model_endpoint_url then builds the address, whose path and query parameter follow
 * the chosen mode.
 */
#include "ai_chat/model_access.hpp"

#include "base/json.hpp"
#include "base/unicode.hpp"
#include "logging/log.hpp"

#ifndef TAVIX_AI_MODEL_ENDPOINT
#define TAVIX_AI_MODEL_ENDPOINT "generativelanguage.googleapis.com"
#endif

namespace tavix::ai_chat {

namespace {

constexpr const char* kTarget = "desktop_lib::ai_chat::commands";

// The hosted request's answer.
Task<expected<ModelAccess, EndReason>> request_token(const ModelAccessInputs& in, const ModelAccessOptions& options) {
  // Dereferences four optionals unchecked: obtain_model_access calls this only when the origin,
  // room, identity and room credential are all set.
  json::OrderedJson body = json::OrderedJson::object();
  body["identity"] = *in.identity;
  body["room"] = *in.room_name;
  transport::backend_http::Request request;
  request.url = *in.backend_origin + "/api/ai-token";
  request.body = json::dump(body);
  request.bearer = *in.room_credential;

  transport::backend_http::Outcome outcome;
  if (!transport::backend_http::serialize_url(request.url)) {
    co_return unexpected(EndReason::offline);  // no request can be formed
  } else if (options.send) {
    outcome = co_await options.send(std::move(request), options.token_limit);
  } else {
    outcome = co_await transport::backend_http::process_backend().client().send(request, options.token_limit,
                                                                                options.token_limit);
  }
  // Anything but a Reply means no HTTP answer came back, so it counts as offline whatever the
  // cause.
  const auto* reply = std::get_if<transport::backend_http::Reply>(&outcome);
  if (reply == nullptr) co_return unexpected(EndReason::offline);
  if (reply->status >= 200 && reply->status <= 299) {
    auto parsed = parse_token_response(reply->body);
    if (!parsed) co_return unexpected(EndReason::mint_failed);
    co_return ModelAccess{AiChatSessionMode::hosted, std::move(parsed->token),
                          parsed->model ? std::move(*parsed->model) : std::string(kBuiltInModel)};
  }
  // 429 and 503 have reasons of their own; every other status outside 2xx, such as 401 or 500,
  // becomes mint_failed.
  const EndReason reason = reply->status == 429   ? EndReason::rate_limited
                           : reply->status == 503 ? EndReason::hosted_unavailable
                                                  : EndReason::mint_failed;
  TAVIX_WARN(kTarget, "ai_chat: token mint failed with HTTP {} ({})",
             transport::backend_http::status_line(reply->status), log_form(reason));
  co_return unexpected(reason);
}

}  // namespace

std::string_view mode_text(AiChatSessionMode m) { return m == AiChatSessionMode::hosted ? "hosted" : "byok"; }

std::optional<AiTokenResponse> parse_token_response(std::string_view body) {
  auto doc = json::parse_strict(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto token = json::field<std::string>(*doc, "token");
  // Two layers: the outer one says whether the field was acceptable, the inner one whether a model
  // was named. A model of the wrong type therefore rejects the whole reply, even with a good
  // token.
  auto model = json::field<std::optional<std::string>>(*doc, "model");
  if (!token || !model) return std::nullopt;
  return AiTokenResponse{std::move(*token), std::move(*model)};
}

Task<expected<ModelAccess, EndReason>> obtain_model_access(ModelAccessInputs in, ModelAccessOptions options) {
  // Each branch below that does not return sets this, which is what makes the dereferences after
  // the key check valid.
  std::optional<EndReason> hosted_failure;
  bool hosted_tried = false;
  if (!in.backend_origin || !in.room_name || !in.identity) {
    hosted_failure = EndReason::hosted_unavailable;
  } else if (!in.room_credential) {
    TAVIX_INFO(kTarget, "ai_chat: no room credential to authenticate the token request");
    hosted_failure = EndReason::mint_failed;
    hosted_tried = true;
  } else {
    auto hosted = co_await request_token(in, options);
    if (hosted) co_return std::move(*hosted);
    hosted_failure = hosted.error();
    hosted_tried = true;
  }

  // The view points into `in`, which this coroutine owns by value, so it holds until the key is
  // copied out. A key of nothing but white space counts as none.
  const auto key = in.user_key ? trim_white_space(*in.user_key) : std::string_view{};
  if (key.empty()) co_return unexpected(*hosted_failure);
  if (hosted_tried)
    TAVIX_INFO(kTarget, "ai_chat: hosted token unavailable ({}) -- using user key", log_form(*hosted_failure));
  co_return ModelAccess{AiChatSessionMode::byok, std::string(key), std::string(kBuiltInModel)};
}

std::string_view built_in_model_endpoint() { return TAVIX_AI_MODEL_ENDPOINT; }

std::string model_endpoint_url(const ModelAccess& access, std::string_view authority) {
  constexpr std::string_view kPath = "/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent";
  std::string url = "wss://" + std::string(authority) + std::string(kPath);
  if (access.mode == AiChatSessionMode::hosted) url += "Constrained?access_token=";
  else url += "?key=";
  return url + access.credential;
}

}  // namespace tavix::ai_chat
