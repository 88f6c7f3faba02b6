/*
 * Sends the bindings' fatal errors to the base library's check failure.
 */
#include "rtc/bindings/handle.hpp"

namespace tavix::rtc {

void fatal(std::string_view message) { check_failed(message, {}); }

}  // namespace tavix::rtc
