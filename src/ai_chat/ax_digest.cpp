#include "ai_chat/ax_digest.hpp"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "base/unicode.hpp"
#include "context/siphash.hpp"
#include "logging/log.hpp"

namespace tavix::ai_chat {

namespace {

constexpr const char* kTarget = "desktop_lib::ai_chat::ax_digest::native_windows";
constexpr std::size_t kMaxTextChars = 200;
constexpr std::size_t kTruncateAtBytes = 12268;
constexpr std::string_view kTruncatedMark = "\u2026[digest truncated]";
constexpr auto kWalkDeadline = std::chrono::seconds(2);

bool in(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

bool is_format(char32_t c) {
  return c == 0x00AD || in(c, 0x0600, 0x0605) || c == 0x061C || c == 0x06DD || c == 0x070F || in(c, 0x0890, 0x0891) ||
         c == 0x08E2 || c == 0x180E || in(c, 0x200B, 0x200F) || in(c, 0x202A, 0x202E) || in(c, 0x2060, 0x2064) ||
         in(c, 0x2066, 0x206F) || c == 0xFEFF || in(c, 0xFFF9, 0xFFFB) || c == 0x110BD || c == 0x110CD ||
         in(c, 0x13430, 0x1343F) || in(c, 0x1BCA0, 0x1BCA3) || in(c, 0x1D173, 0x1D17A) || c == 0xE0001 ||
         in(c, 0xE0020, 0xE007F);
}

struct Candidate {
  AxRect rect;
  std::string role;
  int depth = 0;
  std::optional<std::string> name;   // cleaned
  std::optional<std::string> value;  // cleaned
  std::vector<std::string> ancestors;
  std::size_t position = 0;
  bool own_text = false;
  std::uint64_t weight = 0;
};

std::uint64_t own_weight(const std::optional<std::string>& name, const std::optional<std::string>& value) {
  return 4 * ((name ? name->size() : 0) + (value ? value->size() : 0));
}

std::optional<std::string> cleaned(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return clean_text(*text);
}

// The weight of a node's descendants, for every node in document order
// down to the depth limit.
std::uint64_t subtree_weights(const AxNode& node, int depth, std::vector<std::uint64_t>& out) {
  const std::size_t slot = out.size();
  out.push_back(0);
  std::uint64_t sum = 0;
  if (depth < kDigestMaxDepth) {
    for (const auto& child : node.children) {
      if (child.rect.positive()) sum += own_weight(cleaned(child.name), cleaned(child.value));
      sum += subtree_weights(child, depth + 1, out);
    }
  }
  out[slot] = sum;
  return sum;
}

struct Collector {
  const std::vector<std::uint64_t>& weights;
  std::size_t visited = 0;
  std::vector<Candidate> candidates;
  std::vector<std::string> ancestors;

  void visit(const AxNode& node, int depth) {
    const std::uint64_t subtree = weights[visited++];
    if (candidates.size() >= kDigestMaxElements) return;
    auto name = cleaned(node.name);
    auto value = cleaned(node.value);
    const bool own_text = (name && !name->empty()) || (value && !value->empty());
    if (node.rect.positive() && (own_text || subtree > 0)) {
      Candidate c;
      c.rect = node.rect;
      c.role = node.role;
      c.depth = depth;
      c.name = name;
      c.value = value;
      c.ancestors = ancestors;
      c.position = candidates.size();
      c.own_text = own_text;
      c.weight = subtree + own_weight(name, value);
      candidates.push_back(std::move(c));
    }
    if (depth >= kDigestMaxDepth) return;
    std::string label(trim_white_space(node.role));
    if (label.empty()) label = "?";
    if (node.name && !trim_white_space(*node.name).empty()) label += " \"" + *name + "\"";
    ancestors.push_back(std::move(label));
    for (const auto& child : node.children) {
      if (candidates.size() >= kDigestMaxElements) break;
      visit(child, depth + 1);
    }
    ancestors.pop_back();
  }
};

std::string role_shown(const Candidate& c) { return sanitize_text(clean_text(c.role)); }

std::string render_line(const Candidate& c, std::size_t number, int depth) {
  std::string line(static_cast<std::size_t>(depth) * 2, ' ');
  line += "[" + std::to_string(number) + "] ";
  line += role_shown(c);
  if (c.name) line += " \"" + sanitize_text(*c.name) + "\"";
  if (c.value) line += " value=\"" + sanitize_text(*c.value) + "\"";
  line += '\n';
  return line;
}

std::string header(std::uint64_t generation) {
  return "AX accessibility snapshot generation " + std::to_string(generation) +
         ". Use [n] to refer to indexed nodes.\n";
}

}  // namespace

std::string clean_text(std::string_view text) {
  const auto trimmed = trim_white_space(text);
  if (count_scalars(trimmed) <= kMaxTextChars) return std::string(trimmed);
  return std::string(truncate_scalars(trimmed, kMaxTextChars - 1)) + "\u2026";
}

std::string sanitize_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    auto c = decode_utf8(text, pos);
    if (!c) {
      out += "\uFFFD";
      pos = start + 1;
      continue;
    }
    if (*c == '"') out += "\\\"";
    else if (*c == '\\') out += "\\\\";
    else if (*c < 0x20 || in(*c, 0x7F, 0x9F) || is_format(*c)) out += ' ';
    else out.append(text.substr(start, pos - start));
  }
  return out;
}

