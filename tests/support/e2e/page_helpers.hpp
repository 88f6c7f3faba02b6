#pragma once
// What the end-to-end checks ask of a page of the running client over the
// remote-debugging port: whether an expression comes to hold, and the
// page's text for a failure message; and the ways a user comes through
// the first-start page and into a meeting from the home view.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "tavix_test/eventually.hpp"
#include "tests/support/e2e/cdp_client.hpp"

namespace tavix::test {

// Evaluates `expression` on the page until it is truthy; an expression that
// throws counts as false.
inline bool page_shows(CdpPage& page, const std::string& expression, std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        auto v = page.evaluate("(() => { try { return !!(" + expression + "); } catch { return false; } })()", 5000);
        return v && *v == true;
      },
      limit);
}

// Evaluates `expression` on the page, 100 ms between asks, until `accept`
// takes its value: that value, or none once `limit` passed. A failed
// evaluation counts as not yet.
inline std::optional<json::Json> page_answer(CdpPage& page, const std::string& expression,
                                             const std::function<bool(const json::Json&)>& accept,
                                             std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto v = page.evaluate(expression, 5000);
    if (v && accept(*v)) return std::move(*v);
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The main window's page moved to the shell's bridge check, whose script
// calls commands as any page does, once its bridge has said it is the main
// window's; null when that did not come within `limit`. The page may still
// be routing itself when asked to go, so it is asked again then.
inline std::unique_ptr<CdpPage> connect_bridge_page(int port, std::string_view origin,
                                                    std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto page = connect_main_page(port, origin, limit);
  while (page && std::chrono::steady_clock::now() < deadline) {
    (void)page->evaluate(
        "location.pathname === '/__tavix/bridge-check.html' || location.assign('/__tavix/bridge-check.html'); true",
        5000);
    const auto ready = page_answer(
        *page, "window.__tavixReady ? window.__tavixReady : Promise.reject('not yet')",
        [](const json::Json& label) { return label == "main"; }, std::chrono::seconds(3));
    if (ready) return page;
  }
  return nullptr;
}

// The page's visible text, quoted, for a failure message.
inline std::string page_text(CdpPage& page) {
  return page.evaluate("document.body.innerText").value_or(json::Json("?")).dump();
}

// The page's visible text, unquoted, for a failure message.
inline std::string page_inner_text(CdpPage& page) {
  auto v = page.evaluate("document.body.innerText", 5000);
  return v && v->is_string() ? v->get<std::string>() : std::string("<no text>");
}

// Clicks, as a user does, the element that `expression` (a script
// expression, not a selector) finds: marked first, so that a real click can
// reach it by a selector.
inline Result<void> click_found(CdpPage& page, const std::string& expression) {
  auto marked = page.evaluate("(() => { const e = " + expression +
                              "; if (!e) return false; document.querySelectorAll('[data-e2e-target]')"
                              ".forEach(x => x.removeAttribute('data-e2e-target'));"
                              " e.setAttribute('data-e2e-target', ''); return true; })()");
  if (!marked) return fail(marked.error());
  if (*marked != true) return fail("nothing matches " + expression);
  return page.click("[data-e2e-target]");
}

// The home view's mark: its profile control, drawn once the page knows
// the user.
inline constexpr const char* kHomeViewShown =
    "location.pathname.startsWith('/main') && document.querySelector('button[aria-label=\"User profile\"]')";

// Goes through the first-start page as a new user does: a click in its name
// field, the name typed key by key, a click on the swatch of `colour` (a
// palette name: "plum", "blue", ...), and Done, which opens the home view.
// The app gives a new user a participant id of its own at first start; the
// page keeps it with the name and colour it stored, where it is read into
// `participant_id`. `context` (the process's log, say) is added to a
// failure's message.
inline void onboard_from_first_start(CdpPage& page, const std::string& name, const std::string& colour,
                                     std::string& participant_id, const std::function<std::string()>& context) {
  using namespace std::chrono_literals;
  const std::string field = "document.querySelector('input[aria-label=\"Your name\"]')";
  const std::string swatch =
      "document.querySelector('[role=\"radiogroup\"][aria-label=\"Identity color\"] "
      "[role=\"radio\"][aria-label=" +
      json::Json(colour).dump() + "]')";
  const std::string done = "[...document.querySelectorAll('button')].find(b => b.textContent.trim() === 'Done')";
  ASSERT_TRUE(page_shows(page, "location.pathname.startsWith('/onboarding') && " + field, 20s))
      << "the first-start page never asked for a name, at "
      << page.evaluate("location.pathname").value_or(json::Json("?")).dump() << ": " << page_text(page) << context();
  auto clicked = click_found(page, field);
  ASSERT_TRUE(clicked) << "the name field: " << clicked.error();
  ASSERT_TRUE(page_shows(page, "document.activeElement === " + field, 5s)) << "the name field took no focus";
  auto typed = page.type_keys(name);
  ASSERT_TRUE(typed) << typed.error();
  ASSERT_TRUE(page_shows(page, field + ".value === " + json::Json(name).dump(), 5s))
      << "the name field holds " << page.evaluate(field + ".value").value_or(json::Json("?")).dump();
  auto picked = click_found(page, swatch);
  ASSERT_TRUE(picked) << "the " << colour << " swatch: " << picked.error() << page_text(page);
  ASSERT_TRUE(page_shows(page, swatch + ".getAttribute('aria-checked') === 'true'", 5s))
      << "the " << colour << " swatch was not picked";
  ASSERT_TRUE(page_shows(page, done + " && !(" + done + ").disabled", 5s)) << "no Done to press: " << page_text(page);
  auto pressed = click_found(page, done);
  ASSERT_TRUE(pressed) << "Done: " << pressed.error();
  ASSERT_TRUE(page_shows(page, kHomeViewShown, 20s))
      << "Done did not open the home view; the page is at "
      << page.evaluate("location.pathname").value_or(json::Json("?")).dump() << ": " << page_text(page) << context();
  // What the page keeps of the user: what was typed and picked, and the id.
  auto kept = page.evaluate("JSON.parse(localStorage.getItem('tavix:onboarding-session:v1'))");
  ASSERT_TRUE(kept && kept->is_object()) << "the page kept no session: " << (kept ? kept->dump() : kept.error());
  EXPECT_EQ(kept->value("onboardingComplete", false), true) << kept->dump();
  EXPECT_EQ(kept->value("name", std::string()), name) << kept->dump();
  EXPECT_EQ(kept->value("identity", std::string()), colour) << kept->dump();
  participant_id = kept->value("participantId", std::string());
  ASSERT_FALSE(participant_id.empty()) << "no participant id: " << kept->dump();
}

// Types the meeting's `code` in the home view's field and presses its Join
// button, as a user does; returns once the meeting page is connected.
// `context` (the process's log, say) is added to a failure's message.
inline void join_from_home(CdpPage& page, const std::string& code, const std::function<std::string()>& context) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(page_shows(page, "document.querySelector('#meeting-code') && location.pathname.startsWith('/main')", 20s))
      << page.evaluate("location.pathname").value_or(json::Json("?")).dump() << context();
  auto clicked = page.click("#meeting-code");
  ASSERT_TRUE(clicked) << clicked.error();
  auto typed = page.type_text(code);
  ASSERT_TRUE(typed) << typed.error();
  ASSERT_TRUE(
      page_shows(page, "document.querySelector('form.join button[type=\"submit\"]').textContent.trim() === 'Join'", 5s))
      << page_text(page);
  auto pressed = page.click("form.join button[type=\"submit\"]");
  ASSERT_TRUE(pressed) << pressed.error();
  ASSERT_TRUE(page_shows(page, "location.pathname.startsWith('/meeting/')", 20s)) << page_text(page) << context();
  ASSERT_TRUE(page_shows(page, "document.querySelector('main[data-phase=\"connected\"]')", 30s))
      << page.evaluate("document.querySelector('main')?.dataset.phase").value_or(json::Json("?")).dump()
      << page_text(page) << context();
}

}  // namespace tavix::test
