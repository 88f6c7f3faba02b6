/*
 * Turns a page request into an answer: the URL path becomes a key, the key is looked up in a
 * perfect-hash table, the entry's Brotli stream is decompressed and a content type is chosen. The
 * serve function drives this chain and tries further keys until one yields bytes, so a stream that
 * fails to decompress counts as a miss, like an absent key. The table is only read, and working
 * state lives in locals.
 */
#include "context/asset_store.hpp"

#include <brotli/decode.h>

#include <array>
#include <cstring>

#include "context/siphash.hpp"

namespace tavix::context {

// Built on the first call; the language makes that initialisation happen once even when threads
// race for it.
const AssetStore& AssetStore::embedded() {
  static const AssetStore store(web_assets::table());
  return store;
}

// The upper half of h1 picks a displacement pair, which then steers f1 and f2 to one slot. With f1
// = 5, f2 = 7 and the pair {2, 3}, mixed is 3 + 5 * 2 + 7 = 20, and among 8 entries that is slot
// 4.
const web_assets::Entry* AssetStore::find(std::string_view key) const {
  const auto& t = *table_;
  // Both counts are divisors below, so an empty table has to leave here.
  if (t.entry_count == 0 || t.displacement_count == 0) return nullptr;
  const auto [h1, h2] = siphash13_128(0, t.hash_key, key);
  const auto g = static_cast<std::uint32_t>(h1 >> 32);
  const auto f1 = static_cast<std::uint32_t>(h1);
  const auto f2 = static_cast<std::uint32_t>(h2);
  const auto& d = t.displacements[g % t.displacement_count];
  // Sum and product wrap at 32 bits before the final reduction.
  const std::uint32_t mixed = d[1] + f1 * d[0] + f2;
  const auto& entry = t.entries[mixed % t.entry_count];
  // An absent key also lands on some slot, so only the full comparison proves a hit. Sizes go
  // first, which keeps memcmp within both keys.
  if (entry.key_size != key.size() || std::memcmp(entry.key, key.data(), key.size()) != 0) return nullptr;
  return &entry;
}

std::optional<std::string> AssetStore::get(std::string_view key) const {
  const auto* entry = find(key);
  if (entry == nullptr) return std::nullopt;
  return brotli_decompress(entry->value, entry->value_size);
}

std::optional<std::string> brotli_decompress(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kPiece = 4096;
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  out.reserve(size);
  std::array<std::uint8_t, kPiece> piece{};
  std::size_t offset = 0;
  // Stays empty unless the stream ends properly, so partial output is never returned.
  std::optional<std::string> result;
  for (;;) {
    // The decoder may stop with input left over when the output piece is full. The offset moves
    // only by what was consumed, so the rest is offered again. A 10000-byte stream goes in as
    // 4096, 4096 and 1808 bytes if each piece is taken whole.
    std::size_t available_in = std::min(kPiece, size - offset);
    const std::uint8_t* next_in = data + offset;
    std::size_t available_out = piece.size();
    std::uint8_t* next_out = piece.data();
    const auto status = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out,
                                                      nullptr);
    offset = static_cast<std::size_t>(next_in - data);
    out.append(reinterpret_cast<const char*>(piece.data()), piece.size() - available_out);
    if (status == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream mean the asset is not what was stored.
      if (offset == size) result = std::move(out);
      break;
    }
    if (status == BROTLI_DECODER_RESULT_ERROR) break;
    if (status == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && offset == size) break;  // ends early
  }
  // Each break above leads here, so the decoder is destroyed after success and failure alike.
  BrotliDecoderDestroyInstance(state);
  return result;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass: "%2541" becomes "%41", not "A". A "%" without two hex digits after it
// is copied as it stands.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The dot is sought only after the last slash, so "/a.b/c" has no extension.
std::string_view extension_of(std::string_view key) {
  const auto slash = key.find_last_of('/');
  const auto name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

bool starts_with_bytes(std::string_view bytes, std::string_view magic) {
  return bytes.size() >= magic.size() && bytes.substr(0, magic.size()) == magic;
}

// Binary formats recognised by their first bytes. Text is never sniffed.
std::optional<std::string> sniff(std::string_view bytes) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the literal's full length; without it, signatures containing a zero byte
  // would be cut there.
  if (starts_with_bytes(bytes, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts_with_bytes(bytes, "\xff\xd8\xff"sv)) return "image/jpeg";
  if (starts_with_bytes(bytes, "GIF87a"sv) || starts_with_bytes(bytes, "GIF89a"sv)) return "image/gif";
  // RIFF is a container shared by other formats, so bytes 8 to 11 must name WEBP as well.
  if (bytes.size() >= 12 && starts_with_bytes(bytes, "RIFF"sv) && bytes.substr(8, 4) == "WEBP"sv) return "image/webp";
  if (starts_with_bytes(bytes, "wOFF"sv) || starts_with_bytes(bytes, "wOF2"sv)) return "application/font-woff";
  if (starts_with_bytes(bytes, "\x00\x01\x00\x00\x00"sv)) return "application/font-sfnt";
  if (starts_with_bytes(bytes, "OTTO"sv)) return "application/font-sfnt";
  if (starts_with_bytes(bytes, "%PDF"sv)) return "application/pdf";
  // The literal is split because "a" is a hex digit and would otherwise be absorbed into the \x00
  // escape.
  if (starts_with_bytes(bytes,
                        "\x00"
                        "asm"sv))
    return "application/wasm";
  if (starts_with_bytes(bytes, "\x1f\x8b"sv)) return "application/gzip";
  if (starts_with_bytes(bytes, "PK\x03\x04"sv)) return "application/zip";
  if (starts_with_bytes(bytes, "\x00\x00\x01\x00"sv)) return "image/vnd.microsoft.icon";
  return std::nullopt;
}

}  // namespace

// For example, "/docs%2F./a/" loses its last slash, decodes to "/docs/./a" and ends as "/docs/a".
// Splitting comes after decoding, so an encoded slash separates components too.
std::string asset_key_for_path(std::string_view url_path) {
  std::string_view trimmed = url_path;
  if (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string path = percent_decode(trimmed);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  std::string key;
  std::size_t start = 0;
  // The bound is inclusive because start can equal the size after a trailing separator; that last
  // component is empty and is dropped.
  while (start <= path.size()) {
    auto stop = path.find_first_of("/\\", start);
    if (stop == std::string::npos) stop = path.size();
    const std::string_view component(path.data() + start, stop - start);
    if (!component.empty() && component != ".") {
      key.push_back('/');
      key.append(component);
    }
    start = stop + 1;
  }
  // Reached with no component left, as for "/."; a plain "/" has already become "/index.html".
  return key.empty() ? "/" : key;
}

// Content wins over the name: PNG bytes under "/a.css" are answered as image/png.
std::string mime_type_for(std::string_view key, std::string_view bytes) {
  if (!ends_with(key, ".svg")) {
    if (auto sniffed = sniff(bytes); sniffed && *sniffed != "text/plain") return *sniffed;
  }
  const auto ext = extension_of(key);
  if (ext.empty() || ext == "bin") return "application/octet-stream";
  if (ext == "css" || ext == "less" || ext == "sass" || ext == "styl") return "text/css";
  if (ext == "csv") return "text/csv";
  if (ext == "html") return "text/html";
  if (ext == "ico") return "image/vnd.microsoft.icon";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "json") return "application/json";
  if (ext == "jsonld") return "application/ld+json";
  if (ext == "mp4") return "video/mp4";
  if (ext == "rtf") return "application/rtf";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "txt") return "text/plain";
  // An unknown extension is treated as a page, whereas a key with no extension got
  // application/octet-stream above.
  return "text/html";
}

