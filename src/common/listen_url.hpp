#pragma once
// The process-wide base URL of the local interface ("http://127.0.0.1:38734/"),
// the source of every link to the daemon.

#include <string>
#include <string_view>

namespace ravik {

// "http://%s:%d/" with empty, "0.0.0.0", "::" and "[::1]" hosts shown as 127.0.0.1.
std::string formatListenURL(std::string_view host, int port);
void SetListenURL(std::string url);
// The stored URL, or the edition's default address when none was stored.
std::string ListenURL();

}  // namespace ravik
