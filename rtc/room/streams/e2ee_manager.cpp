/*
 * Decides per track whether media frames get an encryption cryptor, and encrypts or decrypts data
 * packets with one shared cryptor. Subscribed and published tracks follow the same path: build a
 * cryptor under the state lock, then pass it to install, which wires its callbacks and stores it
 * by participant identity and track sid. The options given at construction drive all of this;
 * without them no cryptor is made. The state and the state-change handler have separate locks, and
 * no method here holds both at once.
 */
#include "rtc/room/streams/e2ee_manager.hpp"

#include "logging/log.hpp"
#include "logging/redact.hpp"
#include "rtc/rtc_engine/lk_runtime.hpp"

namespace tavix::room {

namespace {
constexpr const char* kTarget = "livekit::room::e2ee::manager";
}

// One matching feature is enough; an empty feature list gives false.
bool advertises_packet_trailer(const livekit::TrackInfo& info) {
  for (int f : info.packet_trailer_features())
    if (f == livekit::PTF_USER_TIMESTAMP || f == livekit::PTF_FRAME_ID) return true;
  return false;
}

E2eeManager::E2eeManager(std::optional<E2eeOptions> options, bool data_encryption_requested)
    : state_(std::make_shared<State>()) {
  // Without options there is no data packet cryptor, and a request for data encryption is not
  // recorded.
  if (options) {
    state_->data_packet_cryptor = rtc::DataPacketCryptor::create(rtc::EncryptionAlgorithm::AesGcm,
                                                                 options->key_provider);
    state_->enabled = true;
    state_->data_encryption_enabled = data_encryption_requested;
  }
  // Moved last, because the key provider is read from the options above.
  state_->options = std::move(options);
}

bool E2eeManager::enabled() const {
  std::lock_guard lock(state_->mutex);
  return state_->enabled && state_->options.has_value();
}

std::optional<rtc::KeyProvider> E2eeManager::key_provider() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->options) return std::nullopt;
  return state_->options->key_provider;
}

EncryptionType E2eeManager::encryption_type() const {
  std::lock_guard lock(state_->mutex);
  return state_->options ? state_->options->encryption_type : EncryptionType::None;
}

bool E2eeManager::data_encryption_enabled() const {
  std::lock_guard lock(state_->mutex);
  return state_->data_encryption_enabled;
}

std::size_t E2eeManager::frame_cryptors() const {
  std::lock_guard lock(state_->mutex);
  return state_->frame_cryptors.size();
}

bool E2eeManager::has_frame_cryptor(const std::string& identity, const std::string& sid) const {
  std::lock_guard lock(state_->mutex);
  return state_->frame_cryptors.contains({identity, sid});
}

// Replaces the handler for cryptors already installed too, since their callbacks look it up in the
// shared slot on each change.
void E2eeManager::set_state_changed(StateHandler handler) {
  std::lock_guard lock(state_changed_->mutex);
  state_changed_->handler = std::move(handler);
}

void E2eeManager::install(rtc::FrameCryptor cryptor, const std::optional<rtc::PacketTrailerHandler>& trailer,
                          const std::string& identity, const std::string& sid) {
  if (trailer) cryptor.attach_packet_trailer(*trailer);
  // The callback holds the slot, not the manager: after cleanup it finds
  // the slot empty.
  cryptor.on_state_change([slot = state_changed_](const std::string& participant_id, rtc::FrameCryptionState s) {
    // The handler runs with the slot locked, so cleanup on another thread waits for a running
    // call, and no call starts with the old handler once cleanup has cleared it.
    std::lock_guard lock(slot->mutex);
    if (slot->handler) slot->handler(participant_id, s);
  });
  std::lock_guard lock(state_->mutex);
  // The key is the pair, so one sid under two identities gives two entries. Installing the same
  // pair again replaces the earlier cryptor.
  state_->frame_cryptors.insert_or_assign({identity, sid}, std::move(cryptor));
}

