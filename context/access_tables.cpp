/*
 * Decides which calls a page may make to the shell's services, from the page's origin and the
 * label of its window. Lists of operations become manifests of allow and deny permissions; the
 * granted references are expanded through these into a table keyed by full command name; judge
 * looks a command up there and matches the caller against the grants it finds. A URL to be opened
 * has a check of its own against the opener's scope, which the same expansion fills. The lists and
 * manifests are function-local statics built on first use, and the AccessAuthority constructor
 * resolves its table from them.
 */
#include "context/access_tables.hpp"

#include "base/check.hpp"

namespace tavix::context {

// ---- glob patterns ----------------------------------------------------------------

GlobPattern::GlobPattern(std::string pattern) : pattern_(std::move(pattern)) {
  // The flags are read from pattern_, as the parameter has already been moved from. A lone "*"
  // sets both flags and leaves pieces_ empty.
  leading_star_ = !pattern_.empty() && pattern_.front() == '*';
  trailing_star_ = !pattern_.empty() && pattern_.back() == '*';
  // Cuts the pattern at its stars and keeps the runs that are not empty, so "a**b" yields "a" and
  // "b", just as "a*b" does.
  std::size_t start = 0;
  while (start <= pattern_.size()) {
    auto star = pattern_.find('*', start);
    // The run after the last star ends with the pattern. start then becomes size + 1, which is
    // what ends the loop.
    if (star == std::string::npos) star = pattern_.size();
    if (star > start) pieces_.emplace_back(pattern_.substr(start, star - start));
    start = star + 1;
  }
}

// Places the literal pieces from left to right, with `at` marking the end of the text already
// used. The first piece is tied to the start unless a star leads, the last one to the end unless a
// star trails, and the others may float.
bool GlobPattern::matches(std::string_view text) const {
  // A pattern without a star is a complete label: "main" must not accept "main-2".
  if (pattern_.find('*') == std::string::npos) return text == pattern_;
  std::size_t at = 0;
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    const std::string& piece = pieces_[i];
    const bool first = i == 0;
    const bool last = i + 1 == pieces_.size();
    if (first && !leading_star_) {
      // substr shortens its result when the text is shorter than the piece, so a short label
      // simply compares unequal.
      if (text.substr(0, piece.size()) != piece) return false;
      at = piece.size();
      if (last && !trailing_star_) return at == text.size();
      continue;
    }
    // The size test keeps the two ends from sharing characters. For "ab*ba" and the text "aba", at
    // is 2 after the first piece and 3 < 2 + 2, so the match fails although both ends fit by
    // themselves.
    if (last && !trailing_star_) {
      // The final literal must sit at the very end, after what came before.
      if (text.size() < at + piece.size()) return false;
      return text.substr(text.size() - piece.size()) == piece;
    }
    // Taking the leftmost occurrence is enough without backtracking, since it leaves the longest
    // remainder for the pieces still to come.
    const auto found = text.find(piece, at);
    if (found == std::string_view::npos) return false;
    at = found + piece.size();
  }
  // Reached when the last piece was followed by a star, which takes up the rest of the text, or
  // when the pattern is stars only and accepts any text, even an empty one.
  return true;
}

// ---- manifests ----------------------------------------------------------------------

