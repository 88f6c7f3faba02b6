/*
 * Builds the shell's configuration from compiled-in constants and three strings that the build
 * must define. The window record, content policy and service settings are gathered into one value,
 * while the package information parses the same version string into numbers. The updater endpoint
 * is either given outright or derived from the backend origin, and the endpoint list stays empty
 * when neither yields one. A window record can also be turned into JSON.
 */
#include "context/configuration.hpp"

#include <charconv>

#include "base/check.hpp"
#include "base/version.hpp"

#ifndef TAVIX_BACKEND_ORIGIN
#error "TAVIX_BACKEND_ORIGIN must be set by the build"
#endif
#ifndef TAVIX_UPDATER_ENDPOINT
#error "TAVIX_UPDATER_ENDPOINT must be set by the build"
#endif
#ifndef TAVIX_UPDATER_PUBKEY
#error "TAVIX_UPDATER_PUBKEY must be set by the build"
#endif

namespace tavix::context {

std::string_view backend_origin() { return TAVIX_BACKEND_ORIGIN; }
std::string_view updater_pubkey() { return TAVIX_UPDATER_PUBKEY; }
std::string_view updater_endpoint() {
  // Computed once and kept in a static string, so the returned view stays valid after the call.
  static const std::string endpoint = [] {
    // An explicit endpoint is used exactly as given; the backend origin matters only without one.
    if (std::string_view(TAVIX_UPDATER_ENDPOINT) != "") return std::string(TAVIX_UPDATER_ENDPOINT);
    // Trailing slashes are removed so that exactly one stands at the join: an origin ending in
    // "//" loses both before "/api/updater" is added.
    std::string origin(backend_origin());
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    return origin.empty() ? std::string() : origin + "/api/updater";
  }();
  return endpoint;
}

// The ordered JSON type keeps insertion order, so the order of these statements is the order of
// the keys in the output.
nlohmann::ordered_json WindowConfig::to_json() const {
  nlohmann::ordered_json j;
  // Tests whether a value is present, not whether it is true: a devtools setting of false is still
  // written, while an absent one leaves no key at all, not a null.
  auto opt = [&j](const char* key, const auto& value) {
    if (value) j[key] = *value;
  };
  j["label"] = label;
  j["create"] = create;
  j["url"] = url;
  j["title"] = title;
  j["width"] = width;
  j["height"] = height;
  opt("minWidth", min_width);
  opt("minHeight", min_height);
  opt("maxWidth", max_width);
  opt("maxHeight", max_height);
  opt("x", x);
  opt("y", y);
  j["center"] = center;
  j["visible"] = visible;
  j["decorations"] = decorations;
  j["transparent"] = transparent;
  j["shadow"] = shadow;
  opt("theme", theme);
  j["resizable"] = resizable;
  j["maximizable"] = maximizable;
  j["minimizable"] = minimizable;
  j["closable"] = closable;
  j["focus"] = focus;
  j["focusable"] = focusable;
  j["dragDropEnabled"] = drag_drop_enabled;
  j["fullscreen"] = fullscreen;
  j["maximized"] = maximized;
  j["alwaysOnTop"] = always_on_top;
  j["alwaysOnBottom"] = always_on_bottom;
  j["visibleOnAllWorkspaces"] = visible_on_all_workspaces;
  j["contentProtected"] = content_protected;
  j["skipTaskbar"] = skip_taskbar;
  j["additionalBrowserArgs"] = additional_browser_args;
  j["generalAutofillEnabled"] = general_autofill_enabled;
  j["allowLinkPreview"] = allow_link_preview;
  j["noRedirectionBitmap"] = no_redirection_bitmap;
  j["hiddenTitle"] = hidden_title;
  j["acceptFirstMouse"] = accept_first_mouse;
  j["incognito"] = incognito;
  j["zoomHotkeysEnabled"] = zoom_hotkeys_enabled;
  j["browserExtensionsEnabled"] = browser_extensions_enabled;
  j["useHttpsScheme"] = use_https_scheme;
  j["javascriptDisabled"] = javascript_disabled;
  j["disableInputAccessoryView"] = disable_input_accessory_view;
  j["limitNavigationsToAppBoundDomains"] = limit_navigations_to_app_bound_domains;
  j["titleBarStyle"] = title_bar_style;
  j["scrollBarStyle"] = scroll_bar_style;
  opt("userAgent", user_agent);
  opt("windowClassname", window_classname);
  opt("tabbingIdentifier", tabbing_identifier);
  opt("proxyUrl", proxy_url);
  opt("parent", parent);
  opt("dataDirectory", data_directory);
  opt("dataStoreIdentifier", data_store_identifier);
  opt("activityName", activity_name);
  opt("createdByActivityName", created_by_activity_name);
  opt("requestedBySceneIdentifier", requested_by_scene_identifier);
  opt("preventOverflow", prevent_overflow);
  opt("trafficLightPosition", traffic_light_position);
  opt("windowEffects", window_effects);
  opt("backgroundColor", background_color);
  opt("backgroundThrottling", background_throttling);
  opt("devtools", devtools);
  return j;
}

// Cuts the text from the right: "1.2.3-rc.1+7" gives build "7", then pre-release "rc.1", and
// leaves "1.2.3" for the number loop. Either suffix must be non-empty once its sign is present.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  // The plus sign has to be handled first, because build metadata may contain a dash: "1.2.3+a-b"
  // has no pre-release.
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build_metadata = std::string(text.substr(plus + 1));
    if (v.build_metadata.empty()) return std::nullopt;
    text = text.substr(0, plus);
  }
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (v.pre_release.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = i < 2 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    auto digits = text.substr(0, dot);
    // A lone "0" is a valid part, but "01" is not.
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *parts[i]);
    // Catches a number too large for 64 bits through ec, and stray characters through an end that
    // falls short.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    text = dot < text.size() ? text.substr(dot + 1) : std::string_view{};
  }
  return v;
}

