// One engine as a participant that a test drives over its standard streams,
// for meetings with peers of another kind (the browser SDK).
//
//   tavix_rtc_engine_peer URL TOKEN [E2EE_PASS_PHRASE]
//
// With a pass phrase, data packets are sealed and opened with the shared key
// derived from it, as the browser SDK's key provider derives its own.
//
// Prints one JSON object a line: {"event":"joined","sid","identity"} once
// joined, {"event":"data","identity","sid","topic","payload","reliable","encrypted"} for
// every user packet, {"event":"sent","ok","error"} for every send, and
// {"event":"closed"} at the end. Reads one JSON command a line:
// {"cmd":"send","payload","topic","reliable"} and {"cmd":"quit"}.

#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "base/runtime.hpp"
#include "rtc/rtc_engine/data_crypto.hpp"
#include "rtc/rtc_engine/rtc_engine.hpp"

namespace {

using namespace tavix;
using namespace tavix::rtc_engine;

std::mutex g_out_mutex;

void emit(const nlohmann::json& j) {
  std::lock_guard lock(g_out_mutex);
  std::string line = j.dump();
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

Task<void> pump(std::shared_ptr<EngineEventChannel> events) {
  while (auto e = co_await events->receive()) {
    std::visit(
        [](auto& v) {
          if constexpr (requires { v.tx.reply(); }) v.tx.reply();
        },
        *e);
    if (auto* d = std::get_if<ev::Data>(&*e)) {
      emit({{"event", "data"},
            {"identity", d->participant_identity.value_or("")},
            {"sid", d->participant_sid.value_or("")},
            {"topic", d->topic.value_or("")},
            {"payload", d->payload},
            {"reliable", d->kind == DataPacketKind::Reliable},
            {"encrypted", d->encryption_type != EncryptionType::None}});
    } else if (std::holds_alternative<ev::Disconnected>(*e)) {
      break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s URL TOKEN [E2EE_PASS_PHRASE]\n", argv[0]);
    return 2;
  }
  Runtime rt(Runtime::Options{.workers = 2, .blocking_threads = 1, .name = "peer"});
  EngineOptions options;
  options.join_retries = 1;
  if (argc == 4) {
    auto keys = std::make_shared<e2ee::KeyProvider>();
    keys->set_shared_key(0, e2ee::KeyMaterial::pass_phrase(argv[3]));
    options.e2ee = std::make_shared<KeyProviderDataEncryption>(keys);
  }
  auto connected = rt.block_on(RtcEngine::connect(rt.executor(), argv[1], argv[2], options));
  if (!connected) {
    emit({{"event", "failed"}, {"error", connected.error().display()}});
    return 1;
  }
  auto engine = connected->engine;
  rt.spawn("peer-events", pump(connected->events));
  emit({{"event", "joined"},
        {"sid", engine.session()->local_participant_sid()},
        {"identity", engine.session()->local_participant_identity()}});

  for (std::string line; std::getline(std::cin, line);) {
    auto cmd = nlohmann::json::parse(line, nullptr, false);
    if (!cmd.is_object()) continue;
    auto what = cmd.value("cmd", std::string());
    if (what == "quit") break;
    if (what != "send") continue;
    livekit::DataPacket packet;
    packet.mutable_user()->set_payload(cmd.value("payload", std::string()));
    packet.mutable_user()->set_topic(cmd.value("topic", std::string()));
    bool reliable = cmd.value("reliable", true);
    packet.set_kind(reliable ? livekit::DataPacket_Kind_RELIABLE : livekit::DataPacket_Kind_LOSSY);
    auto sent = rt.block_on(
        engine.publish_data(std::move(packet), reliable ? DataPacketKind::Reliable : DataPacketKind::Lossy));
    emit({{"event", "sent"}, {"ok", sent.has_value()}, {"error", sent ? "" : sent.error().display()}});
  }
  rt.block_on(engine.close());
  emit({{"event", "closed"}});
  return 0;
}
