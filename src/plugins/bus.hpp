#pragma once
// The plug-in bus: plug-ins in the meeting page exchange opaque payloads with
// the same plug-ins of the other participants on the data-channel topics
// "plugin/<pluginId>" and "plugin/<pluginId>/<sub>", and publish one small
// state record each in the participant metadata under `plugins`.
//
// The bus never looks inside a payload. It guards identifiers, sizes,
// destinations and rates on the way out, and topics, sizes, senders and
// rates on the way in; accepted packets reach the pages as "plugin-data",
// remote plug-in states as "plugin-state-changed".

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "rtc/room/room.hpp"
#include "share/publisher/source_metadata.hpp"
#include "shell/ui_events.hpp"

namespace tavix::plugins::bus {

inline constexpr std::string_view kTopicPrefix = "plugin/";
inline constexpr std::size_t kMaxPayloadBytes = 16384;
inline constexpr std::size_t kMaxDestinations = 64;
inline constexpr std::size_t kMaxDestinationBytes = 256;
inline constexpr double kReliablePerSecond = 10.0;
inline constexpr double kLossyPerSecond = 30.0;
inline constexpr double kReceivePerSecond = 60.0;
// Every plug-in of one sender together: an honest client sends at most 40 a
// second per plug-in (10 reliable + 30 lossy), so this admits three plug-ins
// at full quota while a sender rotating identifiers can neither multiply the
// per-plug-in limit nor grow the receive limiter without bound.
inline constexpr double kReceivePerSenderPerSecond = 120.0;
inline constexpr double kHostLogPerSecond = 20.0;
inline constexpr std::size_t kHostLogMaxChars = 1000;
inline constexpr std::size_t kMaxStateBytes = 2048;
inline constexpr std::size_t kMaxMapBytes = 8192;
inline constexpr double kStatePerSecond = 4.0;

struct ParsedTopic {
  std::string plugin_id;
  std::optional<std::string> sub;
  friend bool operator==(const ParsedTopic&, const ParsedTopic&) = default;
};

// None when the topic is not a well-formed plug-in topic.
std::optional<ParsedTopic> parse_topic(std::string_view topic);

struct ValidatedPublish {
  std::string topic;
  std::string payload;  // decoded bytes
};

// The checks of a publish, in order, each with its own error text.
Result<ValidatedPublish> validate_publish(std::string_view plugin_id, const std::optional<std::string>& sub,
                                          std::string_view payload_base64,
                                          const std::vector<std::string>& destinations);

struct PublishRequest {
  std::string plugin_id;
  std::optional<std::string> sub;
  std::string payload_base64;
  bool reliable = true;
  std::optional<std::vector<std::string>> destinations;  // none: every participant
};

// The joined room (null when none); an empty function stands for a missing
// session state.
using CurrentRoom = std::function<std::shared_ptr<room::RoomView>()>;

// The body of `plugin_publish_data`.
Task<Result<void>> publish_data(PublishRequest request, CurrentRoom current_room, Clocks& clocks);

// The line `plugin_host_log` writes: line breaks as spaces, at most 1000
// characters, and "…" after a cut.
std::string host_log_line(std::string_view line);
// The body of `plugin_host_log`: limited to 20 lines a second for all
// plug-ins together; a dropped line is not an error.
Result<void> host_log(std::string_view level, std::string_view line, Clocks& clocks);

// The payload of "plugin-data".
json::OrderedJson plugin_data_event(std::string_view topic, const ParsedTopic& parsed, std::string_view sender_identity,
                                    std::string_view sender_name, std::string_view payload);

// ---- state in the participant metadata ----

// The normalised entry ({src, state?, v}), or none when the value is not a
// valid entry.
std::optional<json::Json> validate_state_entry(const json::Json& value);
// The valid pairs of a metadata document's `plugins` object; never fails.
json::Json read_plugin_map(std::string_view metadata);
// Updates the cache of remote plug-in states and emits
// "plugin-state-changed" for the participant.
void emit_state_changed(shell::UiEvents& events, std::string_view identity, std::string_view metadata);
// The body of `plugin_state_snapshot`.
json::OrderedJson state_snapshot();
bool state_cache_holds(std::string_view identity);

// Where the local plug-in map lives: the joined room's metadata state and
// the sender of its document.
struct StateTarget {
  std::shared_ptr<publisher::SourceMetadata> metadata;
  publisher::MetadataSender send;
};
// None when no room is joined; an empty function stands for a missing
// session state.
using CurrentStateTarget = std::function<std::optional<StateTarget>()>;

// The body of `plugin_set_state`: the copy, change, size check, store and
// encoding happen under one hold of the metadata lock, so concurrent calls
// for different plug-ins never lose each other's entries.
Task<Result<void>> set_state(std::string plugin_id, std::optional<json::Json> entry, CurrentStateTarget target,
                             Clocks& clocks);

// ---- the receiver of one joined room ----

struct ReceiveContext {
  shell::UiEvents* events = nullptr;  // not owned: the desktop shell, which lives until its event loop ends
  std::shared_ptr<std::atomic<std::uint64_t>> generation;
  std::uint64_t join_generation = 0;
  Clocks* clocks = &system_clocks();
};

// Subscribes to the room's events, then spawns the receiver detached.
void spawn_receiver(Runtime& runtime, std::shared_ptr<room::RoomView> room, ReceiveContext context);
Task<void> receive_loop(ReceiveContext context, std::shared_ptr<room::RoomView> room, room::RoomEventReceiver receiver);

// Fresh process-wide limiters and an empty state cache, for tests.
void reset_for_testing();

}  // namespace tavix::plugins::bus
