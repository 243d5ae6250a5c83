#pragma once
// The Netdisk endpoints of the local server: account binding (status,
// authorisation start, callback and finish, disconnect) and browsing and file
// operations ("/api/baidu/list" and its kin). Each is a plain handler over a
// NetdiskService; the server registers the list as it is.

#include <vector>

#include "common/http_types.hpp"
#include "netdisk/service.hpp"

namespace ravik::netdisk {

std::vector<http::Route> AccountRoutes(NetdiskService& svc);
std::vector<http::Route> BrowseRoutes(NetdiskService& svc);
// Both lists.
std::vector<http::Route> Routes(NetdiskService& svc);

// The resident folder: recreated by the root listing, never deleted.
inline constexpr const char* kResidentFolder = "/同步文件";
inline constexpr const char* kResidentName = "同步文件";

}  // namespace ravik::netdisk
