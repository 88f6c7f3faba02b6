// Data streams between two participants joined back to back in one
// process: chunking, the incoming checks (order, length, encryption, the
// opener's identity), the outgoing stream's life, and the routing of the
// incoming-stream task.

#include <gtest/gtest.h>

#include "base/unicode.hpp"
#include "tavix_test/log_capture.hpp"
#include "tests/rtc/room/streams/loop.hpp"

namespace tavix::room::test {
namespace {

using P = livekit::DataPacket;
using Kind = StreamError::Kind;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // 7 and 26 share no factor, so the letters repeat only after 26 bytes. Since 15000 % 26 is 24,
  // the second full chunk starts with 'm' and not 'a', and swapped or repeated chunks change the
  // content.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

TEST(DataStreams, BytesGoInChunksOfAtMost15000AndArriveWhole) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> chunks;
  };
  // The sizes sit on the edges: 0 bytes send a header and a trailer with no chunk between, exactly
  // 15000 leave no empty second chunk, and 45007 is three full chunks and 7 bytes.
  const Case cases[] = {{0, {}}, {1, {1}}, {15000, {15000}}, {15001, {15000, 1}}, {45007, {15000, 15000, 15000, 7}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // A fresh pair for each case, so the packets counted below belong to this stream alone.
    Loop loop;
    const auto data = pattern(c.size);
    ByteStreamOptions options;
    options.topic = "files";
    options.name = "f.bin";
    options.attributes = {{"k", "v"}};
    auto info = runtime().block_on(loop.alice().streams->send_bytes(data, options));
    ASSERT_TRUE(info) << info.error().display();

    auto opened = loop.bob().opened.pop();
    ASSERT_TRUE(opened && opened->bytes);
    EXPECT_EQ(opened->topic, "files");
    EXPECT_EQ(opened->identity, "alice");
    const auto& got = opened->bytes->info();
    EXPECT_EQ(got.id, info->id);
    EXPECT_EQ(got.name, "f.bin");
    EXPECT_EQ(got.mime_type, "application/octet-stream");
    EXPECT_EQ(got.total_length, c.size);
    EXPECT_EQ(got.attributes, (StreamAttributes{{"k", "v"}}));
    auto all = runtime().block_on(opened->bytes->read_all());
    ASSERT_TRUE(all) << all.error().display();
    EXPECT_EQ(*all, data);

    auto chunks = loop.alice().sent_of(P::kStreamChunk);
    ASSERT_EQ(chunks.size(), c.chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].stream_chunk().chunk_index(), i);
      EXPECT_EQ(chunks[i].stream_chunk().content().size(), c.chunks[i]);
      // No destination in the packet means it is for everyone.
      EXPECT_EQ(chunks[i].destination_identities_size(), 0);
    }
    EXPECT_EQ(loop.alice().sent_of(P::kStreamTrailer).size(), 1u);
    EXPECT_EQ(loop.bob().streams->incoming().open_streams(), 0u);
  }
}

TEST(DataStreams, TextIsCutBeforeACharacterThatWouldCrossTheChunkEnd) {
  // The 15000th byte falls inside the euro sign: it starts the next chunk.
  const std::string text = std::string(14999, 'a') + "\xE2\x82\xAC" + "b";
  // First the splitter alone: 14999 letters leave room for one byte, but the euro sign needs
  // three, so the first piece stays one byte short and the second has 3 + 1 bytes.
  const auto pieces = split_utf8(text);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].size(), 14999u);
  // The literal is in two parts because a hex escape takes every hex digit that follows: "\xACb"
  // would read the b as part of the number.
  EXPECT_EQ(pieces[1],
            "\xE2\x82\xAC"
            "b");

  Loop loop;
  TextStreamOptions options;
  options.topic = "chat";
  options.destination_identities = {"bob"};
  options.reply_to_stream_id = "earlier";
  auto info = runtime().block_on(loop.alice().streams->send_text(text, options));
  ASSERT_TRUE(info) << info.error().display();
  auto opened = loop.bob().opened.pop();
  ASSERT_TRUE(opened && opened->text);
  EXPECT_EQ(opened->text->info().mime_type, "text/plain");
  EXPECT_EQ(opened->text->info().reply_to_stream_id, "earlier");
  auto all = runtime().block_on(opened->text->read_all());
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, text);
  auto headers = loop.alice().sent_of(P::kStreamHeader);
  ASSERT_EQ(headers.size(), 1u);
  ASSERT_EQ(headers[0].destination_identities_size(), 1);
  EXPECT_EQ(headers[0].destination_identities(0), "bob");
}

