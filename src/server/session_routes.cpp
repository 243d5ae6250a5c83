/*
 * Connects the sync sessions to the two ways a client reaches them: named commands on the
 * WebSocket dispatcher and two HTTP paths on the router. Each command function passes through one
 * adapter that turns its Result into a CommandResult. The registered lambdas capture the session
 * manager by reference, so it has to outlive the server's tables.
 */
#include "server/session_routes.hpp"

#include "server/server.hpp"
#include "sync/session_commands.hpp"
#include "sync/session_manager.hpp"

namespace ravik::server {

namespace {

using SessionCommand = Result<ordered_json> (*)(sync::SessionManager&, const json*);

Dispatcher::Command wrap(sync::SessionManager& m, SessionCommand cmd) {
  return [&m, cmd](const json& payload) {
    // A JSON null payload becomes a null pointer, the same form the snapshot source below uses to
    // call without arguments.
    auto r = cmd(m, payload.is_null() ? nullptr : &payload);
    if (!r) return CommandResult::failure(r.error().message());
    return CommandResult::success(std::move(*r));
  };
}



}  // namespace

void registerSessionRoutes(Server& srv, sync::SessionManager& m) {
  Dispatcher& d = srv.dispatcher();
  d.add("listSessions", wrap(m, sync::cmdListSessions));
  d.add("createSession", wrap(m, sync::cmdCreateSession));
  d.add("deleteSession", wrap(m, sync::cmdDeleteSession));
  d.add("pauseSession", wrap(m, sync::cmdPauseSession));
  d.add("resumeSession", wrap(m, sync::cmdResumeSession));
  d.add("addExcludePath", wrap(m, sync::cmdAddExcludePath));
  d.add("bindAuth", wrap(m, sync::cmdBindAuth));
  d.add("updateJWT", wrap(m, sync::cmdUpdateJWT));
  d.add("syncNow", wrap(m, sync::cmdSyncNow));
  d.add("syncFile", wrap(m, sync::cmdSyncFile));

  srv.wsSources().sessions = [&m] {
    // A failed listing becomes an empty array.
    auto list = sync::cmdListSessions(m, nullptr);
    return list ? json::parse(list->dump()) : json::array();
  };

  srv.router().handle("/api/sync/sessions", [&m](http::Request& r) { return sync::handleSyncSessions(&m, r.method); });
  srv.router().handle("/api/sync/sessions/delete-all",
                      [&m](http::Request& r) { return sync::handleSyncSessionsDeleteAll(&m, r.method); });
}

}  // namespace ravik::server
