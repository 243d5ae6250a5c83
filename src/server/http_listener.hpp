#pragma once
// The TCP listener and HTTP/1.1 connections. Each connection runs on a strand
// of its own; request heads are read within a time-out and up to a size
// limit. Cheap routes answer on the I/O threads, every other request runs in
// a task of the listener's task group. Bodies and replies of any size pass in
// pieces with back-pressure.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "common/http_types.hpp"

namespace ravik::server {

class HttpListener {
 public:
  struct Options {
    std::chrono::milliseconds headerTimeout{10000};
    int ioThreads = 2;
    // Largest request head (request line and header fields); a larger one is answered 431.
    std::size_t headerLimit = 1 << 20;
    // Handler tasks running at once; past this requests are answered 503.
    std::size_t maxTasks = 512;
    // Bytes of a streamed request body read ahead of its handler.
    std::size_t streamWindow = 1 << 20;
  };
  // handler serves every request; routeOf gives the options of the route a
  // path reaches (where it runs, its body limit, whether its body streams).
  HttpListener(http::Handler handler, std::function<http::RouteOptions(const std::string& path)> routeOf,
               Options opts);
  ~HttpListener();

  // Opens the listener on host:port ("%s:%d"); the error names the address.
  Status listen(const std::string& host, int port);
  // The address actually bound, "127.0.0.1:38734".
  std::string localAddress() const;
  // Serves until shutdown; returns once every I/O thread has ended.
  void serve();
  // Stops accepting, closes idle connections, lets requests in progress finish
  // until the deadline, then ends the contexts of those still running and
  // stops. Taken-over connections are not waited for.
  void shutdown(std::chrono::milliseconds deadline);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ravik::server
