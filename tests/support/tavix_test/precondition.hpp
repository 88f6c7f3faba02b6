#pragma once
// Preconditions the project installs itself (Xvfb, openbox, PulseAudio,
// Chromium, minisign, a network namespace). On a developer's machine a missing
// one skips the test with the reason; in CI (TAVIX_CI=1, set by .ci/run) the
// install step has put them there, so a missing one is a fault and fails the
// test: a green CI run then means the tests really ran.

#include <gtest/gtest.h>

#include <string>

namespace tavix::test {

// True when TAVIX_CI=1.
bool ci_requires_preconditions();

}  // namespace tavix::test

// Ends the current test (or its SetUp) as skipped outside CI and as failed in
// CI. `why` says what is missing.
#define TAVIX_PRECONDITION_MISSING(why)                                                         \
  do {                                                                                          \
    const std::string tavix_precondition_why_ = (why);                                          \
    if (::tavix::test::ci_requires_preconditions())                                             \
      GTEST_FAIL() << tavix_precondition_why_ << " (TAVIX_CI=1: the install step provides it)"; \
    else GTEST_SKIP() << tavix_precondition_why_;                                               \
  } while (false)
