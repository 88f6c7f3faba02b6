/*
 * Carries byte and text streams over data packets, each stream being a header, numbered chunks and
 * a trailer. On the way out, a writer cuts its data into chunks, and RawStream puts each packet on
 * an OutgoingStreamQueue, whose single task publishes them in order and hands back the result. On
 * the way in, IncomingStreamManager keeps a table of open streams by id under one mutex, checks
 * each packet against its entry and feeds a channel that a reader drains. A header has to be
 * handled before its chunks, and the trailer or the first error takes the entry out of the table.
 */
#include "rtc/room/streams/data_stream.hpp"

#include <limits>

#include "base/random.hpp"
#include "base/unicode.hpp"
#include "logging/log.hpp"
#include "logging/redact.hpp"

namespace tavix::room {

namespace {
constexpr const char* kTarget = "livekit::room::data_stream";

StreamAttributes attributes_of(const google::protobuf::Map<std::string, std::string>& map) {
  return StreamAttributes(map.begin(), map.end());
}
}  // namespace

// Matches the whole topic. handle_header stores the answer in the stream's entry, so that
// is_rpc_stream can later answer from a stream id alone.
bool is_rpc_stream_topic(std::string_view topic) { return topic == kRpcRequestTopic || topic == kRpcResponseTopic; }

std::string StreamError::display() const {
  switch (kind) {
    case Kind::AlreadyClosed: return "stream has already been closed";
    case Kind::AbnormalEnd: return "stream closed abnormally: " + detail;
    case Kind::Utf8: return "UTF-8 decoding error: " + detail;
    case Kind::InvalidHeader: return "incoming header was invalid";
    case Kind::MissedChunk: return "expected chunk index to be exactly one more than the previous";
    case Kind::LengthExceeded: return "read length exceeded total length specified in stream header";
    case Kind::Incomplete: return "stream data is incomplete";
    case Kind::SendFailed: return "unable to send packet";
    case Kind::Io: return "I/O error: " + detail;
    case Kind::Internal: return "internal error";
    case Kind::EncryptionTypeMismatch: return "encryption type mismatch";
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets a
  // compiler warn when a new kind is left out.
  return "internal error";
}

std::string StreamError::debug() const {
  // Indexed by the numeric value of kind, so the names must stand in the enumerators' order, and a
  // new kind needs its name at the same position.
  static constexpr const char* kNames[] = {
      "AlreadyClosed", "AbnormalEnd", "Utf8", "InvalidHeader", "MissedChunk",           "LengthExceeded",
      "Incomplete",    "SendFailed",  "Io",   "Internal",      "EncryptionTypeMismatch"};
  std::string out = kNames[static_cast<int>(kind)];
  if (!detail.empty()) out += "(" + logging::neutralize(detail) + ")";
  return out;
}

// Turns a header's milliseconds since the epoch into a wall time. A value the nanosecond clock
// could not hold gives now instead, because the conversion would overflow: the limit is
// 9223372036854 ms.
WallTime stream_timestamp(int64_t millis, WallTime now) {
  using namespace std::chrono;
  // The clock counts nanoseconds in 64 bits: about 292 years either side.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000;
  if (millis > kLimit || millis < -kLimit) return now;
  int64_t secs = millis / 1000;
  int64_t rem = millis % 1000;
  // Division truncates toward zero, so a time before the epoch leaves a negative remainder, and a
  // second is borrowed. For example, -1500 ms gives secs -1 and rem -500, which become -2 and 500,
  // the same instant.
  if (rem < 0) {
    secs -= 1;
    rem += 1000;
  }
  return WallTime(duration_cast<WallTime::duration>(seconds(secs) + milliseconds(rem)));
}

// Serves both directions: open_byte_stream describes its own header with it, handle_header a
// received one. A header without a total length leaves total_length empty, which means unknown,
// not zero.
ByteStreamInfo ByteStreamInfo::from_headers(const livekit::DataStream_Header& header,
                                            const livekit::DataStream_ByteHeader& bh, EncryptionType encryption_type) {
  ByteStreamInfo info;
  info.id = header.stream_id();
  info.topic = header.topic();
  info.mime_type = header.mime_type();
  if (header.has_total_length()) info.total_length = header.total_length();
  info.attributes = attributes_of(header.attributes());
  info.timestamp = stream_timestamp(header.timestamp(), std::chrono::system_clock::now());
  info.name = bh.name();
  info.encryption_type = encryption_type;
  return info;
}

TextStreamInfo TextStreamInfo::from_headers(const livekit::DataStream_Header& header,
                                            const livekit::DataStream_TextHeader& th, EncryptionType encryption_type) {
  TextStreamInfo info;
  info.id = header.stream_id();
  info.topic = header.topic();
  info.mime_type = header.mime_type();
  if (header.has_total_length()) info.total_length = header.total_length();
  info.attributes = attributes_of(header.attributes());
  info.timestamp = stream_timestamp(header.timestamp(), std::chrono::system_clock::now());
  // The number is cast as it stands, so OperationType and the wire enum must number their values
  // alike; open_text_stream casts the other way. A value neither enum names passes through
  // unchanged.
  info.operation_type = static_cast<OperationType>(th.operation_type());
  info.version = th.version();
  // The wire field is a plain string in which empty means no reply, so the optional is set only
  // for a real id.
  if (!th.reply_to_stream_id().empty()) info.reply_to_stream_id = th.reply_to_stream_id();
  info.attached_stream_ids.assign(th.attached_stream_ids().begin(), th.attached_stream_ids().end());
  info.generated = th.generated();
  info.encryption_type = encryption_type;
  return info;
}

// ---- the outgoing queue ------------------------------------------------------

// One packet and its answer slot. The slot is closed when the request goes,
// answered or not, so a waiting requester never waits for a dropped one.
struct OutgoingStreamQueue::Request {
  livekit::DataPacket packet;
  std::shared_ptr<BoundedChannel<PublishResult>> reply;  // none for posted packets
  ~Request() {
    if (reply) reply->close();
  }
};

OutgoingStreamQueue::OutgoingStreamQueue(Executor ex, std::optional<std::chrono::milliseconds> reply_timeout)
    : ex_(ex),
      reply_timeout_(reply_timeout),
      requests_(std::make_shared<UnboundedChannel<std::shared_ptr<Request>>>(ex)) {}

OutgoingStreamQueue::~OutgoingStreamQueue() { close(); }

std::shared_ptr<OutgoingStreamQueue> OutgoingStreamQueue::start(
    Executor ex, PacketPublisher publish, std::optional<std::chrono::milliseconds> reply_timeout) {
  std::shared_ptr<OutgoingStreamQueue> queue(new OutgoingStreamQueue(ex, reply_timeout));
  // The task holds the channel and the flag, not the queue: dropping the
  // queue closes it.
  asio::co_spawn(ex, run(queue->requests_, queue->closed_, std::move(publish)), [](std::exception_ptr e) {
    // The exception pointer is null when run returned normally, after the channel closed.
    if (e) report_task_failure("outgoing_stream_task", e);
  });
  return queue;
}

// Takes the next request only after the current publish has completed, so packets leave in the
// order they were queued. The receiver relies on that: it ends a stream whose chunk indices are
// out of sequence.
Task<void> OutgoingStreamQueue::run(std::shared_ptr<UnboundedChannel<std::shared_ptr<Request>>> requests,
                                    std::shared_ptr<std::atomic<bool>> closed, PacketPublisher publish) {
  while (auto request = co_await requests->receive()) {
    // Tested for each request because some may have been queued before close(). A publish already
    // under way is not interrupted.
    if (closed->load()) continue;  // dropped: its requester sees the slot closed
    auto packet = std::move((*request)->packet);
    PublishResult result = co_await publish(std::move(packet));
    if ((*request)->reply) (*request)->reply->try_send(std::move(result));  // a gone requester drops it
  }
}

// An empty result means that no answer came: the queue was closed, the request was dropped or the
// wait timed out. A PublishResult, good or bad, is the publisher's own answer. send_request turns
// the two cases into different errors.
Task<std::optional<PublishResult>> OutgoingStreamQueue::request(livekit::DataPacket packet) {
  auto req = std::make_shared<Request>();
  req->packet = std::move(packet);
  // Kept in a local as well as in the request, since req is moved into the queue and the wait
  // below still needs the slot. It has room for one item because run answers a request once.
  auto reply = std::make_shared<BoundedChannel<PublishResult>>(ex_, 1);
  req->reply = reply;
  if (closed_->load() || !requests_->send(std::move(req))) co_return std::nullopt;
  if (reply_timeout_) {
    // The timeout ends the waiting, not the request: the packet stays queued and may still be
    // published afterwards.
    auto got = co_await with_timeout(reply->receive(), *reply_timeout_);
    if (!got) co_return std::nullopt;
    co_return std::move(*got);
  }
  co_return co_await reply->receive();
}

// Queues a packet without a reply slot, so run discards its result. True means queued, not
// published. It never suspends, which lets a destructor use it.
bool OutgoingStreamQueue::post(livekit::DataPacket packet) {
  if (closed_->load()) return false;
  auto req = std::make_shared<Request>();
  req->packet = std::move(packet);
  return requests_->send(std::move(req));
}

void OutgoingStreamQueue::close() {
  // The flag is raised before the channel closes, so that run drops the requests still queued
  // instead of publishing them. The destructor calls this again after an explicit close.
  closed_->store(true);
  requests_->close();
}

bool OutgoingStreamQueue::is_open() const { return !closed_->load(); }

// ---- raw streams --------------------------------------------------------------

Task<StreamResult<RawStream>> RawStream::open(livekit::DataStream_Header header, std::vector<std::string> destinations,
                                              std::shared_ptr<OutgoingStreamQueue> queue) {
  RawStream stream;
  stream.id_ = header.stream_id();
  if (header.has_total_length()) stream.progress_.total_length = header.total_length();
  // Has to be set before the header is sent, because send_request fails with Internal when there
  // is no queue.
  stream.queue_ = std::move(queue);
  livekit::DataPacket packet;
  packet.set_kind(livekit::DataPacket_Kind_RELIABLE);
  for (auto& d : destinations) packet.add_destination_identities(std::move(d));
  *packet.mutable_stream_header() = std::move(header);
  // Waits for the header's result, so a caller holds a stream to write to only once the header has
  // been published.
  auto sent = co_await stream.send_request(std::move(packet));
  if (!sent) {
    stream.closed_ = true;  // never opened: no trailer on drop
    co_return tavix::unexpected(sent.error());
  }
  co_return std::move(stream);
}

RawStream::RawStream(RawStream&& other) noexcept
    : id_(std::move(other.id_)), progress_(other.progress_), closed_(other.closed_), queue_(std::move(other.queue_)) {
  // Marks the source as ended, so that its destructor posts no trailer for a stream that now lives
  // on in this object.
  other.closed_ = true;
}

RawStream& RawStream::operator=(RawStream&& other) noexcept {
  if (this != &other) {
    // The stream being overwritten is ended first, while id_ and queue_ still belong to it. The
    // self-assignment check above keeps a stream from ending itself here.
    drop_trailer();
    id_ = std::move(other.id_);
    progress_ = other.progress_;
    closed_ = other.closed_;
    queue_ = std::move(other.queue_);
    other.closed_ = true;
  }
  return *this;
}

RawStream::~RawStream() { drop_trailer(); }

// Ends a stream that was let go without close(). The trailer goes behind the chunks already queued
// and carries no reason. If the header promised 10 bytes and 4 were sent, the receiver's
// handle_trailer reports Incomplete.
void RawStream::drop_trailer() {
  if (closed_ || !queue_) return;
  // Set before posting, so that the trailer is posted at most once, whatever becomes of it.
  closed_ = true;
  livekit::DataPacket packet;
  packet.set_kind(livekit::DataPacket_Kind_RELIABLE);
  packet.mutable_stream_trailer()->set_stream_id(id_);
  // Nobody waits for the answer; with the room gone the trailer is lost.
  queue_->post(std::move(packet));
}

// Folds the outcomes into one result: no queue or no answer is Internal, an answer that reports
// failure is SendFailed.
Task<StreamResult<>> RawStream::send_request(livekit::DataPacket packet) {
  if (!queue_) co_return tavix::unexpected(StreamError::of(StreamError::Kind::Internal));
  auto reply = co_await queue_->request(std::move(packet));
  if (!reply) co_return tavix::unexpected(StreamError::of(StreamError::Kind::Internal));
  if (!*reply) co_return tavix::unexpected(StreamError::of(StreamError::Kind::SendFailed));
  co_return StreamResult<>{};
}

// Sends one chunk under the current index and waits for its result. Calls on one stream must be
// awaited in turn: a second one started before the first completes would carry the same index, and
// the receiver would end the stream with MissedChunk.
Task<StreamResult<>> RawStream::write_chunk(std::string bytes) {
  livekit::DataPacket packet;
  packet.set_kind(livekit::DataPacket_Kind_RELIABLE);
  auto* chunk = packet.mutable_stream_chunk();
  chunk->set_stream_id(id_);
  chunk->set_chunk_index(progress_.chunk_index);
  // Taken before bytes is moved into the packet, for the progress count below.
  const auto size = bytes.size();
  chunk->set_content(std::move(bytes));
  chunk->set_version(0);
  auto sent = co_await send_request(std::move(packet));
  if (!sent) co_return sent;
  // Progress advances only after a successful send, so a failed chunk uses up no index.
  progress_.bytes_written += size;
  progress_.chunk_index += 1;
  co_return sent;
}

// A non-empty reason makes the receiver report AbnormalEnd instead of a normal end.
Task<StreamResult<>> RawStream::close(std::optional<std::string> reason) {
  if (closed_) co_return tavix::unexpected(StreamError::of(StreamError::Kind::AlreadyClosed));
  livekit::DataPacket packet;
  packet.set_kind(livekit::DataPacket_Kind_RELIABLE);
  auto* trailer = packet.mutable_stream_trailer();
  trailer->set_stream_id(id_);
  trailer->set_reason(reason.value_or(""));
  auto sent = co_await send_request(std::move(packet));
  // Stays open when the send fails, so close can be called again, and otherwise the destructor
  // still posts a trailer.
  if (sent) closed_ = true;
  co_return sent;
}

// Cuts text into pieces of at most chunk_size bytes without splitting a character. The pieces are
// views into text, which must outlive them. Empty text gives no pieces.
std::vector<std::string_view> split_utf8(std::string_view text, std::size_t chunk_size) {
  if (chunk_size < 4) chunk_size = 4;  // a whole character always fits
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Starts from the full size and steps back while the byte at the cut is a continuation byte.
    // With size 4 and the bytes 61 61 61 E2 82 AC, the cut at 4 lands on 82 and moves to 3, giving
    // a piece of three letters and one holding the whole three-byte character.
    std::size_t cut = std::min(text.size(), pos + chunk_size);
    while (cut < text.size() && cut > pos && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    // Without this the piece would be empty and pos would never advance.
    if (cut == pos) cut = std::min(text.size(), pos + chunk_size);  // a run of stray continuation bytes
    out.push_back(text.substr(pos, cut - pos));
    pos = cut;
  }
  return out;
}

// Text is cut at character boundaries because TextStreamReader checks every chunk for valid UTF-8
// by itself. The first failure stops the write, with the earlier pieces already sent. Empty data
// sends no chunk. The viewed data must stay alive until the task completes.
Task<StreamResult<>> StreamWriter::write(std::string_view data) {
  std::vector<std::string_view> pieces;
  if (std::holds_alternative<TextStreamInfo>(info_)) {
    pieces = split_utf8(data);
  } else {
    for (std::size_t pos = 0; pos < data.size(); pos += STREAM_CHUNK_SIZE)
      pieces.push_back(data.substr(pos, STREAM_CHUNK_SIZE));
  }
  for (auto piece : pieces) {
    auto r = co_await stream_.write_chunk(std::string(piece));
    if (!r) co_return r;
  }
  co_return StreamResult<>{};
}

namespace {

livekit::DataStream_Header base_header(const StreamOptions& o, std::string_view default_mime, Clocks& clocks) {
  livekit::DataStream_Header h;
  // An empty id asks for a random one. A caller that supplies its own must keep it distinct from
  // streams still open, since the receiver refuses a header whose id is in its table.
  h.set_stream_id(o.stream_id.empty() ? random_uuid_v4() : o.stream_id);
  h.set_timestamp(std::chrono::duration_cast<std::chrono::milliseconds>(clocks.wall_now().time_since_epoch()).count());
  h.set_topic(o.topic);
  h.set_mime_type(o.mime_type.value_or(std::string(default_mime)));
  // Left unset when the length is unknown; the receiver then skips both of its length checks.
  if (o.total_length) h.set_total_length(*o.total_length);
  for (const auto& [k, v] : o.attributes) (*h.mutable_attributes())[k] = v;
  return h;
}

}  // namespace

Task<StreamResult<StreamWriter>> open_text_stream(std::shared_ptr<OutgoingStreamQueue> queue, TextStreamOptions options,
                                                  Clocks& clocks) {
  auto header = base_header(options, DEFAULT_TEXT_MIME_TYPE, clocks);
  auto* th = header.mutable_text_header();
  th->set_operation_type(static_cast<livekit::DataStream_OperationType>(options.operation_type));
  th->set_version(options.version);
  th->set_reply_to_stream_id(options.reply_to_stream_id);
  for (const auto& id : options.attached_stream_ids) th->add_attached_stream_ids(id);
  th->set_generated(options.generated);
  // Built before the header is moved into the open call, as th points into it. The writer's info
  // thus shows what is really sent, including a generated id.
  auto info = TextStreamInfo::from_headers(header, *th, EncryptionType::None);
  auto stream = co_await RawStream::open(std::move(header), options.destination_identities, std::move(queue));
  if (!stream) co_return tavix::unexpected(stream.error());
  co_return StreamWriter(std::move(*stream), std::move(info));
}

Task<StreamResult<StreamWriter>> open_byte_stream(std::shared_ptr<OutgoingStreamQueue> queue, ByteStreamOptions options,
                                                  Clocks& clocks) {
  auto header = base_header(options, DEFAULT_BYTE_MIME_TYPE, clocks);
  header.mutable_byte_header()->set_name(options.name);
  // Read from the finished header before it is moved away, as for text.
  auto info = ByteStreamInfo::from_headers(header, header.byte_header(), EncryptionType::None);
  auto stream = co_await RawStream::open(std::move(header), options.destination_identities, std::move(queue));
  if (!stream) co_return tavix::unexpected(stream.error());
  co_return StreamWriter(std::move(*stream), std::move(info));
}

Task<StreamResult<TextStreamInfo>> send_text(std::shared_ptr<OutgoingStreamQueue> queue, std::string text,
                                             TextStreamOptions options) {
  // Counted in bytes, not characters, as the receiver counts, and replaces any length the caller
  // set. If a later step fails, the writer's destructor posts the trailer.
  options.total_length = text.size();
  auto writer = co_await open_text_stream(std::move(queue), std::move(options));
  if (!writer) co_return tavix::unexpected(writer.error());
  if (auto w = co_await writer->write(text); !w) co_return tavix::unexpected(w.error());
  if (auto c = co_await writer->close(); !c) co_return tavix::unexpected(c.error());
  co_return std::get<TextStreamInfo>(writer->info());
}

Task<StreamResult<ByteStreamInfo>> send_bytes(std::shared_ptr<OutgoingStreamQueue> queue, std::string bytes,
                                              ByteStreamOptions options) {
  // For empty input this is 0: only the header and trailer go out, and the receiver, finding 0
  // bytes of 0, ends the stream normally.
  options.total_length = bytes.size();
  auto writer = co_await open_byte_stream(std::move(queue), std::move(options));
  if (!writer) co_return tavix::unexpected(writer.error());
  if (auto w = co_await writer->write(bytes); !w) co_return tavix::unexpected(w.error());
  if (auto c = co_await writer->close(); !c) co_return tavix::unexpected(c.error());
  co_return std::get<ByteStreamInfo>(writer->info());
}

// ---- readers ------------------------------------------------------------------

namespace {

// Errors travel through the channel as items, so a reader gets the data queued before an error
// first. A closed channel with nothing left is the normal end.
Task<NextChunk> next_item(const std::shared_ptr<StreamChunkChannel>& chunks) {
  auto item = co_await chunks->receive();
  if (!item) co_return StreamEnd{};
  if (auto* bytes = std::get_if<std::string>(&*item)) co_return std::move(*bytes);
  co_return std::get<StreamError>(std::move(*item));
}

// The length of the longest valid UTF-8 prefix.
std::size_t valid_utf8_prefix(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // A scratch position: pos takes it over only after a successful decode, so it stays at the end
    // of the last whole character. The bytes 61 62 FF give 2.
    std::size_t at = pos;
    if (!decode_utf8(text, at)) break;
    pos = at;
  }
  return pos;
}

}  // namespace

ByteStreamReader::~ByteStreamReader() {
  // Tells the manager that nobody reads any more: its next send for this stream fails and it
  // removes the entry. The test covers a reader whose channel has been moved away.
  if (chunks_) chunks_->close();
}

Task<NextChunk> ByteStreamReader::next_chunk() { co_return co_await next_item(chunks_); }

// Gathers chunks until the stream ends. On an error the bytes gathered so far are discarded and
// only the error is returned.
Task<StreamResult<std::string>> ByteStreamReader::read_all() {
  std::string out;
  for (;;) {
    auto next = co_await next_chunk();
    if (auto* bytes = std::get_if<std::string>(&next)) out += *bytes;
    else if (auto* error = std::get_if<StreamError>(&next)) co_return tavix::unexpected(std::move(*error));
    else co_return out;
  }
}

TextStreamReader::~TextStreamReader() {
  if (chunks_) chunks_->close();
}

// Each chunk must be valid UTF-8 on its own; a character split across two chunks counts as
// invalid. split_utf8 cuts outgoing text to suit this.
Task<NextChunk> TextStreamReader::next_chunk() {
  auto next = co_await next_item(chunks_);
  if (auto* bytes = std::get_if<std::string>(&next); bytes && !is_valid_utf8(*bytes)) {
    chunks_->close();  // the manager's next send for this stream fails, which ends it there
    StreamError error = StreamError::of(
        StreamError::Kind::Utf8,
        "invalid UTF-8 sequence after " + std::to_string(valid_utf8_prefix(*bytes)) + " valid bytes");
    // Moved only now, because the message above still had to count the valid prefix. The error
    // hands the whole offending chunk to the caller.
    error.bytes = std::move(*bytes);
    co_return error;
  }
  co_return next;
}

Task<StreamResult<std::string>> TextStreamReader::read_all() {
  std::string out;
  for (;;) {
    auto next = co_await next_chunk();
    if (auto* text = std::get_if<std::string>(&next)) out += *text;
    else if (auto* error = std::get_if<StreamError>(&next)) co_return tavix::unexpected(std::move(*error));
    else co_return out;
  }
}

// ---- the incoming manager -------------------------------------------------------

IncomingStreamManager::IncomingStreamManager(Executor ex)
    : ex_(ex), opened_(std::make_shared<UnboundedChannel<StreamOpened>>(ex)) {}

IncomingStreamManager::~IncomingStreamManager() {
  std::lock_guard lock(mutex_);
  for (auto& [id, entry] : streams_) {
    // The error goes in before the channel closes: with the close alone, a reader would take the
    // cut-off data for a complete stream.
    entry.chunks->send(StreamChunkItem(StreamError::of(StreamError::Kind::Incomplete)));
    entry.chunks->close();
  }
}

void IncomingStreamManager::handle_header(const livekit::DataStream_Header& header, const std::string& sender_identity,
                                          EncryptionType encryption_type) {
  const bool rpc = is_rpc_stream_topic(header.topic());
  std::optional<std::variant<ByteStreamInfo, TextStreamInfo>> info;
  if (header.has_byte_header()) info = ByteStreamInfo::from_headers(header, header.byte_header(), encryption_type);
  else if (header.has_text_header()) info = TextStreamInfo::from_headers(header, header.text_header(), encryption_type);
  if (!info) {
    TAVIX_ERROR(kTarget, "Invalid header: {}", StreamError::of(StreamError::Kind::InvalidHeader).display());
    return;
  }
  // Taken only now, since parsing the header touches no shared state. It is then held until the
  // entry is in the table, so a chunk handled on another thread cannot slip in between the
  // announcement and the entry.
  std::lock_guard lock(mutex_);
  // A repeated header is refused and the stream already open under that id carries on untouched.
  if (streams_.contains(header.stream_id())) {
    TAVIX_ERROR(kTarget, "Stream '{}' already open", logging::neutralize(header.stream_id()));
    return;
  }
  // Shared by the reader and the table entry: the manager sends into it and the reader receives
  // from it.
  auto chunks = std::make_shared<StreamChunkChannel>(ex_);
  std::optional<uint64_t> total_length;
  if (header.has_total_length()) total_length = header.total_length();
  StreamOpened opened{std::visit(
                          [&](auto& i) -> std::variant<ByteStreamReader, TextStreamReader> {
                            using I = std::decay_t<decltype(i)>;
                            if constexpr (std::is_same_v<I, ByteStreamInfo>)
                              return ByteStreamReader(std::move(i), chunks);
                            else return TextStreamReader(std::move(i), chunks);
                          },
                          *info),
                      sender_identity};
  opened_->send(std::move(opened));  // a closed channel drops the reader with the message
  // Both counters start at zero, so the first chunk must have index 0. If the reader was already
  // dropped, the entry goes with the next chunk, whose send fails, or with the trailer.
  streams_.emplace(header.stream_id(), Entry{total_length, 0, 0, chunks, rpc, encryption_type, sender_identity});
}

// The caller must hold mutex_. The pointer is good only until the entry is erased, so it must not
// be used after close_with_error.
IncomingStreamManager::Entry* IncomingStreamManager::entry_from(const std::string& id,
                                                                const std::string& sender_identity,
                                                                std::string_view what) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return nullptr;  // never opened, or already ended: ignored without a word
  if (it->second.sender_identity != sender_identity) {
    // Only the opener's packets count: anyone else's would be passed off as
    // the opener's data.
    TAVIX_WARN(kTarget, "dropping stream {} for '{}' from '{}', who did not open it", what, logging::neutralize(id),
               logging::neutralize(sender_identity));
    return nullptr;
  }
  return &it->second;
}

