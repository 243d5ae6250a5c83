#pragma once
// The local API server: route table, request pipeline (Host check, origin
// policy, preflight answers, logging of unmatched paths), JSON endpoints of
// its own ("/health", "/info", "/internal/prepare-upgrade") and the embedded
// web interface.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/http_types.hpp"
#include "common/task_group.hpp"
#include "server/router.hpp"
#include "server/static_files.hpp"
#include "server/ws_dispatch.hpp"
#include "server/ws_endpoint.hpp"

namespace ravik {
class ConfigStore;
class Hub;
namespace sync {
class SessionManager;
}
}

namespace ravik::server {

class HttpListener;

struct ServerDeps {
  ConfigStore* config = nullptr;
  Hub* hub = nullptr;
  // Stops every sync session (before an upgrade replaces the executable).
  std::function<void()> stopAllSessions;
  // The sync sessions (their commands, endpoints and snapshot).
  sync::SessionManager* sessions = nullptr;
  // Ends the process; tests replace it.
  std::function<void(int)> exitProcess;
};

class Server {
 public:
  // Builds the server; fails when the embedded web folder cannot be opened.
  static Result<std::unique_ptr<Server>> New(std::string addr, int port, ServerDeps deps);
  ~Server();

  // Opens the listener, logs the address, serves until Stop. Returns the
  // listen error, or nothing after a shut-down.
  Status Start();
  // Graceful shut-down within the deadline.
  void Stop(std::chrono::milliseconds deadline);

  // The full pipeline for one request (what the listener calls).
  http::Reply serveHTTP(http::Request& r) const;
  // The options of the route a path reaches.
  const http::RouteOptions& routeOf(const std::string& path) const;

  Router& router() { return router_; }
  // Adds a module's routes (exact paths) to the route table.
  void addRoutes(std::vector<http::Route> routes);
  // The WebSocket command table; modules add their commands at start.
  Dispatcher& dispatcher() { return dispatcher_; }
  // Where the four snapshots of a new WebSocket connection come from.
  WsSources& wsSources() { return wsSources_; }
  const std::string& addr() const { return addr_; }
  int port() const { return port_; }
  ServerDeps& deps() { return deps_; }
  // The bound address once listening ("127.0.0.1:38734").
  std::string boundAddress() const;

  http::Reply handleHealth(http::Request& r) const;
  http::Reply handlePrepareUpgrade(http::Request& r);

 private:
  Server(std::string addr, int port, ServerDeps deps, StaticSite site);
  void registerRoutes();

  std::string addr_;
  int port_;
  ServerDeps deps_;
  StaticSite site_;
  Router router_;
  Dispatcher dispatcher_;
  WsSources wsSources_;
  std::unique_ptr<WsEndpoint> ws_;
  std::unique_ptr<HttpListener> listener_;
  // The exit after a prepare-upgrade request.
  TaskGroup background_;
  // The "/health" reply, built again only when the client ID changes.
  mutable std::mutex healthMu_;
  mutable std::string healthClientID_;
  mutable std::optional<http::Reply> health_;
};

// The "/health" and "/info" body of this build.
ordered_json infoResponse(const ConfigStore* config);
// "version", "edition", "name", "os", "arch" (the greeting without "type").
json buildInfoTable();

}  // namespace ravik::server
