#pragma once
// The embedded asset store: the front end's files as Brotli streams in a CHD
// perfect-hash table (web/embedded_assets.hpp), the path rules by which a page
// request becomes a key, and the content types the shell answers with.
//
// The store is read-only; any thread may look up and decompress at once (each
// decompression has its own decoder and buffer). Nothing is cached.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/embedded_assets.hpp"

namespace tavix::context {

class AssetStore {
 public:
  // `table` is not owned; it must outlive the store (the embedded one is static).
  explicit AssetStore(const web_assets::Table& table) : table_(&table) {}

  // The store over the assets linked into this executable.
  static const AssetStore& embedded();

  // The entry for exactly this key, or null. One SipHash and one comparison;
  // no allocation.
  const web_assets::Entry* find(std::string_view key) const;

  // The file's plain bytes, or none when the key is absent or its stream is
  // corrupt or truncated.
  std::optional<std::string> get(std::string_view key) const;

  // The entries in table order.
  const web_assets::Entry* begin() const { return table_->entries; }
  const web_assets::Entry* end() const { return table_->entries + table_->entry_count; }
  std::size_t size() const { return table_->entry_count; }

  // Content-policy hashes: none, since no directive may be changed.
  std::vector<std::string> global_hashes() const { return {}; }
  std::optional<std::vector<std::string>> page_hashes(std::string_view) const { return std::nullopt; }

 private:
  const web_assets::Table* table_;
};

// Decompresses one Brotli stream in pieces of at most 4096 bytes in and out.
std::optional<std::string> brotli_decompress(const std::uint8_t* data, std::size_t size);

// Steps 1 to 3 of the request rule: one trailing "/" off, percent-decoded,
// "index.html" for the empty path, components joined by "/" (a backslash
// separates like a slash; empty and "." components dropped; ".." kept).
std::string asset_key_for_path(std::string_view url_path);

// The content type for a resolved key: sniffed from the bytes unless the key
// ends in ".svg", else from the extension.
std::string mime_type_for(std::string_view key, std::string_view bytes);

struct ServedAsset {
  std::string key;  // the key that was found, e.g. "/main.html" for "/main"
  std::string mime;
  std::string bytes;
  // The "Content-Security-Policy" value for pages (".html" keys), else none.
  std::optional<std::string> content_security_policy;
};

struct ServeResult {
  std::optional<ServedAsset> asset;  // none: not found, even /index.html
  // Debug-level lines for each fallback taken, in order; the caller logs them
  // (and an error line when `asset` is none).
  std::vector<std::string> fallbacks;
};

// The shell's app protocol: the path of a request URL to the asset to answer
// with, through the ".html", "/index.html" and "index.html" fallbacks.
ServeResult serve(const AssetStore& store, std::string_view url_path, std::string_view content_security_policy);

}  // namespace tavix::context
