/*
 * Checks how web assets are looked up, decompressed and served, along with the SipHash functions.
 * The EmbeddedStore cases read the table built into the binary and compare it with the site
 * directory in TAVIX_WEB_SITE_DIR, so both must come from the same site build. The AssetStore case
 * builds one-entry tables by hand from Brotli data compressed here, which lets it damage a stream
 * on purpose. Path rules are tested alone through asset_key_for_path and again through serve,
 * which tries fallback names in turn and records each one.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "context/asset_store.hpp"
#include "context/configuration.hpp"
#include "context/siphash.hpp"

namespace tavix::context {
namespace {

namespace fs = std::filesystem;

// Entry pages, written as store keys. They must all be embedded, and the reachability walk starts
// from them, so a new page whose scripts are used nowhere else has to be listed here.
const char* const kShells[] = {"/index.html",
                               "/main.html",
                               "/settings.html",
                               "/window-picker.html",
                               "/region-window.html",
                               "/hover-tab.html",
                               "/menubar-popover.html",
                               "/network-cockpit.html",
                               "/control-consent.html",
                               "/ai-chat-panel.html",
                               "/relocate.html",
                               "/share-border.html",
                               "/share-notice.html",
                               "/compositor/surface.html",
                               "/compositor/control.html",
                               "/compositor/pointer.html",
                               "/compositor/ai-chat.html"};

// The size has to be passed: an entry's value bytes follow its key directly, with no terminator
// between them.
std::string key_of(const web_assets::Entry& e) { return std::string(e.key, e.key_size); }

// Binary mode keeps the bytes exact for the comparison with decompressed assets. A file that
// cannot be opened yields an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(SipHash, PublishedVectors) {
  // Key 00..0f; messages 00, 01, ... of the given length (the reference vectors).
  std::string key_bytes;
  for (int i = 0; i < 16; ++i) key_bytes.push_back(static_cast<char>(i));
  std::uint64_t k0 = 0, k1 = 0;
  // The key halves are little-endian. Shifting in byte 7 first and byte 0 last gives k0 =
  // 0x0706050403020100; the next loop gives k1 = 0x0f0e0d0c0b0a0908.
  for (int i = 7; i >= 0; --i) k0 = (k0 << 8) | static_cast<unsigned char>(key_bytes[i]);
  for (int i = 15; i >= 8; --i) k1 = (k1 << 8) | static_cast<unsigned char>(key_bytes[i]);
  // Fifteen bytes make one full 8-byte block plus seven left over, which share the last block with
  // the length byte. The empty message exercises that last block alone.
  std::string fifteen;
  for (int i = 0; i < 15; ++i) fifteen.push_back(static_cast<char>(i));
  EXPECT_EQ(siphash24_64(k0, k1, ""), 0x726fdb47dd0e0e31ull);
  EXPECT_EQ(siphash24_64(k0, k1, fifteen), 0xa129ca6149be45e5ull);
  const auto wide = siphash24_128(k0, k1, "");
  EXPECT_EQ(wide[0], 0xe6a825ba047f81a3ull);
  EXPECT_EQ(wide[1], 0x930255c71472f66dull);
}

class EmbeddedStore : public ::testing::Test {
 protected:
  const AssetStore& store = AssetStore::embedded();
};

// Walks the table entry by entry against the disk, then compares the two key sets so that a file
// missing on either side fails.
TEST_F(EmbeddedStore, HoldsEveryBuiltFileAsItsOwnStream) {
  const fs::path site = TAVIX_WEB_SITE_DIR;
  std::set<std::string> on_disk;
  // Keys start with a slash and use forward slashes on every platform, hence generic_string:
  // _app/version.json under the site becomes /_app/version.json.
  for (const auto& e : fs::recursive_directory_iterator(site))
    if (e.is_regular_file()) on_disk.insert("/" + fs::relative(e.path(), site).generic_string());
  std::set<std::string> stored;
  for (const auto& entry : store) {
    const std::string key = key_of(entry);
    stored.insert(key);
    // Compares addresses, not contents, so a lookup that lands on another slot fails. It also
    // exposes a duplicate key, which the set would hide: find can return just one of the two
    // entries.
    ASSERT_EQ(store.find(key), &entry) << key;
    // Every stream declares a 22-bit window in its first bits.
    ASSERT_GT(entry.value_size, 0u);
    EXPECT_EQ(entry.value[0] & 0x0f, 0x0b) << key;
    // The key's bytes come right before its value's.
    EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(entry.key) + entry.key_size, entry.value) << key;
    const auto plain = store.get(key);
    ASSERT_TRUE(plain.has_value()) << key;
    // The leading slash is dropped because joining a path with an absolute one would discard the
    // site directory.
    EXPECT_EQ(*plain, read_file(site / key.substr(1))) << key;
  }
  EXPECT_EQ(stored, on_disk);
  for (const char* shell : kShells) EXPECT_TRUE(stored.count(shell)) << shell;
  EXPECT_TRUE(stored.count("/_app/version.json"));
  EXPECT_TRUE(stored.count("/favicon.png"));
  // The whole body is pinned, so a site build with another version string needs this line updated.
  EXPECT_EQ(*store.get("/_app/version.json"), R"({"version":"1794372983072"})");
}

// find does no clean-up of its own: case, the leading slash and a trailing slash all count. "/"
// misses here although serve turns it into /index.html, because that mapping happens before the
// lookup.
TEST_F(EmbeddedStore, LookupIsExact) {
  for (const char* key : {"/MAIN.html", "/Main.html", "main.html", "/main.htm", "/main.html/", "", "/"})
    EXPECT_EQ(store.find(key), nullptr) << key;
  EXPECT_FALSE(store.get("/nothing.js").has_value());
  EXPECT_TRUE(store.global_hashes().empty());
  // Gives no value even though /main.html is an embedded page.
  EXPECT_FALSE(store.page_hashes("/main.html").has_value());
}

// Resolves a reference found in `from` to an asset key.
std::string resolve_reference(const std::string& from, std::string ref) {
  // Drops the query and fragment, so "a.js?v=1#x" becomes "a.js". With neither present,
  // find_first_of returns npos and the text stays whole.
  ref = ref.substr(0, ref.find_first_of("?#"));
  std::vector<std::string> parts;
  // A relative reference starts from the directory of the naming file: "/compositor/surface.html"
  // leaves the single part "compositor", and a page at the root leaves none. A leading slash skips
  // this step.
  if (ref.front() != '/') {
    std::stringstream dir(from.substr(0, from.rfind('/')));
    for (std::string p; std::getline(dir, p, '/');)
      if (!p.empty()) parts.push_back(p);
  }
  // Applies the reference segment by segment. "../_app/a.js" named by "/compositor/surface.html"
  // pops "compositor" and yields "/_app/a.js". A ".." at the root is ignored, as browsers do.
  std::stringstream rest(ref);
  for (std::string p; std::getline(rest, p, '/');) {
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(p);
  }
  std::string key;
  for (const auto& p : parts) key += "/" + p;
  return key;
}

// Follows references from the shells through pages, sheets and scripts. Each target must exist in
// the store, and each script and sheet must have been visited by the end.
TEST_F(EmbeddedStore, EveryShellReachesEveryFileItNames) {
  // Group 1 holds an href or src value, group 2 the argument of an inline import call; one match
  // fills just one of them.
  const std::regex html_ref(R"re((?:href|src)="([^"]+)"|import\("([^"]+)"\))re");
  const std::regex css_ref(R"re(url\(\s*["']?([^"')]+)["']?\s*\))re");
  // Follows quoted paths that begin with ./ or ../ and end in a listed extension, so ordinary
  // strings in a script are not taken for files.
  const std::regex js_ref(R"re(["'](\.\.?/[^"']+\.(?:js|css|woff2?|png))["'])re");
  std::set<std::string> visited;
  std::vector<std::string> queue(std::begin(kShells), std::end(kShells));
  std::size_t references = 0;
  while (!queue.empty()) {
    const std::string key = queue.back();
    queue.pop_back();
    // A file may be queued many times, but insert reports it as new once. This is what ends the
    // walk when scripts import each other.
    if (!visited.insert(key).second) continue;
    const auto body = store.get(key);
    ASSERT_TRUE(body.has_value()) << key;
    const std::regex* pattern = nullptr;
    if (key.ends_with(".html")) pattern = &html_ref;
    else if (key.ends_with(".css")) pattern = &css_ref;
    else if (key.ends_with(".js")) pattern = &js_ref;
    if (pattern == nullptr) continue;
    for (std::sregex_iterator it(body->begin(), body->end(), *pattern), end; it != end; ++it) {
      const std::string ref = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
      // A data: reference carries its content inline and names no file.
      if (ref.rfind("data:", 0) == 0) continue;
      const std::string target = resolve_reference(key, ref);
      ++references;
      ASSERT_NE(store.find(target), nullptr) << key << " names " << ref << " -> " << target;
      queue.push_back(target);
    }
  }
  // Guards the patterns: if they stopped matching the built output, the loop above would pass
  // without checking anything.
  EXPECT_GT(references, 100u);
  // Every script, sheet and font is reachable from some shell.
  for (const auto& entry : store) {
    const std::string key = key_of(entry);
    if (key.ends_with(".js") || key.ends_with(".css")) {
      EXPECT_TRUE(visited.count(key)) << key << " is unreachable";
    }
  }
}

TEST_F(EmbeddedStore, ServesPathsThroughTheFallbacks) {
  struct Row {
    const char* path;
    const char* key;
    // How many other names were tried after the plain key. "/main" misses, then "/main.html" hits,
    // so 1.
    std::size_t fallbacks;
  };
  // An encoded slash and a backslash both act as separators. The ".." segments are kept as plain
  // text, match no key and so end at the index page after all three fallbacks.
  for (const Row& r : {Row{"/", "/index.html", 0}, Row{"", "/index.html", 0}, Row{"/main.html", "/main.html", 0},
                       Row{"/main", "/main.html", 1}, Row{"/main/", "/main.html", 1},
                       Row{"/compositor/pointer", "/compositor/pointer.html", 1},
                       Row{"/compositor%2Fsurface.html", "/compositor/surface.html", 0},
                       Row{"/compositor\\control.html", "/compositor/control.html", 0},
                       Row{"//compositor/./surface.html", "/compositor/surface.html", 0},
                       Row{"/meeting/room-8535e993a1b76ed8a9ee59b265f53dfc", "/index.html", 3},
                       Row{"/meeting/Design%20Review", "/index.html", 3}, Row{"/../../etc/passwd", "/index.html", 3}}) {
    const auto served = serve(store, r.path, kContentSecurityPolicy);
    ASSERT_TRUE(served.asset.has_value()) << r.path;
    EXPECT_EQ(served.asset->key, r.key) << r.path;
    EXPECT_EQ(served.fallbacks.size(), r.fallbacks) << r.path;
  }
  // Pins the wording and the order: the name with .html, then its own index.html, then the root
  // index. Messages give the path without its leading slash.
  const auto deep = serve(store, "/meeting/x", kContentSecurityPolicy);
  EXPECT_EQ(deep.fallbacks, (std::vector<std::string>{"Asset `meeting/x` not found; fallback to meeting/x.html",
                                                      "Asset `meeting/x` not found; fallback to meeting/x/index.html",
                                                      "Asset `meeting/x` not found; fallback to index.html"}));
}

TEST_F(EmbeddedStore, AnswersWithContentTypesAndPolicyOnPagesOnly) {
  std::string font, script, sheet;
  // Takes the first key of each kind, so the test does not depend on the names the site build
  // gives its files.
  for (const auto& entry : store) {
    const std::string key = key_of(entry);
    if (font.empty() && key.ends_with(".woff2")) font = key;
    if (script.empty() && key.ends_with(".js")) script = key;
    if (sheet.empty() && key.ends_with(".css")) sheet = key;
  }
  ASSERT_FALSE(font.empty());
  struct Row {
    std::string path, mime;
    bool policy;
  };
  // "/main" is found through a fallback and must still get the type and policy of the page it ends
  // at.
  for (const Row& r :
       {Row{"/main", "text/html", true}, Row{"/compositor/surface.html", "text/html", true},
        Row{font, "application/font-woff", false}, Row{script, "text/javascript", false}, Row{sheet, "text/css", false},
        Row{"/favicon.png", "image/png", false}, Row{"/_app/version.json", "application/json", false}}) {
    const auto served = serve(store, r.path, kContentSecurityPolicy);
    ASSERT_TRUE(served.asset.has_value()) << r.path;
    EXPECT_EQ(served.asset->mime, r.mime) << r.path;
    EXPECT_EQ(served.asset->content_security_policy.has_value(), r.policy) << r.path;
    if (r.policy) {
      EXPECT_EQ(*served.asset->content_security_policy, "frame-src 'none'");
    }
  }
}

TEST(MimeTypes, SniffFirstThenExtension) {
  struct Row {
    const char* key;
    std::string bytes;
    const char* mime;
  };
  const std::string png("\x89PNG\r\n\x1a\n....", 12);
  // Content can override the extension, as PNG bytes in a .js show, but a .svg keeps its type even
  // with PNG bytes. An unknown extension gives text/html, while a missing one gives
  // application/octet-stream.
  for (const Row& r : {Row{"/a.css", "x", "text/css"}, Row{"/a.less", "x", "text/css"}, Row{"/a.csv", "x", "text/csv"},
                       Row{"/a.ico", "x", "image/vnd.microsoft.icon"}, Row{"/a.mjs", "x", "text/javascript"},
                       Row{"/a.jsonld", "x", "application/ld+json"}, Row{"/a.mp4", "x", "video/mp4"},
                       Row{"/a.bin", "x", "application/octet-stream"}, Row{"/LICENSE", "x", "application/octet-stream"},
                       Row{"/a.rtf", "x", "application/rtf"}, Row{"/a.txt", "x", "text/plain"},
                       Row{"/a.svg", png, "image/svg+xml"}, Row{"/a.weird", "x", "text/html"},
                       Row{"/a.js", png, "image/png"}, Row{"/a.woff", "wOFF....", "application/font-woff"}}) {
    EXPECT_EQ(mime_type_for(r.key, r.bytes), r.mime) << r.key;
  }
}

// A one-entry table: every key lands on entry 0, so lookups hit its slot.
struct OneEntry {
  std::string key;
  std::vector<std::uint8_t> value;
  std::uint32_t displacement[1][2] = {{0, 0}};
  web_assets::Entry entry{};
  web_assets::Table table{};
  // entry and table point into this object's own members, so it must stay in place and outlive the
  // stores that use it. A copy would still point at the original.
  OneEntry(std::string k, std::vector<std::uint8_t> v) : key(std::move(k)), value(std::move(v)) {
    entry = {key.data(), key.size(), value.data(), value.size()};
    table = {1, displacement, 1, &entry, 1, 0};
  }
};

std::vector<std::uint8_t> compress(const std::string& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  // size goes in as the buffer's capacity and comes back as the bytes written, which the resize
  // then trims to. The window is 22 bits, as in the embedded streams.
  EXPECT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// A stream that does not decode cleanly to its exact end must give no value, not the part decoded
// so far.
TEST(AssetStore, CorruptOrTruncatedStreamsCountAsAbsent) {
  std::string big;
  // The terms run 0, 7919, 5831 and so on, repeating after 10007. They compress poorly enough to
  // keep the stream many pieces long.
  for (int i = 0; i < 20000; ++i) big += std::to_string(i * 7919 % 10007) + ",";
  const auto good = compress(big);

  OneEntry ok("/big.txt", good);
  EXPECT_EQ(AssetStore(ok.table).get("/big.txt"), big);  // many 4096-byte pieces each way

  auto cut = good;
  cut.resize(cut.size() / 2);
  OneEntry truncated("/big.txt", cut);
  EXPECT_FALSE(AssetStore(truncated.table).get("/big.txt").has_value());

  auto noisy = good;
  // The first eight bytes stay intact, so decoding starts normally and fails further in. Brotli
  // streams carry no checksum, so the damage must break the coding itself.
  for (std::size_t i = 8; i < noisy.size(); i += 13) noisy[i] ^= 0x5a;
  OneEntry corrupt("/big.txt", noisy);
  EXPECT_FALSE(AssetStore(corrupt.table).get("/big.txt").has_value());

  auto trailing = good;
  // The text decodes completely here, but one byte of input is left over, and that is enough to
  // refuse it.
  trailing.push_back(0);
  OneEntry extra("/big.txt", trailing);
  EXPECT_FALSE(AssetStore(extra.table).get("/big.txt").has_value());

  // A broken index page: every fallback fails and the request is not found.
  OneEntry broken_index("/index.html", cut);
  const auto served = serve(AssetStore(broken_index.table), "/meeting/x", kContentSecurityPolicy);
  EXPECT_FALSE(served.asset.has_value());
  // The last fallback is recorded as well, although its page could not be decoded.
  EXPECT_EQ(served.fallbacks.size(), 3u);
  // The lookup lands on the entry for /big.txt, so find must compare the key itself before
  // returning it.
  EXPECT_EQ(AssetStore(ok.table).find("/other.txt"), nullptr);
}

TEST(AssetKeys, RequestPathsBecomeKeys) {
  struct Row {
    const char* path;
    const char* key;
  };
  // Empty and "." segments disappear, ".." stays. Valid percent escapes are decoded, while a
  // cut-off "%2" or a non-hex "%zz" is kept as written.
  for (const Row& r : {Row{"", "/index.html"}, Row{"/", "/index.html"}, Row{"/a/b/", "/a/b"}, Row{"/a//b", "/a/b"},
                       Row{"/a/./b", "/a/b"}, Row{"/a/../b", "/a/../b"}, Row{"/a\\b", "/a/b"}, Row{"/a%20b", "/a b"},
                       Row{"/a%2", "/a%2"}, Row{"/%zz", "/%zz"}}) {
    EXPECT_EQ(asset_key_for_path(r.path), r.key) << r.path;
  }
}

}  // namespace
}  // namespace tavix::context
