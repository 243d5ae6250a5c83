/*
 * Picks a request's handler by exact path, or the single fallback route when nothing matches.
 * Lookups take no lock, so routes must be in place before requests are served.
 */
#include "server/router.hpp"

namespace ravik::server {

void Router::handle(const std::string& path, http::Handler h, http::RouteOptions opts) {
  routes_[path] = Route{http::withMethods(opts.methods, opts.bare405, std::move(h)), opts};
}

void Router::setFallback(http::Handler h, http::RouteOptions opts) {
  fallback_ = Route{http::withMethods(opts.methods, opts.bare405, std::move(h)), opts};
}

const Router::Route& Router::match(const std::string& path) const {
  auto it = routes_.find(path);
  return it != routes_.end() ? it->second : fallback_;
}

const http::RouteOptions& Router::options(const std::string& path) const { return match(path).options; }

http::Reply Router::serve(http::Request& r) const {
  const Route& route = match(r.path);
  // The fallback starts without a handler, so an unmatched path ends here until setFallback has
  // run.
  if (!route.handler) return http::textReply(404, "404 page not found");
  return route.handler(r);
}

}  // namespace ravik::server
