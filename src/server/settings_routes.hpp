#pragma once
// "/api/settings" and "/api/settings/pick-cache-dir": the local settings the
// web interface reads and changes (limits, cache folder, start at log-on).

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/http_types.hpp"
#include "common/json.hpp"

namespace ravik {
class ConfigStore;
}

namespace ravik::server {

struct SettingsDeps {
  ConfigStore* config = nullptr;  // may be absent: built-in values are shown
  // Open WebSocket connections right now.
  std::function<std::size_t()> localSessions;
  // The folder picker; platform::pickDirectory when empty.
  std::function<Result<std::string>(const Context&, const std::string& title)> pickDirectory;
};

// The body of POST "/api/settings"; absent (or null) keys change nothing.
struct SettingsUpdate {
  std::optional<bool> autostart;
  std::optional<long long> maxConcurrentTasks;
  std::optional<long long> maxVersions;
  std::optional<std::string> cacheDir;
};

// Decodes the first JSON value of body; the error is the decoder's message
// ("EOF" for an empty body).
Result<SettingsUpdate> decodeSettingsUpdate(std::string_view body);

// The settings reply with "ok" true, keys in their fixed order.
ordered_json settingsPayload(const SettingsDeps& deps);

http::Reply handleSettings(const SettingsDeps& deps, http::Request& r);
http::Reply handleSettingsPickCacheDir(const SettingsDeps& deps, http::Request& r);

// Both endpoints with their method rules (other methods: bare 405).
std::vector<http::Route> settingsRoutes(SettingsDeps deps);

}  // namespace ravik::server
