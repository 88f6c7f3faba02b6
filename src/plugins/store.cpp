/*
 * Keeps the installed plug-ins' records and bundles in one process-wide value and mirrors them to
 * disk. load() fills that value, and operations that need records answer kNotInitialized until it
 * has run. Public operations take the mutex once and pass the locked store to the `_locked`
 * helpers, which must not lock again because the mutex is not recursive. A change edits the state
 * in memory, then serialize_locked writes the whole of plugins.json through save_locked, the one
 * path to an atomic write. Reading runs the other way, through parse_state and parse_record.
 */
#include "plugins/store.hpp"

#include <openssl/sha.h>

#include <mutex>
#include <system_error>

#include "base/hash.hpp"
#include "base/unicode.hpp"
#include "logging/log.hpp"
#include "plugins/ids.hpp"

namespace tavix::plugins::store {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "desktop_lib::plugins::store";

struct Loaded {
  fs::path dir;
  InstalledState state;
};

// `loaded` stays empty until load() runs; `fault` is independent of it, so save() and the test
// hook work on a store that was never loaded.
struct Store {
  std::mutex mutex;
  std::optional<Loaded> loaded;
  std::function<bool(AtomicStep, bool&)> fault;
};

Store& the_store() {
  static Store store;
  return store;
}

// Tells an absent key from a wrong value in its message: "plugins.x: missing field `version`"
// against "plugins.x.version: " and the decoder's reason.
template <class T>
Result<T> field(const json::Json& object, std::string_view key, std::string_view where) {
  auto it = object.find(key);
  if (it == object.end()) return fail(std::string(where) + ": missing field `" + std::string(key) + "`");
  auto v = json::decode<T>(*it);
  if (!v) return fail(std::string(where) + "." + std::string(key) + ": " + v.error());
  return v;
}

// The text after the system call's own prefix ("cannot write <path>: ").
std::string cause(const std::string& error) {
  // The last ": " is the one searched for, so a path that itself contains ": " is still cut off
  // whole. Text without one comes back unchanged.
  auto at = error.rfind(": ");
  return at == std::string::npos ? error : error.substr(at + 2);
}

// The caller must hold the store's mutex, since this reads `fault`. Parent directories are not
// requested here, so serialize_locked and write_bundle make theirs first.
Result<void> save_locked(Store& s, const fs::path& path, std::string_view bytes) {
  AtomicWriteOptions options;
  options.create_parents = false;
  options.file_mode = 0644;
  AtomicStep reached = AtomicStep::create_temp;
  // Installed even when no test fault is set, because it also notes the latest step reported;
  // after a failure that step picks the wording of the error.
  options.fault = [&](AtomicStep step, bool& crash) {
    reached = step;
    return s.fault && s.fault(step, crash);
  };
  auto written = write_file_atomic(path, bytes, options);
  if (written) return {};
  // A failed sync_file is reported as "write", and a failed sync_dir as "rename into", so callers
  // see three kinds of failure for five steps.
  switch (reached) {
    case AtomicStep::create_temp: return fail("create " + path.string() + ": " + cause(written.error()));
    case AtomicStep::write:
    case AtomicStep::sync_file: return fail("write " + path.string() + ": " + cause(written.error()));
    case AtomicStep::rename:
    case AtomicStep::sync_dir: break;
  }
  return fail("rename into " + path.string() + ": " + cause(written.error()));
}

Result<void> serialize_locked(Store& s, const Loaded& loaded) {
  std::error_code ec;
  fs::create_directories(loaded.dir, ec);
  if (ec) return fail("create plugins dir: " + ec.message());
  return save_locked(s, loaded.dir / "plugins.json", state_text(loaded.state));
}

// Five fields are required and the first bad one ends the parse. Only `sha256` may be missing,
// which leaves the digest empty; read_bundle then accepts the record only if its source is "dev".
Result<InstalledRecord> parse_record(const json::Json& value, const std::string& id) {
  const std::string where = "plugins." + id;
  if (!value.is_object()) return fail(where + ": " + json::invalid_type(value, "struct InstalledRecord"));
  InstalledRecord r;
  auto version = field<std::string>(value, "version", where);
  if (!version) return fail(version.error());
  auto enabled = field<bool>(value, "enabled", where);
  if (!enabled) return fail(enabled.error());
  auto source = field<std::string>(value, "source", where);
  if (!source) return fail(source.error());
  auto granted = field<std::vector<std::string>>(value, "grantedPermissions", where);
  if (!granted) return fail(granted.error());
  auto at = field<std::uint64_t>(value, "installedAtMs", where);
  if (!at) return fail(at.error());
  r.version = std::move(*version);
  r.enabled = *enabled;
  r.source = std::move(*source);
  r.granted_permissions = std::move(*granted);
  r.installed_at_ms = *at;
  if (auto it = value.find("sha256"); it != value.end()) {
    auto sha = json::decode<std::optional<std::string>>(*it);
    if (!sha) return fail(where + ".sha256: " + sha.error());
    r.sha256 = std::move(*sha);
  }
  return r;
}

}  // namespace