// ---- the incoming checks, one table ----------------------------------------------

struct Step {
  enum { Chunk, Trailer } what;
  uint64_t index = 0;
  std::string content;  // chunk bytes, or trailer reason
  std::string sender = "alice";
  EncryptionType encryption = EncryptionType::None;
};

Step chunk(uint64_t i, std::string c, std::string who = "alice", EncryptionType e = EncryptionType::None) {
  return {Step::Chunk, i, std::move(c), std::move(who), e};
}
Step trailer(std::string reason = "", std::string who = "alice") {
  return {Step::Trailer, 0, std::move(reason), std::move(who)};
}

// Each case opens stream "S1" as alice, feeds all its steps, and only then reads, so what arrived
// before an error must still come out ahead of it.
TEST(DataStreams, IncomingChunksAndTrailersAreCheckedAgainstTheirHeader) {
  struct Case {
    const char* name;
    std::optional<uint64_t> total_length;
    std::vector<Step> steps;
    std::vector<std::string> chunks;   // what the reader gets
    std::optional<std::string> error;  // then this error, or a normal end
  };
  // With a length of 10, the first six bytes pass and the next six would make 12, so that chunk is
  // not delivered at all. Mallory's packets must leave no trace: her chunk 0 must not advance the
  // expected index, or alice's own chunk 0 would count as repeated, and her other encryption must
  // not end the stream, so the sender has to be checked before the encryption.
  const std::vector<Case> cases = {
      {"normal end", 5, {chunk(0, "abc"), chunk(1, "de"), trailer()}, {"abc", "de"}, {}},
      {"normal end without a length", {}, {chunk(0, "abc"), trailer()}, {"abc"}, {}},
      {"skipped index",
       {},
       {chunk(0, "abc"), chunk(2, "xx")},
       {"abc"},
       "expected chunk index to be exactly one more than the previous"},
      {"repeated index",
       {},
       {chunk(0, "abc"), chunk(0, "abc")},
       {"abc"},
       "expected chunk index to be exactly one more than the previous"},
      {"over the length",
       10,
       {chunk(0, "xxxxxx"), chunk(1, "yyyyyy")},
       {"xxxxxx"},
       "read length exceeded total length specified in stream header"},
      {"short of the length", 10, {chunk(0, "xxxxxx"), trailer()}, {"xxxxxx"}, "stream data is incomplete"},
      {"trailer with a reason",
       {},
       {chunk(0, "abc"), trailer("sender gave up")},
       {"abc"},
       "stream closed abnormally: sender gave up"},
      {"other encryption", {}, {chunk(0, "abc", "alice", EncryptionType::Gcm)}, {}, "encryption type mismatch"},
      // Nobody but the opener adds to or ends a stream.
      {"someone else's chunk",
       5,
       {chunk(0, "evil", "mallory"), chunk(0, "abc"), chunk(1, "de"), trailer()},
       {"abc", "de"},
       {}},
      {"someone else's next chunk",
       5,
       {chunk(0, "abc"), chunk(1, "evil", "mallory"), chunk(1, "de"), trailer()},
       {"abc", "de"},
       {}},
      {"someone else's trailer",
       5,
       {chunk(0, "abc"), trailer("", "mallory"), chunk(1, "de"), trailer()},
       {"abc", "de"},
       {}},
      {"someone else's abnormal trailer", {}, {trailer("forged", "mallory"), chunk(0, "abc"), trailer()}, {"abc"}, {}},
      {"someone else's chunk with another encryption",
       {},
       {chunk(0, "x", "mallory", EncryptionType::Gcm), chunk(0, "abc"), trailer()},
       {"abc"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IncomingStreamManager manager(runtime().executor());
    livekit::DataStream_Header header;
    header.set_stream_id("S1");
    header.set_topic("t");
    // Left unset when the case has no length; a length of 0 would be a limit, not the lack of one.
    if (c.total_length) header.set_total_length(*c.total_length);
    header.mutable_byte_header()->set_name("n");
    manager.handle_header(header, "alice", EncryptionType::None);
    for (const auto& s : c.steps) {
      if (s.what == Step::Chunk) {
        livekit::DataStream_Chunk ch;
        ch.set_stream_id("S1");
        ch.set_chunk_index(s.index);
        ch.set_content(s.content);
        manager.handle_chunk(ch, s.sender, s.encryption);
      } else {
        livekit::DataStream_Trailer t;
        t.set_stream_id("S1");
        t.set_reason(s.content);
        manager.handle_trailer(t, s.sender);
      }
    }
    // The header is announced before handle_header returns, so there is nothing to wait for.
    auto opened = manager.opened()->try_receive();
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->participant_identity, "alice");
    auto& reader = std::get<ByteStreamReader>(opened->reader);
    std::vector<std::string> got;
    std::optional<std::string> error;
    // An error does not leave the loop: the reader must give the end after it, and a reader that
    // never did would keep the test here.
    for (;;) {
      auto next = runtime().block_on(reader.next_chunk());
      if (auto* b = std::get_if<std::string>(&next)) got.push_back(*b);
      else if (auto* e = std::get_if<StreamError>(&next)) error = e->display();
      else break;
    }
    EXPECT_EQ(got, c.chunks);
    EXPECT_EQ(error, c.error);
    // Ended streams are gone; reading after the end keeps giving the end.
    EXPECT_EQ(manager.open_streams(), 0u);
    EXPECT_TRUE(std::holds_alternative<StreamEnd>(runtime().block_on(reader.next_chunk())));
  }
}

TEST(DataStreams, SomeoneElsesPacketsAreLoggedAndLaterOnesForAnEndedStreamIgnoredQuietly) {
  tavix::test::LogCapture log;
  IncomingStreamManager manager(runtime().executor());
  livekit::DataStream_Header header;
  header.set_stream_id("S1");
  header.mutable_text_header();
  manager.handle_header(header, "alice", EncryptionType::None);
  livekit::DataStream_Chunk ch;
  ch.set_stream_id("S1");
  manager.handle_chunk(ch, "mallory", EncryptionType::None);
  // Her chunk has index 0, which is the one expected next, so the sender's name alone is what gets
  // it refused.
  const auto warnings = log.messages(logging::Level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("'mallory', who did not open it"), std::string::npos) << warnings[0];

  livekit::DataStream_Trailer t;
  t.set_stream_id("S1");
  manager.handle_trailer(t, "alice");
  // Clears mallory's warning, so the last check sees only what the two late chunks log.
  log.clear();
  manager.handle_chunk(ch, "alice", EncryptionType::None);  // ended
  // An id that was never opened is treated just like one that has ended: no stream is found, and
  // nothing is logged.
  ch.set_stream_id("never-opened");
  manager.handle_chunk(ch, "alice", EncryptionType::None);
  EXPECT_TRUE(log.lines().empty());
}

TEST(DataStreams, BadAndDuplicateHeadersAreLoggedAndOpenNothing) {
  tavix::test::LogCapture log;
  IncomingStreamManager manager(runtime().executor());
  livekit::DataStream_Header header;
  header.set_stream_id("S1");
  // The header has an id but neither a byte nor a text part, so the kind of reader is unknown.
  manager.handle_header(header, "alice", EncryptionType::None);  // no content header
  EXPECT_EQ(manager.open_streams(), 0u);
  EXPECT_FALSE(manager.opened()->try_receive());

  header.mutable_byte_header();
  header.set_topic("first");
  // The refused header did not take up the id: "S1" can still be opened once the header is valid.
  manager.handle_header(header, "alice", EncryptionType::None);
  header.set_topic("second");
  // Same id from another sender. The first opener keeps the stream, and the second header is
  // neither announced nor allowed to replace the topic.
  manager.handle_header(header, "mallory", EncryptionType::None);
  auto opened = manager.opened()->try_receive();
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::get<ByteStreamReader>(opened->reader).info().topic, "first");
  EXPECT_FALSE(manager.opened()->try_receive());
  EXPECT_EQ(log.messages(logging::Level::error),
            (std::vector<std::string>{"Invalid header: incoming header was invalid", "Stream 'S1' already open"}));
}

