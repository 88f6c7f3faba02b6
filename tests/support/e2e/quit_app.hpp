#pragma once
// Ends a running tavix as its user does: out of the meeting with the meeting
// page's Leave, then Quit Tavix from the home view's profile menu, and waits
// for the process to exit. The sanitized run ends its apps this way so that
// LeakSanitizer checks what the app still holds at its own exit; a kill
// would end it before any check ran.

#include <chrono>
#include <string>

#include "tests/support/e2e/app_process.hpp"
#include "tests/support/e2e/cdp_client.hpp"
#include "tests/support/e2e/page_helpers.hpp"

namespace tavix::test {

// Whether this test build runs under AddressSanitizer (and with it
// LeakSanitizer): there the apps it starts are sanitized builds too.
inline constexpr bool kSanitizedBuild =
#if defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif

// Quits the app whose main page is `page` through that page, and waits up to
// `limit` for `app` to exit: its exit code, or an error saying which step
// did not come.
inline Result<int> quit_through_pages(CdpPage& page, AppProcess& app,
                                      std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  using namespace std::chrono_literals;
  if (page_shows(page, "location.pathname.startsWith('/meeting')", 0ms)) {
    if (auto r = page.click("button[data-control=\"leave\"]"); !r) return fail("Leave: " + r.error());
    if (!page_shows(page, "location.pathname.startsWith('/main')", 20s))
      return fail("the meeting page never went back to the home view: " + page_text(page));
  }
  if (auto r = page.click("button[aria-label=\"User profile\"]"); !r) return fail("the profile menu: " + r.error());
  auto clicked = click_found(page,
                             "[...document.querySelectorAll('[role=\"menu\"] button')]"
                             ".find(b => b.textContent.trim() === 'Quit Tavix')");
  // The app may end before the click's answer comes back, which ends the
  // page's connection: the click then counts by the process going (its
  // leave, its drain and, sanitized, its leak check take some seconds).
  const bool clicked_something = clicked || clicked.error().find("nothing matches") == std::string::npos;
  if (clicked_something)
    if (auto code = app.wait_exit(limit)) return *code;
  if (!clicked) return fail("Quit Tavix: " + clicked.error());
  return fail("the app was still running " + std::to_string(limit.count()) + " ms after Quit Tavix");
}

}  // namespace tavix::test
