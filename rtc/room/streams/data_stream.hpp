#pragma once
// Data streams: one payload of any length, bytes or text, carried from one
// participant to others as a header packet, numbered chunks of at most
// STREAM_CHUNK_SIZE bytes and a trailer packet.
//
// Outgoing: a `StreamWriter` over a `RawStream` sends every packet through
// the room's `OutgoingStreamQueue`, which publishes one packet at a time in
// the order asked and answers each with the publish result; a stream waits
// for each answer before it sends the next packet, so its chunks stay in
// order. A stream dropped unclosed sends its trailer on its own.
//
// Incoming: the room feeds the `IncomingStreamManager` every header, chunk
// and trailer packet with the sender identity the server stamped on it. The
// manager opens a stream per header, checks every chunk, and hands each
// stream out once as a `ByteStreamReader` or `TextStreamReader`
// (`StreamOpened`). Chunks and trailers count only when they come from the
// participant whose header opened the stream; anyone else's are dropped and
// never reach the opener's reader.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/expected.hpp"
#include "base/runtime.hpp"
#include "rtc/protocol/livekit.hpp"
#include "rtc/rtc_engine/events.hpp"

namespace tavix::room {

using rtc_engine::EncryptionType;

inline constexpr std::size_t STREAM_CHUNK_SIZE = 15000;
inline constexpr std::string_view DEFAULT_BYTE_MIME_TYPE = "application/octet-stream";
inline constexpr std::string_view DEFAULT_TEXT_MIME_TYPE = "text/plain";
inline constexpr std::string_view kRpcRequestTopic = "lk.rpc_request";
inline constexpr std::string_view kRpcResponseTopic = "lk.rpc_response";

// Exactly the two RPC topics (case and all).
bool is_rpc_stream_topic(std::string_view topic);

struct StreamError {
  enum class Kind {
    AlreadyClosed,
    AbnormalEnd,
    Utf8,
    InvalidHeader,
    MissedChunk,
    LengthExceeded,
    Incomplete,
    SendFailed,
    Io,
    Internal,
    EncryptionTypeMismatch,
  };
  Kind kind = Kind::Internal;
  std::string detail;  // AbnormalEnd: the reason; Utf8: the decoder's error; Io: the error
  std::string bytes;   // Utf8: the chunk that failed

  static StreamError of(Kind kind, std::string detail = {}) { return {kind, std::move(detail), {}}; }
  // "stream closed abnormally: <reason>", "encryption type mismatch", ...
  std::string display() const;
  // The variant's name with its detail, for log lines.
  std::string debug() const;
  bool operator==(const StreamError&) const = default;
};

template <class T = void>
using StreamResult = tavix::expected<T, StreamError>;

using StreamAttributes = std::map<std::string, std::string>;

enum class OperationType { Create = 0, Update = 1, Delete = 2, Reaction = 3 };

struct ByteStreamInfo {
  std::string id;
  std::string topic;
  std::string mime_type;
  std::optional<uint64_t> total_length;
  StreamAttributes attributes;
  WallTime timestamp;
  std::string name;
  EncryptionType encryption_type = EncryptionType::None;

  static ByteStreamInfo from_headers(const livekit::DataStream_Header& header, const livekit::DataStream_ByteHeader& bh,
                                     EncryptionType encryption_type);
};

struct TextStreamInfo {
  std::string id;
  std::string topic;
  std::string mime_type;
  std::optional<uint64_t> total_length;
  StreamAttributes attributes;
  WallTime timestamp;
  OperationType operation_type = OperationType::Create;
  int32_t version = 0;
  std::optional<std::string> reply_to_stream_id;  // absent when the header's is empty
  std::vector<std::string> attached_stream_ids;
  bool generated = false;
  EncryptionType encryption_type = EncryptionType::None;

  static TextStreamInfo from_headers(const livekit::DataStream_Header& header, const livekit::DataStream_TextHeader& th,
                                     EncryptionType encryption_type);
};

// The header's milliseconds since the epoch as a UTC time (floor division,
// so times before 1970 work); a value past the clock's range gives `now`.
WallTime stream_timestamp(int64_t millis, WallTime now);

// ---- outgoing -------------------------------------------------------------------

// What publishing one packet came to: success or the engine's error text.
using PublishResult = tavix::expected<void, std::string>;
// Publishes one packet on the reliable data channel (for a room, a call to
// `RtcEngine::publish_data` with `DataPacketKind::Reliable`).
using PacketPublisher = std::function<Task<PublishResult>(livekit::DataPacket)>;

// The room's one path for outgoing stream packets: a task that takes the
// requests in order and publishes each before it takes the next. Requests
// still queued when the queue closes are answered with nothing, as are all
// later ones.
class OutgoingStreamQueue : public std::enable_shared_from_this<OutgoingStreamQueue> {
 public:
  // `reply_timeout` bounds each requester's wait for its answer.
  static std::shared_ptr<OutgoingStreamQueue> start(Executor ex, PacketPublisher publish,
                                                    std::optional<std::chrono::milliseconds> reply_timeout = {});
  ~OutgoingStreamQueue();

