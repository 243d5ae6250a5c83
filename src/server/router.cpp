#include "server/router.hpp"

namespace ravik::server {

void Router::handle(const std::string& path, Handler h, RouteMode mode) {
  routes_[path] = Route{std::move(h), mode};
}

void Router::setFallback(Handler h, RouteMode mode) { fallback_ = Route{std::move(h), mode}; }

std::pair<const Handler*, RouteMode> Router::match(const std::string& path) const {
  auto it = routes_.find(path);
  if (it != routes_.end()) return {&it->second.handler, it->second.mode};
  return {&fallback_.handler, fallback_.mode};
}

void Router::serve(const Request& r, ResponseWriter& w) const {
  auto [h, mode] = match(r.path);
  if (h && *h)
    (*h)(r, w);
  else
    writeTextError(w, 404, "404 page not found");
}

Handler requireMethod(MethodRule rule, Handler h, bool bare405) {
  return [rule, h = std::move(h), bare405](const Request& r, ResponseWriter& w) {
    bool ok = rule == MethodRule::any || (rule == MethodRule::get && r.method == "GET") ||
              (rule == MethodRule::post && r.method == "POST") ||
              (rule == MethodRule::getOrPost && (r.method == "GET" || r.method == "POST"));
    if (ok) return h(r, w);
    if (bare405 || rule == MethodRule::getOrPost) return writeEmpty(w, 405);
    writeJSONError(w, 405, rule == MethodRule::get ? "仅支持 GET" : "仅支持 POST");
  };
}

}  // namespace ravik::server
