// Redundant input streams: what the controller's stream bundles and when,
// and how the host's receiver restores order, drops copies and gives up
// holes, all over an injected clock.

#include "remote_control/protocol/redundant.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tavix_test/failing_random.hpp"

namespace tavix::remote_control::protocol {
namespace {

using std::chrono::milliseconds;

const Instant kT0 = Instant{} + std::chrono::hours(1);

RemoteControlMessage key_input(std::uint64_t seq, std::uint32_t window = 7) {
  RemoteControlMessage m;
  m.kind = RemoteControlType::key;
  m.action = RemoteControlAction::down;
  m.target_user_id = "host";
  m.controller_id = "ctl";
  m.window_id = window;
  m.seq = seq;
  m.code = "KeyA";
  return m;
}

// A text input whose JSON text is exactly `bytes` long.
RemoteControlMessage sized_input(std::size_t bytes) {
  auto m = key_input(1);
  m.kind = RemoteControlType::text;
  m.text = "";
  m.text = std::string(bytes - m.serialize().size(), 'x');
  EXPECT_EQ(m.serialize().size(), bytes);
  return m;
}

std::vector<std::uint64_t> seqs(const std::vector<RemoteControlMessage>& inputs) {
  std::vector<std::uint64_t> out;
  for (const auto& m : inputs) out.push_back(m.seq);
  return out;
}

TEST(ControllerStream, FirstInputLeavesAtOnceThenBundlesArePaced) {
  auto stream = redundant::open_stream(7);
  EXPECT_EQ(stream.stream_id.size(), 16u);
  EXPECT_EQ(stream.stream_id.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto first = redundant::enqueue_input(stream, key_input(1), kT0);
  ASSERT_TRUE(std::holds_alternative<SendNow>(first));
  const auto& now = std::get<SendNow>(first);
  EXPECT_EQ(now.bundle_number, 1u);
  EXPECT_EQ(now.bundle.first, 1u);
  EXPECT_EQ(now.bundle.stream, stream.stream_id);
  EXPECT_EQ(seqs(now.bundle.inputs), std::vector<std::uint64_t>{1});

  auto second = redundant::enqueue_input(stream, key_input(2), kT0 + milliseconds(3));
  ASSERT_TRUE(std::holds_alternative<SendAfter>(second));
  EXPECT_EQ(std::get<SendAfter>(second).delay, milliseconds(5));
  auto third = redundant::enqueue_input(stream, key_input(3), kT0 + milliseconds(4));
  EXPECT_TRUE(std::holds_alternative<AlreadyScheduled>(third));

  auto paced = redundant::take_paced(stream, kT0 + milliseconds(8));
  ASSERT_TRUE(paced);
  EXPECT_EQ(paced->bundle_number, 2u);
  // Inputs 2 and 3 are new; input 1 rides along as a repeat.
  EXPECT_EQ(paced->bundle.first, 1u);
  EXPECT_EQ(seqs(paced->bundle.inputs), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_FALSE(redundant::take_paced(stream, kT0 + milliseconds(9)));

  // An instant before the last bundle counts as no time passed: the delay
  // never exceeds the pacing interval.
  auto early = redundant::enqueue_input(stream, key_input(4), kT0 + milliseconds(7));
  ASSERT_TRUE(std::holds_alternative<SendAfter>(early));
  EXPECT_EQ(std::get<SendAfter>(early).delay, milliseconds(8));
}

TEST(ControllerStream, WithoutTheRandomSourceTheStreamIdIsTheClocksNanoseconds) {
  test::FailingRandomSource failing;
  const auto ns = [] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  };
  const auto before = ns();
  const auto stream = redundant::open_stream(7);
  const auto after = ns();
  ASSERT_EQ(stream.stream_id.size(), 16u);
  // The 8 bytes, least significant first.
  std::uint64_t read = 0;
  for (int i = 7; i >= 0; --i) read = read << 8 | std::stoul(stream.stream_id.substr(2 * i, 2), nullptr, 16);
  EXPECT_GE(read, before);
  EXPECT_LE(read, after);
  EXPECT_EQ(stream.window_id, 7u);
}

TEST(ControllerStream, TheFortyEighthPendingInputLeavesAtOnce) {
  auto stream = redundant::open_stream(7);
  redundant::enqueue_input(stream, key_input(1), kT0);
  for (std::uint64_t i = 2; i <= 48; ++i) {
    auto outcome = redundant::enqueue_input(stream, key_input(i), kT0 + milliseconds(1));
    EXPECT_FALSE(std::holds_alternative<SendNow>(outcome)) << i;
  }
  auto outcome = redundant::enqueue_input(stream, key_input(49), kT0 + milliseconds(1));
  ASSERT_TRUE(std::holds_alternative<SendNow>(outcome));
  const auto& bundle = std::get<SendNow>(outcome).bundle;
  // The 48 new inputs are past the byte budget already: input 1 is not
  // repeated, though it is young.
  EXPECT_EQ(bundle.inputs.size(), 48u);
  EXPECT_EQ(bundle.first, 2u);
  EXPECT_EQ(stream.queue.size(), 49u);
  EXPECT_EQ(stream.pending, 0u);
}

TEST(ControllerStream, RepeatsStayWithinTheByteBudgetAndAge) {
  auto stream = redundant::open_stream(7);
  redundant::enqueue_input(stream, sized_input(700), kT0);
  auto outcome = redundant::enqueue_input(stream, sized_input(600), kT0 + milliseconds(10));
  ASSERT_TRUE(std::holds_alternative<SendNow>(outcome));
  EXPECT_EQ(std::get<SendNow>(outcome).bundle.inputs.size(), 1u) << "700 + 600 bytes is past the budget";

  auto big = redundant::open_stream(7);
  outcome = redundant::enqueue_input(big, sized_input(1500), kT0);
  ASSERT_TRUE(std::holds_alternative<SendNow>(outcome));
  EXPECT_EQ(std::get<SendNow>(outcome).bundle.inputs.size(), 1u);

  auto aging = redundant::open_stream(7);
  redundant::enqueue_input(aging, key_input(1), kT0);
  redundant::enqueue_input(aging, key_input(2), kT0 + milliseconds(400));
  outcome = redundant::enqueue_input(aging, key_input(3), kT0 + milliseconds(700));
  ASSERT_TRUE(std::holds_alternative<SendNow>(outcome));
  // Input 2 is 300 ms old and repeated; input 1 is 700 ms old and left out.
  EXPECT_EQ(std::get<SendNow>(outcome).bundle.first, 2u);
  EXPECT_EQ(seqs(std::get<SendNow>(outcome).bundle.inputs), (std::vector<std::uint64_t>{2, 3}));
  // A repeat stamped after the bundle's instant counts as too old.
  EXPECT_EQ(redundant::build_bundle(aging, kT0 + milliseconds(350), 1).inputs.size(), 1u);
  EXPECT_EQ(redundant::build_bundle(aging, kT0 + milliseconds(450), 1).inputs.size(), 3u);
}

TEST(ControllerStream, TablesOpenQueueAndRepeatTheLastBundle) {
  RedundantStreamTables tables;
  EXPECT_FALSE(tables.queue_stream_input(key_input(1), kT0)) << "no stream yet: sent singly";
  tables.open_controller_stream(7, "host", std::string("token-a"));
  auto id = tables.controller_stream_id(7, "host");
  ASSERT_TRUE(id);

  auto hover = key_input(1);
  hover.kind = RemoteControlType::pointer;
  hover.action = RemoteControlAction::move;
  hover.buttons = 0;
  EXPECT_FALSE(tables.queue_stream_input(hover, kT0)) << "a hover move is never bundled";
  auto drag = hover;
  drag.buttons = 1;
  auto queued = tables.queue_stream_input(drag, kT0);
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->first, *id);
  ASSERT_TRUE(std::holds_alternative<SendNow>(queued->second));
  auto sent = std::get<SendNow>(queued->second);

  // The same token keeps the stream and its numbering.
  tables.open_controller_stream(7, "host", std::string("token-a"));
  EXPECT_EQ(tables.controller_stream_id(7, "host"), id);

  auto trailing = tables.trailing_bundle(7, "host", *id, sent.bundle_number, kT0 + milliseconds(30));
  ASSERT_TRUE(trailing);
  EXPECT_EQ(*trailing, sent.bundle);
  EXPECT_FALSE(tables.trailing_bundle(7, "host", "0000000000000000", sent.bundle_number, kT0 + milliseconds(30)));

  // Pending input, then a newer bundle: the old trailing copy is not sent.
  queued = tables.queue_stream_input(key_input(2), kT0 + milliseconds(2));
  ASSERT_TRUE(std::holds_alternative<SendAfter>(queued->second));
  EXPECT_FALSE(tables.trailing_bundle(7, "host", *id, sent.bundle_number, kT0 + milliseconds(3)));
  auto paced = tables.paced_bundle(7, "host", *id, kT0 + milliseconds(8));
  ASSERT_TRUE(paced);
  EXPECT_FALSE(tables.trailing_bundle(7, "host", *id, sent.bundle_number, kT0 + milliseconds(30)));
  EXPECT_TRUE(tables.trailing_bundle(7, "host", *id, paced->bundle_number, kT0 + milliseconds(30)));

  tables.open_controller_stream(7, "host", std::string("token-b"));
  auto renewed = tables.controller_stream_id(7, "host");
  ASSERT_TRUE(renewed);
  EXPECT_NE(*renewed, *id);
  EXPECT_FALSE(tables.paced_bundle(7, "host", *id, kT0 + milliseconds(40))) << "the old stream id is gone";
  auto restarted = tables.queue_stream_input(key_input(3), kT0 + milliseconds(40));
  EXPECT_EQ(std::get<SendNow>(restarted->second).bundle.first, 1u);

  tables.open_controller_stream(7, "host", std::nullopt);
  EXPECT_FALSE(tables.controller_stream_id(7, "host"));
  tables.open_controller_stream(7, "host", std::string("token-c"));
  tables.open_controller_stream(7, "host", std::string());
  EXPECT_FALSE(tables.controller_stream_id(7, "host"));

  auto packet = encode_bundle(sent.bundle, "host");
  EXPECT_EQ(packet.lane, DataPacketKind::Lossy);
  EXPECT_EQ(packet.topic, "tavix.remote-control");
  EXPECT_EQ(packet.destination_identities, std::vector<std::string>{"host"});
  EXPECT_EQ(InputBundle::detect(packet.payload), sent.bundle);
  EXPECT_TRUE(encode_bundle(sent.bundle, "").destination_identities.empty());
}

InputBundle bundle_of(std::uint64_t first, std::size_t count, std::string stream = "00112233aabbccdd") {
  InputBundle b;
  b.kind = "inputBundle";
  b.window_id = 7;
  b.stream = std::move(stream);
  b.first = first;
  for (std::size_t i = 0; i < count; ++i) b.inputs.push_back(key_input(first + i));
  return b;
}

TEST(BundleDetection, OnlyWhatTheReceiverMayTake) {
  auto with = [](auto change) {
    auto b = bundle_of(1, 2);
    change(b);
    return b.serialize();
  };
  struct Case {
    const char* name;
    std::string payload;
    bool bundle;
  } cases[] = {
      {"plain", with([](InputBundle&) {}), true},
      {"51_inputs", bundle_of(1, 51).serialize(), true},
      {"52_inputs", bundle_of(1, 52).serialize(), false},
      {"first_0", with([](InputBundle& b) { b.first = 0; }), false},
      {"empty_stream", with([](InputBundle& b) { b.stream.clear(); }), false},
      {"v_2", with([](InputBundle& b) { b.v = 2; }), false},
      {"kind_other", with([](InputBundle& b) { b.kind = "inputBundles"; }), false},
      {"no_inputs", with([](InputBundle& b) { b.inputs.clear(); }), false},
      {"input_for_another_window", with([](InputBundle& b) { b.inputs[1].window_id = 8; }), false},
      {"hover_move_input", with([](InputBundle& b) {
         b.inputs[0].kind = RemoteControlType::pointer;
         b.inputs[0].action = RemoteControlAction::move;
       }),
       false},
      {"status_input", with([](InputBundle& b) { b.inputs[0].kind = RemoteControlType::status; }), false},
      {"single_message", key_input(1).serialize(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(InputBundle::detect(c.payload).has_value(), c.bundle) << c.name;
}

TEST(StreamReceiver, DropsCopiesAndDeliversInOrder) {
  RedundantStreamReceiver receiver;
  auto d = redundant::receive_bundle(receiver, bundle_of(1, 3), kT0);
  EXPECT_EQ(seqs(d.ready), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(d.earlier_slot_count, 2u);
  EXPECT_FALSE(d.arm_gap_timer);

  d = redundant::receive_bundle(receiver, bundle_of(2, 3), kT0);
  EXPECT_EQ(seqs(d.ready), std::vector<std::uint64_t>{4});
  EXPECT_EQ(d.duplicate_count, 2u);
  EXPECT_EQ(d.earlier_slot_count, 0u);

  // The back-to-back second copy delivers nothing.
  d = redundant::receive_bundle(receiver, bundle_of(2, 3), kT0);
  EXPECT_TRUE(d.ready.empty());
  EXPECT_EQ(d.duplicate_count, 3u);
}

TEST(StreamReceiver, AHoleIsHeldSixtyMillisecondsThenSkipped) {
  RedundantStreamTables tables;
  auto d = tables.accept_bundle("ctl", bundle_of(1, 1), kT0);
  EXPECT_EQ(seqs(d.ready), std::vector<std::uint64_t>{1});
  d = tables.accept_bundle("ctl", bundle_of(3, 1), kT0 + milliseconds(5));
  EXPECT_TRUE(d.ready.empty());
  EXPECT_TRUE(d.arm_gap_timer);

  d = tables.stream_receiver_gap_check("ctl", 7, kT0 + milliseconds(64));
  EXPECT_TRUE(d.ready.empty());
  EXPECT_TRUE(d.arm_gap_timer) << "the hold is not over: check again";
  EXPECT_EQ(d.skipped_count, 0u);

  d = tables.stream_receiver_gap_check("ctl", 7, kT0 + milliseconds(65));
  EXPECT_EQ(seqs(d.ready), std::vector<std::uint64_t>{3});
  EXPECT_EQ(d.skipped_count, 1u);
  EXPECT_EQ(d.gap_position, 0u);
  EXPECT_FALSE(d.arm_gap_timer);

  d = tables.stream_receiver_gap_check("ctl", 7, kT0 + milliseconds(200));
  EXPECT_TRUE(d.ready.empty());
  EXPECT_FALSE(d.arm_gap_timer);
  EXPECT_EQ(tables.stream_receiver_gap_check("other", 7, kT0).skipped_count, 0u);
  // Input 4 follows on from the skipped hole.
  EXPECT_EQ(seqs(tables.accept_bundle("ctl", bundle_of(4, 1), kT0 + milliseconds(201)).ready),
            std::vector<std::uint64_t>{4});
}

TEST(StreamReceiver, TheHoldRestartsWhenDeliveryMovesOn) {
  RedundantStreamReceiver receiver;
  redundant::receive_bundle(receiver, bundle_of(2, 1), kT0);  // 1 missing
  auto d = redundant::receive_bundle(receiver, bundle_of(5, 1), kT0 + milliseconds(20));
  EXPECT_FALSE(d.arm_gap_timer) << "still waiting for the same hole";
  d = redundant::receive_bundle(receiver, bundle_of(1, 1), kT0 + milliseconds(30));
  EXPECT_EQ(seqs(d.ready), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_TRUE(d.arm_gap_timer) << "a new hole (3, 4) starts its own hold";
  EXPECT_TRUE(redundant::gap_check(receiver, kT0 + milliseconds(89)).ready.empty());
  EXPECT_EQ(seqs(redundant::gap_check(receiver, kT0 + milliseconds(90)).ready), std::vector<std::uint64_t>{5});
}

TEST(StreamReceiver, ANewStreamDeliversWhatTheOldBufferedPastItsFirstHole) {
  RedundantStreamReceiver receiver;
  redundant::receive_bundle(receiver, bundle_of(1, 3, "aaaaaaaaaaaaaaaa"), kT0);
  redundant::receive_bundle(receiver, bundle_of(5, 1, "aaaaaaaaaaaaaaaa"), kT0);
  redundant::receive_bundle(receiver, bundle_of(7, 1, "aaaaaaaaaaaaaaaa"), kT0);
  auto d = redundant::receive_bundle(receiver, bundle_of(1, 2, "bbbbbbbbbbbbbbbb"), kT0 + milliseconds(1));
  // 4 skipped, 5 delivered, 7 discarded with the old buffer; the new stream
  // starts at 1.
  EXPECT_EQ(seqs(d.ready), (std::vector<std::uint64_t>{5, 1, 2}));
  EXPECT_EQ(d.skipped_count, 1u);
  EXPECT_EQ(d.gap_position, 0u);
  EXPECT_TRUE(receiver.buffer.empty());
  EXPECT_EQ(receiver.next_expected, 3u);

  // A late bundle of the old stream is dropped whole.
  d = redundant::receive_bundle(receiver, bundle_of(8, 1, "aaaaaaaaaaaaaaaa"), kT0 + milliseconds(2));
  EXPECT_TRUE(d.retired);
  EXPECT_TRUE(d.ready.empty());
  EXPECT_EQ(receiver.current_stream_id, "bbbbbbbbbbbbbbbb");
}

TEST(StreamReceiver, OnlyTheLastEightStreamIdsStayRetired) {
  RedundantStreamReceiver receiver;
  auto id = [](int i) { return std::string(15, '0') + static_cast<char>('a' + i); };
  for (int i = 0; i <= 9; ++i) redundant::receive_bundle(receiver, bundle_of(1, 1, id(i)), kT0);
  EXPECT_TRUE(redundant::receive_bundle(receiver, bundle_of(2, 1, id(2)), kT0).retired);
  auto d = redundant::receive_bundle(receiver, bundle_of(1, 1, id(0)), kT0);
  EXPECT_FALSE(d.retired) << "nine changes later the first id is forgotten";
  EXPECT_EQ(seqs(d.ready), std::vector<std::uint64_t>{1});
}

TEST(StreamReceiver, MoreThanSixtyFourBufferedGiveTheHoleUpAtOnce) {
  RedundantStreamReceiver receiver;
  auto d = redundant::receive_bundle(receiver, bundle_of(2, 40), kT0);
  EXPECT_TRUE(d.ready.empty());
  d = redundant::receive_bundle(receiver, bundle_of(42, 24), kT0 + milliseconds(1));
  EXPECT_TRUE(d.ready.empty()) << "64 buffered still wait";
  d = redundant::receive_bundle(receiver, bundle_of(66, 1), kT0 + milliseconds(2));
  EXPECT_EQ(d.ready.size(), 65u);
  EXPECT_EQ(d.ready.front().seq, 2u);
  EXPECT_EQ(d.skipped_count, 1u);
  EXPECT_EQ(d.gap_position, 0u);
  EXPECT_FALSE(d.arm_gap_timer);
}

}  // namespace
}  // namespace tavix::remote_control::protocol
