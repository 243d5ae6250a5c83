#include "server/server.hpp"

#include <cstdlib>
#include <cstring>
#include <thread>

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

Result<std::unique_ptr<Server>> Server::New(std::string addr, int port, ServerDeps deps) {
  auto site = StaticSite::open(embeddedWebFiles());
  if (!site) return fail(site.error());
  if (!deps.exitProcess) deps.exitProcess = [](int code) { std::_Exit(code); };
  auto s = std::unique_ptr<Server>(new Server(std::move(addr), port, std::move(deps), std::move(*site)));
  return s;
}

Server::Server(std::string addr, int port, ServerDeps deps, StaticSite site)
    : addr_(std::move(addr)), port_(port), deps_(std::move(deps)), site_(std::move(site)) {
  registerRoutes();
  listener_ = std::make_unique<HttpListener>([this](const Request& r, ResponseWriter& w) { serveHTTP(r, w); },
                                             [this](const std::string& path) { return modeOf(path); },
                                             HttpListener::Options{});
}

Server::~Server() = default;

void Server::registerRoutes() {
  auto health = [this](const Request& r, ResponseWriter& w) { handleHealth(r, w); };
  router_.handle("/health", health, RouteMode::inlineCheap);
  router_.handle("/info", health, RouteMode::inlineCheap);
  router_.handle("/internal/prepare-upgrade",
                 requireMethod(MethodRule::post, [this](const Request& r, ResponseWriter& w) { handlePrepareUpgrade(r, w); },
                               /*bare405=*/true));
  auto fsReply = [](ResponseWriter& w, const FsReply& r) { writeJSON(w, r.status, r.body); };
  router_.handle("/api/fs/places", [fsReply](const Request& r, ResponseWriter& w) { fsReply(w, handleFSPlaces(r.method)); });
  router_.handle("/api/fs/list",
                 [fsReply](const Request& r, ResponseWriter& w) { fsReply(w, handleFSList(r.method, r.query("path"))); });
  addRoutes(settingsRoutes({.config = deps_.config, .localSessions = [hub = deps_.hub]() -> std::size_t {
                               return hub ? hub->ClientCount() : 0;
                             }}));
  router_.setFallback(webHandler(site_), RouteMode::inlineCheap);
  registerCoreCommands(dispatcher_, CoreCommandDeps{deps_.config, [this](const std::string& api, const std::string& jwt) {
                                                      if (deps_.sessions) (void)deps_.sessions->BindAuth(api, jwt);
                                                    }});
  if (deps_.sessions) {
    registerSessionRoutes(*this, *deps_.sessions);
    if (!deps_.stopAllSessions) deps_.stopAllSessions = [m = deps_.sessions] { m->StopAll(); };
  }
  wsSources_.greeting = [] {
    json g = buildInfoTable();
    g["type"] = "hello";
    return ordered_json(g);
  };
  if (deps_.hub) {
    ws_ = std::make_unique<WsEndpoint>(*deps_.hub, dispatcher_, wsSources_);
    router_.handle("/ws", [this](const Request& r, ResponseWriter& w) { ws_->handle(r, w); });
  }
}

namespace {

class StringBodyReader : public http::BodyReader {
 public:
  explicit StringBodyReader(std::string body) : body_(std::move(body)) {}
  Result<std::size_t> read(std::span<char> buf) override {
    std::size_t n = std::min(buf.size(), body_.size() - pos_);
    std::memcpy(buf.data(), body_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::optional<std::uint64_t> length() const override { return body_.size(); }

 private:
  std::string body_;
  std::size_t pos_ = 0;
};

// Serves a contract-shaped handler through the listener's writer.
Handler bridge(http::Handler h, http::RouteOptions opts) {
  h = http::withMethods(opts.methods, opts.bare405, std::move(h));
  return [h = std::move(h), opts](const Request& r, ResponseWriter& w) {
    http::Request hr;
    hr.method = r.method;
    hr.target = r.target;
    hr.path = r.path;
    hr.rawQuery = r.rawQuery;
    hr.headers = r.headers;
    hr.remoteAddr = r.remoteAddr;
    hr.httpVersion = r.httpVersion;
    if (opts.streamBody) {
      hr.bodyStream = std::make_shared<StringBodyReader>(r.body);
    } else {
      if (r.body.size() > opts.bodyLimit) return writeJSONError(w, 413, "请求体过大");
      hr.body = r.body;
    }
    http::Reply rep = h(hr);
    for (auto& [k, v] : rep.headers) w.setHeader(k, v);
    if (rep.stream) {
      if (rep.contentLength) w.setHeader("Content-Length", std::to_string(*rep.contentLength));
      w.writeHeader(rep.status);
      std::vector<char> buf(256 * 1024);
      for (;;) {
        auto n = rep.stream->read(buf);
        if (!n || *n == 0) break;
        w.write(std::string_view(buf.data(), *n));
      }
      return;
    }
    w.writeHeader(rep.status);
    if (!rep.body.empty()) w.write(rep.body);
  };
}

}  // namespace

void Server::addRoutes(std::vector<http::Route> routes) {
  for (auto& r : routes)
    router_.handle(r.path, bridge(std::move(r.handler), r.options),
                   r.options.cheap ? RouteMode::inlineCheap : RouteMode::ownThread);
}

RouteMode Server::modeOf(const std::string& path) const { return router_.match(path).second; }

void Server::serveHTTP(const Request& r, ResponseWriter& w) const {
  // Host check: a page on another name re-pointed at this machine must not
  // reach the API, with or without an Origin header.
  if (r.hasHeader("Host") && !isAllowedHost(r.header("Host"))) return writeEmpty(w, 403);
  if (r.hasHeader("Origin")) {
    std::string origin = r.header("Origin");
    if (!isLocalOrigin(origin)) return writeEmpty(w, 403);
    w.setHeader("Access-Control-Allow-Origin", origin);
    w.setHeader("Vary", "Origin");
    w.setHeader("Access-Control-Allow-Headers", "Content-Type, Authorization");
    w.setHeader("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
  }
  if (r.method == "OPTIONS") return writeEmpty(w, 204);
  StatusCapturingWriter cw(w);
  router_.serve(r, cw);
  if (cw.status() == 404) logf("[404] {} {} referer={}", r.method, r.target, quote(r.header("Referer")));
}

void Server::handleHealth(const Request&, ResponseWriter& w) const { writeJSON(w, 200, infoResponse(deps_.config)); }

void Server::handlePrepareUpgrade(const Request&, ResponseWriter& w) {
  logLine("[ravik-daemon] 收到升级前置请求：暂停全部同步任务并退出…");
  if (deps_.stopAllSessions) deps_.stopAllSessions();
  writeJSON(w, 200, json{{"ok", true}});
  std::thread([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Stop(std::chrono::seconds(3));
    deps_.exitProcess(0);
  }).detach();
}

Status Server::Start() {
  if (auto st = listener_->listen(addr_, port_); !st) return st;
  logf("[ravik-daemon] listening on http://{}/", listener_->localAddress());
  listener_->serve();
  return {};
}

void Server::Stop(std::chrono::milliseconds deadline) {
  // WebSocket connections are not requests in progress: close them first.
  if (ws_) ws_->closeAll(std::min<std::chrono::milliseconds>(deadline, std::chrono::seconds(2)));
  listener_->shutdown(deadline);
}

std::string Server::boundAddress() const { return listener_->localAddress(); }

}  // namespace ravik::server
