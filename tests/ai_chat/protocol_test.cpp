/*
 * Checks both directions of the JSON exchange with the model: the text the builders produce,
 * mostly byte for byte, and the events read from server messages. Built messages go through
 * expect_sorted_compact, which holds them to one canonical form, so the expected strings can be
 * compared literally. For received messages, names() reduces the event list to a line of names,
 * which shows order and presence, while separate tests look at the payloads. The tests share
 * helpers but no state, so their order does not matter.
 */
#include "ai_chat/protocol.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"

namespace tavix::ai_chat::protocol {
namespace {

using json::Json;

// For text that is expected to be readable: the result is unwrapped at once, with no branch for a
// parse error.
Json parse(const std::string& text) { return json::parse_strict(text).value(); }

// Every object of a message, at any depth, has its keys in ascending byte
// order as written, and the text has no white space between tokens.
void expect_sorted_compact(const std::string& text) {
  // Parsing and dumping again gives the same bytes only if the text was already in the form dump
  // writes. The walk below then checks the key order on its own, using a parse that keeps the keys
  // as they were written.
  EXPECT_EQ(json::dump(parse(text)), text);
  auto ordered = json::parse_strict_ordered(text).value();
  // An explicit stack replaces recursion. Its pointers lead into `ordered`, which stays alive and
  // unchanged for the whole walk. Strings, numbers and other scalars are popped without pushing
  // anything.
  std::vector<const json::OrderedJson*> stack{&ordered};
  while (!stack.empty()) {
    const auto* v = stack.back();
    stack.pop_back();
    if (v->is_object()) {
      std::string previous;
      // A flag rather than a test for an empty `previous`, because the empty string is itself a
      // legal JSON key. Compared with the initial empty string, a first key of "" would fail the
      // strict comparison.
      bool first = true;
      for (auto it = v->begin(); it != v->end(); ++it) {
        if (!first) {
          EXPECT_LT(previous, it.key()) << text;
        }
        previous = it.key();
        first = false;
        stack.push_back(&it.value());
      }
    } else if (v->is_array()) {
      for (const auto& item : *v) stack.push_back(&item);
    }
  }
}

TEST(ModelSetup, InstructionLengthsAndShapeWithAndWithoutControl) {
  // The sizes count bytes. An edit to one of these texts has to change its number here, and the
  // sum of the first two is checked again further down.
  EXPECT_EQ(kSystemInstruction.size(), 579u);
  EXPECT_EQ(kControlAddendum.size(), 427u);
  EXPECT_EQ(kGreeting.size(), 64u);

  const auto plain = setup_message("models/m", false);
  expect_sorted_compact(plain);
  const auto setup = parse(plain).at("setup");
  EXPECT_EQ(parse(plain).size(), 1u);
  // Without control the six keys are the model, the instruction, the generation settings, the two
  // transcription settings and the realtime input settings, each looked at below.
  EXPECT_EQ(setup.size(), 6u);
  EXPECT_FALSE(setup.contains("tools"));
  EXPECT_EQ(setup.at("model"), "models/m");
  EXPECT_EQ(setup.at("systemInstruction").at("parts").at(0).at("text").get<std::string>().size(), 579u);
  EXPECT_EQ(json::dump(setup.at("generationConfig")), R"({"responseModalities":["AUDIO"]})");
  // An empty object is the whole setting: its presence asks for the transcription, so it must not
  // be dropped as empty.
  EXPECT_EQ(json::dump(setup.at("inputAudioTranscription")), "{}");
  EXPECT_EQ(json::dump(setup.at("outputAudioTranscription")), "{}");
  // With automatic detection disabled the model does not find the turns by itself, so the client
  // has to mark them with the activity_start and activity_end messages.
  EXPECT_EQ(json::dump(setup.at("realtimeInputConfig")), R"({"automaticActivityDetection":{"disabled":true}})");

  const auto armed_text = setup_message("models/m", true);
  expect_sorted_compact(armed_text);
  const auto armed = parse(armed_text).at("setup");
  // The seventh key is `tools`; control changes nothing else in the set of keys.
  EXPECT_EQ(armed.size(), 7u);
  const auto instruction = armed.at("systemInstruction").at("parts").at(0).at("text").get<std::string>();
  // 579 + 427 = 1006, so the addendum follows the base instruction directly, with no separator
  // added between them.
  EXPECT_EQ(instruction.size(), 1006u);
  EXPECT_TRUE(instruction.starts_with(kSystemInstruction));
  EXPECT_EQ(armed.at("tools"), tool_declarations());
}

TEST(ModelSetup, ToolDeclarationsInOrderWithTheirLimits) {
  const auto tools = tool_declarations();
  ASSERT_EQ(tools.size(), 1u);
  const auto& d = tools.at(0).at("functionDeclarations");
  ASSERT_EQ(d.size(), 4u);
  // The position in this list is the position in the declarations, and the checks after the loop
  // address the tools by the same numbers: 0 types, 1 clicks, 2 presses a key, 3 scrolls. The
  // required names are compared as dumped text, so their order within the array counts too.
  const std::vector<std::pair<std::string, std::string>> names_and_required{
      {"window_type", R"(["text"])"},
      {"window_click", R"(["element_index","generation"])"},
      {"window_press_key", R"(["key"])"},
      {"window_scroll", R"(["direction","amount"])"},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(d.at(i).at("name"), names_and_required[i].first);
    EXPECT_EQ(d.at(i).at("parameters").at("type"), "object");
    EXPECT_EQ(json::dump(d.at(i).at("parameters").at("required")), names_and_required[i].second);
  }
  EXPECT_EQ(json::dump(d.at(0).at("parameters").at("properties")),
            R"({"text":{"description":"The exact text to type.","maxLength":2000,"type":"string"}})");
  EXPECT_EQ(json::dump(d.at(2).at("parameters").at("properties").at("key").at("enum")),
            R"(["Return","Tab","Escape","ArrowUp","ArrowDown","ArrowLeft","ArrowRight"])");
  EXPECT_EQ(json::dump(d.at(3).at("parameters").at("properties").at("amount")),
            R"({"maximum":100,"minimum":1,"type":"integer"})");
  EXPECT_EQ(
      json::dump(d.at(1).at("parameters").at("properties").at("generation")),
      R"({"description":"The accessibility snapshot generation containing this index.","minimum":0,"type":"integer"})");
}

TEST(ModelMessages, ExactTextsOfTheSmallMessages) {
  // The length is given because the second byte is zero; built from the literal alone, the string
  // would end after one byte. In base64 the first three bytes become "AQD/" and the last one
  // "fw==".
  const std::string pcm("\x01\x00\xff\x7f", 4);
  // The two context rows use the raw string delimiter j because their text contains a closing
  // parenthesis followed by a quote, which would end a plain raw string early.
  const struct {
    std::string built;
    std::string expected;
  } cases[] = {
      {text_turn("hé \"x\""),
       R"({"clientContent":{"turnComplete":true,"turns":[{"parts":[{"text":"hé \"x\""}],"role":"user"}]}})"},
      {audio_chunk(pcm), R"({"realtimeInput":{"audio":{"data":"AQD/fw==","mimeType":"audio/pcm;rate=16000"}}})"},
      {video_frame("\x89PNG"), R"({"realtimeInput":{"video":{"data":"iVBORw==","mimeType":"image/png"}}})"},
      {activity_start(), R"({"realtimeInput":{"activityStart":{}}})"},
      {activity_end(), R"({"realtimeInput":{"activityEnd":{}}})"},
      {tool_response("c1", "window_click", false, "ControlNotArmed", "no"),
       R"({"toolResponse":{"functionResponses":[{"id":"c1","name":"window_click","response":{"code":"ControlNotArmed","message":"no","ok":false}}]}})"},
      {speaker_context("You"),
       R"j({"realtimeInput":{"text":"(Meeting context, not something a participant said: the next spoken turn is from \"You\".)"}})j"},
      {snapshot_update_context("[0] Button \"OK\""),
       R"j({"realtimeInput":{"text":"(OS accessibility context update. This is machine-provided context, not something a participant said. Do not respond to this update or mention it.\n[0] Button \"OK\")"}})j"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.built, c.expected);
    expect_sorted_compact(c.built);
  }
  // The wording in between is left open. The ending shows that the snapshot starts on a line of
  // its own and that the closing parenthesis comes after it.
  const auto initial = parse(initial_snapshot_context("D")).at("realtimeInput").at("text").get<std::string>();
  EXPECT_TRUE(initial.starts_with("(Initial OS accessibility snapshot for the shared window."));
  EXPECT_TRUE(initial.ends_with("mention receiving it.\nD)"));
}

