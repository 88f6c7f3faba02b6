/*
 * Pins the JSON text of the messages that participants exchange about a window's session, and the
 * limits on what is taken in. One table is encoded and decoded again, so both directions must
 * agree. A second feeds hand-written payloads to the decoder and looks just at acceptance, and the
 * last test covers the separate check on typed text.
 */
#include "ai_chat/topic_message.hpp"

#include <gtest/gtest.h>

namespace tavix::ai_chat::topic {
namespace {

TEST(TopicMessage, WrittenCompactlyWithItsKeysInOrder) {
  // An unset optional is left out of the text, not written as null. Spaces around a typed text
  // survive, so encoding does not trim, and the largest 32-bit window id must come back unchanged.
  const struct {
    AiChatTopicMessage message;
    std::string text;
  } cases[] = {
      {{1, {7, "ann"}, body::StartRequest{}}, R"({"v":1,"windowId":7,"ownerIdentity":"ann","type":"startRequest"})"},
      {{1, {7, "ann"}, body::State{true, "bob", 295, "carol", std::nullopt}},
       R"({"v":1,"windowId":7,"ownerIdentity":"ann","type":"state","active":true,"startedBy":"bob","secondsLeft":295,"activeSpeaker":"carol"})"},
      {{1, {7, "ann"}, body::State{false, std::nullopt, std::nullopt, std::nullopt, "quota"}},
       R"({"v":1,"windowId":7,"ownerIdentity":"ann","type":"state","active":false,"error":"quota"})"},
      {{1, {4294967295u, "ann"}, body::Transcript{"assistant", "Hi \"you\"", true}},
       R"({"v":1,"windowId":4294967295,"ownerIdentity":"ann","type":"transcript","role":"assistant","text":"Hi \"you\"","final":true})"},
      {{1, {1, "a"}, body::SendText{" typed "}},
       R"({"v":1,"windowId":1,"ownerIdentity":"a","type":"sendText","text":" typed "})"},
      {{1, {1, "a"}, body::PttEnd{}}, R"({"v":1,"windowId":1,"ownerIdentity":"a","type":"pttEnd"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.message), c.text);
    auto back = decode(c.text);
    // Stops here on failure, because the next line dereferences the result.
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.message);
  }
}

TEST(TopicMessage, WhatTheDecoderAcceptsAndRefuses) {
  const std::string key = R"("windowId":7,"ownerIdentity":"ann",)";
  // Versions 0 and 2 are accepted, but 256, -1 and 1.0 are not. Null counts as absent for an
  // optional, while a required key such as active must be there. Unknown keys are ignored, a
  // repeated one is refused. Nesting includes the outer object: 126 brackets make 127 levels and
  // pass, 128 make 129 and fail.
  const struct {
    std::string payload;
    bool ok;
  } cases[] = {
      {R"({"v":1,)" + key + R"("type":"pttStart","text":"ignored","extra":{"deep":[1]}})", true},
      {R"({"v":2,)" + key + R"("type":"pttStart"})", true},
      {R"({"v":0,)" + key + R"("type":"pttStart"})", true},
      {R"(  {"v":1,)" + key +
           R"("type":"pttStart"}  )"
           "\n",
       true},
      {R"({"v":1,)" + key + R"("type":"state","active":true,"secondsLeft":null,"startedBy":null})", true},
      {R"({"v":1,)" + key + R"("type":"state"})", false},
      {R"({"v":1,)" + key + R"("type":"state","active":true,"secondsLeft":-1})", false},
      {R"({"v":1,)" + key + R"("type":"state","active":true,"secondsLeft":1.0})", false},
      {R"({"v":1,)" + key + R"("type":"ptt_start"})", false},
      {R"({"v":1,)" + key + R"("type":"transcript","role":"system","text":"x","final":true})", false},
      {R"({"v":1,)" + key + R"("type":"transcript","role":"user","text":"x"})", false},
      {R"({"v":1,)" + key + R"("type":"sendText"})", false},
      {R"({"v":1,"windowId":4294967296,"ownerIdentity":"ann","type":"pttStart"})", false},
      {R"({"v":256,)" + key + R"("type":"pttStart"})", false},
      {R"({"v":-1,)" + key + R"("type":"pttStart"})", false},
      {R"({"v":1.0,)" + key + R"("type":"pttStart"})", false},
      {R"({"v":1,)" + key + R"("type":"pttStart"} x)", false},
      {R"({"v":1,"v":1,)" + key + R"("type":"pttStart"})", false},
      {R"({"v":1,"windowId":7,"type":"pttStart"})", false},
      {R"(["v"])", false},
      {"{\"v\":1," + key + "\"type\":\"sendText\",\"text\":\"\xff\"}", false},
      {R"({"v":1,)" + key + R"("type":"pttStart","x":)" + std::string(128, '[') + std::string(128, ']') + "}", false},
      {R"({"v":1,)" + key + R"("type":"pttStart","x":)" + std::string(126, '[') + std::string(126, ']') + "}", true},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.payload).has_value(), c.ok) << c.payload.substr(0, 120);
}

TEST(TopicMessage, TypedTurnsAreCheckedBeforeTheyAreSent) {
  EXPECT_EQ(check_send_text("   ").error(), "text is empty");
  // Length is judged before trimming: the leading space makes 601 characters, although 600 would
  // remain without it.
  EXPECT_EQ(check_send_text(" " + std::string(600, 'a')).error(), "text is too long");
  EXPECT_TRUE(check_send_text(std::string(600, 'a')));
  std::string accented;
  // These 600 letters take 1200 bytes, so the limit of 600 is not counted in bytes.
  for (int i = 0; i < 600; ++i) accented += "\u00e9";
  EXPECT_TRUE(check_send_text(accented));
}

}  // namespace
}  // namespace tavix::ai_chat::topic
