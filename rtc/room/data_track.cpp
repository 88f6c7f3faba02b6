/*
 * Publishes this participant's data tracks and reassembles the ones others publish, with the
 * signalling and the transport reached solely through each manager's output channel. On the
 * sending side, publish takes a handle, emits a request and waits until handle_input brings the
 * answer; push_frame then numbers, seals and cuts each frame into packets. On the receiving side,
 * apply_updates keeps the track table, subscribe adds readers, and on_packet gathers parts until a
 * frame is whole and hands it to them. Track handles share a state object with their manager but
 * hold the manager weakly, so they outlive it and then report a closed room or do nothing. Where
 * the local side needs both locks, it takes the manager's mutex before a track's.
 */
#include "rtc/room/data_track.hpp"

#include "logging/log.hpp"

namespace tavix::room {

namespace dt = rtc_engine::data_track;

namespace {
constexpr const char* kTarget = "livekit::room::data_track";
constexpr uint8_t kVersion = 1;
constexpr uint8_t kFlagLast = 0x01;
constexpr uint8_t kFlagExtensions = 0x02;
constexpr uint8_t kExtensionEncryption = 1;  // the protocol's E2EE extension id
// A sealed frame grows by its tag; no packet index beyond this can belong
// to a frame the limit lets through.
constexpr std::size_t kMaxPacketsPerFrame = (kMaxDataTrackFrameBytes + 64) / kDataTrackPacketPayload + 1;

// Joins several lambdas into one visitor, so std::visit picks the handler by the type held in the
// variant. An input type that no lambda accepts fails to compile. The deduction guide below lets
// the lambda types be left out at the call.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}
// Reads two bytes, high byte first: 0x01 0x2C gives 300. The casts to uint8_t matter because char
// may be signed, and a byte such as 0xFF would otherwise spread its sign over the high bits. The
// caller has to check that both bytes exist.
uint16_t get16(const std::string& in, std::size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(in[at]) << 8) | static_cast<uint8_t>(in[at + 1]));
}

// Frame numbers wrap: `a` is newer than `b` when it lies less than half the
// number space ahead of it.
bool newer(uint16_t a, uint16_t b) {
  // The subtraction is cut back to 16 bits, which makes it work across the wrap: 2 against 65534
  // gives 4, so 2 is newer; 65534 against 2 gives 65532, so it is not. Equal numbers, and numbers
  // exactly 0x8000 apart, are not newer in either direction.
  const auto d = static_cast<uint16_t>(a - b);
  return d != 0 && d < 0x8000;
}

DataTrackError error(DataTrackError::Kind kind, std::string message) { return {kind, std::move(message)}; }

// Turns the server's refusal into the error publish returns. Reasons without a kind of their own
// become Internal, with the reason's name put into the text so that it isn't lost.
DataTrackError refusal(const livekit::RequestResponse& response) {
  using K = DataTrackError::Kind;
  const std::string& text = response.message();
  switch (response.reason()) {
    case livekit::RequestResponse_Reason_NOT_ALLOWED: return error(K::NotAllowed, text);
    case livekit::RequestResponse_Reason_DUPLICATE_NAME: return error(K::DuplicateName, text);
    case livekit::RequestResponse_Reason_INVALID_NAME: return error(K::InvalidName, text);
    case livekit::RequestResponse_Reason_LIMIT_EXCEEDED: return error(K::LimitReached, text);
    default:
      return error(K::Internal, "the server refused the data track (" +
                                    livekit::RequestResponse_Reason_Name(response.reason()) + "): " + text);
  }
}
}  // namespace

// ---- errors --------------------------------------------------------------------------------

std::string data_track_error_name(DataTrackError::Kind kind) {
  using K = DataTrackError::Kind;
  switch (kind) {
    case K::NotAllowed: return "NotAllowed";
    case K::DuplicateName: return "DuplicateName";
    case K::InvalidName: return "InvalidName";
    case K::Timeout: return "Timeout";
    case K::LimitReached: return "LimitReached";
    case K::Disconnected: return "Disconnected";
    case K::Internal: return "Internal";
    case K::FrameTooLarge: return "FrameTooLarge";
    case K::NotPublished: return "NotPublished";
    case K::UnknownTrack: return "UnknownTrack";
  }
  // Reached only by a value outside the enumerators, since the switch returns for each of them.
  return "Internal";
}

std::string DataTrackError::display() const {
  auto out = "data track: " + data_track_error_name(kind);
  // The separator appears only with a message, so a bare error reads "data track: Timeout".
  if (!message.empty()) out += " - " + message;
  return out;
}

// ---- packets ---------------------------------------------------------------------------------

