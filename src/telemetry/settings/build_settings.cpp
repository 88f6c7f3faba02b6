/*
 * Returns the values compiled into the program, each through a function, so that callers need
 * neither the macros nor the version header.
 */
#include "telemetry/settings/build_settings.hpp"

#include "base/version.hpp"

namespace tavix::telemetry::settings {

std::string_view build_version() { return tavix::kVersion; }
std::string_view builtin_sentry_dsn() { return TAVIX_BUILTIN_SENTRY_DSN_TEXT; }
std::string_view builtin_posthog_host() { return TAVIX_BUILTIN_POSTHOG_HOST_TEXT; }
std::string_view builtin_posthog_key() { return TAVIX_BUILTIN_POSTHOG_KEY_TEXT; }
std::string_view posthog_key_prefix() { return TAVIX_POSTHOG_KEY_PREFIX_TEXT; }

// Follows the target of the build, not the machine it runs on: an x86_64 build under emulation
// still reports "x86_64".
std::string_view architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "other";
#endif
}

}  // namespace tavix::telemetry::settings