TEST(DataStreams, ATextChunkThatIsNotUtf8EndsTheStreamAndDropsTheTextSoFar) {
  IncomingStreamManager manager(runtime().executor());
  livekit::DataStream_Header header;
  header.set_stream_id("S1");
  header.mutable_text_header();
  manager.handle_header(header, "alice", EncryptionType::None);
  auto opened = manager.opened()->try_receive();
  ASSERT_TRUE(opened);
  livekit::DataStream_Chunk ch;
  ch.set_stream_id("S1");
  ch.set_content("good ");
  manager.handle_chunk(ch, "alice", EncryptionType::None);
  ch.set_chunk_index(1);
  ch.set_content("ab\xE2\x82");  // a character cut in two is not completed by the next chunk
  manager.handle_chunk(ch, "alice", EncryptionType::None);
  auto& reader = std::get<TextStreamReader>(opened->reader);
  // Both chunks are already in, yet read_all gives only the error and not "good ": a caller never
  // gets part of a text as if it were whole.
  auto all = runtime().block_on(reader.read_all());
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().kind, Kind::Utf8);
  // The error carries the whole chunk, valid "ab" included, not just the bytes that failed.
  EXPECT_EQ(all.error().bytes, "ab\xE2\x82");
  // Only the start of the message is checked; what the decoder adds after it is left open.
  EXPECT_EQ(all.error().display().rfind("UTF-8 decoding error: ", 0), 0u);
  // The reader is closed: the stream's next chunk finds nobody and ends it.
  ch.set_chunk_index(2);
  ch.set_content("\xAC");
  manager.handle_chunk(ch, "alice", EncryptionType::None);
  EXPECT_EQ(manager.open_streams(), 0u);
}

