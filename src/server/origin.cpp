#include "server/origin.hpp"

#include <optional>

#include <boost/url/ipv4_address.hpp>
#include <boost/url/parse.hpp>

#include "common/settings.hpp"
#include "common/strings.hpp"

namespace ravik::server {
namespace {

// The host as an IPv4 address when the whole host is its literal. The URL
// parser alone reports "127.0.0.1.example.net" as an IPv4 host.
std::optional<boost::urls::ipv4_address> wholeIPv4(std::string_view host) {
  auto a = boost::urls::parse_ipv4_address(host);
  if (!a) return std::nullopt;
  return *a;
}

// Each I/O thread remembers the last value a check accepted: a client sends
// the same Host and Origin on every request, and the checks depend on
// nothing else.
struct Accepted {
  std::string value;
  bool valid = false;
  bool matches(std::string_view v) const { return valid && v == value; }
  bool remember(std::string_view v) {
    value.assign(v);
    valid = true;
    return true;
  }
};

bool checkOrigin(std::string_view origin);
bool checkHost(std::string_view host);

}  // namespace

bool isLocalOrigin(std::string_view origin) {
  thread_local Accepted last;
  if (last.matches(origin)) return true;
  return checkOrigin(origin) && last.remember(origin);
}

bool isAllowedHost(std::string_view host) {
  thread_local Accepted last;
  if (last.matches(host)) return true;
  return checkHost(host) && last.remember(host);
}

namespace {

bool checkOrigin(std::string_view origin) {
  auto u = boost::urls::parse_uri(origin);
  if (!u || !u->has_authority() || u->has_userinfo()) return false;
  // The parser takes the address at the start of "127.0.0.1.example.net"
  // as the host; the host and port must be the whole authority as written.
  std::string_view rest = origin.substr(origin.find("//") + 2);
  if (rest.substr(0, rest.find_first_of("/?#")) != u->encoded_host_and_port()) return false;
  // Only a host that is an address literal as a whole counts as an address:
  // "127.0.0.1.example.net" is an ordinary DNS name.
  if (auto v4 = wholeIPv4(u->encoded_host())) {
    auto b = v4->to_bytes();
    return (b[0] == 127 && b[1] == 0 && b[2] == 0 && b[3] == 1) || b[0] == 10 || (b[0] == 192 && b[1] == 168);
  }
  switch (u->host_type()) {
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

bool checkHost(std::string_view host) {
  host = trimView(host);
  if (host.empty()) return false;
  auto a = boost::urls::parse_authority(host);
  if (!a || a->has_userinfo()) return false;
  if (wholeIPv4(a->encoded_host())) return true;
  switch (a->host_type()) {
    case boost::urls::host_type::ipv6:
      return true;
    case boost::urls::host_type::name:
      return toLowerASCII(a->encoded_host()) == "localhost";
    default:
      return false;
  }
}

}  // namespace

bool checkLocalOrigin(const http::Request& r) {
  if (!r.hasHeader("Origin")) return true;
  return isLocalOrigin(r.header("Origin"));
}

}  // namespace ravik::server
