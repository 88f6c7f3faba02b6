/*
 * Reads, checks and writes the draw messages. A page's draft and a wire message go through one
 * reader, which fills either record through a set of pointers and accepts an object or a
 * positional array. Decoding settles only shape and types, so the matching validate function has
 * to run before the content is used. A checked draft is then clamped into a wire message, and
 * adding the drawer's identity turns that into the update the pages receive.
 */
#include "overlays/draw/draw_messages.hpp"

#include <algorithm>
#include <cmath>

#include "base/unicode.hpp"
#include "overlays/registry/wire.hpp"

namespace tavix::draw {
namespace {

// Both tables are indexed by the numeric value of `DrawMessageType`, and `read_type` casts the
// index back. The order here must match the enum, or messages would change their type in transit.
constexpr const char* kNames[] = {"begin", "points", "end", "clear", "text"};
constexpr const char* kTitles[] = {"Begin", "Points", "End", "Clear", "Text"};

// A missing string and one of only white space count as the same.
bool blank(const std::optional<std::string>& s) { return !s || trim_white_space(*s).empty(); }

// The match is exact, so "Begin" is refused although it is a title used in logs.
Result<DrawMessageType> read_type(const json::Json& v) {
  auto name = overlays::registry::enum_name(v);
  if (!name) return fail(name.error());
  for (std::uint8_t i = 0; i < 5; ++i)
    if (*name == kNames[i]) return static_cast<DrawMessageType>(i);
  return fail("unknown variant `" + *name + "`, expected one of `begin`, `points`, `end`, `clear`, `text`");
}

// Accepts both [0.25, 0.5] and {"x": 0.25, "y": 0.5}; [0.25] fails with "invalid length 1,
// expected 2". The range is left to validation or clamping.
Result<DrawPoint> read_point(const json::Json& v) {
  DrawPoint p;
  if (v.is_array()) {
    if (v.size() != 2) return fail("invalid length " + std::to_string(v.size()) + ", expected 2");
    auto x = json::decode<double>(v[0]);
    if (!x) return fail(x.error());
    auto y = json::decode<double>(v[1]);
    if (!y) return fail(y.error());
    return DrawPoint{*x, *y};
  }
  auto x = json::field<double>(v, "x");
  if (!x) return fail(x.error());
  auto y = json::field<double>(v, "y");
  if (!y) return fail(y.error());
  return DrawPoint{*x, *y};
}

// One bad point fails the whole list, so a stroke is never read with a gap in it.
Result<std::vector<DrawPoint>> read_points(const json::Json& v) {
  if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
  std::vector<DrawPoint> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto p = read_point(item);
    if (!p) return fail(p.error());
    out.push_back(*p);
  }
  return out;
}

// Writes `out` only after a successful decode, so a failure leaves the record's default in place.
template <class T>
Result<void> into(T& out, const json::Json& v) {
  auto r = json::decode<T>(v);
  if (!r) return fail(r.error());
  out = std::move(*r);
  return {};
}

// The fields both records share, by key. `version` is null for a draft.
struct Fields {
  // Null does three things: it makes "v" an unknown key, drops it from the required fields and
  // shifts the array form by one. The other pointers must be set, and the record they point into
  // must outlive the read.
  std::uint8_t* version = nullptr;
  DrawMessageType* type;
  std::uint32_t* window_id;
  std::string* owner;
  std::optional<std::string>* stroke;
  std::uint64_t* seq;
  std::vector<DrawPoint>* points;
  std::optional<std::string>* text;
};

// Reads one key into its field and records the required ones in `seen`: v 1, type 2, windowId 4,
// ownerIdentity 8, seq 16. The stroke id, points and text have no bit because they may be absent.
Result<void> read_key(const Fields& f, const std::string& key, const json::Json& v, unsigned& seen) {
  auto mark = [&](unsigned bit) { seen |= bit; };
  // The comma operator sets the bit and then returns the result of `into`. Marking before the
  // decode does no harm, since a failed decode ends the whole read.
  if (key == "v" && f.version) return mark(1), into(*f.version, v);
  if (key == "type") {
    auto t = read_type(v);
    if (!t) return fail(t.error());
    *f.type = *t;
    mark(2);
    return {};
  }
  if (key == "windowId") return mark(4), into(*f.window_id, v);
  if (key == "ownerIdentity") return mark(8), into(*f.owner, v);
  if (key == "strokeId") return into(*f.stroke, v);
  if (key == "seq") return mark(16), into(*f.seq, v);
  if (key == "points") {
    auto p = read_points(v);
    if (!p) return fail(p.error());
    *f.points = std::move(*p);
    return {};
  }
  if (key == "text") return into(*f.text, v);
  return {};  // unknown keys are skipped
}

// Example: an object with type, windowId, ownerIdentity and seq gives 2 + 4 + 8 + 16 = 30. That is
// complete for a draft, while a wire message fails on the missing `v`.
Result<void> read_object(const Fields& f, const json::Json& o) {
  unsigned seen = 0;
  for (auto it = o.begin(); it != o.end(); ++it) {
    auto r = read_key(f, it.key(), it.value(), seen);
    if (!r) return r;
  }
  if (f.version && !(seen & 1)) return fail("missing field `v`");
  if (!(seen & 2)) return fail("missing field `type`");
  if (!(seen & 4)) return fail("missing field `windowId`");
  if (!(seen & 8)) return fail("missing field `ownerIdentity`");
  if (!(seen & 16)) return fail("missing field `seq`");
  return {};
}

Result<void> read_array(const Fields& f, const json::Json& a) {
  const char* keys[] = {"v", "type", "windowId", "ownerIdentity", "strokeId", "seq", "points", "text"};
  const std::size_t first = f.version ? 0 : 1;
  // A wire message takes 6 to 8 elements and a draft 5 to 7. The minimum reaches up to `seq`, so
  // the stroke id needs its place in an array even though an object may omit it.
  const std::size_t all = 8 - first, required = 6 - first;
  if (a.size() < required || a.size() > all)
    return fail("invalid length " + std::to_string(a.size()) + ", expected " + std::to_string(required) + " to " +
                std::to_string(all) + " elements");
  unsigned seen = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // For a draft `first` is 1, so element 0 is read as "type". `seen` is not examined afterwards,
    // because the length check already covers the required fields.
    auto r = read_key(f, keys[i + first], a[i], seen);
    if (!r) return r;
  }
  return {};
}

