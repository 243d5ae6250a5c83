#pragma once
// The route table: exact paths, "/" taking everything no other route names.
// Each route says whether its handler is cheap enough to answer on the
// listener's own threads; every other handler runs on a thread of its own so
// a slow request (a picker open for minutes, an upload) never holds up another.

#include <string>
#include <unordered_map>

#include "server/http.hpp"

namespace ravik::server {

enum class RouteMode { inlineCheap, ownThread };

class Router {
 public:
  void handle(const std::string& path, Handler h, RouteMode mode = RouteMode::ownThread);
  void setFallback(Handler h, RouteMode mode = RouteMode::inlineCheap);
  // The handler and its mode for a path.
  std::pair<const Handler*, RouteMode> match(const std::string& path) const;
  void serve(const Request& r, ResponseWriter& w) const;

 private:
  struct Route {
    Handler handler;
    RouteMode mode;
  };
  std::unordered_map<std::string, Route> routes_;
  Route fallback_;
};

// Method filters following the reply convention.
enum class MethodRule { get, post, getOrPost, any };
// Wraps a handler: a wrong method gets 405 with {"ok":false,"error":"仅支持 GET"}
// (or "仅支持 POST"); with bare405 set, a 405 without a body.
Handler requireMethod(MethodRule rule, Handler h, bool bare405 = false);

}  // namespace ravik::server
