#pragma once
// The TCP listener and HTTP/1.1 connections. Requests are parsed with a
// header read time-out; cheap routes answer on the listener's threads,
// every other request runs on a thread of its own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "server/http.hpp"
#include "server/router.hpp"

namespace ravik::server {

class HttpListener {
 public:
  struct Options {
    std::chrono::milliseconds headerTimeout{10000};
    int ioThreads = 2;
    std::uint64_t bodyLimit = 64ull << 20;
  };
  // handler serves every request; modeOf says where it may run.
  HttpListener(Handler handler, std::function<RouteMode(const std::string& path)> modeOf, Options opts);
  ~HttpListener();

  // Opens the listener on host:port ("%s:%d"); the error names the address.
  Status listen(const std::string& host, int port);
  // The address actually bound, "127.0.0.1:38734".
  std::string localAddress() const;
  // Serves until shutdown; returns once every listener thread has ended.
  void serve();
  // Stops accepting, closes idle connections, lets requests in progress finish
  // until the deadline, then stops. Taken-over connections are not waited for.
  void shutdown(std::chrono::milliseconds deadline);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ravik::server
