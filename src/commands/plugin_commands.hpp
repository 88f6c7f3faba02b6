#pragma once
// The plug-in commands and the set-up service that loads the installed
// store:
//   plugin_publish_data {pluginId, sub?, payloadBase64, reliable, destinationIdentities?} -> null
//   plugin_host_log {level, line} -> null
//   plugin_set_state {pluginId, entry?} -> null
//   plugin_state_snapshot {} -> [{identity, plugins}]
//   plugin_list_installed {} -> {plugins, registrySeen?}
//   plugin_set_installed_enabled {pluginId, enabled} -> null
//   plugin_uninstall {pluginId} -> null
//   plugin_read_bundle {pluginId} -> the bundle's text
//   plugin_registry_status {} -> {configured, url}
//   plugin_registry_index {} -> {index, trustedComment, registryUrl}
//   plugin_install_from_registry {pluginId, version} -> the new installed record

#include <memory>

#include "commands/dispatcher.hpp"
#include "commands/services.hpp"

namespace tavix::plugin_commands {

void register_commands(commands::Dispatcher& d);
std::shared_ptr<services::Plugins> make_plugins_service();

}  // namespace tavix::plugin_commands