std::vector<std::string> packetize_data_track_frame(uint16_t handle, uint16_t frame_number, const std::string& frame,
                                                    std::optional<uint8_t> key_index, const std::string& iv) {
  // Built once and copied into each packet of the frame. The channel is unordered, so whichever
  // packet arrives first has to bring the key index and IV with it.
  std::string extensions;
  if (key_index) {
    extensions.push_back(static_cast<char>(kExtensionEncryption));
    // The length counts the key index byte and the IV: 13 for a 12-byte IV, which makes the whole
    // extension 15 bytes.
    extensions.push_back(static_cast<char>(1 + iv.size()));
    extensions.push_back(static_cast<char>(*key_index));
    extensions += iv;
  }
  // Rounds up, so 40000 bytes need three packets of 16000, 16000 and 8000. An empty frame still
  // takes one packet, because without a packet carrying the last flag the receiver would never
  // learn of it.
  const std::size_t count = frame.empty() ? 1 : (frame.size() + kDataTrackPacketPayload - 1) / kDataTrackPacketPayload;
  std::vector<std::string> packets;
  packets.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const bool last = i + 1 == count;
    std::string p;
    const std::size_t start = i * kDataTrackPacketPayload;
    // The inner min keeps the unsigned subtraction from going below zero. In the 40000-byte
    // example the third packet starts at 32000 and takes the remaining 8000.
    const std::size_t len = std::min(kDataTrackPacketPayload, frame.size() - std::min(start, frame.size()));
    p.reserve(kDataTrackHeaderBytes + 2 + extensions.size() + len);
    p.push_back(static_cast<char>(kVersion));
    p.push_back(static_cast<char>((last ? kFlagLast : 0) | (extensions.empty() ? 0 : kFlagExtensions)));
    put16(p, handle);
    put16(p, frame_number);
    put16(p, static_cast<uint16_t>(i));
    if (!extensions.empty()) {
      put16(p, static_cast<uint16_t>(extensions.size()));
      p += extensions;
    }
    p.append(frame, start, len);
    packets.push_back(std::move(p));
  }
  return packets;
}

// Walks the bytes with `at` and checks the remaining length before each read, since the input
// comes off the network. A packet that breaks the form anywhere is refused whole; nothing
// half-read is returned.
std::optional<DataTrackPacket> parse_data_track_packet(const std::string& bytes) {
  if (bytes.size() < kDataTrackHeaderBytes || static_cast<uint8_t>(bytes[0]) != kVersion) return std::nullopt;
  const auto flags = static_cast<uint8_t>(bytes[1]);
  DataTrackPacket p;
  p.last = flags & kFlagLast;
  p.handle = get16(bytes, 2);
  p.frame = get16(bytes, 4);
  p.index = get16(bytes, 6);
  // Handle 0 is never given out. The index bound works out at 262208 / 16000 + 1 = 17, so indices
  // 0 to 16 pass, and this caps how many parts one frame can make the receiver hold.
  if (p.handle == 0 || p.index >= kMaxPacketsPerFrame) return std::nullopt;
  std::size_t at = kDataTrackHeaderBytes;
  if (flags & kFlagExtensions) {
    if (bytes.size() < at + 2) return std::nullopt;
    const std::size_t len = get16(bytes, at);
    at += 2;
    if (bytes.size() < at + len) return std::nullopt;
    // The extensions end here whatever the packet's size, so each length inside is checked against
    // `end`; a wrong one can't reach into the payload.
    const std::size_t end = at + len;
    while (at < end) {
      if (end - at < 2) return std::nullopt;
      const auto id = static_cast<uint8_t>(bytes[at]);
      const std::size_t vlen = static_cast<uint8_t>(bytes[at + 1]);
      at += 2;
      if (end - at < vlen) return std::nullopt;
      if (id == kExtensionEncryption) {
        // The value must hold at least the key index byte, which the next line reads; what follows
        // it is the IV. With a 12-byte IV, vlen is 13 and the payload starts at 8 + 2 + 15 = 25.
        if (vlen < 1) return std::nullopt;
        p.key_index = static_cast<uint8_t>(bytes[at]);
        p.iv = bytes.substr(at + 1, vlen - 1);
      }
      at += vlen;  // unknown extensions are skipped
    }
  }
  // The sender never puts more than this into one packet, so a longer payload is not of this form.
  // The subtraction can't wrap, as `at` has been checked against the size.
  if (bytes.size() - at > kDataTrackPacketPayload) return std::nullopt;
  p.payload = bytes.substr(at);
  return p;
}

// ---- local tracks ----------------------------------------------------------------------------

