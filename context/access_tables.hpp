#pragma once
// The access authority: the permission manifests of the shell's built-in
// services, the access tables resolved from them, and the judgement of a
// page's call by the calling window's label.
//
// Built once with the application context, read-only afterwards: any thread
// may judge calls without a lock.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"

namespace tavix::context {

// A window-label glob: `*` matches any run of characters (empty included),
// every other character itself; the whole label must match; case-sensitive.
class GlobPattern {
 public:
  explicit GlobPattern(std::string pattern);
  bool matches(std::string_view text) const;
  const std::string& text() const { return pattern_; }

 private:
  std::string pattern_;
  std::vector<std::string> pieces_;  // the literal runs between stars
  bool leading_star_ = false;
  bool trailing_star_ = false;
};

struct Permission {
  std::string identifier;
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
  std::optional<std::vector<nlohmann::json>> scope_allow;
  std::optional<std::vector<nlohmann::json>> scope_deny;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;
};

struct PermissionManifest {
  PermissionSet default_set;
  std::map<std::string, Permission> permissions;
};

// The 16 manifests, in their stored order.
const std::vector<std::pair<std::string, PermissionManifest>>& permission_manifests();

struct Scope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct CommandGrant {
  bool local = true;  // only pages served from the program's own asset store
  std::vector<GlobPattern> windows;
  std::vector<GlobPattern> webviews;
  std::optional<std::string> scope_id;
};

struct AccessTable {
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<std::string, Scope> command_scopes;
  std::map<std::string, Scope> service_scopes;
};

// The 19 window patterns every grant carries, in stored order.
const std::vector<std::string>& window_patterns();

// One permission, or a permission set, of a manifest.
struct PermissionReference {
  std::string manifest;
  std::string identifier;
};

// The permissions this program grants its windows.
const std::vector<PermissionReference>& granted_permissions();

// Expands references through the manifests into tables. A reference that
// names nothing is a programming error.
AccessTable resolve_access_table(const std::vector<std::pair<std::string, PermissionManifest>>& manifests,
                                 const std::vector<PermissionReference>& references,
                                 const std::vector<std::string>& patterns);

// Who makes a call: the calling window's label as the shell knows it (never
// what the page says), the web view's label, and whether the page was served
// from the program's own asset store.
struct Caller {
  std::string_view window_label;
  std::string_view webview_label;
  bool own_origin = false;
};

class AccessAuthority {
 public:
  AccessAuthority();

  // Allowed, or the rejection text "Command <name> not allowed by ACL". The
  // program's own commands (names without "plugin:") are not judged when the
  // page is our own; from any other origin everything is refused.
  Result<void> judge(std::string_view command, const Caller& caller) const;
  bool allows(std::string_view command, const Caller& caller) const { return judge(command, caller).has_value(); }

  const Scope* service_scope(std::string_view service) const;

  // The URL opener's check: an allowed scope entry matches and no denied one
  // does; otherwise "Not allowed to open url <url>".
  Result<void> check_open_url(std::string_view url) const;

  const AccessTable& table() const { return table_; }

 private:
  AccessTable table_;
};

// The only events a page may emit; the core's own event names cannot be
// forged from a page.
bool page_may_emit(std::string_view event);
const std::vector<std::string>& page_emitted_events();

}  // namespace tavix::context
