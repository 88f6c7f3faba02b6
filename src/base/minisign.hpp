#pragma once
// Minisign signature verification (Ed25519 through libsodium), shared by the
// updater and the plug-in registry.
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

namespace tavix::minisign {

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

// The same, with the kind of each failure beside its text, for callers that
// word their own messages (the plug-in registry).
enum class Fault {
  encoding,      // a line missing, bad Base64, or a key or signature of the wrong length
  algorithm,     // neither of the Ed25519 forms
  key_mismatch,  // the signature's key id is not the key's
  verification,  // the signature or the global signature is wrong
};
struct Failure {
  Fault fault;
  std::string text;
};
expected<MinisignPublicKey, Failure> parse_public_key_checked(std::string_view text);
expected<MinisignSignature, Failure> parse_signature_checked(std::string_view text);
expected<std::string, Failure> verify_checked(const MinisignPublicKey& key, std::string_view signature_text,
                                              std::string_view message);

}  // namespace tavix::minisign
