#pragma once
// Values fixed when the program is built. Endpoints and keys are CMake cache
// variables that are empty by default, so a plain build reports nothing
// anywhere; the environment variables that the readers of these values name
// override them at run time.

#include <string_view>

namespace tavix::telemetry::settings {

// The program's version (base/version.hpp). The crash client's release, the
// `build_version` tags and analytics all carry it.
std::string_view build_version();

// The built-in crash-report DSN (TAVIX_BUILTIN_SENTRY_DSN); may be empty.
std::string_view builtin_sentry_dsn();

// The built-in analytics ingest origin and project key, and the vendor's
// project-key prefix (TAVIX_BUILTIN_POSTHOG_HOST, TAVIX_BUILTIN_POSTHOG_KEY,
// TAVIX_POSTHOG_KEY_PREFIX).
std::string_view builtin_posthog_host();
std::string_view builtin_posthog_key();
std::string_view posthog_key_prefix();

// The processor architecture as the reports name it ("x86_64", "arm64",
// "other").
std::string_view architecture();

}  // namespace tavix::telemetry::settings
