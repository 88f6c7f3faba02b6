#pragma once
// The one read-only record the desktop shell starts with. Built once per
// process from constants (the start-up code runs this on its own thread with
// a large stack and waits for it); afterwards any thread may read it without
// a lock.

#include <optional>
#include <string>

#include "context/access_tables.hpp"
#include "context/asset_store.hpp"
#include "context/configuration.hpp"

namespace tavix::context {

struct ApplicationContext {
  Configuration config;
  PackageInfo package;
  // The default window icon as PNG bytes, or none. On this platform the
  // program's icon is the embedded "/favicon.png"; there is no icon resource.
  std::optional<std::string> default_window_icon_png;
  const AssetStore* assets = nullptr;  // not owned: the static embedded store
  AccessAuthority access;
  // What the shell reports to pages about the IPC pattern.
  std::string ipc_pattern = "brownfield";
};

ApplicationContext build_application_context(const AssetStore& assets = AssetStore::embedded());

}  // namespace tavix::context