json::OrderedJson to_json(const RegistrySeen& seen) {
  json::OrderedJson o;
  o["url"] = seen.url;
  o["generatedAtMs"] = seen.generated_at_ms;
  o["signedAtS"] = seen.signed_at_s;
  return o;
}

json::OrderedJson to_json(const InstalledRecord& r) {
  json::OrderedJson o;
  o["version"] = r.version;
  o["enabled"] = r.enabled;
  o["source"] = r.source;
  o["grantedPermissions"] = r.granted_permissions;
  o["installedAtMs"] = r.installed_at_ms;
  // Left out rather than written as null when there is no digest.
  if (r.sha256) o["sha256"] = *r.sha256;
  return o;
}

json::OrderedJson to_json(const InstalledState& state) {
  json::OrderedJson o;
  json::OrderedJson plugins = json::OrderedJson::object();
  // The map iterates in id order, so the same state gives the same text whatever the order of
  // installation.
  for (const auto& [id, record] : state.plugins) plugins[id] = to_json(record);
  o["plugins"] = std::move(plugins);
  if (state.registry_seen) o["registrySeen"] = to_json(*state.registry_seen);
  return o;
}

std::string state_text(const InstalledState& state) { return to_json(state).dump(2); }

// One bad record fails the whole text; nothing partial is returned. A missing `plugins` key means
// no plug-ins, but a `plugins` that is null or another non-object is an error. `registrySeen` may
// be missing or null, both meaning that no index has been accepted.
Result<InstalledState> parse_state(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail(json::invalid_type(*doc, "struct InstalledState"));
  InstalledState state;
  if (auto plugins = doc->find("plugins"); plugins != doc->end()) {
    if (!plugins->is_object()) return fail("plugins: " + json::invalid_type(*plugins, "a map"));
    for (const auto& [id, value] : plugins->items()) {
      auto record = parse_record(value, id);
      if (!record) return fail(record.error());
      state.plugins.emplace(id, std::move(*record));
    }
  }
  if (auto seen = doc->find("registrySeen"); seen != doc->end() && !seen->is_null()) {
    if (!seen->is_object()) return fail("registrySeen: " + json::invalid_type(*seen, "struct RegistrySeen"));
    RegistrySeen r;
    auto url = field<std::string>(*seen, "url", "registrySeen");
    if (!url) return fail(url.error());
    auto generated = field<std::uint64_t>(*seen, "generatedAtMs", "registrySeen");
    if (!generated) return fail(generated.error());
    auto signed_at = field<std::uint64_t>(*seen, "signedAtS", "registrySeen");
    if (!signed_at) return fail(signed_at.error());
    r.url = std::move(*url);
    r.generated_at_ms = *generated;
    r.signed_at_s = *signed_at;
    state.registry_seen = std::move(r);
  }
  return state;
}

