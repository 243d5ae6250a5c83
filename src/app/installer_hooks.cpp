/*
 * Speaks HTTP to a daemon on this machine and to the backend. The upgrade path uses the health
 * probe twice: once to see whether there is anything to stop, then repeatedly after the POST until
 * a probe fails, which counts as the daemon being gone. The uninstall path checks client ID, base
 * address, token and scheme before it connects, and reports only through the log.
 */
#include "app/installer_hooks.hpp"

#include <thread>

#include "common/http_client.hpp"
#include "common/log.hpp"
#include "common/strings.hpp"
#include "config/config_store.hpp"

namespace ravik::app {

namespace {
std::string localHost(std::string host) {
  if (host.empty() || host == "0.0.0.0") return "127.0.0.1";
  return host;
}
// An IPv6 literal needs brackets to keep its colons apart from the port: ::1 with 8080 gives
// [::1]:8080, and a host already in brackets is left alone.
std::string hostPort(const std::string& host, int port) {
  bool v6 = host.find(':') != std::string::npos && host.front() != '[';
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}
}  // namespace

bool pingLocalHealth(std::string host, int port) {
  static HttpClient client({.timeout = std::chrono::milliseconds(400), .maxRedirects = 10});
  auto s = client.open(Context::background(),
                       {.url = "http://" + hostPort(localHost(std::move(host)), port) + "/health"});
  if (!s) return false;
  int status = (*s)->status();
  return status >= 200 && status < 300;
}

bool requestPrepareUpgrade(std::string host, int port) {
  host = localHost(std::move(host));
  if (!pingLocalHealth(host, port)) return true;
  HttpClient client({.timeout = std::chrono::seconds(8)});
  auto r = client.send(Context::background(),
                       {.method = "POST", .url = "http://" + hostPort(host, port) + "/internal/prepare-upgrade"});
  if (!r || !r->ok()) return false;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    if (!pingLocalHealth(host, port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  return false;
}

void notifyServerClientRemoved(const ConfigStore& config) {
  auto snap = config.Snapshot();
  std::string clientID = trim(config.EffectiveClientID());
  // The path added below starts with a slash, so trailing ones are removed here.
  std::string apiBase = trimRightChars(trim(snap.APIBase), "/");
  std::string token = trim(snap.JWT);
  if (clientID.empty() || apiBase.empty()) {
    logLine("[uninstall] 跳过通知服务端：缺少 clientId 或 apiBase");
    return;
  }
  if (token.empty()) {
    logLine("[uninstall] 跳过通知服务端：尚未绑定登录凭证");
    return;
  }
  if (!apiBase.starts_with("http://") && !apiBase.starts_with("https://")) {
    logf("[uninstall] 构造卸载通知失败：unsupported protocol scheme {}", quote(apiBase.substr(0, apiBase.find(':'))));
    return;
  }
  HttpClient client({.timeout = std::chrono::seconds(8)});
  auto s = client.open(Context::background(),
                       {.method = "DELETE",
                        .url = apiBase + "/api/sync-sessions/by-client/" + escapePathSegment(clientID),
                        .headers = {{"Authorization", "Bearer " + token}}});
  if (!s) {
    logf("[uninstall] 通知服务端删除客户端失败：{}", s.error().message());
    return;
  }
  // The body serves only the log line; if reading it fails, the text is empty and the status still
  // decides.
  auto body = (*s)->readUpTo(2048);
  std::string text = trim(body ? *body : std::string());
  int status = (*s)->status();
  if (status >= 200 && status < 300)
    logf("[uninstall] 已通知服务端删除客户端 {}：{}", clientID, text);
  else
    logf("[uninstall] 通知服务端删除客户端失败：HTTP {} {}", status, text);
}

}  // namespace ravik::app
