#pragma once
// The client configuration ("config.json" in the data folder): who this client
// is, where the web application and the backend live, the backend token, the
// bound Netdisk account and two limits. ConfigStore is its only reader and
// writer.

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "common/error.hpp"
#include "common/json.hpp"

namespace ravik {

struct ClientConfig {
  std::string ClientID;
  std::string ClientName;
  std::string CacheDir;
  std::string WebURL;
  std::string APIBase;
  std::string JWT;                // protected at rest
  std::string BaiduAccessToken;   // protected at rest
  std::string BaiduRefreshToken;  // protected at rest
  std::int64_t BaiduExpiresAt = 0;
  std::string BaiduName;
  std::string BaiduAvatar;
  std::string BaiduUK;
  int MaxConcurrentTasks = 0;
  int MaxVersions = 0;
};

class ConfigStore {
 public:
  // Loads dataDir/"config.json", fills gaps from the environment, the sidecar
  // files next to the executable and the defaults. Never fails.
  explicit ConfigStore(std::string dataDir);

  Status Load();
  Status Save();
  ClientConfig Snapshot() const;
  const std::string& DataDir() const { return dataDir_; }
  const std::string& Path() const { return path_; }

  Status SetAuth(const std::string& apiBase, const std::string& token);
  Status ClearAuth();
  Status SetBaiduTokens(const std::string& access, const std::string& refresh, std::int64_t lifetimeSeconds);
  Status SetBaiduProfile(const std::string& name, const std::string& avatar, const std::string& uk);
  Status ClearBaidu();
  bool BaiduBound() const;
  bool BaiduOAuthConfigured() const;
  Status UpdateSettings(const std::string& clientName, const std::string& cacheDir, const std::string& webURL,
                        const std::string& apiBase);
  // Returns the stored (concurrent tasks, versions) after the change.
  Result<std::pair<int, int>> UpdateLimits(int concurrentTasks, int versions);
  std::pair<int, int> EffectiveLimits() const;
  std::string EffectiveClientID() const;
  std::string EffectiveClientName() const;
  std::string EffectiveCacheDir() const;
  std::string LoginURL() const;
  std::string ClientConfigURL() const;

 private:
  void applySidecarFiles();
  bool applyDefaults();

  mutable std::shared_mutex mu_;
  std::mutex saveMu_;  // serialises writes of the file
  std::string path_;
  std::string dataDir_;
  ClientConfig cfg_;
};

// The file form of a record (credentials as given; the store protects them).
ordered_json clientConfigToJson(const ClientConfig& c);
// Decodes the file form; fails on malformed JSON or wrong member types.
Result<ClientConfig> clientConfigFromJson(std::string_view text);

// Folder of the running executable (links resolved), "." when unknown.
std::string installDir();
// The computer's host name, or "Velmora" when blank.
std::string defaultClientName();
// 32 lower-case hex digits from the random source.
std::string newClientID();
// Netdisk application key and secret: environment, else build default.
std::string baiduAppKey();
std::string baiduAppSecret();
// First line of a sidecar file when it is an http(s) URL, without trailing "/".
std::string readSidecarLine(const std::string& path);

}  // namespace ravik
