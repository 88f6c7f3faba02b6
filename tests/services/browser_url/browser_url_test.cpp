#include "services/browser_url/browser_url.hpp"

#include <gtest/gtest.h>

namespace tavix::browser_url {
namespace {

TEST(StripQueryAndFragment, Table) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"  https://example.com/docs/page?q=1#top \n", "https://example.com/docs/page"},
      {"https://example.com/a#frag?notquery", "https://example.com/a"},
      {"http://localhost:8080/x", "http://localhost:8080/x"},
      {"HTTPS://example.com/", std::nullopt},
      {"ftp://example.com/", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"example.com", std::nullopt},
      {"https://user:secret@example.com/path?x", "https://example.com/path"},
      {"https://token@example.com", "https://example.com"},
      {"https://example.com/mail@home", "https://example.com/mail@home"},  // an "@" in the path is not user info
      {"\u00a0https://example.com\u3000", "https://example.com"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(strip_query_and_fragment(in), want) << in;
}

TEST(CompleteElidedAddress, OnlyThePagesOwnAddressIsCompleted) {
  const struct {
    const char* bar;
    const char* page;
    const char* want;
  } cases[] = {
      {"127.0.0.1:8080/docs?q=1", "http://127.0.0.1:8080/docs?q=1", "http://127.0.0.1:8080/docs?q=1"},
      {"example.com/a", "https://www.example.com/a", "https://www.example.com/a"},
      {"example.com", "https://example.com/", "https://example.com/"},
      {"https://example.com/typed", "https://example.com/page", "https://example.com/typed"},
      {"something being typed", "https://example.com/page", "something being typed"},
      {"example.com/other", "https://example.com/page", "example.com/other"},
      {"example.com/page", "file:///example.com/page", "example.com/page"},
      {"", "https://example.com/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(complete_elided_address(c.bar, c.page), c.want) << c.bar;
}

TEST(SupportedBrowser, MatchesWholeFileNameWithoutCase) {
  EXPECT_TRUE(is_supported_browser("/opt/google/chrome/CHROME"));
  EXPECT_TRUE(is_supported_browser("/usr/lib/firefox-esr/firefox-esr"));
  EXPECT_TRUE(is_supported_browser("chromium"));
  EXPECT_FALSE(is_supported_browser("/usr/bin/chromeish"));
  EXPECT_FALSE(is_supported_browser("/usr/bin/epiphany"));
  EXPECT_FALSE(is_supported_browser("/usr/bin/chrome/"));
}

TEST(ClassifyElement, StrengthRules) {
  Rect win{100, 100, 1200, 800};
  EXPECT_EQ(classify_element("", "", "urlbar-input", std::nullopt, std::nullopt), 3);
  EXPECT_EQ(classify_element("", "OmniboxViewViews", "", std::nullopt, std::nullopt), 3);
  EXPECT_EQ(classify_element("Address and search bar", "", "", std::nullopt, std::nullopt), 2);
  EXPECT_EQ(classify_element("", "", "", Rect{110, 280, 400, 30}, win), 1);  // top edge 180 px below: included
  EXPECT_EQ(classify_element("", "", "", Rect{110, 281, 400, 30}, win), 0);
  EXPECT_EQ(classify_element("", "", "", Rect{110, 120, 199, 30}, win), 0);
  EXPECT_EQ(classify_element("", "", "", Rect{110, 120, 400, 30}, std::nullopt), 0);
}

// A small in-memory accessible tree.
struct Node final : AccessibleNode {
  std::string n, c, id;
  std::optional<std::string> v;
  bool edit = false;
  std::vector<std::shared_ptr<Node>> kids;
  std::string name() override { return n; }
  std::string class_name() override { return c; }
  std::string automation_id() override { return id; }
  std::optional<std::string> value() override { return v; }
  std::optional<Rect> bounds() override { return std::nullopt; }
  bool is_edit() override { return edit; }
  std::vector<std::unique_ptr<AccessibleNode>> children() override {
    std::vector<std::unique_ptr<AccessibleNode>> out;
    for (auto& k : kids) out.push_back(std::make_unique<Proxy>(k));
    return out;
  }
  struct Proxy final : AccessibleNode {
    std::shared_ptr<Node> t;
    explicit Proxy(std::shared_ptr<Node> target) : t(std::move(target)) {}
    std::string name() override { return t->name(); }
    std::string class_name() override { return t->class_name(); }
    std::string automation_id() override { return t->automation_id(); }
    std::optional<std::string> value() override { return t->value(); }
    std::optional<Rect> bounds() override { return t->bounds(); }
    bool is_edit() override { return t->is_edit(); }
    std::vector<std::unique_ptr<AccessibleNode>> children() override { return t->children(); }
  };
};

std::shared_ptr<Node> edit(std::string name, std::string value, std::string id = "") {
  auto n = std::make_shared<Node>();
  n->n = std::move(name);
  n->v = std::move(value);
  n->id = std::move(id);
  n->edit = true;
  return n;
}

TEST(FindAddressBar, StrongestEditFieldWinsAndTiesWithDifferentUrlsFallThrough) {
  Node root;
  root.kids = {edit("Address and search bar", "https://weak.example/a?x"),
               edit("", "https://strong.example/b", "urlbar")};
  EXPECT_EQ(find_address_bar_url(root, std::nullopt), "https://strong.example/b");

  // Two equally strong fields with different addresses: the edit stage gives
  // up and the name walk sees the same two addresses, so none.
  Node tie;
  tie.kids = {edit("Address bar", "https://one.example/"), edit("Location bar", "https://two.example/")};
  EXPECT_EQ(find_address_bar_url(tie, std::nullopt), std::nullopt);

  // The name walk alone finds a non-edit element.
  Node walk;
  auto holder = std::make_shared<Node>();
  auto bar = std::make_shared<Node>();
  bar->n = "Address bar";
  bar->v = "https://found.example/p#f";
  holder->kids = {bar};
  walk.kids = {holder};
  EXPECT_EQ(find_address_bar_url(walk, std::nullopt), "https://found.example/p");
}

TEST(FindAddressBar, ElidedValuesAreCompletedFromThePageAddressLookedUpOnlyWhenNeeded) {
  int lookups = 0;
  PageAddress page = [&] {
    ++lookups;
    return std::optional<std::string>("https://www.example.com/docs?q=1");
  };
  Node full;
  full.kids = {edit("", "https://full.example/a", "urlbar")};
  EXPECT_EQ(find_address_bar_url(full, std::nullopt, page), "https://full.example/a");
  EXPECT_EQ(lookups, 0);

  Node elided;
  elided.kids = {edit("", "example.com/docs?q=1", "urlbar")};
  EXPECT_EQ(find_address_bar_url(elided, std::nullopt, page), "https://www.example.com/docs");
  EXPECT_GE(lookups, 1);
  // Without the page's address an elided text is no address at all.
  EXPECT_EQ(find_address_bar_url(elided, std::nullopt), std::nullopt);

  // The name walk completes the same way.
  Node walk;
  auto bar = std::make_shared<Node>();
  bar->n = "Address bar";
  bar->v = "example.com/docs?q=1";
  walk.kids = {bar};
  EXPECT_EQ(find_address_bar_url(walk, std::nullopt, page), "https://www.example.com/docs");
}

TEST(FindAddressBar, GivesUpOnHugeTrees) {
  Node root;
  auto bar = std::make_shared<Node>();
  bar->n = "Address bar";
  bar->v = "https://late.example/";
  for (int i = 0; i < 10'050; ++i) root.kids.push_back(std::make_shared<Node>());
  root.kids.push_back(bar);
  EXPECT_EQ(find_address_bar_url(root, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace tavix::browser_url
