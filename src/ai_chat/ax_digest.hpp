#pragma once
// The accessibility digest of a shared window: its element tree turned into
// a compact text for the model, a header line and one indented `[n]` line
// per visible element, and the record of every indexed element kept by
// generation, so that a click the model asks for can be checked and placed.
// Values of password fields, and of everything inside them, are never read:
// the reader leaves them absent.
//
// A digest is made when the session starts and every 10 seconds after;
// only a changed body is sent, and at most five updates follow the first.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai_chat/session.hpp"
#include "base/channel.hpp"

namespace tavix::ai_chat {

inline constexpr std::size_t kDigestMaxBytes = 12288;
inline constexpr std::size_t kDigestMaxElements = 5000;
inline constexpr int kDigestMaxDepth = 25;
inline constexpr std::size_t kDigestHistory = 32;
inline constexpr std::uint64_t kDigestMaxUpdates = 5;
inline constexpr std::size_t kDigestChannelCapacity = 4;

struct AxRect {
  bool present = false;
  double x = 0, y = 0, width = 0, height = 0;
  bool positive() const { return present && width > 0 && height > 0; }
  bool operator==(const AxRect&) const = default;
};

// One element as read, in screen pixels. `value` is absent for secure
// elements.
struct AxNode {
  std::string role = "UIAUnknown";
  std::optional<std::string> name;
  std::optional<std::string> value;
  AxRect rect;
  std::vector<AxNode> children;
};

struct AxDigestElement {
  AxRect rect;
  std::string role;                    // as in the line
  std::vector<std::string> ancestors;  // labels from the root down to the parent
  std::optional<std::string> name;     // as in the line
  bool operator==(const AxDigestElement&) const = default;
};
using AxElementMap = std::map<std::uint64_t, AxDigestElement>;

struct AxDigest {
  std::string text;
  std::uint64_t generation = 0;
  std::uint64_t hash = 0;
};

struct AxDigestEvent {
  enum class Kind { initial, update };
  Kind kind = Kind::initial;
  std::optional<AxDigest> digest;
};
using AxDigestChannel = BoundedChannel<AxDigestEvent>;

struct AxDigestStore {
  std::mutex mutex;
  std::optional<std::uint64_t> last_published_hash;
  std::deque<std::pair<std::uint64_t, AxElementMap>> history;  // oldest first
  std::optional<std::string> latest_text;
  std::uint64_t generation = 0;
  std::uint64_t update_count = 0;
  bool failure_logged = false;
};

// Trimmed; past 200 characters, the first 199 and "…".
std::string clean_text(std::string_view text);
// Quotes and backslashes escaped; control and format characters as spaces.
std::string sanitize_text(std::string_view text);

struct RenderedDigest {
  std::string text;
  AxElementMap elements;
};
// The digest of a tree for a generation; an empty element map when nothing
// in it is visible.
RenderedDigest render_digest(const AxNode& root, std::uint64_t generation);
// SipHash-1-3, both keys zero, over the body (after the first line feed)
// followed by one byte 0xFF.
std::uint64_t digest_hash(std::string_view text);
// Enters the digest in the store (every non-empty digest takes a
// generation); the digest to send, or none when unchanged or past the
// updates allowed.
std::optional<AxDigest> publish_digest(AxDigestStore& store, RenderedDigest digest);

struct DigestElementLookup {
  enum class Kind { not_found, unpositioned, positioned };
  Kind kind = Kind::not_found;
  AxDigestElement element;
};
// The caller holds `store.mutex`.
DigestElementLookup lookup_digest_element(const AxDigestStore& store, std::uint64_t generation, std::uint64_t index);

// What a walk may ask of the reader while it reads: stop now.
using WalkShouldStop = std::function<bool()>;
// Reads the window's tree, at most `kDigestMaxElements` elements down to
// depth `kDigestMaxDepth`, until `should_stop` says so. An error text is
// the walk's failure ("no accessible window", ...); no tree and no error is
// a silent failure (an unknown window).
struct TreeReadResult {
  std::optional<AxNode> root;
  std::optional<std::string> failure;
};
using TreeReader = std::function<TreeReadResult(std::uint32_t window_id, const WalkShouldStop& should_stop)>;

// One walk: the published digest, or none.
std::optional<AxDigest> walk_window(std::uint32_t window_id, const TreeReader& reader, AxDigestStore& store,
                                    const std::function<bool()>& window_shared, const Flag& stop);

struct DigestWorkerOptions {
  std::chrono::milliseconds interval{10000};
  std::chrono::milliseconds pause{100};
};

// Starts the worker thread, detached; it ends on the stop flag, when the
// window is no longer shared, or when the channel is closed.
void spawn_digest_worker(std::uint32_t window_id, Flag stop, std::function<bool()> window_shared,
                         std::shared_ptr<AxDigestChannel> channel, std::shared_ptr<AxDigestStore> store,
                         TreeReader reader, DigestWorkerOptions options = {});

}  // namespace tavix::ai_chat