struct LocalDataTrackState {
  // Weak, because the manager's table holds these states; a shared reference back would keep both
  // alive for good.
  std::weak_ptr<LocalDataTrackManager> manager;
  // The handle and `encrypted` are set before the state is shared and don't change afterwards,
  // which is why their getters take no lock.
  uint16_t handle = 0;
  bool encrypted = false;
  // Guards the fields below. The sid can change while handles are in use, when the track is
  // announced again after a restart.
  mutable std::mutex mutex;
  std::string sid;
  std::string name;
  bool published = true;
  // Number of the next frame; it wraps from 65535 to 0, which the receiver's comparison allows
  // for.
  uint16_t next_frame = 0;
};

uint16_t LocalDataTrack::handle() const { return state_->handle; }
std::string LocalDataTrack::sid() const {
  std::lock_guard lock(state_->mutex);
  return state_->sid;
}
std::string LocalDataTrack::name() const {
  std::lock_guard lock(state_->mutex);
  return state_->name;
}
bool LocalDataTrack::encrypted() const { return state_->encrypted; }
bool LocalDataTrack::is_published() const {
  std::lock_guard lock(state_->mutex);
  return state_->published;
}
DataTrackResult<> LocalDataTrack::push_frame(std::string frame) {
  // Holding the shared pointer keeps the manager alive for the whole call, even if the room lets
  // go of it meanwhile.
  auto manager = state_->manager.lock();
  if (!manager) return tavix::unexpected(error(DataTrackError::Kind::NotPublished, "the room has closed"));
  return manager->push_frame(*state_, std::move(frame));
}
void LocalDataTrack::unpublish() {
  if (auto manager = state_->manager.lock()) manager->unpublish(*state_);
}

LocalDataTrackManager::LocalDataTrackManager(Executor ex, std::shared_ptr<rtc_engine::DataPacketEncryption> encryption,
                                             std::string identity)
    : ex_(ex),
      encryption_(std::move(encryption)),
      identity_(std::move(identity)),
      outputs_(std::make_shared<BoundedChannel<dt::LocalOutput>>(ex, kOutputCapacity)) {}

void LocalDataTrackManager::emit(dt::LocalOutput output) {
  // Publish and unpublish requests must not be lost to a full channel;
  // frames may be (the newest frame matters, and a later one follows).
  const bool frame = std::holds_alternative<dt::Frame>(output);
  // try_send does not wait, so a caller is never held up by a slow consumer. A frame that finds no
  // room is given up silently; for other outputs the loss is logged. The kind is read beforehand
  // because the output is moved from here.
  if (outputs_->try_send(std::move(output)) || frame) return;
  TAVIX_WARN(kTarget, "data-track request dropped: the output channel is full or closed");
}

Task<DataTrackResult<LocalDataTrack>> LocalDataTrackManager::publish(std::string name) {
  using K = DataTrackError::Kind;
  if (name.empty()) co_return tavix::unexpected(error(K::InvalidName, "a data track needs a name"));
  if (name.size() > kMaxDataTrackNameBytes)
    co_return tavix::unexpected(
        error(K::InvalidName, "a data track name has at most " + std::to_string(kMaxDataTrackNameBytes) + " bytes"));
  // Decided once per track and kept in its state, so the frames pushed later agree with the
  // encryption type announced to the server.
  const bool encrypted = encryption_ && encryption_->data_encryption_enabled();
  uint16_t handle = 0;
  // Room for one is enough for the single answer awaited. Both this coroutine and the pending
  // entry hold the channel, so it outlives the entry's removal.
  auto answer = std::make_shared<BoundedChannel<DataTrackResult<livekit::DataTrackInfo>>>(ex_, 1);
  {
    // The name check, the choice of handle and the pending entry happen under one lock, so two
    // publishes running at once can't take the same name or handle. The block ends before the
    // co_await, so the mutex is never held while suspended.
    std::lock_guard lock(mutex_);
    if (shut_down_) co_return tavix::unexpected(error(K::Disconnected, "the room has closed"));
    for (const auto& [_, t] : tracks_) {
      std::lock_guard tl(t->mutex);
      if (t->name == name)
        co_return tavix::unexpected(error(K::DuplicateName, "\"" + name + "\" is already published"));
    }
    for (const auto& [_, p] : pending_)
      if (p.name == name) co_return tavix::unexpected(error(K::DuplicateName, "\"" + name + "\" is being published"));
    // The next free handle after the last one given, so a handle just
    // unpublished is not reused at once.
    for (uint32_t tries = 0; tries < 65535; ++tries) {
      // Goes round 1 to 65535 and skips 0, which means "none" here. If next_handle_ is 8 and 8 is
      // taken, 9 is given and 10 is tried next time. The loop's 65535 tries visit each handle
      // once, so leaving it with 0 means all are taken.
      const uint16_t h = next_handle_;
      next_handle_ = static_cast<uint16_t>(next_handle_ == 65535 ? 1 : next_handle_ + 1);
      if (!tracks_.count(h) && !pending_.count(h)) {
        handle = h;
        break;
      }
    }
    if (handle == 0) co_return tavix::unexpected(error(K::LimitReached, "no data-track handle is free"));
    pending_.emplace(handle, Pending{name, answer});
  }
  // Sent only after the pending entry exists; otherwise a quick answer would find nobody waiting
  // for it.
  emit(dt::PublishRequest{handle, name, encrypted ? livekit::Encryption_Type_GCM : livekit::Encryption_Type_NONE});
  // The result has three layers, taken apart in this order below: the outer one is empty on a
  // timeout, the next is empty when Shutdown closed the channel, and the innermost holds either
  // the track's info or the server's refusal.
  auto got = co_await with_timeout(answer->receive(), kDataTrackPublishTimeout);
  std::shared_ptr<LocalDataTrackState> state;
  {
    std::lock_guard lock(mutex_);
    // An abandoned publish leaves no entry behind: a later answer finds none.
    pending_.erase(handle);
    if (!got) co_return tavix::unexpected(error(K::Timeout, "the server did not answer within 10 s"));
    if (!*got) co_return tavix::unexpected(error(K::Disconnected, "the room has closed"));
    if (!**got) co_return tavix::unexpected((**got).error());
    const auto& info = ***got;
    state = std::make_shared<LocalDataTrackState>();
    state->manager = weak_from_this();
    state->handle = handle;
    state->encrypted = encrypted;
    state->sid = info.sid();
    // The server's name wins, and the requested one stands in when the answer carries none.
    state->name = info.name().empty() ? name : info.name();
    tracks_[handle] = state;
  }
  TAVIX_INFO(kTarget, "published data track {} ({}) with handle {}", state->sid, state->name, handle);
  co_return LocalDataTrack(state);
}

