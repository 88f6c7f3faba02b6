// Chat between two real tavix in the hostile room: what one sender types
// quickly is what the other reads, in the order it was typed.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

// Xlib's macros come after every other header.
#include "tests/e2e/remote_control/hostile_room_fixture.hpp"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;

// Viv, in the room with her own tavix, sends two messages at once, five
// times: each pair submitted from her composer within one turn of her
// page, the second before the first's publish is answered. Ann's drawer
// shows Viv's ten messages in the order Viv sent them.
TEST_F(HostileRoom, OneSendersQuickMessagesArriveInTheOrderTheyWereSent) {
  if (IsSkipped() || HasFatalFailure()) return;
  Xvfb display(1280, 800);
  TavixMember viv;
  join_viv(display, viv);
  if (IsSkipped() || HasFatalFailure()) return;
  ann_.open_chat();
  if (HasFatalFailure()) return;
  viv.open_chat();
  if (HasFatalFailure()) return;

  json::Json sent = json::Json::array();
  for (int pair = 1; pair <= 5; ++pair) {
    const json::Json texts = {std::to_string(pair) + " first", std::to_string(pair) + " second"};
    // As Enter submits what the composer holds, twice in one go.
    auto submitted = viv.page->evaluate(R"JS(((texts) => {
      const field = document.querySelector(')JS" +
                                        std::string(kChatComposer) + R"JS(');
      if (!field || field.disabled) return false;
      for (const text of texts) {
        field.value = text;
        field.dispatchEvent(new Event('input', { bubbles: true }));
        field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', code: 'Enter', bubbles: true, cancelable: true }));
      }
      return true;
    })()JS" + texts.dump() + ")");
    ASSERT_TRUE(submitted && *submitted == true) << (submitted ? submitted->dump() : submitted.error()) << viv.text();
    for (const auto& t : texts) sent.push_back(t);
    // Under the ten a second the core takes of one sender.
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_TRUE(eventually([&] { return viv.chat_from(viv.identity) == sent; }, 10s))
      << "Viv's own drawer: " << viv.chat_from(viv.identity).dump() << viv.report();
  json::Json shown;
  EXPECT_TRUE(eventually(
      [&] {
        shown = ann_.chat_from(viv.identity);
        return shown.size() == sent.size();
      },
      20s))
      << shown.dump() << ann_.report() << viv.report();
  EXPECT_EQ(shown, sent) << "Ann's drawer";
  EXPECT_FALSE(ann_.aborted()) << ann_.report();
  viv.stop();
}

}  // namespace
}  // namespace tavix::test
