#pragma once
// The bound Netdisk account as the daemon uses it: working clients for the
// stored tokens, the coordinated token refresh, the pending authorisations,
// binding and unbinding, and the directory cache of the browsing endpoints.
// One NetdiskService is made at start and lives as long as the daemon.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "baidupan/client.hpp"
#include "baidupan/oauth.hpp"
#include "baidupan/ratelimit.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/http_types.hpp"
#include "netdisk/client_source.hpp"
#include "netdisk/dir_cache.hpp"

namespace ravik {
class ConfigStore;
}

namespace ravik::netdisk {

struct ServiceDeps {
  // May be null: every endpoint then answers as the Parts say for a
  // missing configuration.
  ConfigStore* config = nullptr;
  // Makes the client for an access token. Default: baidupan::New. The daemon
  // passes one that puts in the uploader's HTTP client and resume store.
  std::function<baidupan::Client(const std::string& accessToken)> newClient;
  // Called for every folder that a delete removes, before the platform call,
  // so the uploads queued under it can end.
  std::function<void(const std::string& remoteFolder)> onFolderDeleted;
  // Time of the directory cache and of the pending authorisations.
  std::shared_ptr<baidupan::Clock> clock;
};

// How long a started authorisation may be finished.
inline constexpr std::chrono::seconds kPendingLifetime{600};

class NetdiskService {
 public:
  explicit NetdiskService(ServiceDeps deps);
  NetdiskService(const NetdiskService&) = delete;
  NetdiskService& operator=(const NetdiskService&) = delete;

  ConfigStore* config() const { return deps_.config; }
  DirCache& cache() { return cache_; }
  baidupan::Client newClient(const std::string& accessToken) const;
  void folderDeleted(const std::string& remoteFolder) const;

  // ---- working clients
  // A client for the stored binding, refreshed first when the token expires
  // within two minutes (a failed refresh falls back to the stored token).
  Result<baidupan::Client> baiduClient(const Context& ctx);
  // Refreshes the stored tokens. One refresh runs at a time; a caller that
  // had to wait and finds other tokens stored by then takes those instead of
  // refreshing again.
  Result<baidupan::Client> refreshBaidu(const Context& ctx);
  // The same, for a caller whose client with `refusedToken` was refused.
  Result<baidupan::Client> refreshAfterRefusal(const Context& ctx, const std::string& refusedToken);
  // The first half of the retry pattern for a caller that runs the second
  // try itself: a refreshed client when err says the platform refused the
  // client's token and the refresh works; otherwise err unchanged.
  Result<baidupan::Client> retryBaidu(const Context& ctx, const baidupan::Client& client, const Error& err);
  // For the sync sessions, uploads and downloads.
  ClientSource clientSource();

  // A client, or the 401 reply with "code" "unbound".
  std::expected<baidupan::Client, http::Reply> requireBaidu(const http::Request& r);

  // ---- binding
  // Stores a new binding: the previous account's tokens and profile go
  // first, the directory cache is emptied, then the profile is fetched.
  Status bind(const Context& ctx, const baidupan::TokenResult& tokens);
  // Drops the binding and empties the directory cache.
  Status unbind();
  // Drops the binding only while `token` is still the stored access token.
  bool unbindIfStill(const std::string& token);

  // ---- pending authorisations
  // A new direct-mode state (32 hex digits), recorded with the current time.
  Result<std::string> addPendingState();
  // Removes the state; true when it was there and is at most 600 s old.
  bool takePendingState(const std::string& state);
  // Records a broker authorisation that was started.
  Status addPendingBroker();
  // Takes one started broker authorisation that is at most 600 s old.
  bool takePendingBroker();
  std::size_t pendingCount() const;

 private:
  // Holds the refresh gate for one refresh or binding change at a time.
  class Gate;
  Status enterGate(const Context& ctx);
  void leaveGate();
  Result<baidupan::Client> refreshLocked(const Context& ctx, const std::string& seenToken);
  void prunePending(baidupan::Clock::time_point now);  // pendingMu_ held

  ServiceDeps deps_;
  DirCache cache_;

  std::mutex gateMu_;
  std::condition_variable_any gateCv_;
  bool changing_ = false;

  struct Pending {
    baidupan::Clock::time_point created;
    bool broker = false;
  };
  mutable std::mutex pendingMu_;
  std::map<std::string, Pending> pending_;
};

// "授权..." pages: the result page of the callback and the finish.
std::string htmlEscape(std::string_view s);
http::Reply baiduCallbackPage(bool success, std::string_view message);

}  // namespace ravik::netdisk