// Passes an answer to the publish waiting on this handle. The pending entry stays, since publish
// removes it itself on waking. With no entry, a success can only update a track already in the
// table, and a refusal is ignored.
void LocalDataTrackManager::answer_pending(uint16_t handle, DataTrackResult<livekit::DataTrackInfo> result) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(handle);
  if (it == pending_.end()) {
    // A republish after a restart: the track keeps its handle and gets its new sid.
    if (auto t = tracks_.find(handle); t != tracks_.end() && result) {
      std::lock_guard tl(t->second->mutex);
      t->second->sid = result->sid();
    }
    return;
  }
  it->second.answer->try_send(std::move(result));
}

// Applies one input. The lambdas take mutex_ themselves, or call answer_pending, which does; so
// none may hold it across that call, as the mutex is not recursive.
void LocalDataTrackManager::handle_input(dt::LocalInput input) {
  std::visit(overloaded{
                 [&](dt::Shutdown&) {
                   std::lock_guard lock(mutex_);
                   shut_down_ = true;
                   // Closing the channel wakes a waiting publish, which then returns Disconnected
                   // rather than sitting out its timeout.
                   for (auto& [_, p] : pending_) p.answer->close();
                   for (auto& [_, t] : tracks_) {
                     // The application may still hold handles to these states, so the flag is
                     // cleared under each track's own mutex; later pushes then get NotPublished.
                     std::lock_guard tl(t->mutex);
                     t->published = false;
                   }
                   tracks_.clear();
                 },
                 [&](dt::Restarted&) {
                   // The new session knows none of the tracks: announce each again.
                   std::vector<dt::PublishRequest> again;
                   {
                     std::lock_guard lock(mutex_);
                     for (auto& [h, t] : tracks_) {
                       std::lock_guard tl(t->mutex);
                       // The old handle is announced again, so a LocalDataTrack in use stays
                       // valid. The answer finds no pending entry, and answer_pending puts the new
                       // sid into the existing state.
                       again.push_back(
                           {h, t->name, t->encrypted ? livekit::Encryption_Type_GCM : livekit::Encryption_Type_NONE});
                     }
                   }
                   for (auto& r : again) emit(std::move(r));
                 },
                 [&](livekit::PublishDataTrackResponse& r) {
                   if (!r.has_info()) {
                     TAVIX_WARN(kTarget, "data-track publish response without its info: Missing info");
                     return;
                   }
                   const auto handle = r.info().pub_handle();
                   // Checked before the narrowing below, where 65537 would turn into 1 and reach
                   // another track.
                   if (handle < 1 || handle > 65535) return;
                   answer_pending(static_cast<uint16_t>(handle), r.info());
                 },
                 [&](livekit::UnpublishDataTrackResponse& r) {
                   // The server took the track off; it may do so on its own.
                   std::lock_guard lock(mutex_);
                   // After this side's own unpublish the entry is already gone, so the response
                   // finds nothing and is ignored.
                   auto it = tracks_.find(static_cast<uint16_t>(r.info().pub_handle()));
                   if (it == tracks_.end()) return;
                   {
                     std::lock_guard tl(it->second->mutex);
                     it->second->published = false;
                   }
                   tracks_.erase(it);
                 },
                 [&](livekit::RequestResponse& r) {
                   const auto handle = r.publish_data_track().pub_handle();
                   // A response about some other request has no data-track part, so its handle
                   // reads as 0 and is dropped here. An OK isn't a result either: the publish is
                   // completed by the response that carries the track's info.
                   if (handle < 1 || handle > 65535 || r.reason() == livekit::RequestResponse_Reason_OK) return;
                   answer_pending(static_cast<uint16_t>(handle), tavix::unexpected(refusal(r)));
                 },
             },
             input);
}