Result<void> read_record(const Fields& f, const json::Json& v) {
  if (v.is_object()) return read_object(f, v);
  if (v.is_array()) return read_array(f, v);
  return fail(json::invalid_type(v, f.version ? "struct DrawWireMessage" : "struct DrawDraft"));
}

json::OrderedJson points_json(const std::vector<DrawPoint>& points) {
  auto a = json::OrderedJson::array();
  for (const auto& p : points) {
    json::OrderedJson o;
    o["x"] = p.x;
    o["y"] = p.y;
    a.push_back(std::move(o));
  }
  return a;
}

// An unset value is written as an explicit null, so the key is present either way.
json::OrderedJson optional_text(const std::optional<std::string>& s) {
  return s ? json::OrderedJson(*s) : json::OrderedJson(nullptr);
}

// Also finds the Unicode line and paragraph separators, which a search for CR and LF would miss.
bool has_line_break(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = decode_utf8(text, pos);
    if (!c) return false;
    if (*c == 0x0D || *c == 0x0A || *c == 0x2028 || *c == 0x2029) return true;
  }
  return false;
}

// The rules from the stroke id on, which both sides share.
Result<void> stroke_rules(DrawMessageType type, const std::optional<std::string>& stroke,
                          const std::vector<DrawPoint>& points, const std::optional<std::string>& text) {
  // Clear messages must be sorted out by the caller before this point, since they carry no stroke
  // id and would fail here.
  if (blank(stroke)) return fail("draw stroke id is required");
  if (type == DrawMessageType::text) {
    if (points.size() != 1) return fail("draw text annotation requires one anchor point");
    return validate_text(text);
  }
  if (text) return fail("draw text is only valid for text annotations");
  // An end message may come with or without points; only begin and points messages reach the check
  // below.
  if (type == DrawMessageType::end) return {};
  if (points.empty()) return fail("draw begin/points messages require points");
  return {};
}

// Tests presence and not content, so even an empty stroke id or text makes a clear invalid.
Result<void> clear_rule(const std::optional<std::string>& stroke, const std::vector<DrawPoint>& points,
                        const std::optional<std::string>& text) {
  if (stroke || !points.empty() || text) return fail("draw clear must not include a stroke id, points, or text");
  return {};
}

}  // namespace

// The value indexes the table directly, so it must be one of the five message types.
const char* type_name(DrawMessageType t) { return kNames[static_cast<int>(t)]; }
const char* type_title(DrawMessageType t) { return kTitles[static_cast<int>(t)]; }

Result<DrawDraft> decode_draft(const json::Json& value) {
  // A draft arrives as JSON that is already parsed, so its depth is checked here, before any field
  // is read.
  if (overlays::registry::value_nesting_exceeds(value)) return fail("recursion limit exceeded");
  DrawDraft d;
  Fields f{nullptr, &d.type, &d.window_id, &d.owner_identity, &d.stroke_id, &d.seq, &d.points, &d.text};
  auto r = read_record(f, value);
  if (!r) return fail(r.error());
  return d;
}

Result<DrawWireMessage> decode_wire_message(std::string_view payload) {
  auto v = overlays::registry::parse_payload(payload);
  if (!v) return fail(v.error());
  DrawWireMessage m;
  Fields f{&m.v, &m.type, &m.window_id, &m.owner_identity, &m.stroke_id, &m.seq, &m.points, &m.text};
  auto r = read_record(f, *v);
  if (!r) return fail(r.error());
  return m;
}

