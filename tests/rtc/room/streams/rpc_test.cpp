// Remote procedure calls between two participants joined back to back:
// calls and their outcomes, the version and size rules, request streams
// with their attributes, and the completion of acks and responses.

#include <gtest/gtest.h>

#include "tavix_test/log_capture.hpp"
#include "tests/rtc/room/streams/loop.hpp"

namespace tavix::room::test {
namespace {

using P = livekit::DataPacket;

// Runs RPC calls between alice and bob over the in-process Loop and checks both what the caller
// gets and which packets the callee published. Calls made with perform_rpc cover the normal round
// trip, while hand-built version one packets and request streams reach the callee's checks
// directly. Handlers run on the shared test runtime, so the tests poll the recorded packets or the
// log, within a time limit, before they compare. Numeric codes in the tables are the error codes
// the caller sees.
void register_methods(Rpc& rpc) {
  rpc.register_method("echo",
                      [](RpcCallInfo info) -> Task<RpcResult> { co_return info.caller_identity + ":" + info.payload; });
  rpc.register_method("refuse", [](RpcCallInfo) -> Task<RpcResult> {
    co_return tavix::unexpected(RpcError::make(2001, "nope", "why"));
  });
  rpc.register_method("throws", [](RpcCallInfo) -> Task<RpcResult> {
    // The co_return after the throw is never reached, but it makes the lambda a coroutine. Without
    // it the exception would leave the call itself instead of the task it returns.
    throw std::runtime_error("boom");
    co_return std::string();
  });
  // 15360 bytes is the largest response accepted here; the next method returns one byte more and
  // gets 1504.
  rpc.register_method("exact", [](RpcCallInfo) -> Task<RpcResult> { co_return std::string(15360, 'x'); });
  rpc.register_method("over", [](RpcCallInfo) -> Task<RpcResult> { co_return std::string(15361, 'x'); });
}

TEST(Rpc, CallsComeBackWithThePayloadOrTheErrorTheCalleeChose) {
  Loop loop;
  register_methods(loop.bob().streams->rpc());
  struct Case {
    const char* method;
    std::string payload;
    tavix::expected<std::string, RpcError> want;
  };
  // Method names match exactly: the empty name and "ECHO" fail just like an unregistered one. The
  // size limit holds for requests too, so 15361 bytes end in 1402 before anything is sent.
  const std::vector<Case> cases = {
      {"echo", "hi", std::string("alice:hi")},
      {"refuse", "", tavix::unexpected(RpcError{2001, "nope", "why"})},
      {"throws", "", tavix::unexpected(RpcError{1500, "Application error in method handler", {}})},
      {"exact", "", std::string(15360, 'x')},
      {"over", "", tavix::unexpected(RpcError{1504, "Response payload too large", {}})},
      {"missing", "", tavix::unexpected(RpcError{1400, "Method not supported at destination", {}})},
      {"", "", tavix::unexpected(RpcError{1400, "Method not supported at destination", {}})},
      {"ECHO", "", tavix::unexpected(RpcError{1400, "Method not supported at destination", {}})},
      {"echo", std::string(15361, 'p'), tavix::unexpected(RpcError{1402, "Request payload too large", {}})},
  };
  tavix::test::LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto got = runtime().block_on(loop.alice().streams->rpc().perform_rpc({"bob", c.method, c.payload, 5s}));
    EXPECT_EQ(got, c.want);
  }
  // A call leaves the pending set however it ends, with a payload or with an error.
  EXPECT_EQ(loop.alice().streams->rpc().pending_calls(), 0u);
  // Every request that was sent (not the oversized one) was acknowledged first.
  EXPECT_EQ(loop.bob().sent_of(P::kRpcAck).size(), cases.size() - 1);
  // The exception's text stays on the callee's side: alice gets only the general 1500 message, and
  // "boom" appears in the server's log.
  bool logged = false;
  for (auto& m : log.messages("livekit::room::rpc::server"))
    logged |= m.rfind("RPC method handler returned an error: ", 0) == 0 && m.find("boom") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST(Rpc, AVersionOneRequestOfAnotherVersionIsAckedAndRefusedWithoutTheHandler) {
  Loop loop;
  // Atomic because a handler would run on a runtime worker while the test thread reads the count.
  std::atomic<int> calls{0};
  loop.bob().streams->rpc().register_method("m", [&](RpcCallInfo) -> Task<RpcResult> {
    ++calls;
    co_return std::string("x");
  });
  // Version 2 is refused here although request streams must carry it: a request packet has to be
  // version 1. Version 0 is also what a request with the field unset would read as.
  for (uint32_t version : {0u, 2u}) {
    livekit::RpcRequest request;
    request.set_id("r" + std::to_string(version));
    request.set_method("m");
    request.set_version(version);
    loop.bob().streams->handle_engine_event(ev::RpcRequest{"alice", request});
  }
  // Without a caller the request never reaches the server.
  loop.bob().streams->handle_engine_event(ev::RpcRequest{std::nullopt, livekit::RpcRequest()});
  // The answers may be published after handle_engine_event has returned, so this waits up to two
  // seconds for both.
  for (int i = 0; i < 200 && loop.bob().sent_of(P::kRpcResponse).size() < 2; ++i) std::this_thread::sleep_for(10ms);
  auto responses = loop.bob().sent_of(P::kRpcResponse);
  ASSERT_EQ(responses.size(), 2u);
  for (auto& r : responses) {
    EXPECT_EQ(r.rpc_response().error().code(), 1404u);
    EXPECT_EQ(r.rpc_response().error().message(), "Unsupported RPC version");
    ASSERT_EQ(r.destination_identities_size(), 1);
    EXPECT_EQ(r.destination_identities(0), "alice");
  }
  // Both requests are acknowledged although they are refused, and the event without a caller adds
  // no ack.
  EXPECT_EQ(loop.bob().sent_of(P::kRpcAck).size(), 2u);
  EXPECT_EQ(calls.load(), 0);
}

// A request stream from alice to bob with these attributes.
void send_request_stream(Loop& loop, StreamAttributes attributes, std::string payload) {
  TextStreamOptions o;
  // The topic marks the text as a call; id, method, version and timeout travel as attributes and
  // the text is the payload.
  o.topic = "lk.rpc_request";
  o.attributes = std::move(attributes);
  o.destination_identities = {"bob"};
  // A failed ASSERT returns from this helper only, not from the test that called it, and it
  // requires the helper to return void.
  ASSERT_TRUE(runtime().block_on(loop.alice().streams->send_text(std::move(payload), o)));
}

TEST(Rpc, RequestStreamsReadTheirAttributesAndAnswerWithAResponseStream) {
  Loop loop;
  // Hands each call's info from the handler to the test thread, whose pop waits up to ten seconds.
  Inbox<RpcCallInfo> seen;
  loop.bob().streams->rpc().register_method("big", [&](RpcCallInfo info) -> Task<RpcResult> {
    seen.push(info);
    // Far above the 15360 bytes a response packet may hold; a response stream has no such limit.
    co_return std::string(40000, 'r');
  });
  struct Case {
    std::optional<std::string> timeout;
    std::chrono::milliseconds want;
  };
  // Whatever does not parse as an unsigned number falls back to 15000 ms: words, a minus sign, a
  // lone plus, the empty text, a missing attribute and a value too big for 64 bits. "+2500" parses
  // and gives 2500 ms.
  const Case cases[] = {{"abc", 15000ms},
                        {"-5", 15000ms},
                        {"+", 15000ms},
                        {"", 15000ms},
                        {std::nullopt, 15000ms},
                        {"+2500", 2500ms},
                        {"99999999999999999999999", 15000ms},
                        {"700", 700ms}};
  for (const auto& c : cases) {
    // The version is read by the same number rule, so "+2" counts as 2. Every case reuses the id
    // "id-1" and is still served.
    StreamAttributes a = {
        {"lk.rpc_request_id", "id-1"}, {"lk.rpc_request_method", "big"}, {"lk.rpc_request_version", "+2"}};
    if (c.timeout) a["lk.rpc_request_response_timeout_ms"] = *c.timeout;
    send_request_stream(loop, a, std::string(20000, 'q'));  // no size limit on requests
    // Returns once the handler has started, which can be before its answer is sent; the answers
    // are therefore awaited after the loop.
    auto info = seen.pop();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->response_timeout, c.want) << c.timeout.value_or("(none)");
    EXPECT_EQ(info->payload.size(), 20000u);
    EXPECT_EQ(info->request_id, "id-1");
    EXPECT_EQ(info->caller_identity, "alice");
  }
  // Each answer is a response stream to alice alone, in three chunks.
  for (int i = 0; i < 300 && loop.bob().sent_of(P::kStreamTrailer).size() < std::size(cases); ++i)
    std::this_thread::sleep_for(10ms);
  // A trailer is the last packet of its stream, so once all the trailers are recorded the headers
  // and chunks are there too.
  auto headers = loop.bob().sent_of(P::kStreamHeader);
  ASSERT_EQ(headers.size(), std::size(cases));
  const auto& h = headers[0];
  EXPECT_EQ(h.stream_header().topic(), "lk.rpc_response");
  EXPECT_EQ(h.stream_header().total_length(), 40000u);
  EXPECT_EQ(h.stream_header().attributes().at("lk.rpc_request_id"), "id-1");
  EXPECT_EQ(h.stream_header().attributes().size(), 1u);
  ASSERT_EQ(h.destination_identities_size(), 1);
  EXPECT_EQ(h.destination_identities(0), "alice");
  // Eight answers of three chunks each make 24.
  EXPECT_EQ(loop.bob().sent_of(P::kStreamChunk).size(), 3 * std::size(cases));
  EXPECT_TRUE(loop.bob().sent_of(P::kRpcResponse).empty());
}

TEST(Rpc, RequestStreamsWithoutTheRightVersionOrIdAreRefusedWithVersionOnePackets) {
  Loop loop;
  register_methods(loop.bob().streams->rpc());
  struct Case {
    StreamAttributes attributes;
    std::string want_id;
    // 0 stands for a call that is served; other values are the expected error code.
    uint32_t want_code;
  };
  // "echo" is registered, so the 1404 of cases a and b comes from the version alone, missing or
  // "1". Case c passes the version check and fails on the method, and case d returns the handler's
  // own code.
  const Case cases[] = {
      {{{"lk.rpc_request_id", "a"}, {"lk.rpc_request_method", "echo"}}, "a", 1404},
      {{{"lk.rpc_request_id", "b"}, {"lk.rpc_request_method", "echo"}, {"lk.rpc_request_version", "1"}}, "b", 1404},
      {{{"lk.rpc_request_method", "echo"}, {"lk.rpc_request_version", "2"}}, "", 0},  // served, empty id
      {{{"lk.rpc_request_id", "c"}, {"lk.rpc_request_method", "nothing"}, {"lk.rpc_request_version", "2"}}, "c", 1400},
      {{{"lk.rpc_request_id", "d"}, {"lk.rpc_request_method", "refuse"}, {"lk.rpc_request_version", "2"}}, "d", 2001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_id);
    // Bob's record grows through all the cases, so this count marks where the packets of the
    // present case begin.
    const auto before = loop.bob().sent_packets().size();
    send_request_stream(loop, c.attributes, "payload");
    std::vector<livekit::DataPacket> out;
    for (int i = 0; i < 300; ++i) {
      auto all = loop.bob().sent_packets();
      out.assign(all.begin() + static_cast<long>(before), all.end());
      // A refusal takes two packets, the ack and the response. A served call takes four: the ack,
      // then header, chunk and trailer, as "alice:payload" fits in one chunk.
      if (out.size() >= (c.want_code ? 2u : 4u)) break;
      std::this_thread::sleep_for(10ms);
    }
    // Guards the access to out[0] and out[1] when the wait above has run out.
    ASSERT_GE(out.size(), 2u);
    ASSERT_EQ(out[0].value_case(), P::kRpcAck);  // the ack goes first, always as a packet
    EXPECT_EQ(out[0].rpc_ack().request_id(), c.want_id);
    if (c.want_code) {
      ASSERT_EQ(out[1].value_case(), P::kRpcResponse);
      EXPECT_EQ(out[1].rpc_response().request_id(), c.want_id);
      EXPECT_EQ(out[1].rpc_response().error().code(), c.want_code);
    } else {
      ASSERT_EQ(out[1].value_case(), P::kStreamHeader);
      // The empty id is sent back as an attribute that is present but empty.
      EXPECT_EQ(out[1].stream_header().attributes().at("lk.rpc_request_id"), "");
    }
  }
}

TEST(Rpc, AcksAndResponsesNobodyWaitsForAreOnlyLogged) {
  Loop loop;
  tavix::test::LogCapture log;
  // Alice has made no call, so whatever arrives here matches no pending request.
  auto& rpc = loop.alice().streams->rpc();
  rpc.handle_ack("x1");
  livekit::RpcResponse response;
  response.set_request_id("x2");
  rpc.handle_response(response);
  TextStreamOptions o;
  // No destination is set, which is enough here: Loop hands each packet to the peer without
  // looking at the destinations.
  o.topic = "lk.rpc_response";
  ASSERT_TRUE(runtime().block_on(loop.bob().streams->send_text("late", o)));  // no request id at all
  o.attributes = {{"lk.rpc_request_id", ""}};
  ASSERT_TRUE(runtime().block_on(loop.bob().streams->send_text("late", o)));  // an empty one
  o.attributes = {{"lk.rpc_request_id", "x3"}};
  ASSERT_TRUE(runtime().block_on(loop.bob().streams->send_text("late", o)));
  std::vector<std::string> messages;
  // The two direct calls and the three streams should log five lines; the streams may be read
  // after send_text returns, hence the polling.
  for (int i = 0; i < 300 && messages.size() < 5; ++i) {
    messages = log.messages("livekit::room::rpc::client");
    std::this_thread::sleep_for(10ms);
  }
  // The order in which the streams are handled is not fixed, so both lists are compared in sorted
  // order. "RPC" sorts before "Response" because capitals come before small letters.
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{"Ack received for unexpected RPC request: x1",
                                                "RPC v2 response stream missing request_id attribute",
                                                "RPC v2 response stream missing request_id attribute",
                                                "Response received for unexpected RPC request: x2",
                                                "Response stream received for unexpected RPC request: x3"}));
}

