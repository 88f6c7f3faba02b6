/*
 * Announces a room's display name and open flag to the backend before a join, and asks it who is
 * in the remembered rooms. Both requests resolve the origin first, build a JSON body and go
 * through `send_with_retry`, so the outcome judged here is that of the last attempt.
 * `register_room` returns a typed error, which `register_before_join` turns into a log line.
 * `list_room_occupancy` instead turns a failure into unavailable entries that carry the reason as
 * text. No state is kept here; callers pass in the backend, the room state and the occupancy log.
 */
#include "services/transport/room_directory.hpp"

#include "base/unicode.hpp"
#include "logging/log.hpp"
#include "services/transport/token.hpp"

namespace tavix::transport::room_directory {

namespace {

using transport::backend_http::FailureKind;
using transport::backend_http::Reply;
using transport::backend_http::TransportFailure;

// Checks id, name, open and occupancy in that order, and the first one that fails supplies the
// error text.
Result<rooms::BackendRoomView> view_from_json(const json::Json& v) {
  if (!v.is_object()) return fail(json::invalid_type(v, "struct BackendRoomView"));
  auto id = json::field<std::string>(v, "id");
  if (!id) return fail(id.error());
  auto name = json::field<std::string>(v, "name");
  if (!name) return fail(name.error());
  auto open = json::field<bool>(v, "open");
  if (!open) return fail(open.error());
  auto occupancy = json::field<std::uint64_t>(v, "occupancy");
  if (!occupancy) return fail(occupancy.error());
  rooms::BackendRoomView view{std::move(*id), std::move(*name), *open, *occupancy, std::nullopt};
  // A missing or null `participants` leaves the list absent, while `[]` gives a present but empty
  // list. Any other type is an error, as is one participant that is not an object with a name.
  if (auto it = v.find("participants"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return fail(json::invalid_type(*it, "a sequence"));
    std::vector<rooms::RoomOccupancyParticipant> list;
    for (const auto& p : *it) {
      if (!p.is_object()) return fail(json::invalid_type(p, "struct RoomOccupancyParticipant"));
      auto pname = json::field<std::string>(p, "name");
      if (!pname) return fail(pname.error());
      list.push_back({std::move(*pname)});
    }
    view.participants = std::move(list);
  }
  return view;
}

}  // namespace

std::string BackendRoomMetadataError::display() const {
  switch (kind) {
    case Kind::no_backend: return "backend URL unavailable";
    case Kind::timed_out: return "backend room metadata request timed out";
    case Kind::connect_failed: return "backend room metadata connection failed";
    case Kind::transport_failed: return "backend room metadata transport failed";
    case Kind::http_status: return "backend room metadata endpoint returned HTTP " + std::to_string(status);
  }
  return "backend room metadata transport failed";
}

// `backend` is held by reference across the request and must outlive the task; the strings are the
// task's own copies.
Task<expected<void, BackendRoomMetadataError>> register_room(transport::backend_http::Backend& backend,
                                                             std::string room_name, std::string display_name,
                                                             bool open) {
  using Kind = BackendRoomMetadataError::Kind;
  // A view into `display_name`, valid for the whole call because that parameter lives in the
  // coroutine's frame.
  std::string_view name = trim_white_space(display_name);
  if (name.empty()) co_return expected<void, BackendRoomMetadataError>{};
  auto origin = backend.resolve_backend_url();
  if (!origin.origin) co_return unexpected(BackendRoomMetadataError{Kind::no_backend, 0});
  json::OrderedJson body = json::OrderedJson::object();
  body["name"] = std::string(name);
  // The room name goes out exactly as given; only the display name is trimmed.
  body["room"] = room_name;
  body["open"] = open;
  auto outcome = co_await backend.send_with_retry(backend.post_json(origin, "/api/rooms", json::dump(body)));
  if (const auto* failure = std::get_if<TransportFailure>(&outcome)) {
    Kind kind = failure->kind == FailureKind::timeout   ? Kind::timed_out
                : failure->kind == FailureKind::connect ? Kind::connect_failed
                                                        : Kind::transport_failed;
    co_return unexpected(BackendRoomMetadataError{kind, 0});
  }
  const auto& reply = std::get<Reply>(outcome);
  // Any 2xx counts as success and the reply body is not read. A redirect status such as 302 would
  // be reported as `http_status`.
  if (reply.status < 200 || reply.status > 299)
    co_return unexpected(BackendRoomMetadataError{Kind::http_status, reply.status});
  co_return expected<void, BackendRoomMetadataError>{};
}

Task<void> register_before_join(transport::backend_http::Backend& backend, const rooms::RoomRecord& record,
                                std::chrono::milliseconds limit) {
  constexpr std::string_view kTarget = "desktop_lib::meeting_core";
  if (!record.display_name) co_return;
  std::string name(trim_white_space(*record.display_name));
  // The lowered copy serves only the comparison; the name sent keeps its case. " ROOM " is trimmed
  // to "ROOM", matches "room" and is skipped, while "Room 2" is registered. Only ASCII letters are
  // folded.
  std::string lower = name;
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (name.empty() || lower == "room") co_return;
  // The limit spans all attempts and waits, not one exchange. With the default policy four hanging
  // attempts would take at least 4 x 5000 + 200 + 600 + 1500 = 22300 ms, so the default 8000 ms
  // cuts in during the second attempt and the join can go on.
  auto outcome = co_await with_timeout(register_room(backend, record.name, name, record.open), limit);
  // Two layers: an empty outer value means the limit ran out, and the inner one holds what
  // `register_room` returned.
  if (!outcome) {
    TAVIX_WARN(kTarget, "{}",
               "meeting_core: room metadata registration timed out after " + std::to_string(limit.count()) +
                   "ms; continuing to token request");
  } else if (!*outcome) {
    TAVIX_WARN(kTarget, "{}",
               "meeting_core: room metadata registration failed before join: " + outcome->error().display());
  }
}

json::OrderedJson entries_to_json(const std::vector<rooms::RoomDirectoryEntry>& entries) {
  json::OrderedJson out = json::OrderedJson::array();
  for (const auto& e : entries) out.push_back(e.to_json());
  return out;
}

Result<BackendRoomsResponse> BackendRoomsResponse::from_json(std::string_view bytes) {
  auto parsed = json::parse_strict(bytes);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail(json::invalid_type(*parsed, "struct BackendRoomsResponse"));
  auto it = parsed->find("rooms");
  if (it == parsed->end()) return fail("missing field `rooms`");
  // `"rooms": []` is valid and gives an empty list; `"rooms": null` is an error.
  if (!it->is_array()) return fail(json::invalid_type(*it, "a sequence"));
  BackendRoomsResponse out;
  for (const auto& v : *it) {
    auto view = view_from_json(v);
    // One bad view rejects the whole reply, so the caller then reports every remembered room as
    // unavailable.
    if (!view) return fail(view.error());
    out.rooms.push_back(std::move(*view));
  }
  return out;
}

Task<std::vector<rooms::RoomDirectoryEntry>> list_room_occupancy(transport::backend_http::Backend& backend,
                                                                 const rooms::RoomsState& state,
                                                                 rooms::OccupancyLog& log) {
  // Taken once, before the request, and used for both the body and the entries, so the two
  // describe the same rooms even if the state changes during the wait.
  std::vector<rooms::RoomRecord> remembered = rooms::list(state);
  if (remembered.empty()) co_return std::vector<rooms::RoomDirectoryEntry>{};
  auto origin = backend.resolve_backend_url();
  if (!origin.origin) {
    co_return rooms::unavailable_entries(
        remembered,
        transport::token::BackendTokenError{transport::token::BackendTokenError::Kind::not_configured, 0}.display());
  }
  json::OrderedJson body = json::OrderedJson::object();
  body["rooms"] = json::OrderedJson::array();
  for (const auto& ref : rooms::occupancy_request_rooms(remembered)) body["rooms"].push_back(ref.to_json());
  auto outcome = co_await backend.send_with_retry(backend.post_json(origin, "/api/rooms/status", json::dump(body)));
  if (const auto* failure = std::get_if<TransportFailure>(&outcome))
    co_return rooms::unavailable_entries(remembered, "rooms backend unavailable: " + failure->description);
  const auto& reply = std::get<Reply>(outcome);
  if (reply.status < 200 || reply.status > 299) {
    std::string text = to_valid_utf8(reply.body);
    std::string reason = "rooms backend returned " + transport::backend_http::status_line(reply.status);
    // A 503 with the body "down" reads "rooms backend returned 503 Service Unavailable: down". A
    // blank body leaves out the colon, and other text is appended untrimmed.
    if (!trim_white_space(text).empty()) reason += ": " + text;
    co_return rooms::unavailable_entries(remembered, reason);
  }
  auto parsed = BackendRoomsResponse::from_json(reply.body);
  if (!parsed) co_return rooms::unavailable_entries(remembered, "invalid rooms backend response: " + parsed.error());
  // The log is handed on only here, so a failed query records nothing in it.
  co_return rooms::occupancy_entries(remembered, parsed->rooms, log);
}

}  // namespace tavix::transport::room_directory