  // The publish result; nothing when the queue is closed, the answer was
  // lost or did not come within the reply time-out.
  Task<std::optional<PublishResult>> request(livekit::DataPacket packet);
  // Queues without waiting for the answer (false when closed).
  bool post(livekit::DataPacket packet);
  void close();
  bool is_open() const;
  Executor executor() const { return ex_; }

  struct Request;

 private:
  OutgoingStreamQueue(Executor ex, std::optional<std::chrono::milliseconds> reply_timeout);
  static Task<void> run(std::shared_ptr<UnboundedChannel<std::shared_ptr<Request>>> requests,
                        std::shared_ptr<std::atomic<bool>> closed, PacketPublisher publish);

  Executor ex_;
  std::optional<std::chrono::milliseconds> reply_timeout_;
  std::shared_ptr<UnboundedChannel<std::shared_ptr<Request>>> requests_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

struct StreamProgress {
  uint64_t chunk_index = 0;  // the next index to send
  uint64_t bytes_written = 0;
  std::optional<uint64_t> total_length;
};

// One stream being sent. Move-only; used by one task at a time. Dropped
// while still open, it queues its trailer (empty reason) without waiting.
class RawStream {
 public:
  static Task<StreamResult<RawStream>> open(livekit::DataStream_Header header, std::vector<std::string> destinations,
                                            std::shared_ptr<OutgoingStreamQueue> queue);
  RawStream() = default;  // no stream: sends nothing, ever
  RawStream(RawStream&& other) noexcept;
  RawStream& operator=(RawStream&& other) noexcept;
  ~RawStream();

  // Checks neither the closed flag nor the total length.
  Task<StreamResult<>> write_chunk(std::string bytes);
  // AlreadyClosed the second time; a failed close leaves the stream open.
  Task<StreamResult<>> close(std::optional<std::string> reason = std::nullopt);

  const std::string& id() const { return id_; }
  const StreamProgress& progress() const { return progress_; }
  bool closed() const { return closed_; }

 private:
  Task<StreamResult<>> send_request(livekit::DataPacket packet);
  void drop_trailer();

  std::string id_;
  StreamProgress progress_;
  bool closed_ = false;
  std::shared_ptr<OutgoingStreamQueue> queue_;
};

// Cuts text into pieces of at most `chunk_size` bytes (at least 4) that
// never split a character.
std::vector<std::string_view> split_utf8(std::string_view text, std::size_t chunk_size = STREAM_CHUNK_SIZE);

// A caller's open stream: the raw stream and its description. `write` cuts a
// byte stream's data into STREAM_CHUNK_SIZE pieces and a text stream's text
// at character boundaries, and stops at the first failed chunk.
class StreamWriter {
 public:
  using Info = std::variant<ByteStreamInfo, TextStreamInfo>;
  StreamWriter() = default;
  StreamWriter(RawStream stream, Info info) : stream_(std::move(stream)), info_(std::move(info)) {}

  Task<StreamResult<>> write(std::string_view data);
  Task<StreamResult<>> close() { return stream_.close(); }
  Task<StreamResult<>> close_with_reason(std::string reason) { return stream_.close(std::move(reason)); }

  const Info& info() const { return info_; }
  const RawStream& raw() const { return stream_; }

