/*
 * Assembles the daemon's HTTP and WebSocket front end and controls its lifetime. Construction
 * fills the route table and then creates the listener, whose callbacks lead back into the server:
 * one looks up a path's options, the other filters the request by Host and Origin, routes it and
 * adds CORS headers. Start blocks while serving, and Stop, called from another thread, closes
 * WebSocket connections before shutting the listener down. The upgrade request ends the process
 * through that same Stop, run from a background task.
 */
#include "server/server.hpp"

#include <cstdlib>

#include "common/log.hpp"
#include "common/settings.hpp"
#include "common/strings.hpp"
#include "config/config_store.hpp"
#include "events/hub.hpp"
#include "platform/sysinfo.hpp"
#include "sync/session_manager.hpp"
#include "server/http_listener.hpp"
#include "server/fs_list.hpp"
#include "server/origin.hpp"
#include "server/session_routes.hpp"
#include "server/settings_routes.hpp"
#include "server/ws_commands.hpp"

namespace ravik::server {

// Edition and client ID are left out when empty, so a client must treat both keys as optional; a
// null config also means no client ID.
ordered_json infoResponse(const ConfigStore* config) {
  ordered_json j;
  j["ok"] = true;
  j["version"] = version();
  if (std::string e = edition(); !e.empty()) j["edition"] = e;
  j["name"] = currentEdition().displayName;
  j["os"] = platform::osName();
  j["arch"] = platform::archName();
  if (config) {
    if (std::string id = config->EffectiveClientID(); !id.empty()) j["clientId"] = id;
  }
  return j;
}

json buildInfoTable() {
  return json{{"version", version()},
              {"edition", edition()},
              {"name", currentEdition().displayName},
              {"os", platform::osName()},
              {"arch", platform::archName()}};
}

// The embedded site is opened first, so a failure returns an error before any Server exists. The
// default exit is std::_Exit, which ends the process without running destructors or atexit
// handlers.
Result<std::unique_ptr<Server>> Server::New(std::string addr, int port, ServerDeps deps) {
  auto site = StaticSite::open(embeddedWebFiles());
  if (!site) return fail(site.error());
  if (!deps.exitProcess) deps.exitProcess = [](int code) { std::_Exit(code); };
  auto s = std::unique_ptr<Server>(new Server(std::move(addr), port, std::move(deps), std::move(*site)));
  return s;
}

// Routes are registered before the listener is created, so the table is complete before a request
// can arrive. The callbacks capture this, so the object must stay at one address.
Server::Server(std::string addr, int port, ServerDeps deps, StaticSite site)
    : addr_(std::move(addr)), port_(port), deps_(std::move(deps)), site_(std::move(site)) {
  registerRoutes();
  listener_ = std::make_unique<HttpListener>([this](http::Request& r) { return serveHTTP(r); },
                                             [this](const std::string& path) { return routeOf(path); },
                                             HttpListener::Options{});
}

Server::~Server() {
  // The background task calls Stop, which uses ws_ and listener_, so it is stopped before either
  // is reset.
  background_.Stop(std::chrono::seconds(5));
  // WebSocket connections and their commands end while the listener's I/O
  // context, which their sockets belong to, still exists.
  ws_.reset();
  listener_.reset();
}

void Server::registerRoutes() {
  auto health = [this](http::Request& r) { return handleHealth(r); };
  router_.handle("/health", health, {.cheap = true});
  router_.handle("/info", health, {.cheap = true});
  router_.handle("/internal/prepare-upgrade", [this](http::Request& r) { return handlePrepareUpgrade(r); },
                 {.methods = http::Methods::post, .bare405 = true});
  router_.handle("/api/fs/places", handleFSPlaces);
  router_.handle("/api/fs/list", handleFSList);
  addRoutes(settingsRoutes({.config = deps_.config, .localSessions = [hub = deps_.hub]() -> std::size_t {
                               return hub ? hub->ClientCount() : 0;
                             }}));
  router_.setFallback(webHandler(site_), {.cheap = true});
  registerCoreCommands(dispatcher_, CoreCommandDeps{deps_.config, [this](const std::string& api, const std::string& jwt) {
                                                      if (deps_.sessions) (void)deps_.sessions->BindAuth(api, jwt);
                                                    }});
  if (deps_.sessions) {
    registerSessionRoutes(*this, *deps_.sessions);
    // A callback supplied in the dependencies wins; the session manager only fills an empty one.
    if (!deps_.stopAllSessions) deps_.stopAllSessions = [m = deps_.sessions] { m->StopAll(); };
  }
  wsSources_.greeting = [] {
    json g = buildInfoTable();
    g["type"] = "hello";
    return ordered_json(g);
  };
  // Without a hub no /ws route exists, and that path reaches the fallback web handler.
  if (deps_.hub) {
    ws_ = std::make_unique<WsEndpoint>(*deps_.hub, dispatcher_, wsSources_);
    router_.handle("/ws", [this](http::Request& r) { return ws_->handle(r); });
  }
}

void Server::addRoutes(std::vector<http::Route> routes) {
  for (auto& r : routes) router_.handle(r.path, std::move(r.handler), r.options);
}

const http::RouteOptions& Server::routeOf(const std::string& path) const { return router_.options(path); }

http::Reply Server::serveHTTP(http::Request& r) const {
  // Host check: a page on another name re-pointed at this machine must not
  // reach the API, with or without an Origin header.
  if (r.hasHeader("Host") && !isAllowedHost(r.header("Host"))) return http::emptyReply(403);
  bool cors = r.hasHeader("Origin");
  std::string origin = r.header("Origin");
  // The origin has passed this check by the time it is echoed below, so the CORS headers never
  // name a refused one.
  if (cors && !isLocalOrigin(origin)) return http::emptyReply(403);
  http::Reply rep;
  // A preflight is answered here for any path, before the router's method check could turn OPTIONS
  // into a 405.
  if (r.method == "OPTIONS") {
    rep = http::emptyReply(204);
  } else {
    rep = router_.serve(r);
    if (rep.status == 404) logf("[404] {} {} referer={}", r.method, r.target, quote(r.header("Referer")));
  }
  if (cors) {
    rep.setHeader("Access-Control-Allow-Origin", origin);
    std::string vary = rep.header("Vary");
    // The reply depends on Origin, so caches must key on it; an existing value is kept,
    // "Accept-Encoding" becoming "Accept-Encoding, Origin".
    rep.setHeader("Vary", vary.empty() ? "Origin" : vary + ", Origin");
    rep.setHeader("Access-Control-Allow-Headers", "Content-Type, Authorization");
    rep.setHeader("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
  }
  return rep;
}

http::Reply Server::handleHealth(http::Request&) const {
  // Everything but the client ID is fixed for the life of the process, and
  // probes ask often: the encoded reply is kept until the ID changes.
  std::string id = deps_.config ? deps_.config->EffectiveClientID() : std::string();
  // Several I/O threads can run this cheap route at once; the lock covers both the cached reply
  // and its ID, and the return copies the reply while it is held.
  std::lock_guard g(healthMu_);
  if (!health_ || id != healthClientID_) {
    health_ = http::jsonReply(200, infoResponse(deps_.config));
    healthClientID_ = std::move(id);
  }
  return *health_;
}

http::Reply Server::handlePrepareUpgrade(http::Request&) {
  logLine("[ravik-daemon] 收到升级前置请求：暂停全部同步任务并退出…");
  if (deps_.stopAllSessions) deps_.stopAllSessions();
  // Stop waits for requests in progress, this one included, so calling it directly here would hold
  // up the very reply it waits for.
  background_.Spawn([this](const Context& ctx) {
    // Give the reply time to leave; a server being destroyed skips the exit.
    if (!ctx.sleepFor(std::chrono::milliseconds(300))) return;
    Stop(std::chrono::seconds(3));
    deps_.exitProcess(0);
  });
  return http::jsonReply(200, json{{"ok", true}});
}

// Returns an error at once if the address can't be bound; otherwise it blocks until Stop shuts the
// listener down.
Status Server::Start() {
  if (auto st = listener_->listen(addr_, port_); !st) return st;
  logf("[ravik-daemon] listening on http://{}/", listener_->localAddress());
  listener_->serve();
  return {};
}

void Server::Stop(std::chrono::milliseconds deadline) {
  // WebSocket connections are not requests in progress: close them first.
  if (ws_) ws_->closeAll(std::min<std::chrono::milliseconds>(deadline, std::chrono::seconds(2)));
  // The listener gets the whole deadline again: with 3 s, the WebSocket step is given 2 s and this
  // one a further 3 s.
  listener_->shutdown(deadline);
}

std::string Server::boundAddress() const { return listener_->localAddress(); }

}  // namespace ravik::server