// ---- the outgoing stream --------------------------------------------------------

TEST(DataStreams, AStreamClosesOnceAndADroppedOpenStreamSendsItsTrailerItself) {
  Loop loop;
  auto& alice = loop.alice();
  {
    auto w = runtime().block_on(alice.streams->open_text_stream({}));
    ASSERT_TRUE(w);
    ASSERT_TRUE(runtime().block_on(w->write("hi")));
    EXPECT_TRUE(runtime().block_on(w->close()));
    // The second close is an error and sends nothing, as the trailer count below confirms.
    auto again = runtime().block_on(w->close());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "stream has already been closed");
  }
  EXPECT_EQ(alice.sent_of(P::kStreamTrailer).size(), 1u);  // closed, then dropped: no second trailer

  std::string dropped_id;
  {
    auto w = runtime().block_on(alice.streams->open_byte_stream({}));
    ASSERT_TRUE(w);
    // Kept because the writer is gone by the time its trailer can be checked.
    dropped_id = w->raw().id();
  }
  // The destructor cannot wait for its trailer to go out, so the test polls for up to 200 × 10 ms,
  // two seconds.
  for (int i = 0; i < 200 && alice.sent_of(P::kStreamTrailer).size() < 2; ++i) std::this_thread::sleep_for(10ms);
  auto trailers = alice.sent_of(P::kStreamTrailer);
  ASSERT_EQ(trailers.size(), 2u);
  EXPECT_EQ(trailers[1].stream_trailer().stream_id(), dropped_id);
  // An empty reason makes this a normal end; any text here would reach the reader as "stream
  // closed abnormally".
  EXPECT_EQ(trailers[1].stream_trailer().reason(), "");
  // Bob saw both streams end normally.
  for (int i = 0; i < 2; ++i) {
    auto opened = loop.bob().opened.pop();
    ASSERT_TRUE(opened);
    // The first stream was text and the second bytes, and an Opened holds the reader of just one
    // kind.
    auto all = opened->text ? runtime().block_on(opened->text->read_all())
                            : runtime().block_on(opened->bytes->read_all());
    EXPECT_TRUE(all);
  }
}

