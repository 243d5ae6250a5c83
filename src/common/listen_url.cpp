/*
 * Keeps one process-wide URL behind a reader-writer lock and answers with the edition's default
 * loopback address while nothing is stored.
 */
#include "common/listen_url.hpp"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "common/settings.hpp"

namespace ravik {
namespace {
std::shared_mutex mu;
std::string stored;
}  // namespace

std::string formatListenURL(std::string_view host, int port) {
  // Wildcard addresses are for binding, not for links, so the loopback address replaces them.
  if (host.empty() || host == "0.0.0.0" || host == "::" || host == "[::1]") host = "127.0.0.1";
  return fmt::format("http://{}:{}/", host, port);
}

void SetListenURL(std::string url) {
  std::unique_lock g(mu);
  stored = std::move(url);
}

std::string ListenURL() {
  {
    std::shared_lock g(mu);
    if (!stored.empty()) return stored;
  }
  return formatListenURL("127.0.0.1", currentEdition().defaultPort);
}

}  // namespace ravik
