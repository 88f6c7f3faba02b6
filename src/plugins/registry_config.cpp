// The build's registry, alone in its translation unit: the one place the
// build setting reaches, so that an executable may link its own definition
// ahead of this library (the test-only executable of tests/e2e/plugins names
// the registry stand-in inside its private network namespace) and this
// object is then never taken from the archive.
#include "plugins/registry.hpp"

#ifndef TAVIX_PLUGIN_REGISTRY_URL
#define TAVIX_PLUGIN_REGISTRY_URL ""
#endif
#ifndef TAVIX_PLUGIN_REGISTRY_PUBLIC_KEY
#define TAVIX_PLUGIN_REGISTRY_PUBLIC_KEY ""
#endif

namespace tavix::plugins::registry {

std::optional<RegistryConfig> built_in_config() {
  constexpr std::string_view url = TAVIX_PLUGIN_REGISTRY_URL;
  constexpr std::string_view key = TAVIX_PLUGIN_REGISTRY_PUBLIC_KEY;
  if (url.empty() || key.empty()) return std::nullopt;
  return RegistryConfig{std::string(url), std::string(key)};
}

}  // namespace tavix::plugins::registry