TEST(Rpc, CallsWithoutAnAckOrResponseOrWhoseCalleeLeftEndWithTheirCodes) {
  Loop loop;
  auto& rpc = loop.alice().streams->rpc();
  // Nothing reaches bob: no ack within the time.
  loop.alice().deliver = false;
  // With deliver off the request is recorded as sent but never raised at bob. The missing ack
  // gives ConnectionTimeout, not ResponseTimeout.
  auto no_ack = runtime().block_on(rpc.perform_rpc({"bob", "echo", "", 300ms}));
  EXPECT_EQ(no_ack, tavix::unexpected(RpcError::built_in(RpcErrorCode::ConnectionTimeout)));
  // Bob acks but never answers.
  loop.alice().deliver = true;
  loop.bob().streams->rpc().register_method("slow", [](RpcCallInfo) -> Task<RpcResult> {
    // Longer than the 2 s and 5 s its callers allow, so neither gets an answer. The handler can
    // outlive the test's Loop, whose wiring holds the sides weakly for that reason.
    co_await sleep_for(6s);
    co_return std::string("late");
  });
  auto no_answer = runtime().block_on(rpc.perform_rpc({"bob", "slow", "", 2s}));
  EXPECT_EQ(no_answer, tavix::unexpected(RpcError::built_in(RpcErrorCode::ResponseTimeout)));
  // Bob leaves while the call waits.
  auto call = runtime().spawn_future(rpc.perform_rpc({"bob", "slow", "", 5s}));
  // The call starts on another thread. A disconnect reported before it is pending would find
  // nothing to end, so this waits up to a second for it.
  for (int i = 0; i < 200 && rpc.pending_calls() == 0; ++i) std::this_thread::sleep_for(5ms);
  // Gives bob's ack time to arrive, so that the call is waiting for the response when he leaves.
  std::this_thread::sleep_for(50ms);
  rpc.participant_disconnected("carol");  // someone else: nothing happens
  EXPECT_EQ(rpc.pending_calls(), 1u);
  rpc.participant_disconnected("bob");
  // get blocks until the call ends; the disconnect ends it without waiting for the 5 s timeout.
  EXPECT_EQ(call.get(), tavix::unexpected(RpcError::built_in(RpcErrorCode::RecipientDisconnected)));
  // A refused publish is a failed send.
  loop.alice().refuse = true;
  auto refused = runtime().block_on(rpc.perform_rpc({"bob", "echo", "", 1s}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 1505u);
  // The text of the publish failure reaches the caller as the error's data.
  EXPECT_EQ(refused.error().data, "engine is closed");
  EXPECT_EQ(rpc.pending_calls(), 0u);
}

TEST(Rpc, ErrorsAreCutToTheirLimitsAtCharacterBoundaries) {
  const std::string e_acute = "\xC3\xA9";
  std::string long_message;
  for (int i = 0; i < 150; ++i) long_message += e_acute;  // 300 bytes
  auto e = RpcError::make(7, long_message, std::string(20000, 'd'));
  // 256 is even and each character takes two bytes, so the cut falls exactly after 128 characters.
  EXPECT_EQ(e.message.size(), 256u);
  EXPECT_EQ(e.data->size(), 15360u);
  std::string odd = "a" + long_message;  // 257th byte inside a character
  // After the single "a" the characters begin at even byte positions, so byte 256 is the first
  // half of one. The cut steps back to 255 bytes: 1 + 127 * 2.
  EXPECT_EQ(RpcError::make(7, odd).message.size(), 255u);

  // The same cut applies to errors that arrive in responses; a response
  // with neither payload nor error completes with the empty text.
  Loop loop;
  loop.bob().streams->rpc().register_method("long", [&](RpcCallInfo) -> Task<RpcResult> {
    RpcError raw{9, long_message, std::nullopt};  // unchecked: as a careless peer would send
    co_return tavix::unexpected(raw);
  });
  loop.bob().streams->rpc().register_method("empty", [](RpcCallInfo) -> Task<RpcResult> { co_return std::string(); });
  auto got = runtime().block_on(loop.alice().streams->rpc().perform_rpc({"bob", "long", "", 5s}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message.size(), 256u);
  // Data that was never set arrives as absent, not as an empty string.
  EXPECT_EQ(got.error().data, std::nullopt);
  EXPECT_EQ(runtime().block_on(loop.alice().streams->rpc().perform_rpc({"bob", "empty", "", 5s})), std::string());
}

TEST(Rpc, NumbersInAttributesAreUnsignedDecimalsWithAnOptionalPlus) {
  struct Case {
    const char* text;
    uint64_t max;
    std::optional<uint64_t> want;
  };
  // The maximum is inclusive: with 10 as the limit, "10" passes and "11" does not. One plus is
  // allowed, but it needs a digit after it. The last large value is one above UINT64_MAX and must
  // be refused, not wrapped round to 0.
  const Case cases[] = {{"0", 10, 0},
                        {"+7", 10, 7},
                        {"10", 10, 10},
                        {"11", 10, std::nullopt},
                        {"", 10, std::nullopt},
                        {"+", 10, std::nullopt},
                        {"-1", 10, std::nullopt},
                        {"1a", 10, std::nullopt},
                        {"4294967295", UINT32_MAX, 4294967295u},
                        {"4294967296", UINT32_MAX, std::nullopt},
                        {"18446744073709551615", UINT64_MAX, UINT64_MAX},
                        {"18446744073709551616", UINT64_MAX, std::nullopt},
                        {"++1", 10, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_rpc_number(c.text, c.max), c.want) << c.text;
}

}  // namespace
}  // namespace tavix::room::test
