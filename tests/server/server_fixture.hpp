/*
 * Builds requests and a server for the tests, with temporary folders for its data and settings. A
 * test either passes requests to call, which runs the pipeline on its own thread, or uses start to
 * serve on a second thread, which the destructor stops and joins.
 */
#pragma once
// A Server with its pipeline called directly (no socket) or over loopback.

#include <atomic>
#include <memory>
#include <thread>

#include "common/log.hpp"
#include "config/config_store.hpp"
#include "server/server.hpp"
#include "test_util.hpp"

namespace ravik::test {

inline http::Request makeRequest(std::string method, std::string target, Headers headers = {}, std::string body = {}) {
  http::Request r;
  r.method = std::move(method);
  r.target = target;
  auto q = target.find('?');
  // Without a '?', q is npos and the whole target becomes the path; "/a?x=1" splits into "/a" and
  // "x=1".
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

struct ServerFixture {
  // Members are destroyed in reverse order, so the server goes before the config it points to.
  TempDir home;
  ScopedEnv xdg{"XDG_CONFIG_HOME", home.path() + "/xdg"};
  TempDir data;
  std::unique_ptr<ConfigStore> config = std::make_unique<ConfigStore>(data.path());
  std::unique_ptr<server::Server> srv;
  std::thread serving;
  std::atomic<int> exitCode{-1};  // set from the server's thread

  explicit ServerFixture(server::ServerDeps deps = {}) {
    deps.config = config.get();
    deps.exitProcess = [this](int code) { exitCode = code; };
    srv = std::move(*server::Server::New("127.0.0.1", 0, std::move(deps)));
  }
  ~ServerFixture() {
    if (serving.joinable()) {
      srv->Stop(std::chrono::seconds(1));
      serving.join();
    }
  }
  http::Reply call(http::Request r) { return srv->serveHTTP(r); }
  // Starts listening on a free port; returns "http://127.0.0.1:<port>".
  std::string start() {
    serving = std::thread([this] { (void)srv->Start(); });
    // The address stays empty until the server has bound its port.
    waitFor([&] { return !srv->boundAddress().empty(); });
    return "http://" + srv->boundAddress();
  }
};

}  // namespace ravik::test