std::vector<PublishedDataTrack> LocalDataTrackManager::published() const {
  std::lock_guard lock(mutex_);
  std::vector<PublishedDataTrack> out;
  for (const auto& [h, t] : tracks_) {
    std::lock_guard tl(t->mutex);
    out.push_back({h, t->sid, t->name, t->encrypted});
  }
  return out;
}

// Checks the size, takes a number, seals if the track is encrypted, then cuts and queues. Success
// means the frame was accepted, not that it was sent: emit may still drop it when the output
// channel is full.
DataTrackResult<> LocalDataTrackManager::push_frame(LocalDataTrackState& track, std::string frame) {
  using K = DataTrackError::Kind;
  // The limit applies to the frame as the application gave it. Sealing makes it longer, which the
  // receiver allows for by checking the size again after opening.
  if (frame.size() > kMaxDataTrackFrameBytes)
    return tavix::unexpected(error(K::FrameTooLarge, "a frame of " + std::to_string(frame.size()) +
                                                         " bytes is above the limit of " +
                                                         std::to_string(kMaxDataTrackFrameBytes)));
  uint16_t number = 0;
  {
    std::lock_guard tl(track.mutex);
    if (!track.published) return tavix::unexpected(error(K::NotPublished, "\"" + track.name + "\" is not published"));
    // The number is used up even if sealing fails below. The gap does no harm, since a receiver
    // only asks that a frame be newer than the last one delivered.
    number = track.next_frame++;
  }
  std::optional<uint8_t> key_index;
  std::string iv;
  if (track.encrypted) {
    if (!encryption_) return tavix::unexpected(error(K::Internal, "no encryption for an encrypted track"));
    const auto index = encryption_->key_index(identity_);
    auto sealed = encryption_->encrypt_data_packet(frame, identity_, index);
    if (!sealed) return tavix::unexpected(error(K::Internal, "the frame could not be encrypted: " + sealed.error()));
    // The index reported with the sealed data travels in the packets, because the receiver picks
    // its key by it.
    key_index = sealed->key_index;
    iv.assign(sealed->iv.begin(), sealed->iv.end());
    frame.assign(sealed->data.begin(), sealed->data.end());
  }
  dt::Frame packets;
  for (auto& p : packetize_data_track_frame(track.handle, number, frame, key_index, iv))
    packets.push_back(dt::make_packet(std::move(p)));
  emit(std::move(packets));
  return {};
}

void LocalDataTrackManager::unpublish(LocalDataTrackState& track) {
  {
    std::lock_guard lock(mutex_);
    std::lock_guard tl(track.mutex);
    // Makes a second call do nothing, also after the server or a shutdown took the track off, so
    // just one request goes out. As the flag was still set, the table entry erased below is this
    // track's own.
    if (!track.published) return;
    track.published = false;
    tracks_.erase(track.handle);
  }
  emit(dt::UnpublishRequest{track.handle});
}

// ---- remote tracks ---------------------------------------------------------------------------

struct RemoteDataTrackState {
  // The manager, the names, the sids and `encrypted` are filled in before the state enters the
  // table and stay fixed, so the RemoteDataTrack getters read them without a lock.
  std::weak_ptr<RemoteDataTrackManager> manager;
  std::string sid;
  std::string name;
  std::string publisher_identity;
  std::string publisher_sid;
  bool encrypted = false;
  // Guarded by the manager's mutex.
  bool published = true;
  // True from the first subscribe until unsubscribe or removal. It decides whether packets are
  // processed and whether the subscription is asked for again after a restart.
  bool wanted = false;
  std::vector<DataTrackReader> readers;
  // One frame still arriving. The parts are keyed by index, so they come out in order however they
  // arrived; last_index stays empty until the packet with the last flag is in.
  struct Partial {
    uint16_t frame = 0;
    std::map<uint16_t, std::string> parts;
    std::optional<uint16_t> last_index;
    std::optional<uint8_t> key_index;
    std::string iv;
  };
  // In the order their first packets arrived, which need not be the order of frame numbers.
  std::deque<Partial> partials;
  // Frames not newer than this are refused; empty until a first frame has been completed.
  std::optional<uint16_t> last_delivered;
};