std::string sha256_digest(std::string_view bytes) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
  // The raw digest may contain zero bytes, so its length is passed explicitly: 32 bytes become 64
  // digits.
  return hex_encode(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

// Reading and parsing happen before the lock is taken, so other operations see either the earlier
// state or the complete new one. Calling it again replaces the state in memory.
void load(const fs::path& app_data_dir) {
  Loaded loaded;
  loaded.dir = app_data_dir / "plugins";
  const fs::path file = loaded.dir / "plugins.json";
  if (auto bytes = read_file(file)) {
    auto state = parse_state(*bytes);
    if (state) {
      loaded.state = std::move(*state);
    } else {
      TAVIX_WARN(kTarget, "plugins::store: {} unreadable ({}); starting empty", file.string(), state.error());
    }
  }
  TAVIX_INFO(kTarget, "plugins::store: loaded {} installed plugin record(s) from {}", loaded.state.plugins.size(),
             loaded.dir.string());
  auto& s = the_store();
  std::lock_guard lock(s.mutex);
  s.loaded = std::move(loaded);
}

Result<json::OrderedJson> list_installed() {
  auto& s = the_store();
  std::lock_guard lock(s.mutex);
  if (!s.loaded) return fail(std::string(kNotInitialized));
  // The state is turned into JSON under the lock, so the caller gets its own snapshot rather than
  // a reference to shared records.
  return to_json(s.loaded->state);
}

Result<void> set_enabled(std::string_view plugin_id, bool enabled) {
  auto& s = the_store();
  std::lock_guard lock(s.mutex);
  if (!s.loaded) return fail(std::string(kNotInitialized));
  auto it = s.loaded->state.plugins.find(std::string(plugin_id));
  if (it == s.loaded->state.plugins.end()) return fail("plugin " + std::string(plugin_id) + " is not installed");
  it->second.enabled = enabled;
  return serialize_locked(s, *s.loaded);
}

Result<void> uninstall(std::string_view plugin_id) {
  auto& s = the_store();
  std::lock_guard lock(s.mutex);
  if (!s.loaded) return fail(std::string(kNotInitialized));
  // The id becomes part of a path that is deleted recursively, so it is validated before anything
  // is erased. A valid id with no record is not an error here, unlike in set_enabled: the erase
  // does nothing and the state is saved anyway.
  if (!is_valid_plugin_id(plugin_id)) return fail("invalid plugin id: " + std::string(plugin_id));
  s.loaded->state.plugins.erase(std::string(plugin_id));
  std::error_code ec;
  fs::remove_all(s.loaded->dir / std::string(plugin_id), ec);  // a missing directory is fine
  return serialize_locked(s, *s.loaded);
}

Result<std::string> read_bundle(std::string_view plugin_id) {
  auto& s = the_store();
  std::lock_guard lock(s.mutex);
  if (!s.loaded) return fail(std::string(kNotInitialized));
  const std::string id(plugin_id);
  auto it = s.loaded->state.plugins.find(id);
  if (it == s.loaded->state.plugins.end()) return fail("plugin " + id + " is not installed");
  const InstalledRecord& record = it->second;
  // The path comes from the recorded version, so a directory left by any other version is never
  // read.
  auto dir = bundle_path(s.loaded->dir, id, record.version);
  if (!dir) return fail(dir.error());
  const fs::path file = *dir / "bundle.json";
  auto bytes = read_file(file);
  if (!bytes) return fail("read " + file.string() + ": " + cause(bytes.error()));
  if (record.sha256) {
    // The digests are compared as text, so the recorded one must be lower-case hex, as
    // sha256_digest produces. A "dev" record that carries a digest is checked like the others;
    // only one without a digest skips the comparison.
    if (sha256_digest(*bytes) != *record.sha256)
      return fail("stored bundle for " + id + " does not match the sha256 recorded at install; refusing to load it");
  } else if (record.source != "dev") {
    return fail("installed record for " + id + " has no sha256; refusing to load it");
  }
  if (!is_valid_utf8(*bytes)) return fail("stored bundle for " + id + " is not UTF-8");
  return bytes;
}

// The bytes are not compared with `record.sha256` here. The caller must supply a digest of exactly
// these bytes, or read_bundle will refuse the bundle later.
Result<void> write_bundle(std::string_view plugin_id, const InstalledRecord& record, std::string_view bytes) {
  auto& s = the_store();
  std::lock_guard lock(s.mutex);
  if (!s.loaded) return fail(std::string(kNotInitialized));
  const std::string id(plugin_id);
  auto dir = bundle_path(s.loaded->dir, id, record.version);
  if (!dir) return fail(dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return fail("create " + dir->string() + ": " + ec.message());
  auto saved = save_locked(s, *dir / "bundle.json", bytes);
  // Returning here leaves the records as they were, so a bundle that could not be saved is never
  // listed as installed.
  if (!saved) return saved;
  auto& plugins = s.loaded->state.plugins;
  // Reinstalling the same version has just replaced bundle.json in the directory in use, so
  // removal applies only when the versions differ. An old version that bundle_path rejects yields
  // no path and nothing is deleted.
  if (auto old = plugins.find(id); old != plugins.end() && old->second.version != record.version) {
    if (auto old_dir = bundle_path(s.loaded->dir, id, old->second.version)) fs::remove_all(*old_dir, ec);
  }
  plugins.insert_or_assign(id, record);
  return serialize_locked(s, *s.loaded);
}

json::OrderedJson install_result(const InstalledRecord& record) { return to_json(record); }

// Two levels of absence: a failure means the store is not loaded, while an empty optional means no
// index has been accepted yet.
Result<std::optional<RegistrySeen>> registry_seen() {
  auto& s = the_store();
  std::lock_guard lock(s.mutex);
  if (!s.loaded) return fail(std::string(kNotInitialized));
  return s.loaded->state.registry_seen;
}

// Stores `seen` unconditionally, even if it is older than the current record;
// accept_registry_index is the variant that runs a check first.
Result<void> record_registry_seen(const RegistrySeen& seen) {
  auto& s = the_store();
  std::lock_guard lock(s.mutex);
  if (!s.loaded) return fail(std::string(kNotInitialized));
  s.loaded->state.registry_seen = seen;
  return serialize_locked(s, *s.loaded);
}

Result<void> accept_registry_index(const RegistrySeen& candidate,
                                   const std::function<Result<void>(const std::optional<RegistrySeen>&)>& check) {
  auto& s = the_store();
  std::lock_guard lock(s.mutex);
  if (!s.loaded) return fail(std::string(kNotInitialized));
  // Runs with the store's mutex held, so `check` must not call back into the locking functions
  // here. If it fails, its error is returned and neither memory nor disk changes.
  auto passed = check(s.loaded->state.registry_seen);
  if (!passed) return passed;
  s.loaded->state.registry_seen = candidate;
  return serialize_locked(s, *s.loaded);
}

// Both parts are validated before they are joined, because callers create the resulting directory
// and delete it recursively. It takes no lock and touches no shared state, so it can be called
// with the mutex held.
Result<fs::path> bundle_path(const fs::path& store_dir, std::string_view plugin_id, std::string_view version) {
  if (!is_valid_plugin_id(plugin_id)) return fail("invalid plugin id: " + std::string(plugin_id));
  if (!is_release_version(version)) return fail("invalid version: " + std::string(version));
  return store_dir / std::string(plugin_id) / std::string(version);
}

Result<void> save(const fs::path& path, std::string_view bytes) {
  auto& s = the_store();
  std::lock_guard lock(s.mutex);
  return save_locked(s, path, bytes);
}

// The hook is called from inside save_locked with the mutex held, so it must not call the store's
// locking functions. An empty function turns fault injection off.
void set_save_fault_for_testing(std::function<bool(AtomicStep, bool&)> fault) {
  auto& s = the_store();
  std::lock_guard lock(s.mutex);
  s.fault = std::move(fault);
}

// Forgets only the state in memory; files on disk and any fault hook stay.
void unload_for_testing() {
  auto& s = the_store();
  std::lock_guard lock(s.mutex);
  s.loaded.reset();
}

}  // namespace tavix::plugins::store
