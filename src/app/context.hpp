#pragma once
// The application context the shell runs with, made from the context
// library's record: the windows it opens, the embedded front end, the
// access tables and the opener's scope.

#include "context/application_context.hpp"
#include "shell/desktop_shell.hpp"

namespace tavix::app {

shell::WindowSpec window_spec_from(const context::WindowConfig& config);

// Builds the context (the caller runs this on the large-stack thread).
shell::AppContext generate_context();

}  // namespace tavix::app
