#pragma once
// `ReplayJob`: one input ready for the replay shards to inject. The held-input
// table prepares release jobs at the moment of a down; the resolver builds the
// others.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "remote_control/protocol/message.hpp"
#include "remote_control/protocol/operation.hpp"

namespace tavix::remote_control::protocol {

// The target's frame as the resolver found it, in screen pixels.
struct TargetFrame {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const TargetFrame&) const = default;
};

struct ReplayJob {
  RemoteControlMessage message;
  std::optional<OperationEnvelope> envelope;
  // A long text shared between the pieces a text is cut into.
  std::shared_ptr<const std::string> attachment;
  std::optional<std::uint32_t> target_pid;
  // Every job builder sets all ones here.
  std::uint32_t reserved = 0xFFFFFFFFu;
  TargetFrame target_frame;
  std::uint64_t replay_epoch = 0;
  // True only for releases of held input: they must go out even when the
  // controller's grant has ended.
  bool release = false;
  bool publish_result = true;
  // When the input's packet was received; none for synthesized releases.
  std::optional<std::chrono::steady_clock::time_point> arrival;
};

}  // namespace tavix::remote_control::protocol
