#pragma once
// Engine numbers to our enumerations. A number the enumeration does not
// know is logged with the enumeration's fixed message ("unknown
// SignalingState", ...) and becomes its `Unknown` value: nothing the engine
// reports, whatever a remote peer sent it, may end the process.

#include <cstdint>
#include <string_view>

#include "logging/log.hpp"

namespace tavix::rtc {

template <class E>
E enum_from_engine(int64_t value, int64_t max, std::string_view unknown_message) {
  if (value < 0 || value > max) {
    TAVIX_ERROR("tavix::rtc", "{}", unknown_message);
    return E::Unknown;
  }
  return static_cast<E>(value);
}

}  // namespace tavix::rtc
