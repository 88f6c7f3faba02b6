/*
 * Returns true only when TAVIX_CI is exactly "1"; unset, empty or "true" gives false.
 */
#include "tavix_test/precondition.hpp"

#include <cstdlib>
#include <string_view>

namespace tavix::test {

bool ci_requires_preconditions() {
  const char* value = std::getenv("TAVIX_CI");
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace tavix::test