namespace {

// Permission ids are written with dashes while operations keep their underscores: "write_text" is
// allowed by "allow-write-text", yet the command itself still ends in "write_text".
std::string kebab(std::string_view operation) {
  std::string out(operation);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

// The compact form a manifest is written in below; make_manifest derives the permissions from the
// operations.
struct ManifestSpec {
  const char* name;
  std::vector<const char*> operations;
  std::vector<std::string> default_set;  // permission ids, or "<manifest>:<set>" in "core"
};

// Builds the ids of a default set from operation names, in the order given. Each name must also
// stand in the operations of the same manifest, or the expansion finds no such permission and its
// check fails.
std::vector<std::string> allow_all(std::initializer_list<const char*> operations) {
  std::vector<std::string> out;
  for (const char* op : operations) out.push_back("allow-" + kebab(op));
  return out;
}

// Gives each operation a pair of permissions, one that allows it and one that denies it. Neither
// carries a scope, so that expanding them adds no scope entry for the service.
PermissionManifest make_manifest(const ManifestSpec& spec) {
  PermissionManifest m;
  // The identifier "default" is what a reference has to name to get the whole set; the expansion
  // compares against it before it looks at single permissions.
  m.default_set = {"default", "", spec.default_set};
  for (const char* op : spec.operations) {
    const std::string id = kebab(op);
    m.permissions["allow-" + id] = {"allow-" + id, {op}, {}, std::nullopt, std::nullopt};
    m.permissions["deny-" + id] = {"deny-" + id, {}, {op}, std::nullopt, std::nullopt};
  }
  return m;
}

// Holds the operations and default set of each manifest. "core" has no operations of its own: its
// default set only points at the default sets of the "core:" manifests.
std::vector<std::pair<std::string, PermissionManifest>> build_manifests() {
  const std::vector<ManifestSpec> specs = {
      {"clipboard-manager",
       {"clear", "read_image", "read_text", "write_html", "write_image", "write_secret", "write_text"},
       {}},
      {"core",
       {},
       {"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
        "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"}},
      {"core:app",
       {"app_hide", "app_show", "bundle_type", "default_window_icon", "exit", "fetch_data_store_identifiers",
        "identifier", "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme",
        "set_dock_visibility", "supports_multiple_windows", "vantor_version", "version"},
       allow_all({"version", "name", "vantor_version", "identifier", "bundle_type", "register_listener",
                  "remove_listener", "supports_multiple_windows"})},
      {"core:event", {"emit", "emit_to", "listen", "unlisten"}, allow_all({"listen", "unlisten", "emit", "emit_to"})},
      {"core:image",
       {"from_bytes", "from_path", "new", "rgba", "size"},
       allow_all({"new", "from_bytes", "from_path", "rgba", "size"})},
      {"core:menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"},
       allow_all({"new",
                  "append",
                  "prepend",
                  "insert",
                  "remove",
                  "remove_at",
                  "items",
                  "get",
                  "popup",
                  "create_default",
                  "set_as_app_menu",
                  "set_as_window_menu",
                  "text",
                  "set_text",
                  "is_enabled",
                  "set_enabled",
                  "set_accelerator",
                  "set_as_windows_menu_for_nsapp",
                  "set_as_help_menu_for_nsapp",
                  "is_checked",
                  "set_checked",
                  "set_icon"})},
      {"core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
       allow_all(
           {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"})},
      {"core:resources", {"close"}, allow_all({"close"})},
      {"core:tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
       allow_all({"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
                  "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
                  "set_show_menu_on_left_click"})},
      {"core:webview",
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
        "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
        "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
        "webview_hide", "webview_position", "webview_show", "webview_size"},
       allow_all({"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"})},
      {"core:window",
       {"activity_name",
        "available_monitors",
        "center",
        "close",
        "create",
        "current_monitor",
        "cursor_position",
        "destroy",
        "get_all_windows",
        "hide",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "maximize",
        "minimize",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "request_user_attention",
        "scale_factor",
        "scene_identifier",
        "set_always_on_bottom",
        "set_always_on_top",
        "set_background_color",
        "set_badge_count",
        "set_badge_label",
        "set_closable",
        "set_content_protected",
        "set_cursor_grab",
        "set_cursor_icon",
        "set_cursor_position",
        "set_cursor_visible",
        "set_decorations",
        "set_effects",
        "set_enabled",
        "set_focus",
        "set_focusable",
        "set_fullscreen",
        "set_fullscreen_on_monitor",
        "set_icon",
        "set_ignore_cursor_events",
        "set_max_size",
        "set_maximizable",
        "set_min_size",
        "set_minimizable",
        "set_overlay_icon",
        "set_painted",
        "set_position",
        "set_progress_bar",
        "set_resizable",
        "set_shadow",
        "set_simple_fullscreen",
        "set_size",
        "set_size_constraints",
        "set_skip_taskbar",
        "set_theme",
        "set_title",
        "set_title_bar_style",
        "set_visible_on_all_workspaces",
        "show",
        "start_dragging",
        "start_resize_dragging",
        "theme",
        "title",
        "toggle_maximize",
        "unmaximize",
        "unminimize"},
       allow_all({"get_all_windows",    "scale_factor",
                  "inner_position",     "outer_position",
                  "inner_size",         "outer_size",
                  "is_fullscreen",      "is_minimized",
                  "is_maximized",       "is_focused",
                  "is_decorated",       "is_resizable",
                  "is_maximizable",     "is_minimizable",
                  "is_closable",        "is_visible",
                  "is_enabled",         "title",
                  "current_monitor",    "primary_monitor",
                  "monitor_from_point", "available_monitors",
                  "cursor_position",    "theme",
                  "is_always_on_top",   "activity_name",
                  "scene_identifier",   "internal_toggle_maximize"})},
      {"deep-link", {"get_current", "is_registered", "register", "unregister"}, {"allow-get-current"}},
      {"global-shortcut", {"is_registered", "register", "register_all", "unregister", "unregister_all"}, {}},
      {"opener",
       {"open_path", "open_url", "reveal_item_in_dir"},
       {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
      {"process", {"exit", "restart"}, {"allow-exit", "allow-restart"}},
      {"updater",
       {"check", "download", "download_and_install", "install"},
       {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
  };
  std::vector<std::pair<std::string, PermissionManifest>> out;
  for (const auto& spec : specs) {
    auto manifest = make_manifest(spec);
    // The opener's default set names "allow-default-urls", which belongs to no operation, so
    // make_manifest does not create it. It has to be added by hand before the set can be expanded.
    if (std::string_view(spec.name) == "opener") {
      // Allows and denies no operation; its scope lets pages open mail,
      // telephone and web links, and nothing else.
      Permission urls{"allow-default-urls", {}, {}, std::vector<nlohmann::json>{}, std::nullopt};
      // Each entry is an object with a "url" glob, the shape check_open_url looks for.
      for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"})
        urls.scope_allow->push_back({{"url", pattern}});
      // The key is still intact here: std::move is only a cast, and the contents leave urls inside
      // the assignment, after the map entry has been looked up.
      manifest.permissions[urls.identifier] = std::move(urls);
    }
    out.emplace_back(spec.name, std::move(manifest));
  }
  return out;
}

// Returns a pointer into the given vector, valid only while that vector is unchanged, or null for
// an unknown name. The expansion also uses the null to test whether a prefix is a manifest name.
const PermissionManifest* find_manifest(const std::vector<std::pair<std::string, PermissionManifest>>& manifests,
                                        std::string_view name) {
  for (const auto& [n, m] : manifests)
    if (n == name) return &m;
  return nullptr;
}

// Commands and scopes are keyed by the service name without the "core:" prefix: "core:window"
// becomes "window", while "core" and "opener" stay as they are.
std::string service_of(std::string_view manifest) {
  constexpr std::string_view core = "core:";
  if (manifest.substr(0, core.size()) == core) manifest.remove_prefix(core.size());
  return std::string(manifest);
}

}  // namespace

// The static is initialised once even when several threads make the first call, and the reference
// stays valid until the program ends.
const std::vector<std::pair<std::string, PermissionManifest>>& permission_manifests() {
  static const auto manifests = build_manifests();
  return manifests;
}

// Patterns may overlap: "remote-window-control-1" fits both "remote-window-*" and
// "remote-window-control-*". One match is enough, so an overlap changes no result. A window whose
// label fits none of these can call no shell service.
const std::vector<std::string>& window_patterns() {
  static const std::vector<std::string> patterns = {"ai-chat-panel",
                                                    "cockpit-plugin-boot-probe",
                                                    "control-consent",
                                                    "hover-tab",
                                                    "main",
                                                    "menubar-popover",
                                                    "network-cockpit",
                                                    "tavix-control-*",
                                                    "tavix-pointer-*",
                                                    "tavix-remote-*",
                                                    "tavix-sharer-pointer-*",
                                                    "region-window-*",
                                                    "remote-window-*",
                                                    "remote-window-control-*",
                                                    "remote-window-header-*",
                                                    "remote-window-pointer-*",
                                                    "settings",
                                                    "share-bar-*",
                                                    "window-picker"};
  return patterns;
}

// The "core" entry brings in the defaults of its nine manifests, and the "core:window" entries
// mostly add operations that those defaults leave out. Manifests not referenced here, such as
// "deep-link", get no grants, so their commands are refused.
const std::vector<PermissionReference>& granted_permissions() {
  static const std::vector<PermissionReference> refs = {
      {"core", "default"},
      {"core:window", "allow-close"},
      {"core:window", "allow-hide"},
      {"core:window", "allow-minimize"},
      {"core:window", "allow-set-ignore-cursor-events"},
      {"core:window", "allow-set-min-size"},
      {"core:window", "allow-set-position"},
      {"core:window", "allow-set-shadow"},
      {"core:window", "allow-set-size"},
      {"core:window", "allow-start-dragging"},
      {"core:window", "allow-toggle-maximize"},
      {"core:window", "allow-cursor-position"},
      // The shell's own: a page says whether its window draws anything.
      {"core:window", "allow-set-painted"},
      {"clipboard-manager", "allow-write-text"},
      {"opener", "default"},
      {"process", "default"},
      {"updater", "default"},
  };
  return refs;
}

// Walks each reference down to single permissions and records them under command names such as
// "plugin:window|set_size". The result holds copies and keeps no pointers into the manifests.
AccessTable resolve_access_table(const std::vector<std::pair<std::string, PermissionManifest>>& manifests,
                                 const std::vector<PermissionReference>& references,
                                 const std::vector<std::string>& patterns) {
  AccessTable table;
  // Makes a fresh grant for all the window patterns. It is bound to the program's own pages, and
  // as webviews stays empty, a web view's label never decides for these grants.
  auto grant = [&patterns] {
    CommandGrant g;
    g.local = true;
    g.windows.reserve(patterns.size());
    for (const auto& p : patterns) g.windows.emplace_back(p);
    return g;
  };
  // Depth-first through sets; each permission reached adds one grant per
  // operation, so an operation reached twice has two grants.
  auto expand = [&](auto& self, std::string_view manifest_name, std::string_view id) -> void {
    const auto* manifest = find_manifest(manifests, manifest_name);
    TAVIX_CHECK_MSG(manifest != nullptr, std::string(manifest_name));
    // The set's name is tested before the permissions, so a permission with the identifier
    // "default" could not be reached.
    if (id == manifest->default_set.identifier) {
      for (const auto& entry : manifest->default_set.permissions) {
        // "<manifest>:<set>" names a set of another manifest (the last colon splits).
        const auto colon = entry.rfind(':');
        // "core:window:default" splits into the manifest "core:window" and the id "default"; an
        // entry without a known manifest before its last colon is looked up in the current
        // manifest. Sets must not name each other in a circle, as the recursion ends only at
        // single permissions.
        if (colon != std::string::npos && find_manifest(manifests, std::string_view(entry).substr(0, colon)))
          self(self, std::string_view(entry).substr(0, colon), std::string_view(entry).substr(colon + 1));
        else self(self, manifest_name, entry);
      }
      return;
    }
    const auto it = manifest->permissions.find(std::string(id));
    // A misspelt id is caught here, while the table is being built, instead of showing up later as
    // a refused call.
    TAVIX_CHECK_MSG(it != manifest->permissions.end(), std::string(manifest_name) + " " + std::string(id));
    const Permission& permission = it->second;
    const std::string service = service_of(manifest_name);
    for (const auto& op : permission.commands_allowed) table.allowed["plugin:" + service + "|" + op].push_back(grant());
    for (const auto& op : permission.commands_denied) table.denied["plugin:" + service + "|" + op].push_back(grant());
    // The scope entry is created only for a permission that has one, so a service without scopes
    // stays absent from the map and service_scope returns null for it. Scopes from several
    // permissions are appended to one another.
    if (permission.scope_allow || permission.scope_deny) {
      auto& scope = table.service_scopes[service];
      if (permission.scope_allow)
        scope.allow.insert(scope.allow.end(), permission.scope_allow->begin(), permission.scope_allow->end());
      if (permission.scope_deny)
        scope.deny.insert(scope.deny.end(), permission.scope_deny->begin(), permission.scope_deny->end());
    }
  };
  for (const auto& ref : references) expand(expand, ref.manifest, ref.identifier);
  return table;
}

// ---- judging -----------------------------------------------------------------------

namespace {

// The origin is tested first and no label can make up for it. After that a match on either label
// is enough, and a grant without patterns fits nobody.
bool grant_matches(const CommandGrant& g, const Caller& caller) {
  if (g.local && !caller.own_origin) return false;
  for (const auto& p : g.windows)
    if (p.matches(caller.window_label)) return true;
  for (const auto& p : g.webviews)
    if (p.matches(caller.webview_label)) return true;
  return false;
}

// A command missing from the map matches nothing, which means "not denied" for the denied map and
// "not allowed" for the allowed one.
bool any_matches(const std::map<std::string, std::vector<CommandGrant>>& map, std::string_view command,
                 const Caller& caller) {
  const auto it = map.find(std::string(command));
  if (it == map.end()) return false;
  for (const auto& g : it->second)
    if (grant_matches(g, caller)) return true;
  return false;
}

}  // namespace

AccessAuthority::AccessAuthority()
    : table_(resolve_access_table(permission_manifests(), granted_permissions(), window_patterns())) {}

Result<void> AccessAuthority::judge(std::string_view command, const Caller& caller) const {
  constexpr std::string_view plugin = "plugin:";
  const bool shell_call = command.substr(0, plugin.size()) == plugin;
  // The program's own commands pass for its own pages whatever the window's label. From another
  // origin they go on to the tables, whose keys all begin with "plugin:", and so find no grant.
  if (!shell_call && caller.own_origin) return {};
  // A matching denial outweighs any number of grants. In window "main", "plugin:window|close"
  // passes, while "plugin:window|destroy" is refused because nothing grants it.
  if (!any_matches(table_.denied, command, caller) && any_matches(table_.allowed, command, caller)) return {};
  return fail("Command " + std::string(command) + " not allowed by ACL");
}

// Takes the service name without "core:". The pointer leads into this object's table and must not
// outlive it.
const Scope* AccessAuthority::service_scope(std::string_view service) const {
  const auto it = table_.service_scopes.find(std::string(service));
  return it == table_.service_scopes.end() ? nullptr : &it->second;
}

// Looks at the URL alone; whether the caller may use the opener at all is a matter for judge.
Result<void> AccessAuthority::check_open_url(std::string_view url) const {
  auto refused = [&] { return fail("Not allowed to open url " + std::string(url)); };
  const Scope* scope = service_scope("opener");
  // Without a scope nothing may be opened: a missing opener entry means refusal, not freedom.
  if (scope == nullptr) return refused();
  // An entry that has no "url" text matches nothing; the type test comes first because get would
  // throw on another type. The glob covers the whole URL and respects case, so "tel:123" fits
  // "tel:*" but "TEL:123" does not.
  auto entry_matches = [&](const nlohmann::json& entry) {
    const auto it = entry.find("url");
    return it != entry.end() && it->is_string() && GlobPattern(it->get<std::string>()).matches(url);
  };
  // Denied entries are tried before the allowed ones, so an allowed pattern cannot override a
  // denial.
  for (const auto& entry : scope->deny)
    if (entry_matches(entry)) return refused();
  for (const auto& entry : scope->allow)
    if (entry_matches(entry)) return {};
  // A URL that no entry mentions, such as one starting with "file:", ends here.
  return refused();
}

// page_may_emit reads this same list, so adding a name here is what opens that event to pages.
const std::vector<std::string>& page_emitted_events() {
  static const std::vector<std::string> events = {"session-changed", "share-picker-changed",
                                                  "share-picker-visibility-changed", "ai-chat-refused",
                                                  "resilience-event"};
  return events;
}

// Names are compared whole and with case, without globs; an unlisted or empty name is refused.
bool page_may_emit(std::string_view event) {
  for (const auto& e : page_emitted_events())
    if (e == event) return true;
  return false;
}

}  // namespace tavix::context
