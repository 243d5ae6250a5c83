#pragma once
// The sync-session commands of "/ws" and the two session endpoints.

namespace ravik::sync {
class SessionManager;
}

namespace ravik::server {

class Server;

void registerSessionRoutes(Server& srv, sync::SessionManager& sessions);

}  // namespace ravik::server
