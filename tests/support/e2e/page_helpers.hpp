#pragma once
// What the end-to-end checks ask of a page of the running client over the
// remote-debugging port: whether an expression comes to hold, and the
// page's text for a failure message; and the way a user comes into a
// meeting from the home view.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/e2e/cdp_client.hpp"
#include "tavix_test/eventually.hpp"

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

// Marks onboarding as done in the main page's storage, as a user who went
// through it would have it (a name, a colour and a participant id of the
// user's own), and opens the home view.
inline void seed_onboarding(CdpPage& page, const std::string& name, const std::string& colour,
                            const std::string& participant_id) {
  using namespace std::chrono_literals;
  const json::Json record = {
      {"onboardingComplete", true}, {"name", name}, {"identity", colour}, {"participantId", participant_id}};
  // The main window's first document may not be of the app's origin yet
  // (its storage then refuses the page): asked again until it is.
  std::string last;
  const bool seeded = eventually(
      [&] {
        auto r = page.evaluate("(() => { try { localStorage.setItem('tavix:onboarding-session:v1', " +
                               json::Json(record.dump()).dump() +
                               "); location.assign('/main'); return true; } catch (e) { return String(e); } })()");
        if (!r) {
          last = r.error();
          return false;
        }
        if (*r == true) return true;
        last = r->dump();
        return false;
      },
      20s);
  ASSERT_TRUE(seeded) << last;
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