ServeResult serve(const AssetStore& store, std::string_view url_path, std::string_view content_security_policy) {
  ServeResult result;
  // The key has at least its leading "/", so the substr(1) below stays in range.
  const std::string key = asset_key_for_path(url_path);
  // The path as the log lines name it: the key without its leading "/".
  const std::string path = key.substr(1);
  auto found = [&](const std::string& k) -> bool {
    auto bytes = store.get(k);
    if (!bytes) return false;
    ServedAsset asset;
    asset.key = k;
    // Must come before the move on the next line, since sniffing reads the bytes.
    asset.mime = mime_type_for(k, *bytes);
    asset.bytes = std::move(*bytes);
    if (ends_with(k, ".html")) asset.content_security_policy = std::string(content_security_policy);
    result.asset = std::move(asset);
    return true;
  };
  if (found(key)) return result;
  // Each line is recorded before its attempt. "/main" found as "/main.html" leaves one line; a
  // request that ends at index.html leaves three.
  result.fallbacks.push_back("Asset `" + path + "` not found; fallback to " + path + ".html");
  if (found(key + ".html")) return result;
  result.fallbacks.push_back("Asset `" + path + "` not found; fallback to " + path + "/index.html");
  if (found(key + "/index.html")) return result;
  result.fallbacks.push_back("Asset `" + path + "` not found; fallback to index.html");
  // The result is not tested: if this misses too, the asset simply stays none.
  found("/index.html");
  return result;
}

}  // namespace tavix::context
