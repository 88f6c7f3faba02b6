#pragma once
// The remote inputs the injector's tests send: a controller's pointer, key
// and wheel events, on the shared window 7 unless told otherwise.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/input/injector.hpp"

namespace tavix::platform::input::test_inputs {

inline constexpr std::uint32_t kWindowId = 7;

inline Input pointer(const char* action, double x, double y, std::optional<std::int64_t> button = std::nullopt) {
  Input in;
  in.kind = "pointer";
  in.action = action;
  in.window_id = kWindowId;
  in.controller_id = "controller-a";
  in.x = x;
  in.y = y;
  in.button = button;
  return in;
}

inline Input key(const char* action, const char* code, Modifiers m = {}, std::string controller = "controller-a",
                 std::uint32_t window_id = kWindowId) {
  Input in;
  in.kind = "key";
  in.action = action;
  in.window_id = window_id;
  in.controller_id = std::move(controller);
  in.code = code;
  in.modifiers = m;
  return in;
}

inline Input wheel(std::optional<double> dx, std::optional<double> dy, std::uint8_t mode) {
  Input in = pointer("move", 0.2, 0.2);
  in.kind = "wheel";
  in.delta_x = dx;
  in.delta_y = dy;
  in.delta_mode = mode;
  return in;
}

}  // namespace tavix::platform::input::test_inputs
