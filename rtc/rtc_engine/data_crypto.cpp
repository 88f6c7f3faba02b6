/*
 * Seals the value of an outgoing data packet and opens a sealed one that arrives, reaching the
 * cipher through DataPacketEncryption. On the way out the value is copied into an
 * EncryptedPacketPayload, serialized and encrypted, and the result takes its place in the packet.
 * On the way in the same steps run backwards into a fresh packet. Two switches, in payload_of and
 * value_of, decide which kinds of value can make the trip, so a new kind needs a case in both.
 * Nothing is kept between packets here except the provider, its cryptor and the enabled flag.
 */
#include "rtc/rtc_engine/data_crypto.hpp"

namespace tavix::rtc_engine {

KeyProviderDataEncryption::KeyProviderDataEncryption(std::shared_ptr<e2ee::KeyProvider> provider, bool enabled)
    : provider_(std::move(provider)), enabled_(enabled) {
  // Tests the member, since the parameter was moved from above and is null by now. Without a
  // provider `cryptor_` stays null, which encrypting and decrypting both check first.
  if (provider_) cryptor_ = std::make_unique<e2ee::DataPacketCryptor>(e2ee::EncryptionAlgorithm::AesGcm, provider_);
}

uint32_t KeyProviderDataEncryption::key_index(const std::string& identity) const {
  // This 0 selects no key: without a provider there is no cryptor either, so encrypting fails
  // whatever the index.
  if (!provider_) return 0;
  return static_cast<uint32_t>(provider_->keys_for(identity)->current_index());
}

Result<e2ee::EncryptedPacket> KeyProviderDataEncryption::encrypt_data_packet(const std::string& plaintext,
                                                                             const std::string& identity,
                                                                             uint32_t key_index) {
  if (!cryptor_) return unexpected(std::string("DataPacketCryptor is not initialized"));
  // Checked before the narrowing below, which would turn 256 into 0 and seal with a different key
  // than the one asked for.
  if (key_index > 255) return unexpected("no key at index " + std::to_string(key_index));
  return cryptor_->encrypt(identity, static_cast<uint8_t>(key_index),
                           e2ee::ByteView(reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size()));
}

std::optional<std::string> KeyProviderDataEncryption::decrypt_data_packet(const std::string& ciphertext,
                                                                          const std::string& iv, uint32_t key_index,
                                                                          const std::string& identity) {
  // The index comes from the sender's packet, so it is bounded before the cast here too.
  if (!cryptor_ || key_index > 255) return std::nullopt;
  // Ciphertext and IV have the same type: swapping them would still compile and show only as
  // failed decryption.
  e2ee::EncryptedPacket packet{e2ee::Bytes(ciphertext.begin(), ciphertext.end()), e2ee::Bytes(iv.begin(), iv.end()),
                               static_cast<uint8_t>(key_index)};
  auto opened = cryptor_->decrypt(identity, packet);
  if (!opened) return std::nullopt;
  return std::string(opened->begin(), opened->end());
}

// The inverse of `wire_type`. An unknown number such as 3 gives None just as 0 does, so
// `decrypt_packet_value` then reports the manager's type for it.
EncryptionType encryption_type_from_wire(int value) {
  switch (value) {
    case 1: return EncryptionType::Gcm;
    case 2: return EncryptionType::Custom;
    default: return EncryptionType::None;
  }
}

namespace {
// The encrypted form of a value, when it has one.
std::optional<livekit::EncryptedPacketPayload> payload_of(const livekit::DataPacket& packet) {
  using P = livekit::DataPacket;
  // Filled by copying, because the packet must keep its value if encryption fails later.
  livekit::EncryptedPacketPayload out;
  switch (packet.value_case()) {
    case P::kUser: *out.mutable_user() = packet.user(); break;
    case P::kChatMessage: *out.mutable_chat_message() = packet.chat_message(); break;
    case P::kRpcRequest: *out.mutable_rpc_request() = packet.rpc_request(); break;
    case P::kRpcAck: *out.mutable_rpc_ack() = packet.rpc_ack(); break;
    case P::kRpcResponse: *out.mutable_rpc_response() = packet.rpc_response(); break;
    case P::kStreamHeader: *out.mutable_stream_header() = packet.stream_header(); break;
    case P::kStreamChunk: *out.mutable_stream_chunk() = packet.stream_chunk(); break;
    case P::kStreamTrailer: *out.mutable_stream_trailer() = packet.stream_trailer(); break;
    // An already sealed packet lands here as well, so it is never sealed a second time.
    default: return std::nullopt;
  }
  return out;
}

// False when the payload holds no value.
bool value_of(livekit::EncryptedPacketPayload& payload, livekit::DataPacket& into) {
  using E = livekit::EncryptedPacketPayload;
  // Swapping avoids copying the contents but empties the payload, which the caller must not read
  // afterwards.
  switch (payload.value_case()) {
    case E::kUser: into.mutable_user()->Swap(payload.mutable_user()); return true;
    case E::kChatMessage: into.mutable_chat_message()->Swap(payload.mutable_chat_message()); return true;
    case E::kRpcRequest: into.mutable_rpc_request()->Swap(payload.mutable_rpc_request()); return true;
    case E::kRpcAck: into.mutable_rpc_ack()->Swap(payload.mutable_rpc_ack()); return true;
    case E::kRpcResponse: into.mutable_rpc_response()->Swap(payload.mutable_rpc_response()); return true;
    case E::kStreamHeader: into.mutable_stream_header()->Swap(payload.mutable_stream_header()); return true;
    case E::kStreamChunk: into.mutable_stream_chunk()->Swap(payload.mutable_stream_chunk()); return true;
    case E::kStreamTrailer: into.mutable_stream_trailer()->Swap(payload.mutable_stream_trailer()); return true;
    default: return false;
  }
}

livekit::Encryption_Type wire_type(EncryptionType type) {
  switch (type) {
    case EncryptionType::Gcm: return livekit::Encryption_Type_GCM;
    case EncryptionType::Custom: return livekit::Encryption_Type_CUSTOM;
    default: return livekit::Encryption_Type_NONE;
  }
}
}  // namespace

EngineResult<> encrypt_packet_value(livekit::DataPacket& packet, DataPacketEncryption* encryption,
                                    const std::string& identity) {
  // Success does not mean sealed: here, and for a kind without an encrypted form, the packet keeps
  // its plain value.
  if (!encryption || packet.value_case() == livekit::DataPacket::VALUE_NOT_SET ||
      !encryption->data_encryption_enabled())
    return {};
  auto payload = payload_of(packet);
  if (!payload) return {};
  std::string plaintext = payload->SerializeAsString();
  uint32_t key_index = encryption->key_index(identity);
  auto sealed = encryption->encrypt_data_packet(plaintext, identity, key_index);
  if (!sealed) return unexpected(EngineError::internal("Failed to encrypt data packet: " + sealed.error()));
  // Comes after the last step that can fail, since setting this member of the oneof destroys the
  // plain value.
  auto* out = packet.mutable_encrypted_packet();  // replaces the plain value
  out->set_encryption_type(wire_type(encryption->encryption_type()));
  out->set_iv(std::string(sealed->iv.begin(), sealed->iv.end()));
  // Taken from the sealed result, so the receiver is told the index that goes with this
  // ciphertext.
  out->set_key_index(sealed->key_index);
  out->set_encrypted_value(std::string(sealed->data.begin(), sealed->data.end()));
  return {};
}

Result<Decrypted> decrypt_packet_value(const livekit::EncryptedPacket& encrypted, DataPacketEncryption* encryption,
                                       const std::string& identity) {
  if (!encryption) return unexpected(std::string("Received encrypted data packet but E2EE is not enabled"));
  Decrypted out;
  // The browser SDK leaves the type of what it seals unset: a packet that
  // opened was sealed all the same, with the cipher that opened it, and must
  // not pass for one that came in the clear.
  out.encryption_type = encryption_type_from_wire(encrypted.encryption_type());
  // Must run after the wire's type is read, so that a known type there wins over the manager's.
  if (out.encryption_type == EncryptionType::None) out.encryption_type = encryption->encryption_type();
  auto plaintext = encryption->decrypt_data_packet(encrypted.encrypted_value(), encrypted.iv(), encrypted.key_index(),
                                                   identity);
  if (!plaintext) return unexpected("Failed to decrypt data packet from " + identity);
  livekit::EncryptedPacketPayload payload;
  if (!payload.ParseFromString(*plaintext))
    return unexpected(std::string("Failed to decode decrypted payload: malformed protobuf"));
  // Parsing alone is not enough: zero bytes are a valid protobuf message with no value set, and
  // are turned down here.
  if (!value_of(payload, out.value)) return unexpected(std::string("Failed to decrypt encrypted payload"));
  return out;
}

}  // namespace tavix::rtc_engine
