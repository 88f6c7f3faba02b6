// The annotation records: pointer messages in both reader forms, the draw
// records with their rules in order, and what the writers put on the wire.

#include <gtest/gtest.h>

#include "overlays/draw/draw_messages.hpp"
#include "overlays/registry/wire.hpp"
#include "overlays/telepointer/pointer_message.hpp"

namespace tavix {
namespace {

using draw::DrawDraft;
using draw::DrawMessageType;
using draw::DrawPoint;
using draw::DrawWireMessage;

// Gives an empty string for a success, so that comparing it with an expected message fails with
// readable output instead of reading an error that isn't there.
template <class R>
std::string err(const R& r) {
  return r ? std::string() : r.error();
}

// A message is either an object, with keys in any order and unknown ones skipped, or a list whose
// first five elements are required and whose activity and owner may be left off.
TEST(PointerMessageReader, AcceptsBothFormsAndRefusesWhatItMust) {
  struct Case {
    std::string payload;
    bool ok;
  };
  // An activity is a plain name or an object whose one key is the name and whose value is null.
  // Null for an optional field means absent. The window id has to be written as an integer within
  // 32 unsigned bits, so 7.0 is refused and so is 4294967296, one past the largest. A repeated key
  // or anything but white space after the value refuses the whole payload.
  const Case cases[] = {
      {R"({"windowId":7,"userId":"u","x":0.5,"y":1,"visible":true})", true},
      {R"({"visible":false,"y":0,"x":0.25,"userId":"u","windowId":7,"extra":{"deep":[1,2]}})", true},
      {R"({"windowId":7,"userId":"u","x":0.5,"y":1,"visible":true,"activity":null,"surfaceOwnerId":null})", true},
      {R"({"windowId":7,"userId":"u","x":0.5,"y":1,"visible":true,"activity":{"click":null}})", true},
      {R"({"windowId":7,"userId":"u","x":2.5,"y":-1,"visible":true})", true},  // the reader checks no range
      {" [7,\"u\",0.5,0.5,true] \n", true},
      {R"([7,"u",0.5,0.5,true,"type","owner"])", true},
      {R"([7,"u",0.5,0.5])", false},
      {R"([7,"u",0.5,0.5,true,null,null,1])", false},
      {R"({"windowId":7.0,"userId":"u","x":0.5,"y":1,"visible":true})", false},
      {R"({"windowId":-1,"userId":"u","x":0.5,"y":1,"visible":true})", false},
      {R"({"windowId":4294967296,"userId":"u","x":0.5,"y":1,"visible":true})", false},
      {R"({"windowId":7,"userId":"u","x":"0.5","y":1,"visible":true})", false},
      {R"({"windowId":7,"userId":"u","x":0.5,"y":1,"visible":1})", false},
      {R"({"windowId":7,"userId":"u","x":0.5,"y":1,"visible":true,"activity":"hover"})", false},
      {R"({"windowId":7,"userId":"u","x":0.5,"y":1,"visible":true,"activity":{"click":1}})", false},
      {R"({"windowId":7,"userId":"u","x":0.5,"visible":true})", false},
      {R"({"windowId":7,"windowId":8,"userId":"u","x":0.5,"y":1,"visible":true})", false},
      {R"({"windowId":7,"userId":"u","x":0.5,"y":1,"visible":true} x)", false},
      {"", false},
      {"\"text\"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(telepointer::decode_message(c.payload).has_value(), c.ok) << c.payload;

  // The sixth and seventh elements are the activity and the surface owner; the activity is given
  // in its object form here.
  auto m = telepointer::decode_message(R"([7,"u",0.5,0.25,true,{"type":null},"owner"])").value();
  EXPECT_EQ(m.window_id, 7u);
  EXPECT_EQ(m.activity, telepointer::Activity::type);
  EXPECT_EQ(m.surface_owner_id, "owner");
}

TEST(PointerMessageReader, RefusesNestingDeeperThan128Levels) {
  // The enclosing object is one level and the brackets supply the rest, so nested(128) is the
  // object around 127 lists. The key that holds them is unknown to the reader, yet its depth still
  // counts.
  auto nested = [](int levels) {
    return R"({"windowId":7,"userId":"u","x":0.5,"y":1,"visible":true,"extra":)" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}";
  };
  EXPECT_TRUE(telepointer::decode_message(nested(128)).has_value());
  EXPECT_FALSE(telepointer::decode_message(nested(129)).has_value());
  // Brackets inside strings do not nest.
  EXPECT_FALSE(overlays::registry::nesting_exceeds("[\"" + std::string(500, '[') + "\\\"\"]"));
}

TEST(PointerMessageWriter, KeysInOrderAndFractionsWithAPoint) {
  telepointer::PointerMessage m{7, "me", 0.0, 0.3125, true, std::nullopt, std::nullopt};
  // Absent optional fields leave no key behind, and a whole-numbered coordinate is written as 0.0
  // and not 0.
  EXPECT_EQ(telepointer::serialize(m), R"({"windowId":7,"userId":"me","x":0.0,"y":0.3125,"visible":true})");
  m.activity = telepointer::Activity::click;
  m.surface_owner_id = "owner";
  m.x = 1;
  EXPECT_EQ(telepointer::serialize(m),
            R"({"windowId":7,"userId":"me","x":1.0,"y":0.3125,"visible":true,"activity":"click",)"
            R"("surfaceOwnerId":"owner"})");
  // The writer uses the plain name for an activity, one of the two forms that the reader takes, so
  // its output reads back.
  auto back = telepointer::decode_message(telepointer::serialize(m)).value();
  EXPECT_EQ(back.user_id, "me");
  EXPECT_EQ(back.activity, telepointer::Activity::click);
}

// The user id in the message is only a claim. The update carries the sender that the caller passes
// in, and without one there is no update.
TEST(TelepointerUpdate, TakesTheAuthenticatedSenderAndOmitsAbsentKeys) {
  auto m = telepointer::decode_message(R"({"windowId":3,"userId":"liar","x":0.5,"y":0.5,"visible":false})").value();
  EXPECT_FALSE(telepointer::authenticated_update(m, std::nullopt, std::nullopt, std::nullopt));
  // A sender made up of white space counts as none, and the no-break space U+00A0 is white space
  // here.
  EXPECT_FALSE(telepointer::authenticated_update(m, std::string(" \t\u00a0"), std::nullopt, std::nullopt));
  // The sender's name is trimmed before use, so the padding doesn't make it a different user.
  auto u = telepointer::authenticated_update(m, std::string("  alice "), std::nullopt, std::nullopt).value();
  EXPECT_EQ(json::dump(telepointer::to_json(u)), R"({"windowId":3,"userId":"alice","x":0.5,"y":0.5,"visible":false})");
  m.surface_owner_id = "bob";
  m.activity = telepointer::Activity::type;
  // The surface owner and the activity come from the message, while the display name and palette
  // index come from the caller.
  u = telepointer::authenticated_update(m, std::string("alice"), std::string("Alice"), 5).value();
  // The update has its own key order, unlike the message's: the surface owner follows the user id
  // and the activity comes last.
  EXPECT_EQ(json::dump(telepointer::to_json(u)),
            R"({"windowId":3,"userId":"alice","surfaceOwnerId":"bob","displayName":"Alice","paletteIndex":5,)"
            R"("x":0.5,"y":0.5,"visible":false,"activity":"type"})");
}

TEST(TelepointerCrop, RemapsInsideAndDropsOutsideOrEmpty) {
  // The fields are x, y, width and height as fractions of the source, so this crop covers x 0.1 to
  // 0.9 and y 0.2 to 0.8.
  const telepointer::Crop crop{0.1, 0.2, 0.8, 0.6};
  struct Case {
    double x, y;
    telepointer::Crop crop;
    std::optional<std::pair<double, double>> want;
  };
  // A point maps to its distance from the crop's corner divided by the crop's size. In the first
  // row that is (0.5 - 0.1) / 0.8 and (0.5 - 0.2) / 0.6, both 0.5. A width or height of zero or
  // less has to be refused first, as nothing can be divided by it.
  const Case cases[] = {
      {0.5, 0.5, crop, std::pair{0.5, 0.5}},
      {0.25, 0.75, {0.25, 0.25, 0.5, 0.5}, std::pair{0.0, 1.0}},  // both ends included
      {0.05, 0.5, crop, std::nullopt},
      {0.5, 0.81, crop, std::nullopt},
      {0.5, 0.5, {0, 0, 0, 1}, std::nullopt},
      {0.5, 0.5, {0, 0, 1, -1}, std::nullopt},
      {std::nan(""), 0.5, crop, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = telepointer::remap_into_crop(c.x, c.y, c.crop);
    // Stops the test at a mismatch, because the lines below read both values.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.x << "," << c.y;
    if (got) {
      EXPECT_NEAR(got->first, c.want->first, 1e-12);
      EXPECT_NEAR(got->second, c.want->second, 1e-12);
    }
  }
}

// ---- drawing ----

Result<DrawDraft> draft(const std::string& text) { return draw::decode_draft(json::parse_strict(text).value()); }

// The points are identical and by default lie inside the unit square, so a row that uses them
// tests their number and not their place.
std::vector<DrawPoint> points(std::size_t n, DrawPoint p = {0.5, 0.5}) { return std::vector<DrawPoint>(n, p); }

TEST(DrawDraftReader, ObjectAndArrayForms) {
  // A point may be an object or a pair, even mixed in one list. The sequence number is the largest
  // 64-bit value and must arrive exactly.
  auto d = draft(R"({"type":"begin","windowId":7,"ownerIdentity":"me","strokeId":"s","seq":18446744073709551615,)"
                 R"("points":[{"x":0.5,"y":1,"z":3},[0,0.25]],"unknown":null})")
               .value();
  EXPECT_EQ(d.type, DrawMessageType::begin);
  EXPECT_EQ(d.seq, 18446744073709551615ull);
  EXPECT_EQ(d.points, (std::vector<DrawPoint>{{0.5, 1}, {0, 0.25}}));
  EXPECT_FALSE(d.text);

  // The list order is type, window, owner, stroke id, sequence, points, text. The type may be an
  // object with a null value, and a null stroke id reads as absent.
  d = draft(R"([{"text":null},7,"me",null,1,[[0.1,0.2]],"hi"])").value();
  EXPECT_EQ(d.type, DrawMessageType::text);
  EXPECT_FALSE(d.stroke_id);
  EXPECT_EQ(d.text, "hi");
  // The first five elements are enough; points and text may be left off the end.
  EXPECT_TRUE(draft(R"(["end",7,"me","s",1])").has_value());

  // The type is case-sensitive and the sequence number can't be negative or missing. Null is
  // refused for the points, although it is fine for a stroke id or a text. A point given as a list
  // must have exactly two numbers, whereas an extra key in a point object is ignored.
  const char* refused[] = {
      R"({"type":"Begin","windowId":7,"ownerIdentity":"me","seq":1})",
      R"({"type":"begin","windowId":7.5,"ownerIdentity":"me","seq":1})",
      R"({"type":"begin","windowId":7,"ownerIdentity":"me","seq":-1})",
      R"({"type":"begin","windowId":7,"ownerIdentity":"me","seq":1,"points":null})",
      R"({"type":"begin","windowId":7,"ownerIdentity":"me","seq":1,"points":[{"x":"0","y":0}]})",
      R"({"type":"begin","windowId":7,"ownerIdentity":"me","seq":1,"points":[[0,0,0]]})",
      R"({"type":"begin","windowId":7,"ownerIdentity":"me"})",
      R"(["end",7,"me","s"])",
      R"(["end",7,"me","s",1,[],null,"extra"])",
      R"("begin")",
  };
  for (const char* text : refused) EXPECT_FALSE(draft(text).has_value()) << text;
}

TEST(DrawWireReader, MalformedPayloads) {
  const std::string good = R"({"v":1,"type":"points","windowId":7,"ownerIdentity":"o","strokeId":"s","seq":2,)"
                           R"("points":[{"x":0,"y":1}]})";
  EXPECT_TRUE(draw::decode_wire_message(good).has_value());
  // In the list form the version comes first, ahead of the draft's fields, so six elements are the
  // least that will do.
  EXPECT_TRUE(draw::decode_wire_message(R"([1,"clear",7,"o",null,2])").has_value());
  // Reading only checks the form: a version of 2 and an empty owner get through here and are
  // turned down later by validate_wire_message.
  EXPECT_TRUE(draw::decode_wire_message(R"({"v":2,"type":"end","windowId":7,"ownerIdentity":"","seq":2})"));
  // Unlike 2, a version of 300 already fails in the reader. So do a repeated key and a second
  // value after the first.
  const char* malformed[] = {
      "",
      R"({"v":300,"type":"end","windowId":7,"ownerIdentity":"o","seq":2})",
      R"({"v":1,"type":"end","windowId":-1,"ownerIdentity":"o","seq":2})",
      R"({"type":"end","windowId":7,"ownerIdentity":"o","seq":2})",
      R"({"v":1,"type":"end","windowId":7,"ownerIdentity":"o","seq":2,"points":null})",
      R"({"v":1,"v":1,"type":"end","windowId":7,"ownerIdentity":"o","seq":2})",
      R"({"v":1,"type":"end","windowId":7,"ownerIdentity":"o","seq":2}{})",
      R"([1,"clear",7,"o",null])",
      R"([1,"clear",7,"o",null,2,[],null,0])",
  };
  for (const char* text : malformed) EXPECT_FALSE(draw::decode_wire_message(text).has_value()) << text;
}

// The rules in their order: each row breaks one or more, and the first one
// that the order reaches gives the text.
TEST(DrawRules, DraftAndWireRulesInOrder) {
  // One row is run through both validators, as a draft and as a wire message, because their rules
  // and the order of them differ.
  struct Case {
    const char* name;
    DrawMessageType type;
    std::optional<std::string> stroke;
    std::vector<DrawPoint> pts;
    std::optional<std::string> text;
    const char* draft_error;  // nullptr: passes
    const char* wire_error;
  };
  // Outside on both axes, above 1 in x and below 0 in y.
  const DrawPoint outside{1.5, -0.2};
  // Two differences stand out. A clear with 200 points breaks the clear rule first as a draft but
  // the point limit first on the wire. Points out of range pass as a draft, since
  // clamp_draft_points brings them in before sending, but are refused on the wire. In both, a
  // stray text is reported before missing points, and the anchor count of a text before its
  // wording.
  const Case cases[] = {
      {"clear, nothing", DrawMessageType::clear, std::nullopt, {}, std::nullopt, nullptr, nullptr},
      {"clear, empty stroke id",
       DrawMessageType::clear,
       "",
       {},
       std::nullopt,
       "draw clear must not include a stroke id, points, or text",
       "draw clear must not include a stroke id, points, or text"},
      {"clear, 200 points", DrawMessageType::clear, std::nullopt, points(200), std::nullopt,
       "draw clear must not include a stroke id, points, or text", "draw payload has too many points"},
      {"clear, text",
       DrawMessageType::clear,
       std::nullopt,
       {},
       "t",
       "draw clear must not include a stroke id, points, or text",
       "draw clear must not include a stroke id, points, or text"},
      {"begin, 128 points", DrawMessageType::begin, "s", points(128), std::nullopt, nullptr, nullptr},
      {"begin, 129 points", DrawMessageType::begin, "s", points(129), std::nullopt, "draw payload has too many points",
       "draw payload has too many points"},
      {"begin, outside points",
       DrawMessageType::begin,
       "s",
       {outside},
       std::nullopt,
       nullptr,
       "draw payload points must be normalized"},
      {"points, just past 1",
       DrawMessageType::points,
       "s",
       {{1.0000001, 0}},
       std::nullopt,
       nullptr,
       "draw payload points must be normalized"},
      {"points, NaN",
       DrawMessageType::points,
       "s",
       {{std::nan(""), 0}},
       std::nullopt,
       nullptr,
       "draw payload points must be normalized"},
      {"stroke id of spaces", DrawMessageType::begin, "   ", points(1), std::nullopt, "draw stroke id is required",
       "draw stroke id is required"},
      {"no stroke id",
       DrawMessageType::end,
       std::nullopt,
       {},
       std::nullopt,
       "draw stroke id is required",
       "draw stroke id is required"},
      {"padded stroke id", DrawMessageType::end, " s ", {}, std::nullopt, nullptr, nullptr},
      {"text, two points, empty text", DrawMessageType::text, "s", points(2), "",
       "draw text annotation requires one anchor point", "draw text annotation requires one anchor point"},
      {"text, no text", DrawMessageType::text, "s", points(1), std::nullopt, "draw text annotation requires text",
       "draw text annotation requires text"},
      {"text, fine", DrawMessageType::text, "s", points(1), "a\tb", nullptr, nullptr},
      {"end, text",
       DrawMessageType::end,
       "s",
       {},
       "t",
       "draw text is only valid for text annotations",
       "draw text is only valid for text annotations"},
      {"begin, no points, text",
       DrawMessageType::begin,
       "s",
       {},
       "t",
       "draw text is only valid for text annotations",
       "draw text is only valid for text annotations"},
      {"begin, no points",
       DrawMessageType::begin,
       "s",
       {},
       std::nullopt,
       "draw begin/points messages require points",
       "draw begin/points messages require points"},
      {"points, no points",
       DrawMessageType::points,
       "s",
       {},
       std::nullopt,
       "draw begin/points messages require points",
       "draw begin/points messages require points"},
  };
  for (const auto& c : cases) {
    // Window, owner and sequence number are the same good values in every row, so the outcome
    // depends only on the row's fields.
    DrawDraft d{c.type, 7, "owner", c.stroke, 1, c.pts, c.text};
    auto got = draw::validate_draft(d);
    if (c.draft_error) EXPECT_EQ(err(got), c.draft_error) << c.name;
    else EXPECT_TRUE(got.has_value()) << c.name << ": " << err(got);

    // Version 1 and a real owner get past the two checks that come first on the wire, so that the
    // rows reach the later ones.
    DrawWireMessage m{1, c.type, 7, "owner", c.stroke, 1, c.pts, c.text};
    auto wire = draw::validate_wire_message(m);
    if (c.wire_error) EXPECT_EQ(err(wire), c.wire_error) << c.name;
    else EXPECT_TRUE(wire.has_value()) << c.name << ": " << err(wire);
  }
}

TEST(DrawRules, WireVersionAndOwnerComeFirst) {
  // Breaks four rules at once: version, blank owner, missing stroke id and too many points. Each
  // step below repairs the one just reported, which brings out the next in the order.
  DrawWireMessage m{2, DrawMessageType::begin, 7, " ", std::nullopt, 1, points(200), std::nullopt};
  EXPECT_EQ(err(draw::validate_wire_message(m)), "unsupported draw payload version");
  m.v = 1;
  EXPECT_EQ(err(draw::validate_wire_message(m)), "draw owner identity is required");
  // A leading ideographic space, U+3000, doesn't make the owner blank as long as something else
  // follows.
  m.owner_identity = "\u3000o";
  // The stroke id is still missing, so this also shows that the point limit is checked before it.
  EXPECT_EQ(err(draw::validate_wire_message(m)), "draw payload has too many points");
}

TEST(DrawRules, TextRules) {
  std::string cjk;
  // Each character takes four bytes in UTF-8, so this text separates a limit in characters from
  // one in bytes: 256 pass, and one more letter is too long.
  for (int i = 0; i < 256; ++i) cjk += "\xf0\x9f\x98\x80";  // 256 scalars, 1024 bytes
  struct Case {
    std::optional<std::string> text;
    const char* error;
  };
  // Blank means white space only, including U+3000. Single-line rules out CR, LF and the Unicode
  // separators U+2028 and U+2029, but a tab within the text is allowed.
  const Case cases[] = {
      {std::nullopt, "draw text annotation requires text"},
      {" \t \u3000", "draw text annotation must not be blank"},
      {cjk, nullptr},
      {cjk + "a", "draw text annotation is too long"},
      {"a\tb", nullptr},
      {"a\u2028b", "draw text annotation must be single-line"},
      {"a\u2029b", "draw text annotation must be single-line"},
      {"a\rb", "draw text annotation must be single-line"},
      {"a\nb", "draw text annotation must be single-line"},
      {"  kept as typed ", nullptr},
  };
  for (const auto& c : cases) {
    auto got = draw::validate_text(c.text);
    if (c.error) EXPECT_EQ(err(got), c.error) << c.text.value_or("(none)");
    else EXPECT_TRUE(got.has_value()) << c.text.value_or("(none)");
  }
}

TEST(DrawWriters, ClampedMessageAndUpdateForms) {
  DrawDraft d{DrawMessageType::begin, 7, "owner", "s", 3, {{1.5, -0.2}, {0.25, 1}}, std::nullopt};
  auto many = d;
  many.points = points(130);
  // Surplus points are cut off at 128 and not reported; validate_draft is where the excess is an
  // error.
  EXPECT_EQ(draw::clamp_draft_points(many, "owner").points.size(), 128u);

  auto m = draw::clamp_draft_points(d, "owner");
  // Each coordinate is moved to the nearest end of 0 to 1, so 1.5 becomes 1.0 and -0.2 becomes
  // 0.0.
  EXPECT_EQ(m.serialize(), R"({"v":1,"type":"begin","windowId":7,"ownerIdentity":"owner","strokeId":"s","seq":3,)"
                           R"("points":[{"x":1.0,"y":0.0},{"x":0.25,"y":1.0}]})");
  auto back = draw::decode_wire_message(m.serialize()).value();
  EXPECT_EQ(back.points, m.points);
  // What the clamp produces passes the wire rules, although the same points unclamped would be
  // refused.
  EXPECT_TRUE(draw::validate_wire_message(back).has_value());

  // The window id is one past the largest signed 32-bit number, so a writer that treated it as
  // signed would print a negative.
  DrawWireMessage clear{1, DrawMessageType::clear, 2147483648u, "o", std::nullopt, 0, {}, std::nullopt};
  // The wire form keeps an absent stroke id as null and an empty point list as [], but leaves out
  // an absent text.
  EXPECT_EQ(clear.serialize(),
            R"({"v":1,"type":"clear","windowId":2147483648,"ownerIdentity":"o","strokeId":null,"seq":0,"points":[]})");
  auto u = draw::update_from(clear, "drawer");
  // The update drops the version, adds the drawer and omits an empty point list, yet still writes
  // the null stroke id.
  EXPECT_EQ(u.serialize(),
            R"({"type":"clear","windowId":2147483648,"ownerIdentity":"o","drawerIdentity":"drawer","strokeId":null,)"
            R"("seq":0})");
  auto t = draw::update_from(
      DrawWireMessage{1, DrawMessageType::text, 1, "o", "s", 9, {{0.5, 0.5}}, std::string("hi <b>")}, "d");
  // The display name and palette index aren't arguments of update_from; they are filled in
  // afterwards and left out of the output when unset.
  t.drawer_display_name = "Dee";
  t.drawer_palette_index = 4;
  // The text goes out as it is: angle brackets aren't escaped.
  EXPECT_EQ(t.serialize(), R"({"type":"text","windowId":1,"ownerIdentity":"o","drawerIdentity":"d",)"
                           R"("drawerDisplayName":"Dee","drawerPaletteIndex":4,"strokeId":"s","seq":9,)"
                           R"("points":[{"x":0.5,"y":0.5}],"text":"hi <b>"})");
}

}  // namespace
}  // namespace tavix