TEST(DataStreams, PublishFailuresAndAClosedQueueComeBackAsStreamErrors) {
  Loop loop;
  auto& alice = loop.alice();
  auto w = runtime().block_on(alice.streams->open_byte_stream({}));
  ASSERT_TRUE(w);
  // From here alice's side fails to publish, while her queue stays open and still answers.
  alice.refuse = true;
  auto failed = runtime().block_on(w->write("abc"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "unable to send packet");
  // Progress counts only what was sent. Had the failed chunk moved the index to 1, the next one
  // would leave a gap that the receiver refuses.
  EXPECT_EQ(w->raw().progress().chunk_index, 0u);  // unchanged
  EXPECT_EQ(w->raw().progress().bytes_written, 0u);
  auto close_failed = runtime().block_on(w->close());
  ASSERT_FALSE(close_failed);
  EXPECT_EQ(close_failed.error().kind, Kind::SendFailed);
  EXPECT_FALSE(w->raw().closed());  // may be tried again
  alice.refuse = false;
  EXPECT_TRUE(runtime().block_on(w->close()));

  auto open = runtime().block_on(alice.streams->open_byte_stream({}));
  ASSERT_TRUE(open);
  // Closes the queue under a writer that is still open. Its write then fails with "internal
  // error", unlike the "unable to send packet" of a publish that was tried and refused.
  alice.streams->close();
  auto after = runtime().block_on(open->write("abc"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().display(), "internal error");
  const auto before_drop = alice.sent_packets().size();
  { auto gone = std::move(*open); }  // the room is gone: its trailer goes nowhere
  // A packet that must not come cannot be waited for, so a stray trailer gets 50 ms to show up
  // before the counts are compared.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(alice.sent_packets().size(), before_drop);
}

TEST(DataStreams, TheQueuePublishesOnePacketAtATimeInTheOrderAsked) {
  // Records the publishes: in_flight is how many are running now, most the highest that number has
  // been, and order the contents in the order they started.
  struct Gate {
    std::mutex mutex;
    int in_flight = 0, most = 0;
    std::vector<std::string> order;
  };
  auto gate = std::make_shared<Gate>();
  // The captured gate lives in the lambda and not in the coroutine's frame, so the queue must keep
  // the function alive while a publish is running. The packet is taken by value and lives in the
  // frame.
  auto publish = [gate](livekit::DataPacket p) -> Task<PublishResult> {
    {
      std::lock_guard lock(gate->mutex);
      // If a second publish started before the first had finished, in_flight would reach 2 and
      // most would keep that.
      gate->most = std::max(gate->most, ++gate->in_flight);
      gate->order.push_back(p.stream_chunk().content());
    }
    // The pause gives an overlapping publish time to show. The lock is released before it, since
    // the coroutine may resume on another thread and a std::mutex must be unlocked by the thread
    // that locked it.
    co_await sleep_for(5ms);
    std::lock_guard lock(gate->mutex);
    --gate->in_flight;
    co_return PublishResult{};
  };
  auto queue = OutgoingStreamQueue::start(runtime().executor(), publish);
  // Posted packets (their requesters gone) are still published, in order.
  for (int i = 0; i < 10; ++i) {
    livekit::DataPacket p;
    p.mutable_stream_chunk()->set_content("p" + std::to_string(i));
    ASSERT_TRUE(queue->post(p));
  }
  // Twenty streams asking at once each get their answer.
  std::vector<std::future<std::optional<PublishResult>>> replies;
  for (int i = 0; i < 20; ++i) {
    livekit::DataPacket p;
    p.mutable_stream_chunk()->set_content("r" + std::to_string(i));
    // The requests start side by side, so their order among themselves is not fixed; below, only
    // their number is checked.
    replies.push_back(runtime().spawn_future(queue->request(p)));
  }
  for (auto& r : replies) {
    auto got = r.get();
    // An empty optional means the queue gave no answer, an empty result inside it that the publish
    // failed.
    ASSERT_TRUE(got && *got);
  }
  std::lock_guard lock(gate->mutex);
  EXPECT_EQ(gate->most, 1);
  ASSERT_EQ(gate->order.size(), 30u);
  // All ten were posted before the first request was made, so they must hold the first ten places.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(gate->order[i], "p" + std::to_string(i));
  queue->close();
}

TEST(DataStreams, RpcTopicsAreNeverAnnouncedAndOnlyExactTopicsCount) {
  Loop loop;
  auto& alice = loop.alice();
  struct Case {
    bool text;
    const char* topic;
    bool announced;
  };
  // The match covers the whole topic and its case: a suffix or capitals make it an ordinary topic.
  // Byte streams on the two RPC topics are held back as well, though only a text stream can be a
  // request.
  const Case cases[] = {{false, "lk.rpc_response", false}, {false, "lk.rpc_request", false},
                        {false, "lk.rpc_request_x", true}, {false, "LK.RPC_REQUEST", true},
                        {true, "lk.rpc_request", false},   {true, "chat", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    if (c.text) {
      TextStreamOptions o;
      o.topic = c.topic;
      ASSERT_TRUE(runtime().block_on(alice.streams->send_text("x", o)));
    } else {
      ByteStreamOptions o;
      o.topic = c.topic;
      ASSERT_TRUE(runtime().block_on(alice.streams->send_bytes("x", o)));
    }
    // An expected stream returns as soon as it arrives, so the 5 s are only a limit. The 200 ms
    // are spent in full whenever nothing may be announced.
    auto opened = loop.bob().opened.pop(c.announced ? 5s : 200ms);
    EXPECT_EQ(opened.has_value(), c.announced);
    if (opened) {
      EXPECT_EQ(opened->topic, c.topic);
    }
  }
  // The one request stream (no version attribute) got an ack and a 1404.
  auto responses = loop.bob().sent_of(P::kRpcResponse);
  // Three streams used an RPC topic, but the two byte streams got neither an ack nor a response.
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].rpc_response().error().code(), 1404u);
  EXPECT_EQ(loop.bob().sent_of(P::kRpcAck).size(), 1u);
}

TEST(DataStreams, AStreamStillOpenWhenTheRoomGoesEndsIncompleteInsteadOfHanging) {
  // Declared outside the block so that the reader outlives the manager, as it does when an
  // application still holds one after the room is gone.
  std::optional<StreamOpened> opened;
  {
    IncomingStreamManager manager(runtime().executor());
    livekit::DataStream_Header header;
    header.set_stream_id("S1");
    header.mutable_byte_header();
    manager.handle_header(header, "alice", EncryptionType::None);
    opened = manager.opened()->try_receive();
    ASSERT_TRUE(opened);
  }
  auto all = runtime().block_on(std::get<ByteStreamReader>(opened->reader).read_all());
  ASSERT_FALSE(all);
  // The header gave no length, so it is the missing trailer that makes the stream incomplete.
  // Ending normally here would pass off a cut stream as whole.
  EXPECT_EQ(all.error().kind, Kind::Incomplete);
}

TEST(DataStreams, HeaderTimesAreMillisecondsSinceTheEpochAndOutOfRangeReadsAsNow) {
  using namespace std::chrono;
  // A fixed "now" is passed in, so the fallback can be compared exactly instead of against a
  // moving clock.
  const WallTime now = WallTime(seconds(1'700'000'000));
  // Zero is a real time, the epoch itself, and is not taken as "not set"; -1 is likewise the
  // millisecond before it.
  EXPECT_EQ(stream_timestamp(0, now), WallTime{});
  EXPECT_EQ(stream_timestamp(-1, now), WallTime{} - milliseconds(1));
  EXPECT_EQ(stream_timestamp(1'700'000'000'123, now), WallTime(milliseconds(1'700'000'000'123)));
  // On a clock that ticks finer than a millisecond, converting this many milliseconds would
  // overflow, so the value has to be checked before it is converted. The same goes for the lowest
  // value.
  EXPECT_EQ(stream_timestamp(INT64_MAX, now), now);
  EXPECT_EQ(stream_timestamp(INT64_MIN, now), now);
}

}  // namespace
}  // namespace tavix::room::test
