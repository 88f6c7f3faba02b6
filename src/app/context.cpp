/*
 * Translates the context library's record into the structure the shell runs on. Plain values are
 * copied out once, while the asset, access and open-URL callbacks share ownership of the built
 * record and consult it on each call.
 */
#include "app/context.hpp"

#include <memory>

#include "logging/log.hpp"
#include "logging/redact.hpp"

namespace tavix::app {

shell::WindowSpec window_spec_from(const context::WindowConfig& c) {
  shell::WindowSpec spec;
  spec.label = c.label;
  spec.page = c.url;
  spec.title = c.title;
  spec.width = static_cast<int>(c.width);
  spec.height = static_cast<int>(c.height);
  // A minimum that is not configured becomes 0.
  spec.min_width = static_cast<int>(c.min_width.value_or(0));
  spec.min_height = static_cast<int>(c.min_height.value_or(0));
  spec.visible = c.visible;
  spec.decorations = c.decorations;
  spec.resizable = c.resizable;
  spec.always_on_top = c.always_on_top;
  spec.skip_taskbar = c.skip_taskbar;
  spec.center = c.center;
  spec.transparent = c.transparent;
  spec.shadow = c.shadow;
  spec.browser_args = c.additional_browser_args;
  // The configured windows are the ones the user works in (the main window,
  // which holds the meeting page): one whose page kept crashing must still
  // say so on the screen.
  spec.stopped_notice = true;
  return spec;
}

shell::AppContext generate_context() {
  // Three of the callbacks below capture this pointer by value, so the record lives as long as the
  // last of them, well after this function has returned.
  auto built = std::make_shared<const context::ApplicationContext>(context::build_application_context());
  shell::AppContext out;
  out.identifier = built->config.identifier;
  out.version = built->config.version;
  out.icon_png = built->default_window_icon_png;
  // Windows configured with `create` off are left out; the others keep their configured order.
  for (const auto& w : built->config.windows)
    if (w.create) out.windows.push_back(window_spec_from(w));

  out.assets = [built](std::string_view url_path) -> std::optional<shell::Asset> {
    auto served = context::serve(*built->assets, url_path, built->config.content_security_policy);
    // Fallbacks are logged before the asset is checked, so they show up for a failed lookup too.
    for (const auto& line : served.fallbacks) TAVIX_DEBUG("desktop_lib::protocol", "{}", line);
    if (!served.asset) {
      TAVIX_ERROR("desktop_lib::protocol", "{}", "asset not found: " + logging::neutralize(url_path));
      return std::nullopt;
    }
    return shell::Asset{served.asset->mime, std::move(served.asset->bytes)};
  };
  out.judge = [built](std::string_view label, std::string_view command, bool own_origin) {
    // The window's label fills both of the caller's first two fields.
    return built->access.judge(command, context::Caller{label, label, own_origin});
  };
  out.check_open_url = [built](std::string_view url) { return built->access.check_open_url(url); };
  out.page_may_emit = [](std::string_view event) { return context::page_may_emit(event); };
  return out;
}

}  // namespace tavix::app
