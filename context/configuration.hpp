#pragma once
// The program's built-in configuration: identity, the main window's record,
// the browser arguments every web view shares, the content policy, and the
// settings of the updater and deep-link services. All constants; nothing is
// read from disk or the environment to make them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavix::context {

// The one browser-argument string of every web-view window of the process.
inline constexpr std::string_view kBrowserArgs =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --ignore-gpu-blocklist --enable-gpu "
    "--enable-gpu-compositing --enable-zero-copy --enable-accelerated-video-decode";

inline constexpr std::string_view kContentSecurityPolicy = "frame-src 'none'";
inline constexpr std::string_view kDeepLinkScheme = "tavix";

// The shell's window record, by its JSON keys. Absent optional fields are
// left out of the JSON form.
struct WindowConfig {
  std::string label;
  bool create = true;
  std::string url;
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height, max_width, max_height, x, y;
  bool center = false;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool shadow = true;
  std::optional<std::string> theme;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool focus = true, focusable = true;
  bool drag_drop_enabled = true;
  bool fullscreen = false, maximized = false, always_on_top = false, always_on_bottom = false;
  bool visible_on_all_workspaces = false, content_protected = false, skip_taskbar = false;
  std::string additional_browser_args;
  bool general_autofill_enabled = true;
  bool allow_link_preview = true;
  bool no_redirection_bitmap = false, hidden_title = false, accept_first_mouse = false, incognito = false;
  bool zoom_hotkeys_enabled = false, browser_extensions_enabled = false, use_https_scheme = false;
  bool javascript_disabled = false, disable_input_accessory_view = false;
  bool limit_navigations_to_app_bound_domains = false;
  std::string title_bar_style = "Visible";
  std::string scroll_bar_style = "Default";
  // Absent in the main window; kept so the record has every key.
  std::optional<std::string> user_agent, window_classname, tabbing_identifier, proxy_url, parent, data_directory,
      data_store_identifier, activity_name, created_by_activity_name, requested_by_scene_identifier;
  std::optional<bool> prevent_overflow, background_throttling, devtools;
  std::optional<nlohmann::json> traffic_light_position, window_effects, background_color;

  nlohmann::ordered_json to_json() const;
};

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release, build_metadata;
};

// Parses "MAJOR.MINOR.PATCH[-pre][+build]"; none when malformed.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string internal_name;
};

struct DevelopmentUrl {
  std::string scheme, host;
  std::uint16_t port = 0;
  std::string path;
};

struct Configuration {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
  std::vector<std::string> dangerous_disable_asset_csp_modification;
  DevelopmentUrl dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  // Service name -> its JSON settings ("updater", "deep-link").
  std::map<std::string, nlohmann::json> services;
};

// The build settings the configuration is made from (CMake cache values).
std::string_view backend_origin();
std::string_view updater_pubkey();
std::string_view updater_endpoint();

WindowConfig main_window_config();
Configuration build_configuration();
PackageInfo build_package_info();

// The single-instance service's names, derived from the identifier.
struct SingleInstanceNames {
  std::string mutex, window_class, window;
};
SingleInstanceNames single_instance_names(std::string_view identifier);

}  // namespace tavix::context
