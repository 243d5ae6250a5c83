// Origin and Host checks: whatever they accept must be one of the allowed
// kinds, and a name made of digits and dots only counts as an IPv4 address
// when it is a full four-part literal ("127.1" or "10.0.0" never pass as one).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <arpa/inet.h>

#include <boost/url/parse.hpp>

#include "common/settings.hpp"
#include "common/strings.hpp"
#include "server/origin.hpp"

namespace {

using ravik::server::isAllowedHost;
using ravik::server::isLocalOrigin;

bool digitsAndDots(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789.") == std::string_view::npos;
}

// Four groups of one to three digits, each at most 255.
bool fullDottedQuad(std::string_view s, int out[4]) {
  for (int i = 0; i < 4; ++i) {
    std::size_t n = 0;
    int v = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
    if (n == 0 || n > 3 || v > 255) return false;
    out[i] = v;
    s.remove_prefix(n);
    if (i < 3) {
      if (s.empty() || s.front() != '.') return false;
      s.remove_prefix(1);
    }
  }
  return s.empty();
}

bool ipLiteral(const std::string& h) {
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

[[noreturn]] void broken(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

void checkHost(std::string_view raw) {
  if (!isAllowedHost(raw)) return;
  std::string host = ravik::trim(raw);
  std::string name;
  if (!host.empty() && host.front() == '[') {
    name = host.substr(1, host.find(']') - 1);
  } else if (host.find(':') != host.rfind(':')) {
    name = host;  // bare IPv6
  } else {
    name = host.substr(0, host.find(':'));
  }
  if (ravik::toLowerASCII(name) == "localhost") return;
  if (!ipLiteral(name)) broken("accepted Host is neither localhost nor an IP literal", raw);
  int q[4];
  if (digitsAndDots(name) && !fullDottedQuad(name, q)) broken("accepted Host is a partial IPv4 literal", raw);
}

void checkOrigin(std::string_view raw) {
  if (!isLocalOrigin(raw)) return;
  auto u = boost::urls::parse_uri(raw);
  if (!u || !u->has_authority()) broken("accepted Origin is not a URL with an authority", raw);
  std::string host = ravik::toLowerASCII(u->host_address());
  if (host == "localhost" || host == "127.0.0.1" || host == "::1") return;
  // The IPv6 loopback in any spelling ("[0::1]", "[0:0:0:0:0:0:0:1]").
  if (u->host_type() == boost::urls::host_type::ipv6 && u->host_ipv6_address().is_loopback()) return;
  if (digitsAndDots(host)) {
    int q[4];
    if (!fullDottedQuad(host, q)) broken("accepted Origin host is a partial IPv4 literal", raw);
    if (!(q[0] == 10 || (q[0] == 192 && q[1] == 168))) broken("accepted Origin host is outside 10/8 and 192.168/16", raw);
    return;
  }
  std::string domain = ravik::toLowerASCII(ravik::webDomain());
  bool inDomain = !domain.empty() && (host == domain || host.ends_with("." + domain));
  if (!inDomain) broken("accepted Origin host is not the web domain", raw);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  checkHost(in);
  checkOrigin(in);
  // The same text as the host of an origin, the way browsers send them.
  std::string origin = "http://" + std::string(in);
  checkOrigin(origin);
  return 0;
}