RenderedDigest render_digest(const AxNode& root, std::uint64_t generation) {
  std::vector<std::uint64_t> weights;
  subtree_weights(root, 0, weights);
  Collector collector{weights};
  collector.visit(root, 0);
  auto& candidates = collector.candidates;

  // The choice: elements with text of their own first, heaviest first.
  std::vector<const Candidate*> with_text, without_text;
  for (const auto& c : candidates) (c.own_text ? with_text : without_text).push_back(&c);
  auto heavier = [](const Candidate* a, const Candidate* b) { return a->weight > b->weight; };
  std::stable_sort(with_text.begin(), with_text.end(), heavier);
  std::stable_sort(without_text.begin(), without_text.end(), heavier);

  RenderedDigest out;
  out.text = header(generation);
  std::size_t total = out.text.size();
  bool skipped = false;
  std::vector<bool> kept(candidates.size(), false);
  for (const auto* list : {&with_text, &without_text}) {
    for (const auto* c : *list) {
      const auto estimate = render_line(*c, 5000, 0).size();
      if (total + estimate <= kDigestMaxBytes) {
        kept[c->position] = true;
        total += estimate;
      } else {
        skipped = true;
      }
    }
  }

  bool stopped = false;
  std::size_t number = 0;
  for (const auto& c : candidates) {
    if (!kept[c.position]) continue;
    auto line = render_line(c, number, c.depth);
    if (out.text.size() + line.size() > kDigestMaxBytes) {
      stopped = true;
      break;
    }
    out.text += line;
    out.elements[number] = AxDigestElement{c.rect, role_shown(c), c.ancestors,
                                           c.name ? std::optional<std::string>(sanitize_text(*c.name)) : std::nullopt};
    ++number;
  }

  if (skipped || stopped) {
    while (out.text.size() >= kTruncateAtBytes) {
      // The text ends with a line feed; its last line starts after the one
      // before.
      const auto previous = out.text.rfind('\n', out.text.size() - 2);
      out.text.resize(previous + 1);
      if (!out.elements.empty()) out.elements.erase(std::prev(out.elements.end()));
    }
    out.text += kTruncatedMark;
  }
  return out;
}

std::uint64_t digest_hash(std::string_view text) {
  const auto lf = text.find('\n');
  std::string body(lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1));
  body.push_back(static_cast<char>(0xFF));
  return context::siphash13_64(0, 0, body);
}

std::optional<AxDigest> publish_digest(AxDigestStore& store, RenderedDigest digest) {
  const auto hash = digest_hash(digest.text);
  std::lock_guard lock(store.mutex);
  const auto generation = store.generation;
  if (store.generation != UINT64_MAX) ++store.generation;
  store.latest_text = digest.text;
  store.history.emplace_back(generation, std::move(digest.elements));
  while (store.history.size() > kDigestHistory) store.history.pop_front();
  if (store.last_published_hash && (*store.last_published_hash == hash || store.update_count >= kDigestMaxUpdates))
    return std::nullopt;
  if (store.last_published_hash) ++store.update_count;
  store.last_published_hash = hash;
  return AxDigest{std::move(digest.text), generation, hash};
}

DigestElementLookup lookup_digest_element(const AxDigestStore& store, std::uint64_t generation, std::uint64_t index) {
  for (const auto& [g, elements] : store.history) {
    if (g != generation) continue;
    auto it = elements.find(index);
    if (it == elements.end()) return {};
    return {it->second.rect.present ? DigestElementLookup::Kind::positioned : DigestElementLookup::Kind::unpositioned,
            it->second};
  }
  return {};
}

std::optional<AxDigest> walk_window(std::uint32_t window_id, const TreeReader& reader, AxDigestStore& store,
                                    const std::function<bool()>& window_shared, const Flag& stop) {
  if (!window_shared()) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + kWalkDeadline;
  auto should_stop = [&] {
    return (stop && stop->load()) || !window_shared() || std::chrono::steady_clock::now() >= deadline;
  };
  auto failed = [&](std::string_view why) -> std::optional<AxDigest> {
    bool first = false;
    {
      std::lock_guard lock(store.mutex);
      first = !std::exchange(store.failure_logged, true);
    }
    if (first) TAVIX_DEBUG(kTarget, "ai_chat: UIA digest failed: {}", why);
    return std::nullopt;
  };

  auto read = reader(window_id, should_stop);
  if (!read.root) {
    if (read.failure) return failed(*read.failure);
    return std::nullopt;
  }
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(store.mutex);
    generation = store.generation;
  }
  auto digest = render_digest(*read.root, generation);
  if (digest.elements.empty()) return failed("empty UIA tree");
  auto published = publish_digest(store, std::move(digest));
  if (published) {
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(published->hash));
    TAVIX_DEBUG(kTarget, "ai_chat: UIA digest ready (generation={}, bytes={}, hash={})", published->generation,
                published->text.size(), std::string_view(hash));
  }
  return published;
}

void spawn_digest_worker(std::uint32_t window_id, Flag stop, std::function<bool()> window_shared,
                         std::shared_ptr<AxDigestChannel> channel, std::shared_ptr<AxDigestStore> store,
                         TreeReader reader, DigestWorkerOptions options) {
  std::thread([=] {
    auto ended = [&] { return stop->load() || !window_shared(); };
    bool first = true;
    while (!ended()) {
      auto digest = walk_window(window_id, reader, *store, window_shared, stop);
      if (first || digest) {
        AxDigestEvent event{first ? AxDigestEvent::Kind::initial : AxDigestEvent::Kind::update, std::move(digest)};
        first = false;
        // Waits for room, but not past the session's end: a blocked send
        // would keep this thread for good.
        while (!channel->try_send(event)) {
          if (!channel->is_open() || ended()) return;
          std::this_thread::sleep_for(options.pause);
        }
      }
      for (auto waited = std::chrono::milliseconds(0); waited < options.interval; waited += options.pause) {
        if (ended()) return;
        std::this_thread::sleep_for(options.pause);
      }
    }
  }).detach();
}

}  // namespace tavix::ai_chat
