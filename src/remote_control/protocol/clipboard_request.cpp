/*
 * Converts the clipboard copy request between JSON and its struct. Parsing goes through the shared
 * record reader, which is driven by CopyRequestLayout: a key is mapped to its index in kKeys, and
 * that index selects the member to fill. Writing is done by hand in the same key order.
 */
#include "remote_control/protocol/clipboard_request.hpp"

#include <array>

#include "remote_control/protocol/message.hpp"
#include "remote_control/protocol/record_reader.hpp"

namespace tavix::remote_control::protocol {

namespace {

// Positions are the field numbers used by `required` and the switch in `read`, so a key that is
// moved or inserted must be changed in all three places.
constexpr std::array<std::string_view, RemoteClipboardCopyRequest::kFieldCount> kKeys = {
    "v",          "targetUserId", "controllerId", "windowId",   "seq",
    "grantToken", "kind",         "operationId",  "targetKind", "shareInstanceId"};

struct CopyRequestLayout {
  using Record = RemoteClipboardCopyRequest;
  static constexpr std::string_view kName = "struct RemoteClipboardCopyRequest";
  static constexpr int kFieldCount = RemoteClipboardCopyRequest::kFieldCount;
  static int field_id(std::string_view key) { return RemoteClipboardCopyRequest::field_id(key); }
  static std::string_view key_of(int field) { return kKeys[static_cast<std::size_t>(field)]; }
  // Fields 0 to 7, "v" to "operationId", must be present; 8 and 9, "targetKind" and
  // "shareInstanceId", may be missing.
  static bool required(int field) { return field < 8; }
  static Result<void> read(JsonReader& r, RemoteClipboardCopyRequest& c, int field) {
    switch (field) {
      case 0: return detail::store(c.v, detail::read_unsigned<std::uint8_t>(r, "u8"));
      case 1: return detail::store(c.target_user_id, r.read_string());
      case 2: return detail::store(c.controller_id, r.read_string());
      case 3: return detail::store(c.window_id, detail::read_unsigned<std::uint32_t>(r, "u32"));
      case 4: return detail::store(c.seq, detail::read_unsigned<std::uint64_t>(r, "u64"));
      case 5: return detail::store(c.grant_token, r.read_string());
      case 6: return detail::store(c.kind, r.read_string());
      case 7: return detail::store(c.operation_id, r.read_string());
      case 8:
        // An explicit null is consumed and leaves the optional empty, the same result as a missing
        // key. The required fields have no such branch.
        if (r.take_null()) return {};
        return detail::store(c.target_kind, read_enum<RemoteControlTargetKind>(r));
      default:
        if (r.take_null()) return {};
        return detail::store(c.share_instance_id, r.read_string());
    }
  }
};

}  // namespace

int RemoteClipboardCopyRequest::field_id(std::string_view key) { return detail::field_index(kKeys, key); }

// Does not check what follows the record, so it can also read a request embedded in a larger
// document.
Result<RemoteClipboardCopyRequest> RemoteClipboardCopyRequest::deserialize(JsonReader& reader) {
  return detail::read_record<CopyRequestLayout>(reader);
}

Result<RemoteClipboardCopyRequest> RemoteClipboardCopyRequest::parse(std::string_view payload) {
  JsonReader reader(payload);
  auto request = deserialize(reader);
  if (!request) return request;
  // A payload must hold one record and nothing more; trailing content makes the whole parse fail.
  if (auto end = reader.expect_end(); !end) return fail(end.error());
  return request;
}

// Absent optionals are omitted, not written as null. With v = 1, window_id = 7 and seq = 3, the
// numbers appear unquoted as "v":1, "windowId":7 and "seq":3; std::to_string promotes the 8-bit
// `v` to int, so it prints as a number and not as a character.
std::string RemoteClipboardCopyRequest::serialize() const {
  std::string out = "{\"v\":" + std::to_string(v) + ",\"targetUserId\":";
  // Strings go through write_json_string, which adds the quotes, so the literals around these
  // calls contain none for the values.
  write_json_string(out, target_user_id);
  out.append(",\"controllerId\":");
  write_json_string(out, controller_id);
  out.append(",\"windowId\":" + std::to_string(window_id) + ",\"seq\":" + std::to_string(seq) + ",\"grantToken\":");
  write_json_string(out, grant_token);
  out.append(",\"kind\":");
  write_json_string(out, kind);
  out.append(",\"operationId\":");
  write_json_string(out, operation_id);
  if (target_kind) {
    out.append(",\"targetKind\":");
    write_json_string(out, as_str(*target_kind));
  }
  if (share_instance_id) {
    out.append(",\"shareInstanceId\":");
    write_json_string(out, *share_instance_id);
  }
  out.push_back('}');
  return out;
}

}  // namespace tavix::remote_control::protocol
