/*
 * Checks the accessibility digest from end to end: rendering a node tree to indexed text,
 * publishing digests to a store that numbers them and looks elements up, and the detached worker
 * that walks, publishes and sends events. Trees are built by hand, and worker tests supply a
 * scripted reader, so no real window is needed. Store lookups are made with the store's mutex
 * held, while publish_digest is called without it.
 */
#include "ai_chat/ax_digest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "base/unicode.hpp"

namespace tavix::ai_chat {
namespace {

using namespace std::chrono_literals;

// Outlives the detached workers, which hold channels on it.
boost::asio::io_context& io() {
  static auto* context = new boost::asio::io_context;
  return *context;
}

// The leading true marks the rectangle as positioned, even at 0,0; a default AxRect{} serves as
// the unpositioned case.
AxRect at(double x, double y, double w = 100, double h = 20) { return {true, x, y, w, h}; }

// A missing name and an empty one are different inputs: an Edit with a value renders without
// quotes for the first and with "" for the second.
AxNode node(std::string role, std::optional<std::string> name, AxRect rect, std::vector<AxNode> children = {},
            std::optional<std::string> value = std::nullopt) {
  AxNode n;
  n.role = std::move(role);
  n.name = std::move(name);
  n.value = std::move(value);
  n.rect = rect;
  n.children = std::move(children);
  return n;
}

// A small login form: a window, a pane without text of its own, a button,
// a text field with a value, a password field (the reader leaves its value
// out), a label of zero size and an unnamed, unpositioned group.
AxNode login_form() {
  return node("Window", "Sign in", at(0, 0, 800, 600),
              {node("Pane", std::nullopt, at(10, 10, 400, 300),
                    {node("Button", "OK", at(20, 20)), node("Edit", "User", at(20, 50), {}, "ann"),
                     node("Edit", "Password", at(20, 80)), node("Text", "hidden", at(0, 0, 0, 10))}),
               node("Group", "", AxRect{}, {node("Text", "", at(5, 5))})});
}

TEST(AxDigestRender, LinesIndexesAndElementRecordsOfASmallWindow) {
  // Five of the eight nodes get a line. Numbers go to shown nodes in depth-first order, so the
  // zero-width label and the textless group leave no gaps.
  const auto d = render_digest(login_form(), 3);
  EXPECT_EQ(d.text,
            "AX accessibility snapshot generation 3. Use [n] to refer to indexed nodes.\n"
            "[0] Window \"Sign in\"\n"
            "  [1] Pane\n"
            "    [2] Button \"OK\"\n"
            "    [3] Edit \"User\" value=\"ann\"\n"
            "    [4] Edit \"Password\"\n");
  ASSERT_EQ(d.elements.size(), 5u);
  // Ancestors run from the outermost inwards and carry role and name as rendered, without the
  // index.
  EXPECT_EQ(d.elements.at(3), (AxDigestElement{at(20, 50), "Edit", {"Window \"Sign in\"", "Pane"}, "User"}));
  EXPECT_EQ(d.elements.at(1).name, std::nullopt);
  EXPECT_EQ(d.elements.at(0).ancestors, std::vector<std::string>{});
}

TEST(AxDigestRender, TextsAreCleanedAndSanitisedInTheirLines) {
  // One over the longest text that is kept whole would already be cut: 200 characters stay, while
  // 300 become 199 plus the ellipsis, again 200. The trailing \x01 turns into a space that stays,
  // whereas the blanks around "padded" are trimmed.
  const std::string long_name(300, 'n');
  const struct {
    AxNode element;
    std::string line;
  } cases[] = {
      {node("Button", "say \"hi\"\\now\nthen", at(0, 0)), "[0] Button \"say \\\"hi\\\"\\\\now then\"\n"},
      {node("Text", "  padded\t ", at(0, 0)), "[0] Text \"padded\"\n"},
      {node("Text", "zero\u200Bwidth\u202Eflip\x01", at(0, 0)), "[0] Text \"zero width flip \"\n"},
      {node("Edit", "", at(0, 0), {}, "v"), "[0] Edit \"\" value=\"v\"\n"},
      {node("Edit", std::nullopt, at(0, 0), {}, "just a value"), "[0] Edit value=\"just a value\"\n"},
      {node("Text", long_name, at(0, 0)), "[0] Text \"" + std::string(199, 'n') + "\u2026\"\n"},
      {node("Text", std::string(200, 'e'), at(0, 0)), "[0] Text \"" + std::string(200, 'e') + "\"\n"},
      {node("Text", std::string(250, 'x'), at(0, 0), {}, "Zoë"),
       "[0] Text \"" + std::string(199, 'x') + "\u2026\" value=\"Zoë\"\n"},
  };
  for (const auto& c : cases) {
    const auto d = render_digest(c.element, 0);
    // Drops the header line, so that each case compares its element line alone.
    const auto body = d.text.substr(d.text.find('\n') + 1);
    EXPECT_EQ(body, c.line);
  }
  EXPECT_EQ(sanitize_text("a\"b\\c\td\u00ADe\u00e9"), "a\\\"b\\\\c d e\u00e9");
  // The limit counts scalars, not bytes: 198 letters and two é are 200 scalars in 202 bytes and
  // stay whole. One more letter makes 201, and the text is cut to 199 plus the ellipsis.
  EXPECT_EQ(clean_text(std::string(198, 'a') + "\u00e9\u00e9"), std::string(198, 'a') + "\u00e9\u00e9");
  EXPECT_EQ(clean_text(std::string(199, 'a') + "\u00e9\u00e9"), std::string(199, 'a') + "\u2026");
  EXPECT_EQ(count_scalars(clean_text(std::string(150, 'a') + std::string(100, 'b'))), 200u);
}

TEST(AxDigestRender, NothingVisibleGivesNoElements) {
  // A zero in either dimension hides a node: the window has no area, and the button has a width
  // but no height.
  EXPECT_TRUE(
      render_digest(node("Window", "w", at(0, 0, 0, 0), {node("Button", "b", at(0, 0, 10, 0))}), 0).elements.empty());
  // Visible, but an empty name and no value leave nothing to show.
  EXPECT_TRUE(render_digest(node("Window", "", at(0, 0)), 0).elements.empty());
  // A positioned container with no text anywhere below it.
  EXPECT_TRUE(
      render_digest(node("Pane", std::nullopt, at(0, 0), {node("Pane", std::nullopt, at(0, 0))}), 0).elements.empty());
}

TEST(AxDigestRender, ALargeWindowKeepsTheHeaviestTextAndEndsMarkedWithinTheLimit) {
  std::vector<AxNode> items;
  // Every seventh item carries 150 letters and the rest 40, so that text weight, not position,
  // decides which survive the cut.
  for (int i = 0; i < 400; ++i)
    items.push_back(
        node("ListItem", "item " + std::to_string(i) + " " + std::string(i % 7 == 0 ? 150 : 40, 'x'), at(0, i)));
  const auto d = render_digest(node("List", std::nullopt, at(0, 0, 500, 9000), std::move(items)), 1);
  EXPECT_LE(d.text.size(), kDigestMaxBytes);
  EXPECT_TRUE(d.text.ends_with("\u2026[digest truncated]"));
  // The map holds exactly the indexes shown, numbered from 0.
  const auto lines = static_cast<std::size_t>(std::count(d.text.begin(), d.text.end(), '\n')) - 1;  // less the header
  // The mark ends the text without a newline, so the newlines less the header's give the number of
  // element lines.
  EXPECT_EQ(d.elements.size(), lines);
  EXPECT_EQ(d.elements.rbegin()->first, lines - 1);
  for (const auto& [index, element] : d.elements)
    EXPECT_NE(d.text.find("[" + std::to_string(index) + "] " + element.role), std::string::npos);
  // Every long item (the heaviest) made it in, but for those on the last
  // lines, which make room for the mark.
  for (int i = 0; i < 390; i += 7) EXPECT_NE(d.text.find("\"item " + std::to_string(i) + " "), std::string::npos) << i;
}

TEST(AxDigestStoreTest, UnchangedDigestsAndUpdatesPastFiveTakeGenerationsButAreNotSent) {
  AxDigestStore store;
  // Renders with the store's current generation, as publishing expects the header to match. The
  // inner block releases the mutex before publish_digest is called.
  auto digest_of = [&](const std::string& label) {
    std::uint64_t g;
    {
      std::lock_guard lock(store.mutex);
      g = store.generation;
    }
    return publish_digest(store, render_digest(node("Button", label, at(0, 0)), g));
  };
  auto first = digest_of("a");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->generation, 0u);
  // Same body, different generation in the header: the same hash.
  EXPECT_FALSE(digest_of("a"));
  // Generation 1 went to the repeated "a" although nothing was sent, so "b" starts at 2.
  EXPECT_EQ(store.generation, 2u);
  std::vector<std::uint64_t> sent;
  for (const char* label : {"b", "c", "d", "e", "f", "g", "h"})
    if (auto d = digest_of(label)) sent.push_back(d->generation);
  // "b" to "f" take generations 2 to 6 and use up the five updates; "g" and "h" take 7 and 8
  // unsent. The first digest does not count as an update.
  EXPECT_EQ(sent, (std::vector<std::uint64_t>{2, 3, 4, 5, 6}));
  EXPECT_EQ(store.update_count, 5u);
  // The latest text follows unsent digests too, so it shows "h" at generation 8.
  EXPECT_EQ(*store.latest_text, render_digest(node("Button", "h", at(0, 0)), 8).text);