std::string RemoteDataTrack::sid() const { return state_->sid; }
std::string RemoteDataTrack::name() const { return state_->name; }
std::string RemoteDataTrack::publisher_identity() const { return state_->publisher_identity; }
bool RemoteDataTrack::encrypted() const { return state_->encrypted; }
bool RemoteDataTrack::is_published() const {
  auto manager = state_->manager.lock();
  if (!manager) return false;
  // Asks the manager instead of reading the state's flag, which its mutex guards.
  return manager->track(state_->sid).has_value();
}
DataTrackResult<DataTrackReader> RemoteDataTrack::subscribe() {
  auto manager = state_->manager.lock();
  if (!manager) return tavix::unexpected(error(DataTrackError::Kind::Disconnected, "the room has closed"));
  return manager->subscribe(*state_);
}
void RemoteDataTrack::unsubscribe() {
  if (auto manager = state_->manager.lock()) manager->unsubscribe(*state_);
}

RemoteDataTrackManager::RemoteDataTrackManager(Executor ex,
                                               std::shared_ptr<rtc_engine::DataPacketEncryption> encryption)
    : ex_(ex),
      encryption_(std::move(encryption)),
      outputs_(std::make_shared<BoundedChannel<dt::RemoteOutput>>(ex, kOutputCapacity)) {}

// Also called with mutex_ held, from apply_updates and remove_track_locked, so it must neither
// take that mutex nor wait.
void RemoteDataTrackManager::emit(dt::RemoteOutput output) {
  if (!outputs_->try_send(std::move(output)))
    TAVIX_WARN(kTarget, "remote data-track output dropped: the output channel is full or closed");
}

void RemoteDataTrackManager::send_subscription(const std::string& sid, bool subscribe) {
  livekit::UpdateDataSubscription update;
  auto* u = update.add_updates();
  u->set_track_sid(sid);
  u->set_subscribe(subscribe);
  emit(std::move(update));
}

std::vector<RemoteDataTrack> RemoteDataTrackManager::tracks() const {
  std::lock_guard lock(mutex_);
  std::vector<RemoteDataTrack> out;
  for (const auto& [_, t] : tracks_) out.emplace_back(t);
  return out;
}

std::optional<RemoteDataTrack> RemoteDataTrackManager::track(const std::string& sid) const {
  std::lock_guard lock(mutex_);
  auto it = tracks_.find(sid);
  if (it == tracks_.end()) return std::nullopt;
  return RemoteDataTrack(it->second);
}

uint64_t RemoteDataTrackManager::dropped_frames() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

DataTrackResult<DataTrackReader> RemoteDataTrackManager::subscribe(RemoteDataTrackState& track) {
  bool first = false;
  auto reader = std::make_shared<BoundedChannel<std::string>>(ex_, kDataTrackReaderCapacity);
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) return tavix::unexpected(error(DataTrackError::Kind::Disconnected, "the room has closed"));
    auto it = tracks_.find(track.sid);
    // Comparing the pointer as well as the sid refuses an old handle whose track was withdrawn and
    // then announced again under the same sid with a new state.
    if (it == tracks_.end() || it->second.get() != &track || !track.published)
      return tavix::unexpected(
          error(DataTrackError::Kind::UnknownTrack, "no remote data track with sid " + track.sid + " is published"));
    // Only the change from unwanted to wanted asks the server. A second subscriber just gets its
    // own reader and sees the frames completed from then on.
    first = !track.wanted;
    track.wanted = true;
    track.readers.push_back(reader);
  }
  if (first) send_subscription(track.sid, true);
  return reader;
}

void RemoteDataTrackManager::unsubscribe(RemoteDataTrackState& track) {
  std::vector<DataTrackReader> readers;
  {
    std::lock_guard lock(mutex_);
    // Nothing to stop when no one subscribed, or after a shutdown, which has already closed the
    // readers.
    if (!track.wanted || shut_down_) return;
    track.wanted = false;
    // Takes out the readers of all subscribers, not just the caller's, so that they can be closed
    // once the lock is released.
    readers.swap(track.readers);
    track.partials.clear();
  }
  for (auto& r : readers) r->close();
  send_subscription(track.sid, false);
}

