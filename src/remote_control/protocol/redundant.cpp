#include "remote_control/protocol/redundant.hpp"

#include <algorithm>
#include <limits>

#include "base/check.hpp"
#include "base/random.hpp"
#include "logging/log.hpp"

namespace tavix::remote_control::protocol {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Step 5 of queueing: a bundle of everything pending.
SendNow bundle_pending(RedundantInputStream& stream, Instant now) {
  TAVIX_CHECK_MSG(!stream.queue.empty(), "an input was just queued");
  stream.paced = false;
  std::uint64_t new_count = stream.pending;
  InputBundle bundle = redundant::build_bundle(stream, now, new_count);
  stream.last_new_count = new_count;
  stream.pending = 0;
  stream.last_bundle_at = now;
  stream.bundle_number = saturating_add(stream.bundle_number, 1);
  while (stream.queue.size() > new_count + kBundleMaxRepeats) stream.queue.pop_front();
  return SendNow{std::move(bundle), stream.bundle_number};
}

// Moves buffered inputs from next expected on into `ready`.
void deliver_in_order(RedundantStreamReceiver& receiver, StreamDelivery& delivery) {
  while (true) {
    auto it = receiver.buffer.find(receiver.next_expected);
    if (it == receiver.buffer.end()) return;
    delivery.ready.push_back(std::move(it->second));
    receiver.buffer.erase(it);
    if (receiver.next_expected == std::numeric_limits<std::uint64_t>::max()) return;
    ++receiver.next_expected;
  }
}

// Step 5 of receiving.
void update_gap_timer(RedundantStreamReceiver& receiver, StreamDelivery& delivery, bool moved, Instant now) {
  if (receiver.buffer.empty()) {
    receiver.gap_since.reset();
  } else if (!receiver.gap_since || moved) {
    receiver.gap_since = now;
    delivery.arm_gap_timer = true;
  }
}

}  // namespace