  std::lock_guard lock(store.mutex);
  auto found = lookup_digest_element(store, 8, 0);
  EXPECT_EQ(found.kind, DigestElementLookup::Kind::positioned);
  EXPECT_EQ(found.element.name, "h");
  EXPECT_EQ(lookup_digest_element(store, 8, 1).kind, DigestElementLookup::Kind::not_found);
  // Generation 9 is the next to be given out, so nothing is stored under it yet.
  EXPECT_EQ(lookup_digest_element(store, 9, 0).kind, DigestElementLookup::Kind::not_found);
}

TEST(AxDigestStoreTest, HistoryKeepsThirtyTwoGenerationsAndKnowsUnpositionedElements) {
  AxDigestStore store;
  // Generations 0 to 32 are one more than the history holds, so 0 is dropped and 1 is the oldest
  // left. The number in the body makes every digest differ from the one before.
  for (int i = 0; i < 33; ++i) {
    RenderedDigest d{"h\n" + std::to_string(i), {}};
    d.elements[0] = AxDigestElement{i == 32 ? AxRect{} : at(0, 0), "Button", {}, "b"};
    publish_digest(store, std::move(d));
  }
  std::lock_guard lock(store.mutex);
  EXPECT_EQ(store.history.size(), 32u);
  EXPECT_EQ(lookup_digest_element(store, 0, 0).kind, DigestElementLookup::Kind::not_found);
  EXPECT_EQ(lookup_digest_element(store, 1, 0).kind, DigestElementLookup::Kind::positioned);
  EXPECT_EQ(lookup_digest_element(store, 32, 0).kind, DigestElementLookup::Kind::unpositioned);
  // An unpositioned result still carries the element, so a caller can name it.
  EXPECT_EQ(lookup_digest_element(store, 32, 0).element.role, "Button");
}

TEST(AxDigestWorker, AFailedFirstWalkSendsAnEmptyInitialAndTheFirstDigestAsAnUpdate) {
  auto channel = std::make_shared<AxDigestChannel>(io().get_executor(), kDigestChannelCapacity);
  auto store = std::make_shared<AxDigestStore>();
  auto stop = make_flag();
  // Shared ownership, because the detached worker can still be using the counter when the test
  // returns.
  auto walks = std::make_shared<std::atomic<int>>(0);
  TreeReader reader = [walks](std::uint32_t window, const WalkShouldStop&) -> TreeReadResult {
    EXPECT_EQ(window, 42u);
    const int n = walks->fetch_add(1);
    // Walk 0 fails, walks 1 and 2 give the same tree, and later ones give the changed tree.
    if (n == 0) return {std::nullopt, "no accessible window"};
    return {node("Button", n < 3 ? "same" : "changed", at(0, 0)), std::nullopt};
  };
  spawn_digest_worker(42, stop, [] { return true; }, channel, store, reader, {20ms, 5ms});

  // Polls for about 2 s (400 times 5 ms), so an event that never comes fails the test instead of
  // hanging it.
  auto next = [&]() -> std::optional<AxDigestEvent> {
    for (int i = 0; i < 400; ++i) {
      if (auto e = channel->try_receive()) return e;
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  };
  auto initial = next();
  ASSERT_TRUE(initial);
  EXPECT_EQ(initial->kind, AxDigestEvent::Kind::initial);
  EXPECT_FALSE(initial->digest);
  auto update = next();
  ASSERT_TRUE(update && update->digest);
  EXPECT_EQ(update->kind, AxDigestEvent::Kind::update);
  // The failed walk took no generation, so the first real digest is number 0.
  EXPECT_EQ(update->digest->generation, 0u);
  // The unchanged second digest is skipped; the changed one follows.
  auto changed = next();
  ASSERT_TRUE(changed && changed->digest);
  // The skipped repeat used up generation 1.
  EXPECT_EQ(changed->digest->generation, 2u);
  EXPECT_NE(changed->digest->text.find("\"changed\""), std::string::npos);

  stop->store(true);
  // The first pause lets a walk already under way finish before the count is taken; an unchanged
  // count after the second shows that the worker has ended.
  std::this_thread::sleep_for(100ms);
  const int after_stop = walks->load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(walks->load(), after_stop);
}

TEST(AxDigestWorker, AClosedChannelOrALostShareEndsTheWorker) {
  auto store = std::make_shared<AxDigestStore>();
  auto walks = std::make_shared<std::atomic<int>>(0);
  TreeReader reader = [walks](std::uint32_t, const WalkShouldStop&) -> TreeReadResult {
    walks->fetch_add(1);
    // The label comes from the shared counter, so each worker sees a new one on every walk and no
    // digest is skipped as unchanged.
    return {node("Button", "b" + std::to_string(walks->load()), at(0, 0)), std::nullopt};
  };
  auto closed = std::make_shared<AxDigestChannel>(io().get_executor(), 1);
  // Filling the single place first means that the worker has to end on the closed channel, not
  // wait for room.
  ASSERT_TRUE(closed->try_send({}));  // full, and nobody reads it
  closed->close();
  spawn_digest_worker(1, make_flag(), [] { return true; }, closed, store, reader, {5ms, 1ms});

  auto shared = std::make_shared<std::atomic<bool>>(true);
  auto open = std::make_shared<AxDigestChannel>(io().get_executor(), 64);
  auto store2 = std::make_shared<AxDigestStore>();
  spawn_digest_worker(2, make_flag(), [shared] { return shared->load(); }, open, store2, reader, {5ms, 1ms});
  std::this_thread::sleep_for(50ms);
  shared->store(false);
  std::this_thread::sleep_for(50ms);
  // Both workers add to the same counter, so one steady value covers the closed channel and the
  // lost share together.
  const int settled = walks->load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(walks->load(), settled);
}

}  // namespace
}  // namespace tavix::ai_chat
