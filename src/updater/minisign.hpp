#pragma once
// Minisign signature verification (Ed25519 through libsodium).
//
// A public key is "Ed" + an 8-byte key id + a 32-byte Ed25519 key, in Base64
// (optionally inside a .pub file with its untrusted comment line). A
// signature file has four lines: an untrusted comment, Base64 of the
// algorithm ("Ed": the file itself was signed, the legacy form; "ED": its
// BLAKE2b-512 hash was), the key id and the 64-byte signature, then
// "trusted comment: <text>" and Base64 of a global signature over the first
// signature followed by the trusted comment. Both signatures must verify, so
// the trusted comment cannot be altered either.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace tavix::updater {

struct MinisignPublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};
};

Result<MinisignPublicKey> parse_public_key(std::string_view text);
Result<MinisignSignature> parse_signature(std::string_view text);

// Verifies `message` against `signature_text`; yields the trusted comment.
Result<std::string> verify(const MinisignPublicKey& key, std::string_view signature_text, std::string_view message);

}  // namespace tavix::updater