namespace redundant {

RedundantInputStream open_stream(std::uint32_t window_id) {
  RedundantInputStream stream;
  // A stream id only tells one stream from the next: without the random
  // source, the clock's nanoseconds do.
  if (auto id = try_random_hex_id(8)) {
    stream.stream_id = std::move(*id);
  } else {
    TAVIX_WARN("desktop_lib::remote_control_core",
               "remote-control: random source unavailable; stream id for window {} from the clock", window_id);
    stream.stream_id = clock_hex_id(8, std::chrono::system_clock::now());
  }
  stream.window_id = window_id;
  return stream;
}

EnqueueOutcome enqueue_input(RedundantInputStream& stream, const RemoteControlMessage& message, Instant now) {
  QueuedInput queued{message, now, stream.next_number, message.serialize().size()};
  stream.next_number = saturating_add(stream.next_number, 1);
  stream.queue.push_back(std::move(queued));
  stream.pending = saturating_add(stream.pending, 1);
  if (stream.last_bundle_at && stream.pending < kBundleMaxNew) {
    // Saturating elapsed time: an instant before the last bundle counts as
    // none passed, so the delay stays within the pacing interval.
    auto passed = std::max<Instant::duration>(now - *stream.last_bundle_at, Instant::duration::zero());
    if (passed < kBundlePacing) {
      if (stream.paced) return AlreadyScheduled{};
      stream.paced = true;
      return SendAfter{std::chrono::duration_cast<std::chrono::nanoseconds>(kBundlePacing - passed)};
    }
  }
  return bundle_pending(stream, now);
}

std::optional<PacedBundle> take_paced(RedundantInputStream& stream, Instant now) {
  stream.paced = false;
  if (stream.pending == 0) return std::nullopt;
  auto sent = bundle_pending(stream, now);
  return PacedBundle{std::move(sent.bundle), sent.bundle_number};
}

std::vector<const QueuedInput*> collect_recent_inputs(const RedundantInputStream& stream, Instant now,
                                                      std::uint64_t new_count) {
  TAVIX_CHECK_MSG(!stream.queue.empty(), "a bundle is built from a non-empty queue");
  std::size_t n = static_cast<std::size_t>(std::clamp<std::uint64_t>(new_count, 1, stream.queue.size()));
  std::size_t first = stream.queue.size() - n;
  std::size_t bytes = 0;
  for (std::size_t i = first; i < stream.queue.size(); ++i) bytes += stream.queue[i].size;
  // Older inputs, newest first, while young enough and within the budget.
  std::size_t repeats = 0;
  while (repeats < kBundleMaxRepeats && first > 0) {
    const auto& older = stream.queue[first - 1];
    bool young = older.queued_at <= now && now - older.queued_at <= kRepeatMaxAge;
    if (!young || bytes + older.size > kRepeatByteBudget) break;
    bytes += older.size;
    --first;
    ++repeats;
  }
  std::vector<const QueuedInput*> out;
  out.reserve(stream.queue.size() - first);
  for (std::size_t i = first; i < stream.queue.size(); ++i) out.push_back(&stream.queue[i]);
  return out;
}

InputBundle build_bundle(const RedundantInputStream& stream, Instant now, std::uint64_t new_count) {
  auto chosen = collect_recent_inputs(stream, now, new_count);
  InputBundle bundle;
  bundle.v = 1;
  bundle.kind = "inputBundle";
  bundle.window_id = stream.window_id;
  bundle.stream = stream.stream_id;
  bundle.first = chosen.front()->number;
  bundle.inputs.reserve(chosen.size());
  for (const auto* queued : chosen) bundle.inputs.push_back(queued->message);
  return bundle;
}

void skip_gap(RedundantStreamReceiver& receiver, StreamDelivery& delivery) {
  if (receiver.buffer.empty()) return;
  std::uint64_t lowest = receiver.buffer.begin()->first;
  if (receiver.next_expected < lowest) {
    delivery.skipped_count = saturating_add(delivery.skipped_count, lowest - receiver.next_expected);
    if (!delivery.gap_position) delivery.gap_position = delivery.ready.size();
  }
  receiver.next_expected = lowest;
  deliver_in_order(receiver, delivery);
}

StreamDelivery receive_bundle(RedundantStreamReceiver& receiver, const InputBundle& bundle, Instant now) {
  StreamDelivery delivery;
  if (receiver.current_stream_id != bundle.stream) {
    auto& retired = receiver.retired_stream_ids;
    if (std::find(retired.begin(), retired.end(), bundle.stream) != retired.end()) {
      delivery.retired = true;
      return delivery;
    }
    // What the old stream buffered past its first hole is delivered now.
    skip_gap(receiver, delivery);
    if (receiver.current_stream_id) {
      retired.push_back(*receiver.current_stream_id);
      while (retired.size() > kRetiredStreamIds) retired.pop_front();
    }
    receiver.current_stream_id = bundle.stream;
    receiver.next_expected = 1;
    receiver.buffer.clear();
    receiver.gap_since.reset();
  }
  for (std::size_t i = 0; i < bundle.inputs.size(); ++i) {
    std::uint64_t number = saturating_add(bundle.first, i);
    if (number < receiver.next_expected || receiver.buffer.count(number) > 0) {
      ++delivery.duplicate_count;
      continue;
    }
    if (i + 1 < bundle.inputs.size()) ++delivery.earlier_slot_count;
    receiver.buffer.emplace(number, bundle.inputs[i]);
  }
  std::uint64_t before = receiver.next_expected;
  deliver_in_order(receiver, delivery);
  if (receiver.buffer.size() > kReceiverMaxBuffered) skip_gap(receiver, delivery);
  update_gap_timer(receiver, delivery, receiver.next_expected != before, now);
  return delivery;
}

StreamDelivery gap_check(RedundantStreamReceiver& receiver, Instant now) {
  StreamDelivery delivery;
  if (!receiver.gap_since) return delivery;
  if (now < *receiver.gap_since + kGapHold) {
    delivery.arm_gap_timer = true;
    return delivery;
  }
  std::uint64_t before = receiver.next_expected;
  skip_gap(receiver, delivery);
  update_gap_timer(receiver, delivery, receiver.next_expected != before, now);
  return delivery;
}

}  // namespace redundant

DataPacket encode_bundle(const InputBundle& bundle, std::string_view host_identity) {
  DataPacket packet;
  packet.payload = bundle.serialize();
  packet.topic = std::string(kRemoteControlTopic);
  packet.lane = DataPacketKind::Lossy;
  if (!host_identity.empty()) packet.destination_identities.emplace_back(host_identity);
  return packet;
}

