#include "server/origin.hpp"

#include <boost/url/parse.hpp>

#include "common/settings.hpp"
#include "common/strings.hpp"

namespace ravik::server {

bool isLocalOrigin(std::string_view origin) {
  auto u = boost::urls::parse_uri(origin);
  if (!u || !u->has_authority()) return false;
  // Only a host that is an address literal as a whole counts as an address:
  // "127.0.0.1.example.net" is an ordinary DNS name.
  switch (u->host_type()) {
    case boost::urls::host_type::ipv4: {
      auto b = u->host_ipv4_address().to_bytes();
      return (b[0] == 127 && b[1] == 0 && b[2] == 0 && b[3] == 1) || b[0] == 10 || (b[0] == 192 && b[1] == 168);
    }
    case boost::urls::host_type::ipv6:
      return u->host_ipv6_address().is_loopback();
    case boost::urls::host_type::name: {
      std::string host = toLowerASCII(u->encoded_host());
      if (host == "localhost") return true;
      std::string domain = toLowerASCII(webDomain());
      if (domain.empty()) return false;
      return host == domain || (host.size() > domain.size() + 1 && host.ends_with("." + domain));
    }
    default:
      return false;
  }
}

bool checkLocalOrigin(const http::Request& r) {
  if (!r.hasHeader("Origin")) return true;
  return isLocalOrigin(r.header("Origin"));
}

bool isAllowedHost(std::string_view host) {
  host = trimView(host);
  if (host.empty()) return false;
  auto a = boost::urls::parse_authority(host);
  if (!a || a->has_userinfo()) return false;
  switch (a->host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      return true;
    case boost::urls::host_type::name:
      return toLowerASCII(a->encoded_host()) == "localhost";
    default:
      return false;
  }
}

}  // namespace ravik::server