TEST(ModelMessages, SpeakerNamesAreQuotedSoTheyCannotEscapeTheirQuotes) {
  const struct {
    std::string name;
    std::string quoted;
  } cases[] = {
      {"Ann", R"("Ann")"},
      {"O'Brien", R"("O'Brien")"},
      {"Zoë", "\"Zoë\""},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"bell\x07", R"("bell\u{7}")"},
      {"e\xCC\x81", R"("e\u{301}")"},             // a combining acute accent on its own
      {"rtl\xE2\x80\xAEx", R"("rtl\u{202e}x")"},  // a right-to-left override
      {"\xFF", R"("\u{fffd}")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_name(c.name), c.quoted) << c.name;

  const auto start = session_start_text();
  EXPECT_NE(start.find("nothing else: \"Hi, I'm ready \u2014 what would you like to know about this window?\" Do not"),
            std::string::npos);
  // The text turn writes it unchanged.
  EXPECT_EQ(parse(text_turn(start)).at("clientContent").at("turns").at(0).at("parts").at(0).at("text"), start);
}

// Joins the kinds of the events with commas. The variant's index selects the name, so the table
// must follow the order of the alternatives in ModelEvent, and a new or moved alternative needs
// the same change here. An empty list gives an empty string, which differs from a single Nothing
// event.
std::string names(const std::vector<ModelEvent>& events) {
  static const char* const kNames[] = {"SetupComplete", "Audio",  "OutputTranscript", "InputTranscript", "Interrupted",
                                       "TurnComplete",  "GoAway", "ToolCalls",        "Nothing"};
  std::string out;
  for (const auto& e : events) {
    if (!out.empty()) out += ",";
    out += kNames[e.index()];
  }
  return out;
}

TEST(ModelEvents, FixedOrderWhateverTheKeyOrderAndWhatIsUnreadable) {
  // A valid, non-empty payload, "YWI=". The same two bytes without their padding, "YWI", stand
  // among the parts that are dropped.
  const std::string a = base64_encode("ab");
  // Null counts as absent for the top-level keys, while any other value of setupComplete, even 0,
  // counts as present. For turnComplete a null is the wrong type and spoils the message. Nearly
  // all the unreadable rows also carry a goAway that would give an event by itself, so their
  // Nothing shows that a message is rejected as a whole and not read up to the error. The audio
  // type must begin with "audio/" in lower case.
  const struct {
    std::string message;
    std::string events;
  } cases[] = {
      {R"({"setupComplete":{},"serverContent":{"turnComplete":true}})", "SetupComplete,TurnComplete"},
      {R"({"serverContent":{"turnComplete":true},"setupComplete":{}})", "SetupComplete,TurnComplete"},
      {R"({"setupComplete":null})", "Nothing"},
      {R"({"setupComplete":0})", "SetupComplete"},
      {R"({"serverContent":{"turnComplete":true,"interrupted":true}})", "Interrupted,TurnComplete"},
      {R"({"toolCall":{"functionCalls":[{"name":"x"}]},"goAway":{},"serverContent":{"interrupted":true,)"
       R"("inputTranscription":{"text":"q"},"outputTranscription":{"text":"a"},"modelTurn":{"parts":[{"inlineData":)"
       R"({"mimeType":"audio/pcm","data":")" +
           a + R"("}}]}},"setupComplete":true})",
       "SetupComplete,Audio,OutputTranscript,InputTranscript,Interrupted,GoAway,ToolCalls"},
      {R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":{"mimeType":"audio/pcm;rate=24000","data":")" + a +
           R"("}},{"text":"hi"},{"inlineData":{"mimeType":"audio/x","data":")" + a +
           R"("}}]},"outputTranscription":{"text":"hello"}}})",
       "Audio,Audio,OutputTranscript"},
      // Parts that do not qualify are dropped without a trace.
      {R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":{"mimeType":"audio","data":")" + a +
           R"("}},{"inlineData":{"mimeType":"Audio/pcm","data":")" + a +
           R"("}},{"inlineData":{"mimeType":"video/mp4","data":")" + a +
           R"("}},{"inlineData":{"mimeType":"audio/pcm","data":""}},)"
           R"({"inlineData":{"mimeType":"audio/pcm","data":"!!!!"}},{"inlineData":{"mimeType":"audio/pcm","data":"YWI"}},)"
           R"({"inlineData":null},{}]}}})",
       "Nothing"},
      {R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":{"mimeType":"audio/pcm","data":"!"}}]},)"
       R"("turnComplete":true}})",
       "TurnComplete"},
      {R"({"serverContent":{"outputTranscription":{"text":""},"inputTranscription":{}}})", "Nothing"},
      {R"({"serverContent":{"outputTranscription":{"text":null},"modelTurn":null}})", "Nothing"},
      {R"({"serverContent":null,"toolCall":null,"goAway":null})", "Nothing"},
      {R"({"toolCall":{"functionCalls":[]}})", "Nothing"},
      {R"({"usageMetadata":{"totalTokenCount":3}})", "Nothing"},
      {R"({"goAway":{"timeLeft":"10s"}}  )"
       "\n",
       "GoAway"},
      // Unreadable: malformed, trailing text, a key twice (at any depth), a
      // known key of the wrong type; and values that are not objects.
      {R"({"goAway":{})", "Nothing"},
      {R"({"goAway":{}} x)", "Nothing"},
      {R"({"goAway":{},"goAway":{}})", "Nothing"},
      {R"({"goAway":{},"serverContent":{"turnComplete":true,"turnComplete":true}})", "Nothing"},
      {R"({"goAway":{},"serverContent":{"turnComplete":"yes"}})", "Nothing"},
      {R"({"goAway":{},"serverContent":{"turnComplete":null}})", "Nothing"},
      {R"({"goAway":{},"serverContent":[]})", "Nothing"},
      {R"({"goAway":{},"serverContent":{"modelTurn":{"parts":{}}}})", "Nothing"},
      {R"({"goAway":{},"toolCall":{"functionCalls":[{"id":7}]}})", "Nothing"},
      {R"({"goAway":{},"serverContent":{"outputTranscription":{"text":5}}})", "Nothing"},
      {"[]", "Nothing"},
      {"", "Nothing"},
  };
  for (const auto& c : cases) EXPECT_EQ(names(dispatch_server_message(c.message)), c.events) << c.message;
}

