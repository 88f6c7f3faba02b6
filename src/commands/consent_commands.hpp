#pragma once
// The consent panel's two commands and the set-up service that makes it.
//   control_consent_present {height} -> null
//   control_consent_dismiss {} -> null

#include <memory>

#include "commands/dispatcher.hpp"
#include "commands/services.hpp"

namespace tavix::consent_commands {

void register_commands(commands::Dispatcher& d);
std::shared_ptr<services::Consent> make_consent_service();

}  // namespace tavix::consent_commands