// The caller holds mutex_. The sid must not refer to the key inside tracks_, as it is still used
// after the entry is erased; the callers pass copies.
void RemoteDataTrackManager::remove_track_locked(const std::string& sid) {
  auto it = tracks_.find(sid);
  if (it == tracks_.end()) return;
  auto& t = *it->second;
  t.published = false;
  t.wanted = false;
  for (auto& r : t.readers) r->close();
  t.readers.clear();
  t.partials.clear();
  // Drops the subscriber handles that led to this track; erase returns the next position, so the
  // walk goes on from there.
  for (auto h = sub_handles_.begin(); h != sub_handles_.end();)
    h = h->second == sid ? sub_handles_.erase(h) : std::next(h);
  tracks_.erase(it);
  emit(dt::TrackUnpublished{sid});
}

// Compares each participant's list with the table. If tracks A and B are held and the list names B
// and C, A is removed, B keeps its state and readers, and C is added and reported. The lock is
// held throughout, so nobody sees a half-applied update.
void RemoteDataTrackManager::apply_updates(dt::PublicationUpdates updates) {
  std::lock_guard lock(mutex_);
  std::set<std::string> seen_participants;
  for (auto& p : updates.participants) {
    seen_participants.insert(p.sid);
    // Stays empty for a participant who left, so all of its tracks count as gone.
    std::set<std::string> listed;
    if (!p.left)
      for (const auto& info : p.tracks) listed.insert(info.sid());
    // Gone from the participant's list (or the participant left).
    std::vector<std::string> gone;
    // Matching by identity too catches a participant who came back under a new sid: the old tracks
    // missing from the new list go away. The sids are collected first because removal erases from
    // the map being walked.
    for (const auto& [sid, t] : tracks_)
      if ((t->publisher_sid == p.sid || t->publisher_identity == p.identity) && !listed.count(sid)) gone.push_back(sid);
    for (const auto& sid : gone) remove_track_locked(sid);
    if (p.left) continue;
    for (const auto& info : p.tracks) {
      if (info.sid().empty() || tracks_.count(info.sid())) continue;
      auto state = std::make_shared<RemoteDataTrackState>();
      state->manager = weak_from_this();
      state->sid = info.sid();
      state->name = info.name();
      state->publisher_identity = p.identity;
      state->publisher_sid = p.sid;
      state->encrypted = info.encryption() != livekit::Encryption_Type_NONE;
      tracks_[info.sid()] = state;
      emit(dt::TrackPublished{info, p.identity});
    }
  }
  // Only a complete update says something by leaving a participant out. A partial one names just
  // those that changed, and removing the rest would end live subscriptions.
  if (updates.complete) {
    std::vector<std::string> gone;
    for (const auto& [sid, t] : tracks_)
      if (!seen_participants.count(t->publisher_sid)) gone.push_back(sid);
    for (const auto& sid : gone) remove_track_locked(sid);
  }
}

void RemoteDataTrackManager::handle_input(dt::RemoteInput input) {
  std::visit(overloaded{
                 [&](dt::Shutdown&) {
                   std::lock_guard lock(mutex_);
                   shut_down_ = true;
                   for (auto& [_, t] : tracks_) {
                     t->published = false;
                     for (auto& r : t->readers) r->close();
                     t->readers.clear();
                   }
                   tracks_.clear();
                   sub_handles_.clear();
                 },
                 [&](dt::Restarted&) {
                   // Subscriptions do not outlive the old session: ask again.
                   std::vector<std::string> wanted;
                   {
                     std::lock_guard lock(mutex_);
                     // The handles belonged to the old session and could now stand for other
                     // tracks; packets are ignored until a new table arrives. Tracks and readers
                     // stay, so a subscriber keeps its reader across the restart.
                     sub_handles_.clear();
                     for (auto& [sid, t] : tracks_)
                       if (t->wanted) wanted.push_back(sid);
                   }
                   for (const auto& sid : wanted) send_subscription(sid, true);
                 },
                 [&](dt::ReceivedPacket& p) { on_packet(p.bytes); },
                 [&](livekit::DataTrackSubscriberHandles& h) {
                   // The whole table each time.
                   std::lock_guard lock(mutex_);
                   sub_handles_.clear();
                   for (const auto& [handle, published] : h.sub_handles()) {
                     if (handle < 1 || handle > 65535) continue;
                     auto it = tracks_.find(published.track_sid());
                     // Only what the announcing participant publishes counts.
                     if (it == tracks_.end() || it->second->publisher_sid != published.publisher_sid()) continue;
                     sub_handles_[static_cast<uint16_t>(handle)] = published.track_sid();
                   }
                 },
                 [&](dt::PublicationUpdates& u) { apply_updates(std::move(u)); },
             },
             input);
}

