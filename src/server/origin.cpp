#include "server/origin.hpp"

#include <arpa/inet.h>

#include <boost/url/parse.hpp>

#include "common/settings.hpp"
#include "common/strings.hpp"

namespace ravik::server {
namespace {

// Four decimal numbers separated by dots; their values when so.
bool parseDottedQuad(std::string_view s, int out[4]) {
  for (int i = 0; i < 4; ++i) {
    if (s.empty()) return false;
    std::size_t n = 0;
    int v = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9' && n < 3) {
      v = v * 10 + (s[n] - '0');
      ++n;
    }
    if (n == 0 || v > 255) return false;
    out[i] = v;
    s.remove_prefix(n);
    if (i < 3) {
      if (s.empty() || s.front() != '.') return false;
      s.remove_prefix(1);
    }
  }
  return s.empty();
}

bool isIPLiteral(std::string_view host) {
  std::string h(host);
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

}  // namespace

bool isLocalOrigin(std::string_view origin) {
  auto u = boost::urls::parse_uri(origin);
  if (!u || !u->has_authority()) return false;
  std::string host = toLowerASCII(u->host_address());
  if (host.empty()) return false;
  if (host == "localhost" || host == "127.0.0.1" || host == "::1") return true;
  int q[4];
  if (parseDottedQuad(host, q)) return q[0] == 10 || (q[0] == 192 && q[1] == 168);
  std::string domain = toLowerASCII(webDomain());
  if (domain.empty()) return false;
  return host == domain || (host.size() > domain.size() + 1 && host.ends_with("." + domain));
}

bool checkLocalOrigin(const Request& r) {
  if (!r.hasHeader("Origin")) return true;
  return isLocalOrigin(r.header("Origin"));
}

bool isAllowedHost(std::string_view host) {
  host = trimView(host);
  if (host.empty()) return false;
  std::string_view name = host;
  if (name.front() == '[') {
    auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = name.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    name = name.substr(1, close - 1);
    return isIPLiteral(name);
  }
  auto colon = name.rfind(':');
  if (colon != std::string_view::npos) {
    if (name.find(':') != colon) return isIPLiteral(name);  // bare IPv6 without brackets
    name = name.substr(0, colon);
  }
  if (toLowerASCII(name) == "localhost") return true;
  return isIPLiteral(name);
}

}  // namespace ravik::server
