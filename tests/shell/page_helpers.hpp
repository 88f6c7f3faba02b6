#pragma once
// What the end-to-end checks ask of a page of the running client over the
// remote-debugging port: whether an expression comes to hold, and the
// page's text for a failure message.

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "tests/shell/cdp_client.hpp"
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

}  // namespace tavix::test