void RedundantStreamTables::open_controller_stream(std::uint32_t window_id, const std::string& host_identity,
                                                   const std::optional<std::string>& grant_token) {
  std::lock_guard lock(controller_streams_mutex_);
  auto key = std::pair{window_id, host_identity};
  if (!grant_token || grant_token->empty()) {
    controller_streams_.erase(key);
    return;
  }
  auto it = controller_streams_.find(key);
  if (it != controller_streams_.end() && it->second.grant_token == *grant_token) return;
  controller_streams_.insert_or_assign(key, ControllerStream{redundant::open_stream(window_id), *grant_token});
}

std::optional<std::pair<std::string, EnqueueOutcome>> RedundantStreamTables::queue_stream_input(
    const RemoteControlMessage& message, Instant now) {
  if (!is_stream_eligible(message)) return std::nullopt;
  std::lock_guard lock(controller_streams_mutex_);
  auto it = controller_streams_.find(std::pair{message.window_id, message.target_user_id});
  if (it == controller_streams_.end()) return std::nullopt;
  auto& stream = it->second.stream;
  auto outcome = redundant::enqueue_input(stream, message, now);
  return std::pair{stream.stream_id, std::move(outcome)};
}

std::optional<PacedBundle> RedundantStreamTables::paced_bundle(std::uint32_t window_id,
                                                               const std::string& host_identity,
                                                               std::string_view stream_id, Instant now) {
  std::lock_guard lock(controller_streams_mutex_);
  auto it = controller_streams_.find(std::pair{window_id, host_identity});
  if (it == controller_streams_.end() || it->second.stream.stream_id != stream_id) return std::nullopt;
  return redundant::take_paced(it->second.stream, now);
}

std::optional<InputBundle> RedundantStreamTables::trailing_bundle(std::uint32_t window_id,
                                                                  const std::string& host_identity,
                                                                  std::string_view stream_id,
                                                                  std::uint64_t bundle_number, Instant now) {
  std::lock_guard lock(controller_streams_mutex_);
  auto it = controller_streams_.find(std::pair{window_id, host_identity});
  if (it == controller_streams_.end()) return std::nullopt;
  const auto& stream = it->second.stream;
  if (stream.stream_id != stream_id || stream.bundle_number != bundle_number || stream.pending != 0 ||
      stream.queue.empty())
    return std::nullopt;
  return redundant::build_bundle(stream, now, stream.last_new_count);
}

std::optional<std::string> RedundantStreamTables::controller_stream_id(std::uint32_t window_id,
                                                                       const std::string& host_identity) const {
  std::lock_guard lock(controller_streams_mutex_);
  auto it = controller_streams_.find(std::pair{window_id, host_identity});
  if (it == controller_streams_.end()) return std::nullopt;
  return it->second.stream.stream_id;
}

StreamDelivery RedundantStreamTables::accept_bundle(const std::string& sender_identity, const InputBundle& bundle,
                                                    Instant now) {
  std::lock_guard lock(stream_receivers_mutex_);
  auto& receiver = stream_receivers_[std::pair{sender_identity, bundle.window_id}];
  return redundant::receive_bundle(receiver, bundle, now);
}

StreamDelivery RedundantStreamTables::stream_receiver_gap_check(const std::string& sender_identity,
                                                                std::uint32_t window_id, Instant now) {
  std::lock_guard lock(stream_receivers_mutex_);
  auto it = stream_receivers_.find(std::pair{sender_identity, window_id});
  if (it == stream_receivers_.end()) return {};
  return redundant::gap_check(it->second, now);
}

void RedundantStreamTables::forget_stream_receiver(const std::string& sender_identity, std::uint32_t window_id) {
  std::lock_guard lock(stream_receivers_mutex_);
  stream_receivers_.erase(std::pair{sender_identity, window_id});
}

void RedundantStreamTables::forget_stream_receivers_of_sender(std::string_view sender_identity) {
  std::lock_guard lock(stream_receivers_mutex_);
  std::erase_if(stream_receivers_, [&](const auto& e) { return e.first.first == sender_identity; });
}

void RedundantStreamTables::forget_stream_receivers_of_window(std::uint32_t window_id) {
  std::lock_guard lock(stream_receivers_mutex_);
  std::erase_if(stream_receivers_, [&](const auto& e) { return e.first.second == window_id; });
}

void RedundantStreamTables::clear_stream_receivers() {
  std::lock_guard lock(stream_receivers_mutex_);
  stream_receivers_.clear();
}

std::size_t RedundantStreamTables::stream_receiver_count() {
  std::lock_guard lock(stream_receivers_mutex_);
  return stream_receivers_.size();
}

}  // namespace tavix::remote_control::protocol
