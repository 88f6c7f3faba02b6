/*
 * Fetches tokens from the backend: one for joining a room and one for the gallery bridge. Both
 * fetches resolve the origin, send a JSON body through `send_with_retry` and let `map_outcome`
 * turn the last attempt into a parsed response or a typed error. They differ afterwards: the join
 * token is stored in the backend object as the room credential, whereas the gallery token is only
 * returned, paired with its own identity. `GalleryBridgeConfig` then flattens that pair into the
 * JSON form for the bridge.
 */
#include "services/transport/token.hpp"

#include "logging/log.hpp"
#include "logging/redact.hpp"

namespace tavix::transport::token {

namespace {

using transport::backend_http::FailureKind;
using transport::backend_http::Outcome;
using transport::backend_http::Reply;
using transport::backend_http::TransportFailure;

// Turns the last attempt into a reply body or a token error.
TokenResult<BackendTokenResponse> map_outcome(const Outcome& outcome) {
  using Kind = BackendTokenError::Kind;
  if (const auto* failure = std::get_if<TransportFailure>(&outcome)) {
    // Time-outs and failed connections keep their own kinds; the client's description is dropped,
    // since the error carries only a kind and a status.
    Kind kind = failure->kind == FailureKind::timeout   ? Kind::timed_out
                : failure->kind == FailureKind::connect ? Kind::connect_failed
                                                        : Kind::transport_failed;
    return unexpected(BackendTokenError{kind, 0});
  }
  const auto& reply = std::get<Reply>(outcome);
  // The status is checked before the body is parsed, so a 500 with an HTML page is reported as
  // HTTP 500 and not as an invalid response.
  if (reply.status < 200 || reply.status > 299) return unexpected(BackendTokenError{Kind::http_status, reply.status});
  auto parsed = BackendTokenResponse::from_json(reply.body);
  if (!parsed) return unexpected(BackendTokenError{Kind::invalid_response, 0});
  return std::move(*parsed);
}

}  // namespace

json::OrderedJson TokenRequest::to_json() const {
  json::OrderedJson out = json::OrderedJson::object();
  out["room"] = room;
  out["identity"] = identity;
  // Absent optional values leave their key out instead of sending null; the four permission flags
  // are always written.
  if (display_name) out["displayName"] = *display_name;
  if (access_code) out["accessCode"] = *access_code;
  out["canPublish"] = can_publish;
  out["canSubscribe"] = can_subscribe;
  out["canPublishData"] = can_publish_data;
  out["hidden"] = hidden;
  return out;
}

json::OrderedJson GalleryTokenRequest::to_json() const {
  json::OrderedJson out = json::OrderedJson::object();
  out["room"] = room;
  out["baseIdentity"] = base_identity;
  if (display_name) out["displayName"] = *display_name;
  return out;
}

// The first field that fails ends the parse with its error. `map_outcome` discards that text and
// reports just `invalid_response`, so a caller needing the detail has to call this directly.
Result<BackendTokenResponse> BackendTokenResponse::from_json(std::string_view bytes) {
  auto parsed = json::parse_strict(bytes);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail(json::invalid_type(*parsed, "struct BackendTokenResponse"));
  auto url = json::field<std::string>(*parsed, "url");
  if (!url) return fail(url.error());
  auto room = json::field<std::string>(*parsed, "room");
  if (!room) return fail(room.error());
  auto token = json::field<std::string>(*parsed, "token");
  if (!token) return fail(token.error());
  auto display = json::field<std::optional<std::string>>(*parsed, "displayName");
  if (!display) return fail(display.error());
  return BackendTokenResponse{std::move(*url), std::move(*room), std::move(*token), std::move(*display)};
}

std::string BackendTokenError::display() const {
  switch (kind) {
    case Kind::not_configured:
      return "no token backend is configured (TAVIX_BACKEND_URL was not set at build time). This build cannot mint "
             "tokens, so joining will always fail. Point it at your own backend and rebuild -- see "
             "docs/SELF_HOSTING.md.";
    case Kind::timed_out: return "backend token request timed out";
    case Kind::connect_failed: return "backend token connection failed";
    case Kind::transport_failed: return "backend token transport failed";
    case Kind::http_status: return "backend token endpoint returned HTTP " + std::to_string(status);
    case Kind::invalid_response: return "backend token response was invalid";
  }
  // Reached only if `kind` holds a value outside the enumerators; the switch has no default case.
  return "backend token transport failed";
}

// `backend` is used again after the wait and must outlive the task; `record` is last read when the
// body is built, before the request goes out.
Task<TokenResult<BackendTokenResponse>> fetch_join_token(transport::backend_http::Backend& backend,
                                                         const rooms::RoomRecord& record, std::string identity,
                                                         std::string display_name) {
  auto origin = backend.resolve_backend_url();
  if (!origin.origin) co_return unexpected(BackendTokenError{BackendTokenError::Kind::not_configured, 0});
  TokenRequest body;
  body.room = record.name;
  body.identity = std::move(identity);
  body.display_name = std::move(display_name);
  body.access_code = record.access_code;
  auto outcome = co_await backend.send_with_retry(backend.post_json(origin, "/api/token", json::dump(body.to_json())));
  auto result = map_outcome(outcome);
  // Stored only on success, so a failed fetch leaves the credential of an earlier one in place.
  // `fetch_gallery_token` must not do the same, or the gallery's token would replace the join
  // token.
  if (result) backend.remember_room_credential(result->token);
  co_return result;
}

Task<TokenResult<GalleryToken>> fetch_gallery_token(transport::backend_http::Backend& backend, std::string room_name,
                                                    std::string identity) {
  // Built before `identity` is moved into the request below; swapping the two could yield a bare
  // "-gallery". For "ana" the base identity sent is "ana" and this value is "ana-gallery".
  std::string gallery_identity = identity + "-gallery";
  auto origin = backend.resolve_backend_url();
  if (!origin.origin) co_return unexpected(BackendTokenError{BackendTokenError::Kind::not_configured, 0});
  // `gallery_identity` is copied here, not moved, because the log line and the returned pair still
  // need it.
  GalleryTokenRequest body{std::move(room_name), std::move(identity), gallery_identity};
  auto outcome = co_await backend.send_with_retry(
      backend.post_json(origin, "/api/gallery-token", json::dump(body.to_json())));
  auto result = map_outcome(outcome);
  if (!result) co_return unexpected(result.error());
  // Logs the identity and room but not the token. The room is the one the backend answered with,
  // and the line has to come before `*result` is moved out below.
  TAVIX_INFO("desktop_lib::gallery_bridge", "{}",
             "gallery-bridge: fetched hidden subscribe-only token for '" +
                 logging::neutralize_quotes(gallery_identity) + "' in '" + logging::neutralize_quotes(result->room) +
                 "'");
  co_return GalleryToken{std::move(*result), std::move(gallery_identity)};
}

// The output contains the token itself, so it must not be written to a log.
json::OrderedJson GalleryBridgeConfig::to_json() const {
  json::OrderedJson out = json::OrderedJson::object();
  out["url"] = url;
  out["token"] = token;
  out["livekitRoom"] = livekit_room;
  out["identity"] = identity;
  return out;
}

// Room and URL come from the backend's reply, while the identity is the locally built one with the
// "-gallery" suffix. Everything is copied, so `t` stays usable.
GalleryBridgeConfig GalleryBridgeConfig::from(const GalleryToken& t) {
  return {t.response.url, t.response.token, t.response.room, t.gallery_identity};
}

}  // namespace tavix::transport::token
