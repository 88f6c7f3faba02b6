/*
 * Assembles the start-up record; the asset store is kept by address, so it must outlive the
 * record.
 */
#include "context/application_context.hpp"

namespace tavix::context {

ApplicationContext build_application_context(const AssetStore& assets) {
  ApplicationContext ctx;
  ctx.config = build_configuration();
  ctx.package = build_package_info();
  ctx.default_window_icon_png = assets.get("/favicon.png");
  ctx.assets = &assets;
  return ctx;
}

}  // namespace tavix::context
