/*
 * Defines two inline constant strings that serve as log targets for subscriber code.
 */
#pragma once

#include <string_view>

namespace tavix::subscriber {

inline constexpr std::string_view kLogTarget = "desktop_lib::transport::subscriber";
inline constexpr std::string_view kPolicyTarget = "desktop_lib::transport::native_subscription";

}  // namespace tavix::subscriber
