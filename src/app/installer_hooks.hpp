#pragma once
// Single instance helpers and the two installer hooks: prepare-upgrade
// (ask a running daemon to stop its work and exit) and the uninstall notice
// (tell the backend to drop this client's sync relations).

#include <string>

namespace ravik {
class ConfigStore;
}

namespace ravik::app {

// GET http://host:port/health within 400 ms; true only for a 2xx status.
bool pingLocalHealth(std::string host, int port);
// Returns true when no daemon answers or the daemon accepted and went away
// within 5 s.
bool requestPrepareUpgrade(std::string host, int port);
// Sends the uninstall DELETE; every outcome is logged.
void notifyServerClientRemoved(const ConfigStore& config);

}  // namespace ravik::app