TEST(ModelEvents, PayloadsOfTheEvents) {
  // The tool calls are written first but expected last, at index 3, behind the audio and the two
  // transcripts.
  const auto events = dispatch_server_message(
      R"({"toolCall":{"functionCalls":[{"name":"window_click","id":"c1","args":{"generation":2,"element_index":0}},)"
      R"({"name":"window_type"}]},"serverContent":{"modelTurn":{"parts":[{"inlineData":{"mimeType":"audio/pcm","data":"AQD/fw=="}}]},)"
      R"("outputTranscription":{"text":"Hi — there"},"inputTranscription":{"text":"what?"}}})");
  // Has to stop the test on failure, since the lines below index the list; the same holds for the
  // number of calls.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(std::get<event::Audio>(events[0]).bytes, std::string("\x01\x00\xff\x7f", 4));
  EXPECT_EQ(std::get<event::OutputTranscript>(events[1]).text, "Hi — there");
  EXPECT_EQ(std::get<event::InputTranscript>(events[2]).text, "what?");
  const auto& calls = std::get<event::ToolCalls>(events[3]).calls;
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "window_click");
  EXPECT_EQ(calls[0].id, "c1");
  // The arguments arrive with `generation` first and are dumped in key order, so this compares
  // their content and not the order in which they were sent.
  EXPECT_EQ(json::dump(calls[0].args), R"({"element_index":0,"generation":2})");
  // A call without `id` or `args`.
  EXPECT_EQ(calls[1], (FunctionCall{"window_type", "", nullptr}));
}

TEST(ModelEvents, BinaryMessagesReadAsTheirTextWithInvalidBytesReplaced) {
  const std::string text = R"({"serverContent":{"outputTranscription":{"text":"ok"},"turnComplete":true}})";
  // For valid UTF-8 both entry points must give equal events, payloads included, since whole
  // events are compared and not just their names.
  EXPECT_EQ(dispatch_binary_server_message(text), dispatch_server_message(text));
  // The bad byte is added from an ordinary literal because a raw string would hold the four
  // characters of the escape instead. The replacement has to happen before the strict parse, which
  // refuses such a byte.
  const auto replaced = dispatch_binary_server_message(
      std::string(R"({"serverContent":{"outputTranscription":{"text":"a)") + "\xff" + R"("}}})");
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(std::get<event::OutputTranscript>(replaced[0]).text, "a\uFFFD");
  // As a text message the same bytes are not UTF-8, so nothing is read.
  EXPECT_EQ(names(dispatch_server_message(std::string(R"({"serverContent":{"outputTranscription":{"text":"a)") +
                                          "\xff" + R"("}}})")),
            "Nothing");
}

}  // namespace
}  // namespace tavix::ai_chat::protocol
