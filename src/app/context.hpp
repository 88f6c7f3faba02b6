#pragma once
// The application context the shell runs with. The embedded-web-interface
// subsystem builds the real one (configuration, access tables, assets);
// until it lands, start-up uses this one: the main window over the embedded
// assets when they are linked in, or over a small built-in page otherwise.

#include "shell/desktop_shell.hpp"

namespace tavix::app {

shell::AppContext generate_context();

// The built-in page set used while the front end is not linked in.
std::optional<shell::Asset> placeholder_asset(std::string_view path);

}  // namespace tavix::app
