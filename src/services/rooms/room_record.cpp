/*
 * Converts rooms between memory and the JSON text of the rooms file, and turns failures into texts
 * and JSON. Reading is all or nothing: parse_rooms_file hands each array item to a per-item reader
 * and returns the first error in place of the file, so a caller never holds a partial list.
 * Writing uses the same keys, so a key changed on one side must change on the other.
 */
#include "services/rooms/room_record.hpp"

namespace tavix::rooms {

json::OrderedJson to_json(const RoomRecord& r) {
  json::OrderedJson out = json::OrderedJson::object();
  out["id"] = r.id;
  out["name"] = r.name;
  if (r.access_code) out["accessCode"] = *r.access_code;
  if (r.display_name) out["displayName"] = *r.display_name;
  // Written even when empty, unlike the optional fields, which leave no key when absent.
  out["slug"] = r.slug;
  out["createdAtMs"] = r.created_at_ms;
  if (r.last_joined_ms) out["lastJoinedMs"] = *r.last_joined_ms;
  out["open"] = r.open;
  return out;
}

Result<RoomRecord> room_record_from_json(const json::Json& v) {
  if (!v.is_object()) return fail(json::invalid_type(v, "struct RoomRecord"));
  RoomRecord r;
  // Fields are checked in this order and the first bad one decides the error; the record is filled
  // only after all have passed.
  auto id = json::field<std::string>(v, "id");
  if (!id) return fail(id.error());
  auto name = json::field<std::string>(v, "name");
  if (!name) return fail(name.error());
  auto code = json::field<std::optional<std::string>>(v, "accessCode");
  if (!code) return fail(code.error());
  auto display = json::field<std::optional<std::string>>(v, "displayName");
  if (!display) return fail(display.error());
  auto slug = json::field<std::optional<std::string>>(v, "slug");
  if (!slug) return fail(slug.error());
  auto created = json::field<std::uint64_t>(v, "createdAtMs");
  if (!created) return fail(created.error());
  auto joined = json::field<std::optional<std::uint64_t>>(v, "lastJoinedMs");
  if (!joined) return fail(joined.error());
  auto open = json::field<bool>(v, "open");
  if (!open) return fail(open.error());
  r.id = std::move(*id);
  r.name = std::move(*name);
  r.access_code = std::move(*code);
  r.display_name = std::move(*display);
  // An absent slug becomes an empty string, which parse_room_id refuses by its length, so
  // canonical_id then rests on `name` alone.
  r.slug = slug->value_or("");
  r.created_at_ms = *created;
  r.last_joined_ms = *joined;
  r.open = *open;
  return r;
}

std::string RoomsFileError::load_failure_text() const {
  switch (kind) {
    case Kind::not_json: return "rooms file is invalid JSON: " + detail;
    case Kind::not_object: return "rooms file must be a JSON object";
    case Kind::ownership_not_array: return "autotestOwnership must be an array";
    case Kind::schema: return "rooms file schema is invalid: " + detail;
  }
  return detail;
}

namespace {

Result<AutotestRoomOwnership> ownership_from_json(const json::Json& v) {
  if (!v.is_object()) return fail(json::invalid_type(v, "struct AutotestRoomOwnership"));
  auto key = json::field<std::string>(v, "qaKey");
  if (!key) return fail(key.error());
  auto cred = json::field<std::string>(v, "canonicalCredential");
  if (!cred) return fail(cred.error());
  return AutotestRoomOwnership{std::move(*key), std::move(*cred)};
}

}  // namespace

expected<RoomsFile, RoomsFileError> parse_rooms_file(std::string_view text) {
  using Kind = RoomsFileError::Kind;
  auto parsed = json::parse_strict(text);
  if (!parsed) {
    // Duplicate keys are refused by the strict reader, but they are a schema
    // fault of otherwise well-formed JSON.
    bool well_formed = nlohmann::json::accept(text.begin(), text.end());
    // The strict reader's message is kept either way. {"rooms":[],"rooms":[]} becomes schema,
    // while a cut-off {"rooms": becomes not_json.
    return unexpected(RoomsFileError{well_formed ? Kind::schema : Kind::not_json, parsed.error()});
  }
  const json::Json& root = *parsed;
  if (!root.is_object())
    return unexpected(RoomsFileError{Kind::not_object, json::invalid_type(root, "struct RoomsFile")});
  RoomsFile file;
  // A missing or null key counts as an empty list, so {} parses to a file with no rooms.
  if (auto it = root.find("rooms"); it != root.end() && !it->is_null()) {
    if (!it->is_array()) return unexpected(RoomsFileError{Kind::schema, json::invalid_type(*it, "a sequence")});
    for (const auto& item : *it) {
      auto record = room_record_from_json(item);
      if (!record) return unexpected(RoomsFileError{Kind::schema, record.error()});
      file.rooms.push_back(std::move(*record));
    }
  }
  if (auto it = root.find("autotestOwnership"); it != root.end() && !it->is_null()) {
    // Has a kind of its own, unlike a "rooms" value that is no array; faults inside the items are
    // schema again.
    if (!it->is_array())
      return unexpected(RoomsFileError{Kind::ownership_not_array, json::invalid_type(*it, "a sequence")});
    for (const auto& item : *it) {
      auto own = ownership_from_json(item);
      if (!own) return unexpected(RoomsFileError{Kind::schema, own.error()});
      file.autotest_ownership.push_back(std::move(*own));
    }
  }
  return file;
}

std::string serialize_rooms_file(const RoomsFile& file) {
  json::OrderedJson root = json::OrderedJson::object();
  root["rooms"] = json::OrderedJson::array();
  for (const auto& r : file.rooms) root["rooms"].push_back(to_json(r));
  // Left out when empty, which parse_rooms_file reads back as the same empty list; "rooms" is
  // always written.
  if (!file.autotest_ownership.empty()) {
    // `list` refers into root, whose ordered object keeps its members in a vector: adding another
    // key to root while it is in use could leave it dangling.
    auto& list = root["autotestOwnership"] = json::OrderedJson::array();
    for (const auto& o : file.autotest_ownership) {
      json::OrderedJson item = json::OrderedJson::object();
      item["qaKey"] = o.qa_key;
      item["canonicalCredential"] = o.canonical_credential;
      list.push_back(std::move(item));
    }
  }
  // Non-ASCII text stays as UTF-8. Invalid bytes become U+FFFD, where the default handler would
  // throw and no text would be produced.
  return root.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string_view RoomsError::kind_name() const {
  switch (kind) {
    case Kind::write: return "write";
    case Kind::empty_name: return "emptyName";
    case Kind::not_found: return "notFound";
  }
  return "write";
}

std::string RoomsError::display() const {
  switch (kind) {
    case Kind::write: return "failed to write rooms file: " + message;
    case Kind::empty_name: return "room name must not be empty";
    case Kind::not_found: return "room not found: " + message;
  }
  return message;
}

json::OrderedJson RoomsError::to_json() const {
  json::OrderedJson out = json::OrderedJson::object();
  out["kind"] = std::string(kind_name());
  // The raw message goes out here, without the prefix that display adds; for an empty name the
  // kind says it all.
  if (kind != Kind::empty_name) out["message"] = message;
  return out;
}

}  // namespace tavix::rooms
