/*
 * Parses minisign public keys and signature texts and verifies a message against them with
 * libsodium. The checked functions do the work and report a fault kind with each text; the plain
 * ones call them and keep the text alone. Verification parses the signature, compares key ids,
 * checks the signature over the message or its hash, then checks the global signature, and stops
 * at the first failure.
 */
#include "base/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "base/base64.hpp"
#include "base/unicode.hpp"

namespace tavix::minisign {
namespace {

// Splits into views of `text`, which must outlive them. Blank lines at the end are dropped but
// inner ones stay, since the callers judge a file by its line count: "a\r\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The bound includes `text.size()` so that what follows the last newline is taken as a line too,
  // even when it is empty.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = end + 1;
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

bool sodium_ready() {
  // `sodium_init` returns 1 when the library was already initialised, so only a negative result is
  // a failure. The static runs it once, even with several threads calling.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

unexpected<Failure> refuse(Fault fault, std::string text) { return unexpected(Failure{fault, std::move(text)}); }

template <class T>
Result<T> plain(expected<T, Failure> r) {
  if (!r) return fail(std::move(r.error().text));
  return std::move(*r);
}

}  // namespace

Result<MinisignPublicKey> parse_public_key(std::string_view text) { return plain(parse_public_key_checked(text)); }
Result<MinisignSignature> parse_signature(std::string_view text) { return plain(parse_signature_checked(text)); }
Result<std::string> verify(const MinisignPublicKey& key, std::string_view signature_text, std::string_view message) {
  return plain(verify_checked(key, signature_text, message));
}

expected<MinisignPublicKey, Failure> parse_public_key_checked(std::string_view text) {
  auto lines = lines_of(trim_white_space(text));
  if (lines.empty()) return refuse(Fault::encoding, "empty public key");
  // The key is on the last line in both accepted forms: a bare Base64 line, or a comment line
  // followed by it.
  std::string_view b64 = lines.back();
  if (lines.size() == 2 && !lines[0].starts_with("untrusted comment:"))
    return refuse(Fault::encoding, "malformed public key file");
  if (lines.size() > 2) return refuse(Fault::encoding, "malformed public key file");
  auto raw = base64_decode(trim_white_space(b64));
  // 2 algorithm bytes, 8 of key id and 32 of key make 42, which also keeps the fixed-size copies
  // below within the buffer.
  if (!raw || raw->size() != 42) return refuse(Fault::encoding, "public key is not valid base64 of 42 bytes");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return refuse(Fault::algorithm, "unsupported public key algorithm");
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

expected<MinisignSignature, Failure> parse_signature_checked(std::string_view text) {
  // Unlike a public key, the text is not trimmed first, so a blank line at the top counts as a
  // fifth line and is refused.
  auto lines = lines_of(text);
  if (lines.size() != 4) return refuse(Fault::encoding, "signature must have four lines");
  if (!lines[0].starts_with("untrusted comment:"))
    return refuse(Fault::encoding, "signature lacks its untrusted comment");
  auto sig = base64_decode(lines[1]);
  // 2 algorithm bytes, 8 of key id and 64 of signature make 74.
  if (!sig || sig->size() != 74) return refuse(Fault::encoding, "signature is not valid base64 of 74 bytes");
  MinisignSignature out;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    out.prehashed = false;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    out.prehashed = true;
  } else {
    return refuse(Fault::algorithm, "unsupported signature algorithm");
  }
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  constexpr std::string_view prefix = "trusted comment: ";
  if (!lines[2].starts_with(prefix)) return refuse(Fault::encoding, "signature lacks its trusted comment");
  // The comment is stored without its prefix, because the global signature covers just the text
  // after it.
  out.trusted_comment = std::string(lines[2].substr(prefix.size()));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64)
    return refuse(Fault::encoding, "global signature is not valid base64 of 64 bytes");
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}

expected<std::string, Failure> verify_checked(const MinisignPublicKey& key, std::string_view signature_text,
                                              std::string_view message) {
  if (!sodium_ready()) return refuse(Fault::verification, "libsodium could not start");
  auto sig = parse_signature_checked(signature_text);
  if (!sig) return unexpected(sig.error());
  // Comparing ids first gives a wrong key its own fault instead of a plain signature mismatch. A
  // matching id proves nothing by itself; the two checks below decide.
  if (sig->key_id != key.key_id) return refuse(Fault::key_mismatch, "signature was made with a different key");

  std::vector<unsigned char> signed_bytes;
  if (sig->prehashed) {
    // The hash must be the full 64 bytes and unkeyed, as that digest is what a prehashed signature
    // signs.
    signed_bytes.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash(signed_bytes.data(), signed_bytes.size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), nullptr, 0);
  } else {
    signed_bytes.assign(message.begin(), message.end());
  }
  if (crypto_sign_verify_detached(sig->signature.data(), signed_bytes.data(), signed_bytes.size(), key.key.data()) != 0)
    return refuse(Fault::verification, "signature does not match the file");

  // Rebuilds the globally signed bytes: the 64 signature bytes, then the comment, with nothing
  // between them.
  std::vector<unsigned char> global(sig->signature.begin(), sig->signature.end());
  global.insert(global.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
  if (crypto_sign_verify_detached(sig->global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
    return refuse(Fault::verification, "trusted comment signature does not match");
  return sig->trusted_comment;
}

}  // namespace tavix::minisign
