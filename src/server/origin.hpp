#pragma once
// Who may talk to the local API.

#include <string_view>

#include "common/http_types.hpp"

namespace ravik::server {

// An Origin header value that may use the API: loopback, the private
// 10.x / 192.168.x IPv4 networks, and the service's web domain with its
// subdomains. An address counts only when the whole host is its literal.
bool isLocalOrigin(std::string_view origin);
// A request without an Origin header passes; otherwise isLocalOrigin.
bool checkLocalOrigin(const http::Request& r);
// A Host header naming an IP address literal (the whole host) or
// "localhost", with any port. A
// page served from some other name that resolves to this machine (DNS
// rebinding) is refused even when its browser sends no Origin.
bool isAllowedHost(std::string_view host);

}  // namespace ravik::server
