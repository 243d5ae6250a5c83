#pragma once
// The route table: exact paths, "/" taking everything no other route names.
// Each route carries its options: the methods it takes (405 otherwise),
// whether its handler is cheap enough to answer on the listener's own
// threads, and how its request body is read.

#include <string>
#include <unordered_map>

#include "common/http_types.hpp"

namespace ravik::server {

class Router {
 public:
  // Adds (or replaces) a route; the handler is wrapped with the 405 rule of its options.
  void handle(const std::string& path, http::Handler h, http::RouteOptions opts = {});
  void setFallback(http::Handler h, http::RouteOptions opts);
  // The options of the route a path reaches.
  const http::RouteOptions& options(const std::string& path) const;
  http::Reply serve(http::Request& r) const;

 private:
  struct Route {
    http::Handler handler;
    http::RouteOptions options;
  };
  const Route& match(const std::string& path) const;
  std::unordered_map<std::string, Route> routes_;
  Route fallback_;
};

}  // namespace ravik::server
