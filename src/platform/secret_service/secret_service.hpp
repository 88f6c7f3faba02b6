#pragma once
// Small secrets of this program kept by the desktop's Secret Service: one
// text per name, stored under the application's own attributes in the
// default collection. An error means no Secret Service answered (no session
// bus, no service, a locked or refused collection); a missing item is not an
// error.

#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace tavix::platform::secret_service {

// Whether a session bus is there to ask (an address that is not
// "disabled:", or the runtime folder's "bus"). Without one nothing is
// tried: the bus library would otherwise try to launch a bus of its own.
bool session_bus_configured();

Result<std::optional<std::string>> lookup(std::string_view name);
Result<void> store(std::string_view name, std::string_view label, std::string_view secret);
Result<void> clear(std::string_view name);

}  // namespace tavix::platform::secret_service
