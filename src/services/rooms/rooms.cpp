/*
 * Remembers rooms in memory and mirrors them in one JSON file. Loading reads the file, merges
 * duplicate records, migrates each survivor to a canonical id and writes the result back if
 * anything changed; a file that cannot be read or parsed is moved out of the way first. The
 * operations that change rooms share one pattern: take the mutex, copy both lists, edit in place,
 * then hand the copies to `commit`, which writes the file or puts the copies back. Because of
 * that, callers get copies of records rather than references into the list.
 */
#include "services/rooms/rooms.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/unicode.hpp"
#include "logging/log.hpp"

namespace tavix::rooms {

namespace fs = std::filesystem;

namespace {

// Shared by all states in the process. It makes ids differ when two rooms are created in the same
// millisecond, for example "1700000000000-0" and "1700000000000-1". It starts again at 0 with each
// run, so across runs the time part has to tell ids apart.
std::atomic<std::uint64_t> g_next_sequence{0};

// The key under which duplicates merge at load.
std::string load_key(const RoomRecord& r) {
  // The access code outranks the name and slug, and the prefixes keep the kinds apart, so a code
  // never merges with a label of the same text. A record with a code and another that has only the
  // matching room id get different keys here and both survive loading; `list` folds them together
  // later.
  if (r.access_code)
    if (auto code = normalize_access_code(*r.access_code)) return "code:" + *code;
  if (auto id = parse_room_id(r.name)) return "id:" + *id;
  if (auto id = parse_room_id(r.slug)) return "id:" + *id;
  return "name:" + r.name;
}

// Carries no prefix, unlike `load_key`, because `list` writes this key into the name and slug of
// the copies it returns.
std::string list_key(const RoomRecord& r) {
  if (auto id = parse_room_id(r.name)) return *id;
  if (auto id = parse_room_id(r.slug)) return *id;
  return r.name;
}

// Keeps the oldest record per key at the place of the first occurrence.
template <class KeyFn>
std::vector<RoomRecord> merge_by_key(const std::vector<RoomRecord>& in, KeyFn key_of, bool rewrite_name_slug) {
  // `keys[i]` always belongs to `out[i]`, so the two vectors must grow together. Three records
  // with one key and creation times 30, 10 and 20 leave a single record, the one from 10, at the
  // place where 30 stood. The comparison is strict, so on equal times the earlier one in the list
  // stays. The winner replaces the whole record; no fields are combined.
  std::vector<RoomRecord> out;
  std::vector<std::string> keys;
  for (const auto& r : in) {
    std::string key = key_of(r);
    RoomRecord copy = r;
    // Has to come before the key is moved into `keys` below.
    if (rewrite_name_slug) copy.name = copy.slug = key;
    const auto at = std::find(keys.begin(), keys.end(), key);
    if (at == keys.end()) {
      keys.push_back(std::move(key));
      out.push_back(std::move(copy));
    } else if (auto& kept = out[static_cast<std::size_t>(at - keys.begin())]; r.created_at_ms < kept.created_at_ms) {
      kept = std::move(copy);
    }
  }
  return out;
}

// Gathers a room id and an access code from whatever fields still parse, settles conflicts between
// them, and only then writes to the record. Fields that already hold the right value are left
// alone, so a migrated record compares equal to its former self and `load` has no reason to save
// again.
void migrate(RoomRecord& r, const std::vector<RoomRecord>& migrated_before, const RandomSource& random) {
  const RoomRecord as_read = r;
  std::optional<std::string> canonical = parse_room_id(as_read.name);
  if (!canonical) canonical = parse_room_id(as_read.slug);
  std::optional<std::string> code;
  if (as_read.access_code) code = normalize_access_code(*as_read.access_code);
  if (!code) code = normalize_access_code(as_read.name);
  if (!code) code = normalize_access_code(as_read.slug);
  // When the id and the code point to different rooms, the id wins and the code is dropped, which
  // also clears the stored code further down. After this line a code, if there is one, agrees with
  // the id.
  if (canonical && code && room_id_for_code(*code) != canonical) code.reset();
  // A fresh code is made only for a record that names no room at all, such as one that holds just
  // a label. A record with an id but no code keeps the id and stays without a code.
  if (!canonical && !code) {
    auto generated = generate_access_code(stored_access_codes(migrated_before), random);
    if (generated) code = std::move(*generated);
  }
  if (code) {
    if (!r.access_code || *r.access_code != *code) r.access_code = *code;
  } else {
    r.access_code.reset();
  }
  // Falls back from the code's id to the parsed id and then to the zero id, which is reached only
  // if generating a code failed too. The dereference relies on `room_id_for_code` giving a value
  // for any normalised or generated code.
  std::string new_name = code ? *room_id_for_code(*code) : canonical ? *canonical : std::string(kZeroRoomId);
  // Derived from the text as it was read, since the name and slug are about to be replaced by the
  // id and a label kept there would otherwise be lost. An existing display name is not touched.
  if (!r.display_name) {
    auto derived = derive_display_name(as_read.name);
    if (!derived) derived = derive_display_name(as_read.slug);
    if (derived) r.display_name = std::move(*derived);
  }
  if (r.name != new_name) r.name = new_name;
  if (r.slug != new_name) r.slug = new_name;
}

// Moves an unreadable rooms.json out of the way so that the next save cannot
// destroy what it holds. Returns the reason saves must stay refused, if any.
std::optional<std::string> set_aside(const fs::path& path, Clocks& clocks) {
  // On success the path is free again, so returning no reason lets later saves create a new file
  // there.
  auto aside = set_aside_unreadable(path, clocks.wall_now());
  if (aside) {
    TAVIX_WARN(kLogTarget, "{}", "rooms: kept the unreadable rooms file as " + aside->string());
    return std::nullopt;
  }
  std::string why = "the unreadable rooms file " + path.string() + " could not be moved aside (" + aside.error() + ")";
  TAVIX_WARN(kLogTarget, "{}", "rooms: " + why + "; changes will not be saved");
  return why;
}

// The gate for changes made after loading. Once `save_blocked` is set, each commit fails with that
// reason and is rolled back.
expected<void, RoomsError> save_state(RoomsState& state) {
  if (state.save_blocked) return unexpected(RoomsError::write_error(*state.save_blocked));
  return save(state.path, state.rooms, state.ownership, state.options.write);
}

// Saves after a change; on failure the lists go back to what they were, so
// memory keeps agreeing with the file and the error tells the truth.
expected<void, RoomsError> commit(RoomsState& state, std::vector<RoomRecord> previous_rooms,
                                  std::vector<AutotestRoomOwnership> previous_ownership) {
  // Expects copies taken before the change. The rollback replaces the whole vector, so references
  // and iterators into `state.rooms` must not be used after a failed commit.
  auto saved = save_state(state);
  if (!saved) {
    state.rooms = std::move(previous_rooms);
    state.ownership = std::move(previous_ownership);
  }
  return saved;
}

// Absent and blank text both become none. `upsert_room` takes that as "leave the display name
// alone", `set_display_name` as "clear it".
std::optional<std::string> trimmed_or_none(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view t = trim_white_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Looks at ASCII only, so a label written entirely in another script counts as having no letters
// or digits.
bool has_ascii_alnum(std::string_view t) {
  for (char c : t)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return false;
}

}  // namespace

// Without the clamp, a clock one millisecond before the epoch would turn into the largest 64-bit
// value, and that record would lose each merge as the newest.
std::uint64_t now_ms(Clocks& clocks) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clocks.wall_now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::unique_ptr<RoomsState> load(const fs::path& data_dir, RoomsOptions options) {
  auto state = std::make_unique<RoomsState>();
  state->path = data_dir / "rooms.json";
  state->options = std::move(options);
  const fs::path& path = state->path;

  bool failed = false;
  std::error_code ec;
  // A missing file is an ordinary first start: neither `load_failure` nor `save_blocked` is set.
  if (fs::exists(path, ec)) {
    auto text = read_file(path);
    if (text && !is_valid_utf8(*text)) text = fail("stream did not contain valid UTF-8");
    if (!text) {
      TAVIX_WARN(kLogTarget, "{}", "rooms: failed to read rooms.json (" + text.error() + "), starting empty");
      state->load_failure = "rooms file could not be read: " + text.error();
      failed = true;
    } else {
      auto parsed = parse_rooms_file(*text);
      if (!parsed) {
        TAVIX_WARN(kLogTarget, "{}",
                   "rooms: rooms.json exists but failed to parse (" + parsed.error().detail + "), starting empty");
        state->load_failure = parsed.error().load_failure_text();
        failed = true;
      } else {
        std::vector<RoomRecord> merged = merge_by_key(parsed->rooms, load_key, false);
        // A merge can only shrink the list, and a record replaced by an older one also implies a
        // duplicate, so comparing sizes is enough to notice it.
        bool changed = merged.size() != parsed->rooms.size();
        for (std::size_t i = 0; i < merged.size(); ++i) {
          RoomRecord before = merged[i];
          // The records before this one, already migrated, so that a code generated for this
          // record can be checked against theirs.
          std::vector<RoomRecord> done(merged.begin(), merged.begin() + static_cast<std::ptrdiff_t>(i));
          migrate(merged[i], done, state->options.random);
          changed = changed || !(before == merged[i]);
        }
        state->rooms = std::move(merged);
        state->ownership = std::move(parsed->autotest_ownership);
        if (changed) {
          // No lock is needed, as nobody else can see the state yet. A failed save is only logged:
          // memory keeps the migrated rooms, and the next successful commit writes them.
          auto saved = save(path, state->rooms, state->ownership, state->options.write);
          if (saved) TAVIX_INFO(kLogTarget, "{}", "rooms: migrated persisted room names/slugs in " + path.string());
          else TAVIX_WARN(kLogTarget, "{}", "rooms: failed to persist room migration: " + saved.error().display());
        }
      }
    }
  }
  if (failed) state->save_blocked = set_aside(path, *state->options.clocks);
  TAVIX_INFO(kLogTarget, "{}",
             "rooms: loaded " + std::to_string(state->rooms.size()) + " persisted room(s) from " + path.string());
  return state;
}

expected<void, RoomsError> save(const fs::path& path, const std::vector<RoomRecord>& rooms,
                                const std::vector<AutotestRoomOwnership>& ownership, const AtomicWriteOptions& write) {
  // A bare file name has an empty parent, and then there is no folder to create.
  fs::path folder = path.parent_path();
  if (!folder.empty()) {
    auto made = ensure_dir(folder, write.dir_mode);
    if (!made) return unexpected(RoomsError::write_error("creating " + folder.string() + ": " + made.error()));
  }
  RoomsFile file{rooms, ownership};
  auto written = write_file_atomic(path, serialize_rooms_file(file), write);
  if (!written) return unexpected(RoomsError::write_error(written.error()));
  return {};
}

std::vector<RoomRecord> list(const RoomsState& state) {
  std::lock_guard lock(state.mutex);
  return merge_by_key(state.rooms, list_key, true);
}

expected<RoomRecord, RoomsError> upsert_room(RoomsState& state, std::string_view name, bool open,
                                             std::optional<std::string_view> display_name) {
  std::lock_guard lock(state.mutex);
  const std::optional<std::string> display = trimmed_or_none(display_name);
  const std::uint64_t now = now_ms(*state.options.clocks);
  // Taken before anything is edited. Each path through the function commits at most once, which is
  // why the copies can be moved into `commit`.
  auto previous_rooms = state.rooms;
  auto previous_ownership = state.ownership;

  // Refreshes a stored room; its `open` flag stays as it was, whatever the caller passed. It moves
  // the two snapshots away, so it may run only once per call, and both uses return straight after
  // it.
  auto reuse = [&](RoomRecord& room, const std::optional<std::string>& code) -> expected<RoomRecord, RoomsError> {
    room.last_joined_ms = now;
    if (code && (!room.access_code || *room.access_code != *code)) room.access_code = *code;
    if (display) room.display_name = *display;
    // Copied before the commit, because a rollback would leave `room` dangling.
    RoomRecord copy = room;
    auto saved = commit(state, std::move(previous_rooms), std::move(previous_ownership));
    if (!saved) return unexpected(saved.error());
    return copy;
  };

  // The name is tried as a room id first, then as an access code, then as a label. A match by id
  // passes no code, so the stored one stays.
  const std::optional<std::string> as_id = parse_room_id(name);
  if (as_id) {
    for (auto& room : state.rooms)
      if (parse_room_id(room.name) == as_id) return reuse(room, std::nullopt);
  }

  std::optional<std::string> code = normalize_access_code(name);
  std::optional<std::string> default_display;
  if (!code) {
    // A room id that is not stored and gives no access code cannot become a new room.
    if (as_id) return unexpected(RoomsError::empty_name());
    std::string_view trimmed = trim_white_space(name);
    if (!has_ascii_alnum(trimmed)) return unexpected(RoomsError::empty_name());
    // A label is not looked up among the stored rooms: it gets a newly generated code and survives
    // only as the default display name.
    default_display = slugify(trimmed);
    auto generated = generate_access_code(stored_access_codes(state.rooms), state.options.random);
    if (!generated) return unexpected(RoomsError::empty_name());
    code = std::move(*generated);
  }

  const std::string room_id = *room_id_for_code(*code);
  // A code can also hit a room stored without one; `reuse` then fills it in.
  for (auto& room : state.rooms)
    if (parse_room_id(room.name) == room_id) return reuse(room, code);

  RoomRecord room;
  room.id = std::to_string(now) + "-" + std::to_string(g_next_sequence.fetch_add(1));
  room.name = room.slug = room_id;
  room.access_code = *code;
  room.display_name = display ? display : default_display;
  room.created_at_ms = now;
  room.last_joined_ms = now;
  room.open = open;
  state.rooms.push_back(room);
  auto saved = commit(state, std::move(previous_rooms), std::move(previous_ownership));
  if (!saved) return unexpected(saved.error());
  return room;
}

expected<RoomRecord, RoomsError> set_display_name(RoomsState& state, std::string_view id_or_code,
                                                  std::optional<std::string_view> display_name) {
  std::string_view key = trim_white_space(id_or_code);
  if (key.empty()) return unexpected(RoomsError::empty_name());
  const std::optional<std::string> display = trimmed_or_none(display_name);
  std::lock_guard lock(state.mutex);
  for (auto& room : state.rooms) {
    // The first match in file order is changed, and the function returns from inside the loop.
    if (!matches_id_or_code(room, key)) continue;
    auto previous_rooms = state.rooms;
    auto previous_ownership = state.ownership;
    room.display_name = display;
    RoomRecord copy = room;
    auto saved = commit(state, std::move(previous_rooms), std::move(previous_ownership));
    if (!saved) return unexpected(saved.error());
    return copy;
  }
  return unexpected(RoomsError::not_found(std::string(key)));
}

expected<RoomRecord, RoomsError> forget(RoomsState& state, std::string_view id_or_code) {
  std::string_view key = trim_white_space(id_or_code);
  if (key.empty()) return unexpected(RoomsError::empty_name());
  std::lock_guard lock(state.mutex);
  for (auto it = state.rooms.begin(); it != state.rooms.end(); ++it) {
    if (!matches_id_or_code(*it, key)) continue;
    auto previous_rooms = state.rooms;
    auto previous_ownership = state.ownership;
    // `erase` invalidates the iterator, so the record is copied first and the loop is left without
    // advancing.
    RoomRecord removed = *it;
    state.rooms.erase(it);
    auto saved = commit(state, std::move(previous_rooms), std::move(previous_ownership));
    if (!saved) return unexpected(saved.error());
    return removed;
  }
  return unexpected(RoomsError::not_found(std::string(key)));
}

expected<void, RoomsError> reset_local(RoomsState& state) {
  std::lock_guard lock(state.mutex);
  // While saves are blocked, the file at this path is the unreadable one, so it is not deleted
  // either.
  if (state.save_blocked) return unexpected(RoomsError::write_error(*state.save_blocked));
  std::error_code ec;
  // Removing a file that does not exist is no error. The lists are cleared only after the removal
  // worked, so a failure leaves memory as it was.
  fs::remove(state.path, ec);
  if (ec) return unexpected(RoomsError::write_error("removing " + state.path.string() + ": " + ec.message()));
  state.rooms.clear();
  state.ownership.clear();
  return {};
}

}  // namespace tavix::rooms
