/*
 * Checks and forwards plug-in traffic between the pages and the room. Outgoing data is validated,
 * charged to a per-plug-in quota and handed to the joined room; outgoing state is merged into the
 * local metadata map and sent as a whole. Incoming room events run through one coroutine per
 * joined room, which filters them and emits UI events. The send limiters and the cache of remote
 * states are process-wide, each behind its own mutex, whereas the receive limiters live inside the
 * coroutine. No mutex taken here is held across a co_await or while a UI event is emitted.
 */
#include "plugins/bus.hpp"

#include <map>
#include <mutex>

#include "base/base64.hpp"
#include "base/rate_limiter.hpp"
#include "base/unicode.hpp"
#include "logging/log.hpp"
#include "plugins/ids.hpp"

namespace tavix::plugins::bus {
namespace {

constexpr std::string_view kTarget = "desktop_lib::plugins::bus";

// Both limiters are keyed by plug-in id, so plug-ins do not use up each other's quota, and
// reliable and lossy packets are counted apart. One mutex covers the pair.
struct PublishLimiters {
  std::mutex mutex;
  RateLimiter reliable{kReliablePerSecond, kReliablePerSecond};
  RateLimiter lossy{kLossyPerSecond, kLossyPerSecond};
};

PublishLimiters& publish_limiters() {
  static PublishLimiters limiters;
  return limiters;
}

// The mutex makes this type neither copyable nor movable, so a reset has to assign a new limiter
// under the lock instead of replacing the whole object.
struct SingleLimiter {
  explicit SingleLimiter(double rate) : limiter(rate, rate) {}
  std::mutex mutex;
  RateLimiter limiter;
};

SingleLimiter& host_log_limiter() {
  static SingleLimiter limiter(kHostLogPerSecond);
  return limiter;
}

SingleLimiter& state_limiter() {
  static SingleLimiter limiter(kStatePerSecond);
  return limiter;
}

struct StateCache {
  std::mutex mutex;
  // std::less<> allows find with a string_view, without building a std::string for the lookup.
  std::map<std::string, json::Json, std::less<>> maps;  // identity -> non-empty plug-in map
};

StateCache& state_cache() {
  static StateCache cache;
  return cache;
}

}  // namespace

// Takes the locks one after another, never nested, so it adds no lock order that other code would
// have to follow.
void reset_for_testing() {
  {
    auto& p = publish_limiters();
    std::lock_guard lock(p.mutex);
    p.reliable = RateLimiter(kReliablePerSecond, kReliablePerSecond);
    p.lossy = RateLimiter(kLossyPerSecond, kLossyPerSecond);
  }
  for (auto* s : {&host_log_limiter(), &state_limiter()}) {
    std::lock_guard lock(s->mutex);
    s->limiter = RateLimiter(s->limiter.refill_per_second(), s->limiter.capacity());
  }
  auto& c = state_cache();
  std::lock_guard lock(c.mutex);
  c.maps.clear();
}

// Splits at the first slash after the prefix. "plugin/acme.tool/chat" gives id "acme.tool" and sub
// "chat"; "plugin/acme.tool" gives no sub. "plugin/acme.tool/" is refused for its empty sub, and
// "plugin/acme.tool/a/b" because the sub "a/b" contains a slash.
std::optional<ParsedTopic> parse_topic(std::string_view topic) {
  if (topic.size() < kTopicPrefix.size() || topic.substr(0, kTopicPrefix.size()) != kTopicPrefix) return std::nullopt;
  std::string_view rest = topic.substr(kTopicPrefix.size());
  std::size_t slash = rest.find('/');
  ParsedTopic parsed;
  if (slash == std::string_view::npos) {
    parsed.plugin_id = std::string(rest);
  } else {
    parsed.plugin_id = std::string(rest.substr(0, slash));
    std::string_view sub = rest.substr(slash + 1);
    if (!is_valid_sub_topic(sub)) return std::nullopt;
    parsed.sub = std::string(sub);
  }
  if (!is_valid_plugin_id(parsed.plugin_id)) return std::nullopt;
  return parsed;
}

Result<ValidatedPublish> validate_publish(std::string_view plugin_id, const std::optional<std::string>& sub,
                                          std::string_view payload_base64,
                                          const std::vector<std::string>& destinations) {
  if (!is_valid_plugin_id(plugin_id)) return fail("invalid plugin id: " + std::string(plugin_id));
  if (sub && !is_valid_sub_topic(*sub)) return fail("invalid topic sub: " + *sub);
  ValidatedPublish out;
  out.topic = std::string(kTopicPrefix) + std::string(plugin_id);
  if (sub) out.topic += "/" + *sub;
  auto bytes = base64_decode_checked(payload_base64);
  if (!bytes) return fail("payload is not valid base64: " + bytes.error());
  // The limit counts decoded bytes: exactly 16384 pass, which is 21848 characters of padded
  // base64.
  if (bytes->size() > kMaxPayloadBytes)
    return fail("payload is " + std::to_string(bytes->size()) + " bytes; the limit is " +
                std::to_string(kMaxPayloadBytes));
  if (destinations.size() > kMaxDestinations)
    return fail("at most " + std::to_string(kMaxDestinations) + " destination identities");
  for (const auto& d : destinations)
    if (trim_white_space(d).empty() || d.size() > kMaxDestinationBytes)
      return fail("destination identities must be non-empty");
  out.payload = std::move(*bytes);
  return out;
}

// The request and the room getter are taken by value so that they live in the coroutine frame. The
// clocks are only referenced and must stay valid until the quota check has run. Validation comes
// first, so a malformed request costs no quota.
Task<Result<void>> publish_data(PublishRequest request, CurrentRoom current_room, Clocks& clocks) {
  // A missing list becomes an empty one, so from here on an empty list means every participant.
  std::vector<std::string> to = request.destinations.value_or(std::vector<std::string>{});
  auto valid = validate_publish(request.plugin_id, request.sub, request.payload_base64, to);
  if (!valid) co_return fail(valid.error());
  {
    // Spent before the room is looked up, so a refused publish outside a
    // room still counts against the quota.
    auto& limiters = publish_limiters();
    // The lock ends with this block, before the co_await below. A std::mutex held across a
    // suspension could be unlocked on a different thread, which is undefined behaviour.
    std::lock_guard lock(limiters.mutex);
    auto& limiter = request.reliable ? limiters.reliable : limiters.lossy;
    if (!limiter.try_acquire(request.plugin_id, clocks.mono_now()))
      co_return fail("plugin " + request.plugin_id + " exceeded its " + (request.reliable ? "reliable" : "lossy") +
                     " publish quota");
  }
  // Calling an empty std::function would throw std::bad_function_call, so this case is answered
  // before the call.
  if (!current_room) co_return fail("session state is not available");
  auto room = current_room();
  if (!room) co_return fail("join a room before publishing plugin data");
  room::DataPacket packet{std::move(valid->payload), std::move(valid->topic),
                          request.reliable ? room::DataPacketKind::Reliable : room::DataPacketKind::Lossy,
                          std::move(to)};
  auto sent = co_await room->publish_data(std::move(packet));
  if (!sent) co_return fail(sent.error().display());
  co_return Result<void>{};
}

std::string host_log_line(std::string_view line) {
  std::string flat(line);
  // Each break is replaced one for one, so "\r\n" becomes two spaces and the byte length stays the
  // same. The size comparison below therefore detects nothing but a cut.
  for (char& c : flat)
    if (c == '\r' || c == '\n') c = ' ';
  std::string_view kept = truncate_scalars(flat, kHostLogMaxChars);
  // The kept text is a view into the local string, so it has to be copied before returning. A line
  // of 1200 ASCII letters comes out as 1000 letters and the ellipsis.
  std::string out(kept);
  if (kept.size() < flat.size()) out += "\u2026";
  return out;
}

Result<void> host_log(std::string_view level, std::string_view line, Clocks& clocks) {
  std::string text = host_log_line(line);
  {
    auto& s = host_log_limiter();
    std::lock_guard lock(s.mutex);
    if (!s.limiter.try_acquire("host", clocks.mono_now())) return {};
  }
  // Levels match exactly and in lower case; an unknown one such as "trace" or "WARN" is written at
  // info.
  logging::Level at = logging::Level::info;
  if (level == "error") at = logging::Level::error;
  else if (level == "warn") at = logging::Level::warn;
  else if (level == "debug") at = logging::Level::debug;
  TAVIX_LOG(at, kTarget, "plugins(host): {}", text);
  return {};
}

// The keys "sub" and "senderName" are present in every event, as null when there is nothing to
// report. A name of white space alone counts as no name, and other names are trimmed.
json::OrderedJson plugin_data_event(std::string_view topic, const ParsedTopic& parsed, std::string_view sender_identity,
                                    std::string_view sender_name, std::string_view payload) {
  json::OrderedJson o;
  o["topic"] = std::string(topic);
  o["pluginId"] = parsed.plugin_id;
  o["sub"] = parsed.sub ? json::OrderedJson(*parsed.sub) : json::OrderedJson(nullptr);
  o["senderIdentity"] = std::string(sender_identity);
  std::string_view name = trim_white_space(sender_name);
  o["senderName"] = name.empty() ? json::OrderedJson(nullptr) : json::OrderedJson(std::string(name));
  o["payloadBase64"] = base64_encode(payload);
  return o;
}

// ---- state ----

std::optional<json::Json> validate_state_entry(const json::Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto v = value.find("v");
  auto src = value.find("src");
  if (v == value.end() || !v->is_string() || src == value.end() || !src->is_string()) return std::nullopt;
  if (!is_release_version(v->get_ref<const std::string&>())) return std::nullopt;
  const auto& source = src->get_ref<const std::string&>();
  if (source != "builtin" && source != "registry" && source != "dev") return std::nullopt;
  // The entry is rebuilt from the known keys, so extra keys in the input are dropped and cannot
  // make two otherwise equal entries differ.
  json::Json entry = json::Json::object();
  entry["v"] = *v;
  entry["src"] = *src;
  // A null state is treated like a missing one. The size is that of the serialised JSON, so a
  // string of 2046 plain letters just fits, as its two quotes bring it to 2048 bytes.
  if (auto state = value.find("state"); state != value.end() && !state->is_null()) {
    if (json::dump(*state).size() > kMaxStateBytes) return std::nullopt;
    entry["state"] = *state;
  }
  return entry;
}

json::Json read_plugin_map(std::string_view metadata) {
  json::Json map = json::Json::object();
  auto doc = json::parse_strict(metadata);
  if (!doc || !doc->is_object()) return map;
  auto plugins = doc->find("plugins");
  if (plugins == doc->end() || !plugins->is_object()) return map;
  // Entries are judged one by one: a bad id or value drops that entry and leaves its neighbours in
  // the map.
  for (const auto& [id, value] : plugins->items()) {
    if (!is_valid_plugin_id(id)) continue;
    if (auto entry = validate_state_entry(value)) map[id] = std::move(*entry);
  }
  return map;
}

void emit_state_changed(shell::UiEvents& events, std::string_view identity, std::string_view metadata) {
  json::Json map = read_plugin_map(metadata);
  {
    auto& c = state_cache();
    std::lock_guard lock(c.mutex);
    // An empty map removes the identity instead of being stored, which keeps the cached maps
    // non-empty and lets state_cache_holds mean that there is state to withdraw.
    if (map.empty()) {
      if (auto it = c.maps.find(identity); it != c.maps.end()) c.maps.erase(it);
    } else {
      c.maps.insert_or_assign(std::string(identity), map);
    }
  }
  // Sent after the lock is released, and also for an empty map, which tells the pages that the
  // participant's state is gone. The event carries the full map, not a difference.
  json::OrderedJson payload;
  payload["identity"] = std::string(identity);
  payload["plugins"] = json::OrderedJson(map);
  events.emit_all("plugin-state-changed", payload);
}

json::OrderedJson state_snapshot() {
  std::vector<std::pair<std::string, json::Json>> copy;
  {
    auto& c = state_cache();
    std::lock_guard lock(c.mutex);
    // Copying under the lock keeps the JSON building outside it. The std::map order carries over,
    // so the result is sorted by identity.
    copy.assign(c.maps.begin(), c.maps.end());
  }
  json::OrderedJson out = json::OrderedJson::array();
  for (auto& [identity, map] : copy) {
    json::OrderedJson item;
    item["identity"] = identity;
    item["plugins"] = json::OrderedJson(map);
    out.push_back(std::move(item));
  }
  return out;
}

bool state_cache_holds(std::string_view identity) {
  auto& c = state_cache();
  std::lock_guard lock(c.mutex);
  return c.maps.find(identity) != c.maps.end();
}

Task<Result<void>> set_state(std::string plugin_id, std::optional<json::Json> entry, CurrentStateTarget target,
                             Clocks& clocks) {
  if (!is_valid_plugin_id(plugin_id)) co_return fail("invalid plugin id: " + plugin_id);
  std::optional<json::Json> normalised;
  // A missing entry and a JSON null both leave the normalised value unset, which further down
  // means removing the plug-in from the map.
  if (entry && !entry->is_null()) {
    normalised = validate_state_entry(*entry);
    if (!normalised)
      co_return fail("entry must be { v: <release version>, src: builtin|registry|dev, state?: <json <= 2 KB> }");
  }
  {
    auto& s = state_limiter();
    std::lock_guard lock(s.mutex);
    if (!s.limiter.try_acquire(plugin_id, clocks.mono_now()))
      co_return fail("plugin " + plugin_id + " exceeded its state publish quota");
  }
  if (!target) co_return fail("session state is not available");
  // This local keeps the metadata object alive through its shared_ptr while the send below is
  // suspended, even if the room is left meanwhile.
  auto joined = target();
  if (!joined || !joined->metadata) co_return fail("join a room before publishing plugin state");

  std::optional<std::string> refused;
  joined->metadata->update([&](publisher::SourceMetadataState& state) {
    // The change is made on a copy and moved in only if it fits, so a refusal leaves the stored
    // map as it was. The map limit binds before four full entries: four states of 2048 bytes
    // already make 8192, without their ids and braces.
    json::Json copy = state.plugins.is_object() ? state.plugins : json::Json::object();
    if (normalised) copy[plugin_id] = *normalised;
    else copy.erase(plugin_id);
    std::size_t size = json::dump(copy).size();
    if (size > kMaxMapBytes) {
      refused = "plugins metadata would be " + std::to_string(size) + " bytes; the limit is " +
                std::to_string(kMaxMapBytes);
      return;
    }
    state.plugins = std::move(copy);
  });
  if (refused) co_return fail(*refused);
  auto sent = co_await joined->metadata->send_current(joined->send);
  if (!sent) co_return fail("failed to publish plugin metadata: " + sent.error());
  co_return Result<void>{};
}

// ---- receiver ----

void spawn_receiver(Runtime& runtime, std::shared_ptr<room::RoomView> room, ReceiveContext context) {
  // Subscribing before the spawn means events that arrive before the task first runs are not
  // missed. It also needs its own statement: argument evaluation order is unspecified, so inside
  // the call below the room pointer might already have been moved from.
  auto events = room->subscribe();
  runtime.spawn("plugin bus receiver", receive_loop(std::move(context), std::move(room), std::move(events)));
}

Task<void> receive_loop(ReceiveContext ctx, std::shared_ptr<room::RoomView> room, room::RoomEventReceiver receiver) {
  // Announces the state of participants who are already in the room, before any queued event is
  // handled.
  for (const auto& [identity, participant] : room->remote_participants()) {
    auto metadata = participant.metadata();
    if (!read_plugin_map(metadata).empty()) emit_state_changed(*ctx.events, identity, metadata);
  }
  room.reset();  // the task must not keep a closed room alive
  // These limiters are locals used by this coroutine alone, so they need no mutex, and each join
  // starts with fresh quotas.
  RateLimiter per_plugin(kReceivePerSecond, kReceivePerSecond);
  RateLimiter per_sender(kReceivePerSenderPerSecond, kReceivePerSenderPerSecond);
  SenderSweep sweep(ctx.clocks->mono_now());
  for (;;) {
    auto next = co_await receiver->receive();
    if (!next) co_return;
    // Checked before the event is looked at, so once the generation has moved on, a receiver of an
    // earlier join no longer touches the cache or the pages. It notices this when its next event
    // arrives.
    if (ctx.generation->load() != ctx.join_generation) {
      TAVIX_DEBUG(kTarget, "plugins::bus: receiver exiting for stale room generation");
      co_return;
    }
    if (auto* joined = std::get_if<room::room_event::ParticipantConnected>(&*next)) {
      auto metadata = joined->participant.metadata();
      if (!read_plugin_map(metadata).empty()) emit_state_changed(*ctx.events, joined->participant.identity(), metadata);
      continue;
    }
    if (auto* left = std::get_if<room::room_event::ParticipantDisconnected>(&*next)) {
      auto identity = left->participant.identity();
      // Participants without cached state leave silently, as the pages have nothing to withdraw
      // for them.
      if (state_cache_holds(identity)) emit_state_changed(*ctx.events, identity, "");
      continue;
    }
    if (auto* changed = std::get_if<room::room_event::ParticipantMetadataChanged>(&*next)) {
      auto* remote = std::get_if<room::RemoteParticipant>(&changed->participant);
      if (!remote) continue;  // our own metadata
      // Compares the validated maps, not the raw text, so a change elsewhere in the metadata
      // document or in an entry that fails validation emits nothing.
      if (read_plugin_map(changed->old_metadata) != read_plugin_map(changed->metadata))
        emit_state_changed(*ctx.events, remote->identity(), changed->metadata);
      continue;
    }
    auto* data = std::get_if<room::room_event::DataReceived>(&*next);
    if (!data || !data->topic || !data->payload) continue;
    const std::string& topic = *data->topic;
    // Topics outside the prefix belong to others and are skipped without a log line. compare
    // clamps its length, so a topic shorter than the prefix is simply unequal.
    if (topic.compare(0, kTopicPrefix.size(), kTopicPrefix) != 0) continue;
    auto parsed = parse_topic(topic);
    if (!parsed) {
      TAVIX_DEBUG(kTarget, "plugins::bus: malformed plugin topic {} dropped", quote_debug(topic));
      continue;
    }
    if (data->payload->size() > kMaxPayloadBytes) {
      TAVIX_DEBUG(kTarget, "plugins::bus: {} byte payload for {} exceeds {}; dropped", data->payload->size(),
                  parsed->plugin_id, kMaxPayloadBytes);
      continue;
    }
    // Without a participant there is no identity to charge or to report.
    if (!data->participant) continue;
    const auto& sender = *data->participant;
    const std::string identity = sender.identity();
    MonoTime now = ctx.clocks->mono_now();
    // The sender limit has to come first: a packet refused here adds no key to the per-plug-in
    // limiter, however many ids the sender invents. A packet refused by the second limit has still
    // used up sender quota.
    if (!per_sender.try_acquire(identity, now)) continue;
    // The NUL keeps the pairs apart, since a valid plug-in id cannot contain one. Without it,
    // sender "a" with "bc.d" and sender "ab" with "c.d" would share the key "abc.d".
    std::string key = identity;
    key.push_back('\0');
    key += parsed->plugin_id;
    if (!per_plugin.try_acquire(key, now)) continue;
    // One schedule serves both limiters: senders are pruned only when the per-plug-in sweep ran.
    if (sweep.maybe_sweep(per_plugin, now)) prune_expired_senders(per_sender, now, SenderSweep::kIdleLimitSeconds);
    ctx.events->emit_all("plugin-data", plugin_data_event(topic, *parsed, identity, sender.name(), *data->payload));
  }
}

}  // namespace tavix::plugins::bus
