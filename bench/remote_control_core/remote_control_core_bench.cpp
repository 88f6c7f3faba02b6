// Remote-control packets: write, read and frame decode per packet, for a
// pointer move (the bulk of the traffic), a full 42-key message and a bundle
// of 51 inputs. The one-pass reader is set beside building a JSON document
// of the same bytes (the strict nlohmann parse of src/base) as a reference.
// Counters: packet bytes, and JSON against binary frame size for a move.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.hpp"
#include "remote_control/protocol/input_bundle.hpp"
#include "remote_control/protocol/message.hpp"
#include "remote_control/protocol/packet.hpp"
#include "remote_control/protocol/redundant.hpp"

namespace rc = tavix::remote_control::protocol;

namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef";

rc::RemoteControlMessage pointer_move() {
  rc::RemoteControlMessage m;
  m.kind = rc::RemoteControlType::pointer;
  m.action = rc::RemoteControlAction::move;
  m.target_user_id = "host-participant";
  m.controller_id = "controller-participant";
  m.window_id = 1234567;
  m.seq = 987654;
  m.x = 0.4321;
  m.y = 0.8765;
  m.buttons = 0;
  m.grant_token = kToken;
  m.sent_at_ms = 1766150000000ull;
  return m;
}

rc::RemoteControlMessage full_message() {
  auto m = pointer_move();
  m.kind = rc::RemoteControlType::result;
  m.target_kind = rc::RemoteControlTargetKind::window;
  m.share_instance_id = "share-instance-1";
  m.controller_capabilities = {rc::RemoteControlCapability::discretePointerV1,
                               rc::RemoteControlCapability::unicodeText};
  m.host_capabilities = {rc::RemoteControlCapability::legacyControl, rc::RemoteControlCapability::globalKeyboard};
  m.control_session_id = kToken;
  m.input_id = kToken;
  m.input_seq = 42;
  m.operation_fingerprint_version = 1;
  m.operation_fingerprint = std::string(64, 'e');
  m.outcome = "applied";
  m.delivery_route = rc::RemoteControlDeliveryRoute::replay;
  m.result_capability = rc::RemoteControlResultCapability{1, true, 2000, 30000};
  m.button = 0;
  m.click_count = 1;
  m.delta_x = 0;
  m.delta_y = -120;
  m.delta_mode = 0;
  m.key = "a";
  m.code = "KeyA";
  m.location = 0;
  m.text = "hello";
  m.status = "active";
  m.message = "Remote control is active";
  m.host_hold_ms = 3;
  return m;
}

rc::InputBundle bundle51() {
  rc::InputBundle b;
  b.kind = "inputBundle";
  b.window_id = 1234567;
  b.stream = "00112233aabbccdd";
  b.first = 1;
  for (int i = 0; i < 51; ++i) {
    auto m = pointer_move();
    m.kind = rc::RemoteControlType::key;
    m.action = rc::RemoteControlAction::down;
    m.code = "KeyA";
    m.seq = static_cast<std::uint64_t>(i + 1);
    b.inputs.push_back(m);
  }
  return b;
}

void BM_WritePointerMove(benchmark::State& state) {
  auto m = pointer_move();
  for (auto _ : state) benchmark::DoNotOptimize(m.serialize());
  state.counters["json_bytes"] = static_cast<double>(m.serialize().size());
  state.counters["frame_bytes"] = static_cast<double>(rc::kBinaryFrameSize);
}
BENCHMARK(BM_WritePointerMove);

void read_bench(benchmark::State& state, const std::string& payload) {
  for (auto _ : state) benchmark::DoNotOptimize(rc::RemoteControlMessage::from_packet(payload));
  state.counters["bytes"] = static_cast<double>(payload.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}

void document_bench(benchmark::State& state, const std::string& payload) {
  for (auto _ : state) benchmark::DoNotOptimize(tavix::json::parse_strict(payload));
  state.counters["bytes"] = static_cast<double>(payload.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}

void BM_ReadPointerMove(benchmark::State& state) { read_bench(state, pointer_move().serialize()); }
BENCHMARK(BM_ReadPointerMove);
void BM_DocumentPointerMove(benchmark::State& state) { document_bench(state, pointer_move().serialize()); }
BENCHMARK(BM_DocumentPointerMove);
void BM_WriteFullMessage(benchmark::State& state) {
  auto m = full_message();
  for (auto _ : state) benchmark::DoNotOptimize(m.serialize());
}
BENCHMARK(BM_WriteFullMessage);
void BM_ReadFullMessage(benchmark::State& state) { read_bench(state, full_message().serialize()); }
BENCHMARK(BM_ReadFullMessage);
void BM_DocumentFullMessage(benchmark::State& state) { document_bench(state, full_message().serialize()); }
BENCHMARK(BM_DocumentFullMessage);

void BM_EncodePacketBinary(benchmark::State& state) {
  rc::PacketTables tables;
  tables.binary_hot_path_peers.insert(1234567, "host-participant");
  auto m = pointer_move();
  for (auto _ : state) benchmark::DoNotOptimize(rc::encode_packet(tables, m));
}
BENCHMARK(BM_EncodePacketBinary);

void BM_DecodeBinaryFrame(benchmark::State& state) {
  auto frame = rc::encode_binary_frame(pointer_move());
  std::string bytes(reinterpret_cast<const char*>(frame.data()), frame.size());
  rc::GrantTokenLookup lookup = [](std::uint32_t, std::string_view) -> std::optional<std::string> { return kToken; };
  for (auto _ : state)
    benchmark::DoNotOptimize(rc::binary_frame_to_message(bytes, "host-participant", "controller-participant", lookup));
}
BENCHMARK(BM_DecodeBinaryFrame);

void BM_DetectBundle51(benchmark::State& state) {
  auto payload = bundle51().serialize();
  for (auto _ : state) benchmark::DoNotOptimize(rc::InputBundle::detect(payload));
  state.counters["bytes"] = static_cast<double>(payload.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_DetectBundle51);

}  // namespace

BENCHMARK_MAIN();
