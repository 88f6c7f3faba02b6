/*
 * Gives a type a readable name, and stops the process with that name when a type is registered
 * twice.
 */
#include "shell/managed_state.hpp"

#include <cxxabi.h>

#include <cstdlib>

#include "base/check.hpp"

namespace tavix::shell {

std::string type_display_name(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && name != nullptr) ? name : type.name();
  // The demangler allocates its result with malloc; freeing null is harmless.
  std::free(name);
  return out;
}

void already_managed(const std::type_info& type) {
  check_failed("state registered once", "state for type '" + type_display_name(type) + "' is already being managed");
}

}  // namespace tavix::shell
