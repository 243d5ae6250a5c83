#pragma once
// The daemon's own WebSocket commands: greeting, settings, credentials,
// autostart, the folder picker and opening local folders and the login page.

#include <functional>
#include <string>

#include "server/ws_dispatch.hpp"

namespace ravik {
class ConfigStore;
}

namespace ravik::server {

struct CoreCommandDeps {
  ConfigStore* config = nullptr;
  // Re-binds running sessions to a new API base and token (set once the
  // session manager exists).
  std::function<void(const std::string& apiBase, const std::string& jwt)> bindAuth;
};

// The settings table: build and platform facts, autostart state and, with a
// configuration store, the client's identity, folders and addresses. Never
// holds the token itself.
ordered_json daemonSettingsPayload(const ConfigStore* config);

void registerCoreCommands(Dispatcher& d, const CoreCommandDeps& deps);

}  // namespace ravik::server
