/*
 * Keeps one process-wide table from window key to publication handle, tagged with the generation
 * that stored it and guarded by a single mutex. Lookups return copies, so callers use a handle
 * without holding the lock. Removal by sid or by generation checks the entry first, which keeps a
 * late caller from dropping a newer one.
 */
#include "view/subscriber/publications.hpp"

#include <mutex>
#include <unordered_map>

namespace tavix::subscriber {
namespace {

struct Entry {
  room::RemoteTrackPublication publication;
  std::uint64_t generation = 0;
};

struct Table {
  std::mutex mutex;
  std::unordered_map<WindowKey, Entry, compositor::WindowKeyHash> entries;
};

Table& table() {
  static auto* t = new Table;  // used by detached tasks until the process ends
  return *t;
}

}  // namespace

void store_window_publication(const WindowKey& key, room::RemoteTrackPublication publication,
                              std::uint64_t generation) {
  auto& t = table();
  std::optional<Entry> released;  // the earlier handle goes after the lock
  {
    std::lock_guard lock(t.mutex);
    auto it = t.entries.find(key);
    if (it != t.entries.end()) {
      // The old entry is moved out first; assigning over it directly would release its handle
      // under the lock.
      released.emplace(std::move(it->second));
      it->second = Entry{std::move(publication), generation};
    } else {
      t.entries.emplace(key, Entry{std::move(publication), generation});
    }
  }
}

std::optional<room::RemoteTrackPublication> window_publication(const WindowKey& key) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.entries.find(key);
  if (it == t.entries.end()) return std::nullopt;
  return it->second.publication;
}

std::optional<std::string> window_publication_sid(const WindowKey& key) {
  auto publication = window_publication(key);
  if (!publication) return std::nullopt;
  return publication->sid();
}

// The comparison and the erase share one lock, so no replacement can slip in between. If "A" was
// replaced by "B", a late removal of "A" returns false and "B" stays.
bool remove_window_publication_if_sid(const WindowKey& key, std::string_view sid) {
  auto& t = table();
  std::optional<Entry> released;
  {
    std::lock_guard lock(t.mutex);
    auto it = t.entries.find(key);
    if (it == t.entries.end() || it->second.publication.sid() != sid) return false;
    released.emplace(std::move(it->second));
    t.entries.erase(it);
  }
  return true;
}

void clear_window_publications(std::uint64_t generation) {
  auto& t = table();
  // Declared before the lock and therefore destroyed after it, so the handles are released with
  // the mutex free.
  std::vector<Entry> released;
  std::lock_guard lock(t.mutex);
  for (auto it = t.entries.begin(); it != t.entries.end();) {
    if (it->second.generation == generation) {
      released.push_back(std::move(it->second));
      it = t.entries.erase(it);
    } else {
      ++it;
    }
  }
}

void forget_owner_publications(std::string_view owner_identity, std::uint64_t generation) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  // Both must match: an entry the same owner has under another generation stays.
  std::erase_if(t.entries, [&](const auto& e) {
    return e.first.owner_identity == owner_identity && e.second.generation == generation;
  });
}

std::size_t window_publication_count() {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  return t.entries.size();
}

void reset_window_publications_for_test() {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  t.entries.clear();
}

}  // namespace tavix::subscriber