// Fields not set here keep the defaults of WindowConfig; no maximum size is set, so those keys are
// left out of the JSON.
WindowConfig main_window_config() {
  WindowConfig w;
  w.label = "main";
  w.create = true;
  w.url = "main.html";
  w.title = "Tavix";
  w.width = 400;
  w.height = 640;
  w.min_width = 380;
  w.min_height = 360;
  w.center = true;
  // Overrides the default of true, so the record asks for a window that starts hidden.
  w.visible = false;
  w.decorations = false;
  w.transparent = true;
  w.shadow = true;
  w.theme = "dark";
  w.additional_browser_args = std::string(kBrowserArgs);
  return w;
}

Configuration build_configuration() {
  Configuration c;
  c.product_name = "Tavix";
  c.version = std::string(tavix::kVersion);
  c.identifier = "com.tavix.app";
  c.windows.push_back(main_window_config());
  c.content_security_policy = std::string(kContentSecurityPolicy);
  c.dangerous_disable_asset_csp_modification = {"script-src", "style-src"};
  c.dev_url = {"http", "localhost", 1420, "/"};
  c.frontend_dist = "../build";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  nlohmann::json endpoints = nlohmann::json::array();
  // Without an endpoint the array stays empty; it never holds an empty string.
  if (!updater_endpoint().empty()) endpoints.push_back(std::string(updater_endpoint()));
  c.services["updater"] = {{"endpoints", endpoints}, {"pubkey", std::string(updater_pubkey())}};
  // The nested braces become an object "desktop" with a "schemes" array of one element; a pair
  // starting with a string is read as an object member.
  c.services["deep-link"] = {{"desktop", {{"schemes", {std::string(kDeepLinkScheme)}}}}};
  return c;
}

PackageInfo build_package_info() {
  auto version = parse_semantic_version(tavix::kVersion);
  // The next line dereferences the result, so a malformed version string has to be caught here.
  TAVIX_CHECK(version.has_value());
  return {"Tavix", *version, "Orvane Labs, Inc.", "Low-latency screen sharing for small meetings", "desktop"};
}

// The identifier "app" gives "app-sim", "app-sic" and "app-siw", in the member order mutex, window
// class, window.
SingleInstanceNames single_instance_names(std::string_view identifier) {
  const std::string id(identifier);
  return {id + "-sim", id + "-sic", id + "-siw"};
}

}  // namespace tavix::context
