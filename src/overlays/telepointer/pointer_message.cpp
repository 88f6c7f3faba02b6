/*
 * Converts telepointer messages between JSON and structs, and maps a position into a crop. A
 * payload enters through decode_message, which takes either an array or an object and reports
 * problems as error text. authenticated_update then joins the decoded message with the sender's
 * identity, and to_json writes the resulting update.
 */
#include "overlays/telepointer/pointer_message.hpp"

#include "base/unicode.hpp"
#include "overlays/registry/wire.hpp"

namespace tavix::telepointer {
namespace {

const char* activity_name(Activity a) { return a == Activity::click ? "click" : "type"; }

// Null is a success with no activity, which differs from an unknown name; names must match
// exactly, so "Click" is an error.
Result<std::optional<Activity>> read_activity(const json::Json& v) {
  if (v.is_null()) return std::optional<Activity>{};
  auto name = overlays::registry::enum_name(v);
  if (!name) return fail(name.error());
  if (*name == "click") return std::optional<Activity>(Activity::click);
  if (*name == "type") return std::optional<Activity>(Activity::type);
  return fail("unknown variant `" + *name + "`, expected `click` or `type`");
}

// The type of the field picks the decoder, and the field is left untouched when decoding fails.
template <class T>
Result<void> into(T& out, const json::Json& v) {
  auto r = json::decode<T>(v);
  if (!r) return fail(r.error());
  out = std::move(*r);
  return {};
}

// Position decides meaning: window, user, x, y, visible, then optionally activity and surface
// owner. To give an owner without an activity, element 5 must be null, as the owner is read from
// element 6 only.
Result<PointerMessage> from_array(const json::Json& a) {
  // Checked before any indexing: four elements give "invalid length 4, expected 5 to 7".
  if (a.size() < 5 || a.size() > 7) return fail("invalid length " + std::to_string(a.size()) + ", expected 5 to 7");
  PointerMessage m;
  if (auto r = into(m.window_id, a[0]); !r) return fail(r.error());
  if (auto r = into(m.user_id, a[1]); !r) return fail(r.error());
  if (auto r = into(m.x, a[2]); !r) return fail(r.error());
  if (auto r = into(m.y, a[3]); !r) return fail(r.error());
  if (auto r = into(m.visible, a[4]); !r) return fail(r.error());
  if (a.size() > 5) {
    auto act = read_activity(a[5]);
    if (!act) return fail(act.error());
    m.activity = *act;
  }
  if (a.size() > 6)
    if (auto r = into(m.surface_owner_id, a[6]); !r) return fail(r.error());
  return m;
}

Result<PointerMessage> from_object(const json::Json& o) {
  PointerMessage m;
  // The flags tell a field that was absent from one sent with its default value, such as x = 0.
  bool window = false, user = false, x = false, y = false, visible = false;
  for (auto it = o.begin(); it != o.end(); ++it) {
    const auto& key = it.key();
    const auto& v = it.value();
    Result<void> r;
    // The comma sets the flag even when decoding failed; that has no effect, because the error is
    // returned before the flags are read. Unknown keys match no branch and are skipped.
    if (key == "windowId") r = into(m.window_id, v), window = true;
    else if (key == "userId") r = into(m.user_id, v), user = true;
    else if (key == "x") r = into(m.x, v), x = true;
    else if (key == "y") r = into(m.y, v), y = true;
    else if (key == "visible") r = into(m.visible, v), visible = true;
    else if (key == "activity") {
      auto act = read_activity(v);
      if (!act) return fail(act.error());
      m.activity = *act;
    } else if (key == "surfaceOwnerId") r = into(m.surface_owner_id, v);
    if (!r) return fail(r.error());
  }
  // The first gap in this order is the one reported: an object holding just "x" complains about
  // `windowId`.
  if (!window) return fail("missing field `windowId`");
  if (!user) return fail("missing field `userId`");
  if (!x) return fail("missing field `x`");
  if (!y) return fail("missing field `y`");
  if (!visible) return fail("missing field `visible`");
  return m;
}

}  // namespace

// Absent optionals are left out rather than written as null, and the ordered object keeps the keys
// in the sequence assigned here.
std::string serialize(const PointerMessage& m) {
  json::OrderedJson o;
  o["windowId"] = m.window_id;
  o["userId"] = m.user_id;
  o["x"] = m.x;
  o["y"] = m.y;
  o["visible"] = m.visible;
  if (m.activity) o["activity"] = activity_name(*m.activity);
  if (m.surface_owner_id) o["surfaceOwnerId"] = *m.surface_owner_id;
  return json::dump(o);
}

Result<PointerMessage> decode_message(std::string_view payload) {
  auto v = overlays::registry::parse_payload(payload);
  if (!v) return fail(v.error());
  if (v->is_array()) return from_array(*v);
  if (v->is_object()) return from_object(*v);
  return fail(json::invalid_type(*v, "struct PointerMessage"));
}

json::OrderedJson to_json(const TelepointerUpdate& u) {
  json::OrderedJson o;
  o["windowId"] = u.window_id;
  o["userId"] = u.user_id;
  if (u.surface_owner_id) o["surfaceOwnerId"] = *u.surface_owner_id;
  if (u.display_name) o["displayName"] = *u.display_name;
  if (u.palette_index) o["paletteIndex"] = *u.palette_index;
  o["x"] = u.x;
  o["y"] = u.y;
  o["visible"] = u.visible;
  if (u.activity) o["activity"] = activity_name(*u.activity);
  return o;
}

// A name of white space alone counts as no name.
std::optional<std::string> trimmed_name(std::string_view name) {
  auto t = trim_white_space(name);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The user id comes from the trimmed sender identity; the one claimed in the message is not
// copied. A missing or blank identity yields no update.
std::optional<TelepointerUpdate> authenticated_update(const PointerMessage& m,
                                                      const std::optional<std::string>& sender_identity,
                                                      std::optional<std::string> display_name,
                                                      std::optional<std::uint8_t> palette_index) {
  if (!sender_identity) return std::nullopt;
  auto identity = trim_white_space(*sender_identity);
  if (identity.empty()) return std::nullopt;
  TelepointerUpdate u;
  u.window_id = m.window_id;
  u.user_id = std::string(identity);
  u.surface_owner_id = m.surface_owner_id;
  u.display_name = std::move(display_name);
  u.palette_index = palette_index;
  u.x = m.x;
  u.y = m.y;
  u.visible = m.visible;
  u.activity = m.activity;
  return u;
}

// Rescales a point so that the crop spans 0 to 1, edges included. With crop x 0.5 and width 0.25,
// x = 0.6 becomes 0.4, while x = 0.8 becomes 1.2 and gives none.
std::optional<std::pair<double, double>> remap_into_crop(double x, double y, const Crop& crop) {
  // The comparisons are negated so that NaN, which fails each of them, is rejected here and below;
  // an empty crop also stops before the division.
  if (!(crop.width > 0) || !(crop.height > 0)) return std::nullopt;
  const double cx = (x - crop.x) / crop.width;
  const double cy = (y - crop.y) / crop.height;
  if (!(cx >= 0 && cx <= 1) || !(cy >= 0 && cy <= 1)) return std::nullopt;
  return std::make_pair(cx, cy);
}

}  // namespace tavix::telepointer