// The packet trailer handler does not depend on encryption: an unencrypted video track that
// advertises the feature returns a handler and gets no cryptor, while an unencrypted audio track
// returns nothing.
std::optional<rtc::PacketTrailerHandler> E2eeManager::on_track_subscribed(const SubscribedTrack& track) {
  std::optional<rtc::PacketTrailerHandler> trailer;
  auto runtime = rtc_engine::LkRuntime::get();
  if (!runtime) return std::nullopt;
  // The neutralized copies go only to the log. The cryptor and the map key use the raw strings, so
  // lookups and removal must be given the raw ones as well.
  const auto who = logging::neutralize(track.participant_identity);
  const auto sid = logging::neutralize(track.track_sid);
  if (track.is_video) {
    if (!advertises_packet_trailer(track.info)) {
      TAVIX_DEBUG(kTarget,
                  "skipping packet_trailer handler for subscribed track {} from {} without advertised packet trailer "
                  "support",
                  sid, who);
    } else {
      trailer = rtc::PacketTrailerHandler::new_for_receiver(runtime->factory(), track.receiver);
      TAVIX_INFO(kTarget, "attached packet_trailer handler for subscribed track {} from {}", sid, who);
    }
  }
  std::optional<rtc::FrameCryptor> cryptor;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->options || track.publication_encryption == EncryptionType::None) return trailer;
    cryptor = rtc::FrameCryptor::new_for_rtp_receiver(runtime->factory(), track.participant_identity,
                                                      rtc::EncryptionAlgorithm::AesGcm, state_->options->key_provider,
                                                      track.receiver);
    cryptor->set_enabled(state_->enabled);
  }
  // install takes the state lock itself, so the block above has to release it first.
  install(std::move(*cryptor), trailer, track.participant_identity, track.track_sid);
  return trailer;
}

void E2eeManager::on_local_track_published(const PublishedTrack& track) {
  auto runtime = rtc_engine::LkRuntime::get();
  if (!runtime) return;
  const auto who = logging::neutralize(track.participant_identity);
  const auto sid = logging::neutralize(track.track_sid);
  if (track.is_video) {
    if (track.packet_trailer) TAVIX_INFO(kTarget, "packet_trailer enabled for published track {} from {}", sid, who);
    else TAVIX_INFO(kTarget, "packet_trailer not enabled for published track {} from {}", sid, who);
  }
  std::optional<rtc::FrameCryptor> cryptor;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->options || track.publication_encryption == EncryptionType::None) return;
    cryptor = rtc::FrameCryptor::new_for_rtp_sender(runtime->factory(), track.participant_identity,
                                                    rtc::EncryptionAlgorithm::AesGcm, state_->options->key_provider,
                                                    track.sender);
    cryptor->set_enabled(state_->enabled);
  }
  // A trailer handler set on a track that is not video is not attached.
  install(std::move(*cryptor), track.is_video ? track.packet_trailer : std::nullopt, track.participant_identity,
          track.track_sid);
}

// Removing a pair that was never installed does nothing.
void E2eeManager::remove_frame_cryptor(const std::string& identity, const std::string& sid) {
  TAVIX_DEBUG(kTarget, "removing frame cryptor for {}", logging::neutralize(identity));
  std::lock_guard lock(state_->mutex);
  state_->frame_cryptors.erase({identity, sid});
}

// Depends only on the cryptor's existence, not on the data encryption flag, so a caller that
// honours the flag must check it before calling.
Result<rtc::EncryptedPacket> E2eeManager::encrypt_data_packet(const std::vector<uint8_t>& payload,
                                                              const std::string& identity, uint32_t key_index) {
  std::lock_guard lock(state_->mutex);
  if (!state_->data_packet_cryptor) return fail("DataPacketCryptor is not initialized");
  return state_->data_packet_cryptor->encrypt(identity, key_index, payload);
}

// Nothing comes back both when there is no cryptor, which is silent, and when decryption fails,
// which is logged. A packet that decrypts to zero bytes still returns a value, an empty vector, so
// test the optional and not its size.
std::optional<std::vector<uint8_t>> E2eeManager::decrypt_data_packet(const std::vector<uint8_t>& value,
                                                                     const std::vector<uint8_t>& iv, uint32_t key_index,
                                                                     const std::string& identity) {
  std::lock_guard lock(state_->mutex);
  if (!state_->data_packet_cryptor) return std::nullopt;
  auto plain = state_->data_packet_cryptor->decrypt(identity, rtc::EncryptedPacket{value, iv, key_index});
  if (!plain) {
    TAVIX_WARN(kTarget, "handle_encrypted_data error: {}", logging::neutralize(plain.error()));
    return std::nullopt;
  }
  return std::move(*plain);
}

void E2eeManager::cleanup() {
  {
    std::lock_guard lock(state_->mutex);
    // Disabled before the map lets go of them.
    for (auto& [key, cryptor] : state_->frame_cryptors) cryptor.set_enabled(false);
    state_->frame_cryptors.clear();
  }
  // The options, enabled flag and data packet cryptor survive cleanup: enabled() answers as
  // before, and a track subscribed later can still get a cryptor, but state changes go unreported
  // until a handler is set again.
  std::lock_guard lock(state_changed_->mutex);
  state_changed_->handler = nullptr;
}

}  // namespace tavix::room