// Blankness is judged on the trimmed text but length on the whole, so surrounding spaces count
// towards the limit. The limit is in Unicode scalars: "é" as one code point counts once although
// it takes two bytes in UTF-8.
Result<void> validate_text(const std::optional<std::string>& text) {
  if (!text) return fail("draw text annotation requires text");
  if (trim_white_space(*text).empty()) return fail("draw text annotation must not be blank");
  if (count_scalars(*text) > kMaxTextScalars) return fail("draw text annotation is too long");
  if (has_line_break(*text)) return fail("draw text annotation must be single-line");
  return {};
}

// Coordinates are not checked here, because `clamp_draft_points` brings them into range
// afterwards.
Result<void> validate_draft(const DrawDraft& d) {
  if (d.type == DrawMessageType::clear) return clear_rule(d.stroke_id, d.points, d.text);
  if (d.points.size() > kMaxPoints) return fail("draw payload has too many points");
  return stroke_rules(d.type, d.stroke_id, d.points, d.text);
}

// Stricter than the draft check: a coordinate of 1.2 from the local page is clamped to 1, but the
// same value in a received message rejects the whole message.
Result<void> validate_wire_message(const DrawWireMessage& m) {
  if (m.v != 1) return fail("unsupported draw payload version");
  if (trim_white_space(m.owner_identity).empty()) return fail("draw owner identity is required");
  if (m.points.size() > kMaxPoints) return fail("draw payload has too many points");
  for (const auto& p : m.points) {
    const bool ok = std::isfinite(p.x) && std::isfinite(p.y) && p.x >= 0 && p.x <= 1 && p.y >= 0 && p.y <= 1;
    if (!ok) return fail("draw payload points must be normalized");
  }
  if (m.type == DrawMessageType::clear) return clear_rule(m.stroke_id, m.points, m.text);
  return stroke_rules(m.type, m.stroke_id, m.points, m.text);
}

DrawWireMessage clamp_draft_points(DrawDraft draft, std::string owner_identity) {
  DrawWireMessage m;
  m.v = 1;
  m.type = draft.type;
  m.window_id = draft.window_id;
  m.owner_identity = std::move(owner_identity);
  m.stroke_id = std::move(draft.stroke_id);
  m.seq = draft.seq;
  m.text = std::move(draft.text);
  // Changes nothing for a non-clear draft that passed `validate_draft`; it keeps the limit for a
  // caller that did not check first.
  if (draft.points.size() > kMaxPoints) draft.points.resize(kMaxPoints);
  m.points = std::move(draft.points);
  // NaN stays NaN through clamp; the pages never send one, and the
  // receivers refuse it as not normalised.
  for (auto& p : m.points) {
    // Coordinates are fractions of the surface: -0.1 becomes 0 and 1.3 becomes 1.
    p.x = std::clamp(p.x, 0.0, 1.0);
    p.y = std::clamp(p.y, 0.0, 1.0);
  }
  return m;
}

// Writes the keys that `decode_wire_message` reads. The points are written even when empty, while
// an unset text is left out.
std::string DrawWireMessage::serialize() const {
  json::OrderedJson o;
  o["v"] = v;
  o["type"] = type_name(type);
  o["windowId"] = window_id;
  o["ownerIdentity"] = owner_identity;
  o["strokeId"] = optional_text(stroke_id);
  o["seq"] = seq;
  o["points"] = points_json(points);
  if (text) o["text"] = *text;
  return json::dump(o);
}

// Unlike the wire form, this leaves out empty points and has no version; the drawer's name and
// palette index appear only when known.
json::OrderedJson DrawUpdate::to_json() const {
  json::OrderedJson o;
  o["type"] = type_name(type);
  o["windowId"] = window_id;
  o["ownerIdentity"] = owner_identity;
  o["drawerIdentity"] = drawer_identity;
  if (drawer_display_name) o["drawerDisplayName"] = *drawer_display_name;
  if (drawer_palette_index) o["drawerPaletteIndex"] = *drawer_palette_index;
  o["strokeId"] = optional_text(stroke_id);
  o["seq"] = seq;
  if (!points.empty()) o["points"] = points_json(points);
  if (text) o["text"] = *text;
  return o;
}

std::string DrawUpdate::serialize() const { return json::dump(to_json()); }

// The drawer is a separate argument because the message holds only the window owner's identity,
// and the two differ when someone draws on another participant's window.
DrawUpdate update_from(const DrawWireMessage& m, std::string drawer_identity) {
  DrawUpdate u;
  u.type = m.type;
  u.window_id = m.window_id;
  u.owner_identity = m.owner_identity;
  u.drawer_identity = std::move(drawer_identity);
  u.stroke_id = m.stroke_id;
  u.seq = m.seq;
  // The smaller of the two counts keeps the end iterator inside the list: 3 points copy 3, and a
  // longer list stops at `kMaxPoints`.
  u.points.assign(m.points.begin(),
                  m.points.begin() + static_cast<std::ptrdiff_t>(std::min(m.points.size(), kMaxPoints)));
  u.text = m.text;
  return u;
}

}  // namespace tavix::draw