void IncomingStreamManager::handle_chunk(const livekit::DataStream_Chunk& chunk, const std::string& sender_identity,
                                         EncryptionType encryption_type) {
  std::lock_guard lock(mutex_);
  Entry* entry = entry_from(chunk.stream_id(), sender_identity, "chunk");
  if (!entry) return;
  // A chunk has to arrive with the same encryption type as the header, or the stream ends.
  if (encryption_type != entry->encryption_type) {
    close_with_error(chunk.stream_id(), StreamError::of(StreamError::Kind::EncryptionTypeMismatch));
    return;
  }
  // After chunks 0 and 1 the expected index is 2, so a repeated 1 ends the stream just as a
  // skipped-to 3 does. Nothing is reordered or buffered.
  if (chunk.chunk_index() != entry->next_index) {
    close_with_error(chunk.stream_id(), StreamError::of(StreamError::Kind::MissedChunk));
    return;
  }
  entry->next_index += 1;
  entry->bytes_received += chunk.content().size();
  // Checked before delivery, so the reader never gets the excess. With 8 of 10 bytes received, a
  // chunk of 3 makes 11 and ends the stream.
  if (entry->total_length && entry->bytes_received > *entry->total_length) {
    close_with_error(chunk.stream_id(), StreamError::of(StreamError::Kind::LengthExceeded));
    return;
  }
  if (!entry->chunks->send(StreamChunkItem(chunk.content()))) {
    streams_.erase(chunk.stream_id());  // the reader is gone
  }
}

