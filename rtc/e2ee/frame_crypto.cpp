#include "rtc/e2ee/frame_crypto.hpp"

#include <algorithm>

namespace tavix::e2ee {
namespace {

// With one bit of the PPS id encrypted, each attempt keeps it readable with
// probability 1/2: after 16 the frame goes out as it is.
constexpr int kMaxPpsIdAttempts = 16;

uint32_t random_u32() {
  const Bytes b = random_bytes(4);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

bool ends_with(ByteView data, ByteView suffix) {
  return data.size() >= suffix.size() &&
         std::equal(suffix.begin(), suffix.end(), data.end() - static_cast<long>(suffix.size()));
}

}  // namespace

std::optional<Bytes> seal(EncryptionAlgorithm algorithm, ByteView key, ByteView iv, ByteView aad, ByteView plaintext) {
  if (algorithm != EncryptionAlgorithm::AesGcm) return std::nullopt;
  return aes_gcm_seal(key, iv, aad, plaintext);
}

std::optional<Bytes> open(EncryptionAlgorithm algorithm, ByteView key, ByteView iv, ByteView aad, ByteView ciphertext) {
  if (algorithm != EncryptionAlgorithm::AesGcm) return std::nullopt;
  return aes_gcm_open(key, iv, aad, ciphertext);
}

std::optional<Opened> open_with_ratchet(ParticipantKeys& keys, int index, const KeySetPtr& key_set,
                                        const std::function<std::optional<Bytes>(ByteView key)>& attempt) {
  if (!key_set) return std::nullopt;
  if (auto plain = attempt(key_set->encryption_key)) return Opened{std::move(*plain), false};
  KeyMaterial material = key_set->material;
  for (int step = 0; step < keys.options().ratchet_window_size; ++step) {
    auto next = ratchet_material(material, keys.options());
    if (!next) return std::nullopt;
    auto candidate = derive_key_set(*next, keys.options());
    if (!candidate) return std::nullopt;
    if (auto plain = attempt(candidate->encryption_key)) {
      // A key set or ratcheted meanwhile by someone else is left alone.
      keys.replace_key_set(index, key_set, candidate);
      return Opened{std::move(*plain), true};
    }
    material = std::move(*next);
  }
  return std::nullopt;
}

FrameCrypto::FrameCrypto(TransformDirection direction, std::string participant_id, EncryptionAlgorithm algorithm,
                         std::shared_ptr<KeyProvider> key_provider)
    : direction_(direction),
      participant_id_(std::move(participant_id)),
      algorithm_(algorithm),
      key_provider_(std::move(key_provider)),
      keys_(key_provider_->keys_for(participant_id_)) {}

void FrameCrypto::set_state_callback(StateCallback callback) {
  StateCallback previous;
  {
    std::lock_guard lock(state_mutex_);
    previous = std::move(callback_);
    callback_ = std::move(callback);
  }
  // `previous` goes here, outside the lock, in case it owns something whose
  // release calls back in.
}

FrameCryptionState FrameCrypto::last_state() const {
  std::lock_guard lock(state_mutex_);
  return last_state_;
}

void FrameCrypto::report(FrameCryptionState state) {
  std::lock_guard lock(state_mutex_);
  if (state == last_state_) return;
  last_state_ = state;
  if (callback_) callback_(participant_id_, state);
}

uint32_t FrameCrypto::next_send_count(uint32_t ssrc) {
  auto [it, inserted] = send_counts_.try_emplace(ssrc, 0);
  // Like an RTP sequence number, the count starts at a random value.
  if (inserted) it->second = random_u32() % 0xffff;
  return it->second++;
}

FrameOutcome FrameCrypto::transform(ByteView frame, const FrameInfo& info) {
  // Empty frames (audio DTX) carry nothing to hide.
  if (frame.empty() || !enabled()) return {};
  return direction_ == TransformDirection::Send ? encrypt(frame, info) : decrypt(frame, info);
}

FrameOutcome FrameCrypto::encrypt(ByteView frame, const FrameInfo& info) {
  const int key_index = keys_->current_index();
  const KeySetPtr key_set = keys_->key_set(key_index);
  if (!key_set) {
    report(FrameCryptionState::MissingKey);
    return {FrameOutcome::Action::Drop, {}};
  }
  auto clear = clear_part(info.kind, info.codec, info.key_frame, frame);
  if (!clear || clear->bytes > frame.size()) {
    report(FrameCryptionState::EncryptionFailed);
    return {FrameOutcome::Action::Drop, {}};
  }
  Bytes header(frame.begin(), frame.begin() + static_cast<long>(clear->bytes));
  // The receiving depacketizer rebuilds NAL units with 4-byte start codes,
  // so the header is sent (and authenticated) in that form.
  if (clear->nalu) header = normalize_annexb_start_codes(header);
  const ByteView plaintext = frame.subspan(clear->bytes);

  // Chrome reads pic_parameter_set_id of an H.264 IDR slice before it
  // decrypts, and drops the key frame when the id names an unknown PPS. The
  // id may lie past the clear bytes, so encrypt again with a fresh IV until
  // the sent bits still read as the true id.
  const std::size_t slice_start = clear->bytes >= 2 ? clear->bytes - 2 : 0;
  const auto pps_id = clear->nalu ? parse_h264_idr_pps_id(frame.subspan(slice_start)) : std::nullopt;

  Bytes iv = frame_iv(info.ssrc, info.timestamp, next_send_count(info.ssrc));
  std::optional<Bytes> ciphertext;
  for (int attempt = 1;; ++attempt) {
    ciphertext = seal(algorithm_, key_set->encryption_key, iv, header, plaintext);
    if (!ciphertext) {
      report(FrameCryptionState::EncryptionFailed);
      return {FrameOutcome::Action::Drop, {}};
    }
    if (!pps_id || attempt == kMaxPpsIdAttempts) break;
    // Escaping works byte by byte, so the first 16 escaped bytes are the
    // start of the escaped frame.
    Bytes sent(frame.begin() + static_cast<long>(slice_start), frame.begin() + static_cast<long>(slice_start + 2));
    const Bytes escaped = write_rbsp(ByteView(*ciphertext).first(16));
    sent.insert(sent.end(), escaped.begin(), escaped.end());
    if (parse_h264_idr_pps_id(sent) == pps_id) break;
    iv = frame_iv(info.ssrc, info.timestamp, next_send_count(info.ssrc));
  }
  report(FrameCryptionState::Ok);
  return {FrameOutcome::Action::Replace,
          assemble_frame(header, *ciphertext, iv, static_cast<uint8_t>(key_index), clear->nalu)};
}

FrameOutcome FrameCrypto::decrypt(ByteView frame, const FrameInfo& info) {
  const Bytes sif = key_provider_->sif_trailer();
  if (!sif.empty() && ends_with(frame, sif)) {
    // Frames the media server injects in clear end in the trailer; only the
    // few known tiny payloads may pass that way.
    const ByteView payload = frame.first(frame.size() - sif.size());
    if (!is_known_sif_payload(payload)) return {FrameOutcome::Action::Drop, {}};
    return {FrameOutcome::Action::Replace, Bytes(payload.begin(), payload.end())};
  }

  const int key_index = frame.back();
  if (key_index >= keys_->ring_size()) {
    report(FrameCryptionState::MissingKey);
    return {FrameOutcome::Action::Drop, {}};
  }
  // A key that failed too often in a row is given up on until it is set
  // again; its frames are dropped unread.
  if (keys_->has_invalid_key(key_index)) return {FrameOutcome::Action::Drop, {}};
  const KeySetPtr key_set = keys_->key_set(key_index);
  if (!key_set) {
    keys_->decryption_failure(key_index);
    report(FrameCryptionState::MissingKey);
    return {FrameOutcome::Action::Drop, {}};
  }

  auto clear = clear_part(info.kind, info.codec, info.key_frame, frame);
  std::optional<SealedParts> parts;
  if (clear) parts = split_frame(frame, *clear);
  std::optional<Opened> opened;
  if (parts) {
    opened = open_with_ratchet(*keys_, key_index, key_set, [&](ByteView key) {
      return open(algorithm_, key, parts->iv_view(), parts->header_view(), parts->ciphertext_view());
    });
  }
  if (!opened) {
    keys_->decryption_failure(key_index);
    report(FrameCryptionState::DecryptionFailed);
    return {FrameOutcome::Action::Drop, {}};
  }
  keys_->decryption_success(key_index);
  report(opened->ratcheted ? FrameCryptionState::KeyRatcheted : FrameCryptionState::Ok);
  Bytes out(parts->header_view().begin(), parts->header_view().end());
  out.insert(out.end(), opened->plaintext.begin(), opened->plaintext.end());
  return {FrameOutcome::Action::Replace, std::move(out)};
}

}  // namespace tavix::e2ee
