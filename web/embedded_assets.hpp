// The front end as linked into the executable: one read-only table of Brotli
// streams keyed by URL path. The table is generated at build time; the asset
// store (context/asset_store.hpp) does the lookup and decompression.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavix::web_assets {

// One file: the key (absolute path, e.g. "/main.html") and its compressed
// bytes, a single Brotli stream with a 22-bit window. Both live in static
// read-only data for the life of the process.
struct Entry {
  const char* key;
  std::size_t key_size;
  const std::uint8_t* value;
  std::size_t value_size;
};

// The CHD perfect-hash table over SipHash-1-3 (128-bit output, keys 0 and
// hash_key): entries[(d2 + f1 * d1 + f2) mod entry_count] with (d1, d2) =
// displacements[g mod displacement_count].
struct Table {
  std::uint64_t hash_key;
  const std::uint32_t (*displacements)[2];
  std::size_t displacement_count;
  const Entry* entries;
  std::size_t entry_count;
  std::size_t plain_total;  // sum of the files' plain sizes, for diagnostics
};

const Table& table();

}  // namespace tavix::web_assets