// Finds the track by the subscriber's handle, files the part under its frame, and goes on only
// when the frame is whole. The mutex is held from the lookup to the delivery, so frames reach the
// readers in the order they were completed.
void RemoteDataTrackManager::on_packet(const std::string& bytes) {
  auto packet = parse_data_track_packet(bytes);
  if (!packet) {
    TAVIX_DEBUG(kTarget, "unreadable data-track packet of {} bytes dropped", bytes.size());
    return;
  }
  std::lock_guard lock(mutex_);
  auto h = sub_handles_.find(packet->handle);
  if (h == sub_handles_.end()) return;
  auto it = tracks_.find(h->second);
  if (it == tracks_.end() || !it->second->wanted) return;
  auto& track = *it->second;
  if (track.last_delivered && !newer(packet->frame, *track.last_delivered)) return;  // late: already superseded
  auto partial = std::find_if(track.partials.begin(), track.partials.end(),
                              [&](const auto& p) { return p.frame == packet->frame; });
  if (partial == track.partials.end()) {
    // Makes room by giving up the frame that began arriving first. Without a bound, frames with a
    // lost packet would pile up, as nothing is sent again.
    if (track.partials.size() >= kPartialFrames) {
      track.partials.pop_front();
      ++dropped_;
    }
    track.partials.push_back({packet->frame, {}, std::nullopt, packet->key_index, packet->iv});
    partial = std::prev(track.partials.end());
  }
  if (packet->last) partial->last_index = packet->index;
  // A part beyond the known end can't belong to the frame, and would spoil the count that tells
  // when it is whole.
  if (partial->last_index && packet->index > *partial->last_index) return;
  // emplace keeps the first part with an index, so a duplicate packet doesn't raise the count.
  // With last index 2, the frame is whole once three parts are in, whatever their order.
  partial->parts.emplace(packet->index, std::move(packet->payload));
  if (!partial->last_index || partial->parts.size() != std::size_t{*partial->last_index} + 1) return;

  std::string frame;
  for (auto& [_, part] : partial->parts) frame += part;
  // Copied out because the loop below erases this partial.
  const auto number = partial->frame;
  const auto key_index = partial->key_index;
  const auto iv = partial->iv;
  // Frames older than this one can no longer be delivered in order.
  for (auto p = track.partials.begin(); p != track.partials.end();) {
    // If 10 completes while 9 and 11 are still partial, 9 is erased and counted as dropped, 10 is
    // erased without being counted, and 11 goes on collecting.
    if (p->frame == number || !newer(p->frame, number)) {
      if (p->frame != number) ++dropped_;
      p = track.partials.erase(p);
    } else {
      ++p;
    }
  }
  // Set before decryption, so a frame that fails to open still moves the mark; the older partials
  // have just been discarded anyway.
  track.last_delivered = number;
  // Either sign is enough to require opening. An unsealed frame on a track announced as encrypted
  // is dropped, not passed on as if it had been protected.
  if (key_index || track.encrypted) {
    if (!key_index || !encryption_) {
      ++dropped_;
      TAVIX_WARN(kTarget, "frame of {} without its encryption dropped", track.sid);
      return;
    }
    auto opened = encryption_->decrypt_data_packet(frame, iv, *key_index, track.publisher_identity);
    if (!opened) {
      ++dropped_;
      TAVIX_WARN(kTarget, "frame of {} that does not decrypt dropped", track.sid);
      return;
    }
    frame = std::move(*opened);
  }
  // The packet bound alone lets through up to 17 * 16000 = 272000 bytes, more than the 262144 a
  // frame may have, so the exact limit is checked on the opened frame.
  if (frame.size() > kMaxDataTrackFrameBytes) {
    ++dropped_;
    return;
  }
  deliver_locked(track, std::move(frame));
}

// Gives each open reader its own copy and forgets the closed ones on the way. The caller holds
// mutex_.
void RemoteDataTrackManager::deliver_locked(RemoteDataTrackState& track, std::string frame) {
  bool dropped = false;
  for (auto r = track.readers.begin(); r != track.readers.end();) {
    if (!(*r)->is_open()) {
      r = track.readers.erase(r);
      continue;
    }
    // A full reader keeps its older frames and misses this one, while the other readers still get
    // it. The counter goes up by one per frame, however many readers missed it.
    if (!(*r)->try_send(frame)) dropped = true;
    ++r;
  }
  if (dropped) ++dropped_;
}

}  // namespace tavix::room