 private:
  RawStream stream_;
  Info info_;
};

struct StreamOptions {
  std::string topic;
  StreamAttributes attributes;
  std::vector<std::string> destination_identities;  // empty: everyone
  std::optional<std::string> mime_type;             // else the kind's default
  std::optional<uint64_t> total_length;             // bytes of the whole payload, when known
  std::string stream_id;                            // empty: a new random UUID
};
struct TextStreamOptions : StreamOptions {
  OperationType operation_type = OperationType::Create;
  int32_t version = 0;
  std::string reply_to_stream_id;
  std::vector<std::string> attached_stream_ids;
  bool generated = false;
};
struct ByteStreamOptions : StreamOptions {
  std::string name;
};

// Builds the header (stamped with `clocks`' wall time) and opens the stream.
Task<StreamResult<StreamWriter>> open_text_stream(std::shared_ptr<OutgoingStreamQueue> queue, TextStreamOptions options,
                                                  Clocks& clocks = system_clocks());
Task<StreamResult<StreamWriter>> open_byte_stream(std::shared_ptr<OutgoingStreamQueue> queue, ByteStreamOptions options,
                                                  Clocks& clocks = system_clocks());
// A whole payload in one go: open with its total length, write, close.
Task<StreamResult<TextStreamInfo>> send_text(std::shared_ptr<OutgoingStreamQueue> queue, std::string text,
                                             TextStreamOptions options);
Task<StreamResult<ByteStreamInfo>> send_bytes(std::shared_ptr<OutgoingStreamQueue> queue, std::string bytes,
                                              ByteStreamOptions options);

// ---- incoming -------------------------------------------------------------------

// One chunk's bytes, or the error that ended the stream.
using StreamChunkItem = std::variant<std::string, StreamError>;
using StreamChunkChannel = UnboundedChannel<StreamChunkItem>;

struct StreamEnd {
  bool operator==(const StreamEnd&) const = default;
};
// A chunk (bytes, or text for a text reader), the stream's error, or its end.
using NextChunk = std::variant<std::string, StreamError, StreamEnd>;

// Readers are move-only and used by one task at a time. Dropping one tells
// the manager nobody reads on: the stream's next chunk removes it.
class ByteStreamReader {
 public:
  ByteStreamReader(ByteStreamInfo info, std::shared_ptr<StreamChunkChannel> chunks)
      : info_(std::move(info)), chunks_(std::move(chunks)) {}
  ByteStreamReader(ByteStreamReader&&) noexcept = default;
  ByteStreamReader& operator=(ByteStreamReader&&) noexcept = default;
  ~ByteStreamReader();

  const ByteStreamInfo& info() const { return info_; }
  Task<NextChunk> next_chunk();
  // Every chunk joined; the first error instead.
  Task<StreamResult<std::string>> read_all();

 private:
  ByteStreamInfo info_;
  std::shared_ptr<StreamChunkChannel> chunks_;
};

class TextStreamReader {
 public:
  TextStreamReader(TextStreamInfo info, std::shared_ptr<StreamChunkChannel> chunks)
      : info_(std::move(info)), chunks_(std::move(chunks)) {}
  TextStreamReader(TextStreamReader&&) noexcept = default;
  TextStreamReader& operator=(TextStreamReader&&) noexcept = default;
  ~TextStreamReader();

  const TextStreamInfo& info() const { return info_; }
  // Each chunk is checked as UTF-8 on its own; an invalid one yields Utf8
  // and closes the reader (the stream ends for the manager too).
  Task<NextChunk> next_chunk();
  // The whole text; on the first error that error, and the text so far is
  // dropped.
  Task<StreamResult<std::string>> read_all();

 private:
  TextStreamInfo info_;
  std::shared_ptr<StreamChunkChannel> chunks_;
};

struct StreamOpened {
  std::variant<ByteStreamReader, TextStreamReader> reader;
  std::string participant_identity;  // the sender, as the server stamped it
};

class IncomingStreamManager {
 public:
  explicit IncomingStreamManager(Executor ex);
  // Streams still open end with Incomplete, so no reader waits forever.
  ~IncomingStreamManager();
  IncomingStreamManager(const IncomingStreamManager&) = delete;
  IncomingStreamManager& operator=(const IncomingStreamManager&) = delete;

  // Where every opened stream goes; the room takes them from here.
  std::shared_ptr<UnboundedChannel<StreamOpened>> opened() const { return opened_; }

  // `sender_identity` is the server-stamped sender of the packet.
  void handle_header(const livekit::DataStream_Header& header, const std::string& sender_identity,
                     EncryptionType encryption_type);
  void handle_chunk(const livekit::DataStream_Chunk& chunk, const std::string& sender_identity,
                    EncryptionType encryption_type);
  void handle_trailer(const livekit::DataStream_Trailer& trailer, const std::string& sender_identity);
  // Whether `id` is an open stream on one of the RPC topics.
  bool is_rpc_stream(const std::string& id) const;
  std::size_t open_streams() const;

 private:
  struct Entry {
    std::optional<uint64_t> total_length;
    uint64_t next_index = 0;
    uint64_t bytes_received = 0;
    std::shared_ptr<StreamChunkChannel> chunks;
    bool rpc = false;
    EncryptionType encryption_type = EncryptionType::None;
    std::string sender_identity;
  };
  // Takes the entry out; the reader gets the error (if it still reads), then
  // the end. Called with the lock held.
  void close_with_error(const std::string& id, StreamError error);
  // The entry for `id` if `sender_identity` opened it; else none (logged
  // when the stream is open but someone else sent the packet).
  Entry* entry_from(const std::string& id, const std::string& sender_identity, std::string_view what);

  Executor ex_;
  std::shared_ptr<UnboundedChannel<StreamOpened>> opened_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> streams_;  // guarded by mutex_
};

}  // namespace tavix::room