void IncomingStreamManager::handle_trailer(const livekit::DataStream_Trailer& trailer,
                                           const std::string& sender_identity) {
  std::lock_guard lock(mutex_);
  Entry* entry = entry_from(trailer.stream_id(), sender_identity, "trailer");
  if (!entry) return;
  // The length is tested before the reason, so a short stream is Incomplete even when the trailer
  // gives a reason. Too many bytes cannot occur here, as handle_chunk has already ended such a
  // stream.
  if (entry->total_length && entry->bytes_received < *entry->total_length) {
    close_with_error(trailer.stream_id(), StreamError::of(StreamError::Kind::Incomplete));
  } else if (!trailer.reason().empty()) {
    close_with_error(trailer.stream_id(), StreamError::of(StreamError::Kind::AbnormalEnd, trailer.reason()));
  } else {
    // Has to come before the erase, which destroys the entry.
    entry->chunks->close();  // the reader sees a normal end after what it has
    streams_.erase(trailer.stream_id());
  }
}

// Ends a stream with an error as the reader's last item; the caller must hold mutex_. Later
// packets for the id find no entry and are ignored, until a new header opens it again.
void IncomingStreamManager::close_with_error(const std::string& id, StreamError error) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  // Moved out first because the erase destroys the entry, and the channel is still needed for the
  // error and the close.
  auto chunks = std::move(it->second.chunks);
  streams_.erase(it);
  chunks->send(StreamChunkItem(std::move(error)));
  chunks->close();
}

// False for an id that is unknown or already ended. To classify a trailer, ask before
// handle_trailer, which removes the entry.
bool IncomingStreamManager::is_rpc_stream(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = streams_.find(id);
  return it != streams_.end() && it->second.rpc;
}

std::size_t IncomingStreamManager::open_streams() const {
  std::lock_guard lock(mutex_);
  return streams_.size();
}

}  // namespace tavix::room
