// One engine with its stream and RPC parts as a participant that a test
// drives over its standard streams, for meetings with the browser SDK.
//
//   tavix_room_streams_peer URL TOKEN
//
// Prints one JSON object a line:
//   {"event":"joined","identity"} once joined;
//   {"event":"text","topic","identity","text","attributes"} for every text
//   stream read whole, {"event":"bytes","topic","identity","name","size",
//   "sum"} for every byte stream ("sum": the bytes added up, mod 2^32);
//   {"event":"sent","ok","error"} for every stream sent;
//   {"event":"rpc","ok","payload","code","message"} for every call made;
//   {"event":"closed"} at the end.
// Reads one JSON command a line: {"cmd":"text","text","topic","to":[...]},
// {"cmd":"bytes","size","topic","name"}, {"cmd":"rpc","to","method",
// "payload"} and {"cmd":"quit"}. It answers the method "native-echo" with
// "native got: " and the payload.

#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "base/runtime.hpp"
#include "rtc/room/streams/room_streams.hpp"
#include "rtc/rtc_engine/rtc_engine.hpp"

namespace {

using namespace tavix;
using namespace tavix::room;

// Main prints the answers to commands while read tasks print stream events from the runtime's
// workers. The lock keeps two JSON objects from mixing on one line.
std::mutex g_out_mutex;

void emit(const nlohmann::json& j) {
  std::lock_guard lock(g_out_mutex);
  // Indent -1 keeps the object on one line, and newlines inside strings come out escaped. With the
  // default error handler, dump would throw on a string that is not UTF-8; here the bad bytes
  // become U+FFFD.
  std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // A piped stdout is fully buffered, so without the flush a driver would wait for a line still
  // held here.
  std::fflush(stdout);
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // Values run 0 to 250 and start over: 253 bytes end in 0, 1 and sum to 31375 + 1 = 31376.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

uint32_t sum(const std::string& bytes) {
  uint32_t s = 0;
  // Plain char may be signed, and a byte of 200 would then add -56. The sum does not depend on
  // order, so it shows lost or changed bytes but not swapped ones.
  for (unsigned char c : bytes) s += c;
  return s;
}

// Arguments are taken by value because the task outlives the callback that spawns it. A failed
// read is still a "text" event, with "error: " and the reason as its text.
Task<void> read_text(TextStreamReader reader, std::string topic, std::string who) {
  auto attributes = nlohmann::json::object();
  for (const auto& [k, v] : reader.info().attributes) attributes[k] = v;
  auto text = co_await reader.read_all();
  emit({{"event", "text"},
        {"topic", topic},
        {"identity", who},
        {"text", text ? *text : "error: " + text.error().display()},
        {"attributes", attributes}});
}

Task<void> read_bytes(ByteStreamReader reader, std::string topic, std::string who) {
  const std::string name = reader.info().name;
  auto bytes = co_await reader.read_all();
  // Size tells a failed read from an empty stream, since both have sum 0: failure gives -1, an
  // empty stream 0.
  emit({{"event", "bytes"},
        {"topic", topic},
        {"identity", who},
        {"name", name},
        {"size", bytes ? static_cast<int64_t>(bytes->size()) : -1},
        {"sum", bytes ? sum(*bytes) : 0}});
}

Task<void> pump(std::shared_ptr<rtc_engine::EngineEventChannel> events, std::shared_ptr<RoomStreams> streams) {
  while (auto e = co_await events->receive()) {
    // The check is made at compile time for each event type, so events without a tx that can reply
    // cost nothing here.
    std::visit(
        [](auto& v) {
          if constexpr (requires { v.tx.reply(); }) v.tx.reply();
        },
        *e);
    streams->handle_engine_event(*e);
    // Disconnected reaches the streams first and only then ends the loop.
    if (std::holds_alternative<rtc_engine::ev::Disconnected>(*e)) break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s URL TOKEN\n", argv[0]);
    return 2;
  }
  // Declared before the engine and the streams, so it is destroyed after them; the callbacks below
  // hold a reference to it.
  Runtime rt(Runtime::Options{.workers = 2, .blocking_threads = 1, .name = "peer"});
  rtc_engine::EngineOptions options;
  options.join_retries = 1;
  auto connected = rt.block_on(rtc_engine::RtcEngine::connect(rt.executor(), argv[1], argv[2], options));
  if (!connected) {
    emit({{"event", "failed"}, {"error", connected.error().display()}});
    return 1;
  }
  auto engine = connected->engine;
  auto ex = rt.executor();
  // The callbacks only spawn a read, so several streams can be read at once and none holds up its
  // callback.
  auto streams = RoomStreams::start(
      ex, engine_publisher(engine),
      {.byte_stream_opened = [&rt](ByteStreamReader r, std::string topic,
                                   std::string who) { rt.spawn("read", read_bytes(std::move(r), topic, who)); },
       .text_stream_opened = [&rt](TextStreamReader r, std::string topic,
                                   std::string who) { rt.spawn("read", read_text(std::move(r), topic, who)); }});
  // Registered before the event pump starts, so no call can be routed while the method is unknown.
  // Payload "hi" from "web" is answered "native got: hi from web".
  streams->rpc().register_method("native-echo", [](RpcCallInfo info) -> Task<RpcResult> {
    co_return "native got: " + info.payload + " from " + info.caller_identity;
  });
  rt.spawn("peer-events", pump(connected->events, streams));
  // The pump is already running, so a stream event may be printed before this line.
  emit({{"event", "joined"}, {"identity", engine.session()->local_participant_identity()}});

  for (std::string line; std::getline(std::cin, line);) {
    // With exceptions off, bad JSON gives a discarded value, which is not an object and is skipped
    // without an answer.
    auto cmd = nlohmann::json::parse(line, nullptr, false);
    if (!cmd.is_object()) continue;
    auto what = cmd.value("cmd", std::string());
    if (what == "quit") break;
    if (what == "text") {
      TextStreamOptions o;
      o.topic = cmd.value("topic", std::string());
      o.destination_identities = cmd.value("to", std::vector<std::string>{});
      o.attributes = {{"from", "native"}};
      // Commands run one at a time: the next line is read only after this send has finished, and
      // an rpc can hold it up for its 10 seconds.
      auto sent = rt.block_on(streams->send_text(cmd.value("text", std::string()), o));
      emit({{"event", "sent"}, {"ok", sent.has_value()}, {"error", sent ? "" : sent.error().display()}});
    } else if (what == "bytes") {
      ByteStreamOptions o;
      o.topic = cmd.value("topic", std::string());
      o.name = cmd.value("name", std::string());
      auto data = pattern(cmd.value("size", std::size_t{0}));
      auto sent = rt.block_on(streams->send_bytes(data, o));
      emit({{"event", "sent"},
            {"ok", sent.has_value()},
            {"error", sent ? "" : sent.error().display()},
            {"sum", sum(data)}});
    } else if (what == "rpc") {
      auto r = rt.block_on(
          streams->rpc().perform_rpc({cmd.value("to", std::string()), cmd.value("method", std::string()),
                                      cmd.value("payload", std::string()), std::chrono::seconds(10)}));
      emit({{"event", "rpc"},
            {"ok", r.has_value()},
            {"payload", r ? *r : ""},
            {"code", r ? 0 : r.error().code},
            {"message", r ? "" : r.error().message}});
    }
  }
  // Reached by "quit" and by end of input alike. The streams close while the engine is still up.
  streams->close();
  rt.block_on(engine.close());
  emit({{"event", "closed"}});
  return 0;
}
