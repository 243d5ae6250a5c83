#pragma once
// "/ws": one WebSocket connection per client. The client gets a greeting and
// four snapshots, then sends commands and receives one reply per command
// (matched by "id") while live events arrive at any time.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <memory>

#include "common/json.hpp"
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "common/http_types.hpp"
#include "common/task_group.hpp"
#include "server/ws_dispatch.hpp"

namespace ravik {
class Hub;
}

namespace ravik::server {

struct WsSources {
  std::function<ordered_json()> greeting;  // {"type":"hello",...}
  // Lists for the four snapshots (records keep their own key order);
  // missing ones send empty arrays.
  std::function<ordered_json()> sessions, transfers, folderBatches, downloadTasks;
};

class WsConn;

class WsEndpoint {
 public:
  static constexpr std::size_t kQueueSize = 64;
  static constexpr std::size_t kMaxMessage = 16u << 20;  // larger messages close the connection (1009)

  // The sources are read at each new connection, so they may be set after construction.
  WsEndpoint(Hub& hub, const Dispatcher& dispatcher, const WsSources& sources);
  ~WsEndpoint();
  // The HTTP handler: a refusal (405 for a method other than GET, 400 for a
  // request that is no upgrade, 403 for a refused origin), or an upgrade
  // reply whose connection is then served in a task of its own until the
  // client goes away.
  http::Reply handle(http::Request& r);
  // Closes every open connection and waits (at most `wait`) until their
  // handlers and running commands have ended.
  void closeAll(std::chrono::milliseconds wait);

 private:
  Hub& hub_;
  const Dispatcher& dispatcher_;
  const WsSources& sources_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::shared_ptr<WsConn>> live_;
  // Connections and their commands.
  TaskGroup tasks_{Context::background(), 1024};

  void serve(std::shared_ptr<http::TakenConnection> raw, const boost::beast::http::request<boost::beast::http::empty_body>& req);
};

}  // namespace ravik::server
