/*
 * Reports the local settings as one JSON reply and applies changes to them. A POST body is decoded
 * completely into optional fields before the first one is applied, so a malformed body changes
 * nothing. After that the steps run in turn, and the reply is gathered again from the config store
 * and the platform, so it shows what holds now, even after a failed step. Failures travel in the
 * body, with "ok" false and "error" set, under status 200.
 */
#include "server/settings_routes.hpp"

#include <climits>
#include <cmath>
#include <sstream>

#include "common/files.hpp"
#include "common/settings.hpp"
#include "common/strings.hpp"
#include "config/config_store.hpp"
#include "platform/autostart.hpp"
#include "platform/picker.hpp"
#include "platform/sysinfo.hpp"

namespace ravik::server {

namespace {

// Every key of the reply; the zero value is what a body that cannot be
// decoded is answered with.
struct SettingsResp {
  bool ok = false;
  platform::AutostartInfo autostart;
  int maxConcurrentTasks = 0;
  int maxVersions = 0;
  std::string cacheDir;
  std::string version;
  std::string latestVersion;
  bool updateAvailable = false;
  std::string edition;
  std::string name;
  std::string os;
  std::string arch;
  std::string clientId;
  std::string hostname;
  std::size_t localSessions = 0;
  std::string error;
  // Set when the folder picker was dismissed. "ok" stays true in that case, so a client needs this
  // key to tell it from a stored choice.
  bool canceled = false;
};

// The order of these assignments is the key order of the reply. Keys behind an if are left out
// when empty; the others appear even with a zero value.
ordered_json toJson(const SettingsResp& s) {
  ordered_json j;
  j["ok"] = s.ok;
  j["autostart"] = platform::toJson(s.autostart);
  j["maxConcurrentTasks"] = s.maxConcurrentTasks;
  j["maxVersions"] = s.maxVersions;
  if (!s.cacheDir.empty()) j["cacheDir"] = s.cacheDir;
  j["version"] = s.version;
  if (!s.latestVersion.empty()) j["latestVersion"] = s.latestVersion;
  j["updateAvailable"] = s.updateAvailable;
  if (!s.edition.empty()) j["edition"] = s.edition;
  j["name"] = s.name;
  j["os"] = s.os;
  j["arch"] = s.arch;
  if (!s.clientId.empty()) j["clientId"] = s.clientId;
  if (!s.hostname.empty()) j["hostname"] = s.hostname;
  j["localSessions"] = s.localSessions;
  if (!s.error.empty()) j["error"] = s.error;
  if (s.canceled) j["canceled"] = true;
  return j;
}

SettingsResp payload(const SettingsDeps& deps) {
  SettingsResp s;
  s.ok = true;
  s.autostart = platform::CurrentAutostart();
  if (deps.config) {
    auto [tasks, versions] = deps.config->EffectiveLimits();
    s.maxConcurrentTasks = tasks;
    s.maxVersions = versions;
    s.cacheDir = deps.config->EffectiveCacheDir();
    s.clientId = deps.config->EffectiveClientID();
  } else {
    // Without a store the reply shows fixed limits and the install folder, and the client ID stays
    // empty, which drops its key.
    s.maxConcurrentTasks = 2;
    s.maxVersions = 3;
    s.cacheDir = installDir();
  }
  s.version = version();
  s.latestVersion = latestVersion();
  // A blank latest version never counts as an update; otherwise the strings are compared for
  // inequality, not ranked.
  s.updateAvailable = !trim(s.latestVersion).empty() && s.latestVersion != s.version;
  s.edition = edition();
  s.name = currentEdition().displayName;
  s.os = platform::osName();
  s.arch = platform::archName();
  s.hostname = trim(platform::hostName());
  if (deps.localSessions) s.localSessions = deps.localSessions();
  return s;
}

http::Reply reply(const SettingsResp& s) { return http::jsonReply(200, toJson(s)); }

// The state is read at the moment of failure, so it includes the steps of the same update that had
// already succeeded.
http::Reply failure(const SettingsDeps& deps, std::string message) {
  SettingsResp s = payload(deps);
  s.ok = false;
  s.error = std::move(message);
  return reply(s);
}

// An integer member: whole numbers that fit a 64-bit integer only, so a huge
// or fractional number is a decoding error rather than a wrapped value.
Result<std::optional<long long>> intMember(const json& obj, std::string_view key) {
  const json* v = findKey(obj, key);
  if (!v || v->is_null()) return std::optional<long long>();
  if (v->is_number_integer()) return std::optional<long long>(v->get<long long>());
  if (v->is_number_unsigned()) {
    auto u = v->get<unsigned long long>();
    if (u <= static_cast<unsigned long long>(LLONG_MAX)) return std::optional<long long>(static_cast<long long>(u));
  } else if (v->is_number_float()) {
    // A whole float is accepted, so 3.0 gives 3, while 2.5 fails the trunc test and ends in the
    // range error below.
    double d = v->get<double>();
    // 2^63 is exact in a double; every whole value below it converts safely.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
      return std::optional<long long>(static_cast<long long>(d));
  }
  // Numbers that get this far have the right kind but no usable value; strings, booleans and the
  // like get the type error instead.
  if (v->is_number()) return fail(Error(decodeRangeError(*v, key, "int")));
  return fail(Error(decodeTypeError(*v, key, "int")));
}

// The stored limits take an int; anything above 5 is stored as 5 and
// anything at or below 0 leaves the value, so clamping keeps the meaning.
int limitArg(const std::optional<long long>& v) {
  // Absent, zero and negative all collapse to 0, the argument that means "leave this limit alone".
  if (!v || *v <= 0) return 0;
  // The cap comes before the cast: 4294967296 would otherwise turn into 0 and read as "no change".
  return static_cast<int>(std::min<long long>(*v, INT_MAX));
}

}  // namespace

Result<SettingsUpdate> decodeSettingsUpdate(std::string_view body) {
  // Without this test a blank body would reach the parser and be reported as "unexpected EOF", the
  // text for a value that is cut off.
  if (trim(std::string(body)).empty()) return fail(Error("EOF"));
  json v;
  std::istringstream in{std::string(body)};
  try {
    in >> v;  // reads the first value and leaves whatever follows
  } catch (const json::exception& e) {
    std::string what = e.what();
    // Depends on the wording of the JSON library's message; if that text changes, a truncated body
    // falls through to the general case.
    if (what.find("unexpected end of input") != std::string::npos) return fail(Error("unexpected EOF"));
    // "[json.exception.parse_error.101] parse error at ...": keep the text.
    if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string::npos)
      what = what.substr(close + 2);
    return fail(Error(what));
  }
  SettingsUpdate u;
  // A body of null is a valid update with no field set.
  if (v.is_null()) return u;
  if (!v.is_object())
    return fail(Error(decodeTypeError(v, {}, "settingsUpdate")));
  if (const json* a = findKey(v, "autostart"); a && !a->is_null()) {
    if (!a->is_boolean()) return fail(Error(decodeTypeError(*a, "autostart", "bool")));
    u.autostart = a->get<bool>();
  }
  auto tasks = intMember(v, "maxConcurrentTasks");
  if (!tasks) return fail(tasks.error());
  // Two layers are unwrapped here: the Result was checked above, and the optional inside may still
  // be empty when the key was absent.
  u.maxConcurrentTasks = *tasks;
  auto versions = intMember(v, "maxVersions");
  if (!versions) return fail(versions.error());
  u.maxVersions = *versions;
  if (const json* c = findKey(v, "cacheDir"); c && !c->is_null()) {
    if (!c->is_string()) return fail(Error(decodeTypeError(*c, "cacheDir", "string")));
    u.cacheDir = c->get<std::string>();
  }
  return u;
}

ordered_json settingsPayload(const SettingsDeps& deps) { return toJson(payload(deps)); }

http::Reply handleSettings(const SettingsDeps& deps, http::Request& r) {
  // Whatever is not a POST only reads; the route options below decide which methods arrive.
  if (r.method != "POST") return reply(payload(deps));

  auto u = decodeSettingsUpdate(r.body);
  if (!u) {
    SettingsResp s;
    s.error = "参数无效：" + u.error().message();
    return reply(s);
  }
  // Each step stops the update at its failure; earlier steps stay applied.
  if (u->autostart) {
    auto [info, st] = platform::SetAutostart(*u->autostart);
    if (!st) return failure(deps, st.error().message());
  }
  if (deps.config && (u->maxConcurrentTasks || u->maxVersions)) {
    // Both limits go in one call, and a missing one is passed as 0: {"maxVersions": 4} ends in
    // UpdateLimits(0, 4).
    auto st = deps.config->UpdateLimits(limitArg(u->maxConcurrentTasks), limitArg(u->maxVersions));
    if (!st) return failure(deps, st.error().message());
  }
  if (deps.config && u->cacheDir) {
    // A blank folder is skipped without an error and the current one stays.
    std::string dir = trim(*u->cacheDir);
    if (!dir.empty()) {
      // The folder is created before it is stored, so a path that cannot be created never reaches
      // the configuration.
      if (auto st = makeDirs(dir, 0755); !st) return failure(deps, "无法创建缓存目录：" + st.error().message());
      if (auto st = deps.config->UpdateSettings("", dir, "", ""); !st) return failure(deps, st.error().message());
    }
  }
  return reply(payload(deps));
}

http::Reply handleSettingsPickCacheDir(const SettingsDeps& deps, http::Request& r) {
  auto chosen = deps.pickDirectory ? deps.pickDirectory(r.ctx, "选择缓存目录")
                                    : platform::pickDirectory(r.ctx, "选择缓存目录");
  if (!chosen) {
    // Dismissing the picker is no failure: the unchanged settings go back with "canceled" added.
    if (platform::isPickerCancelled(chosen.error())) {
      SettingsResp s = payload(deps);
      s.canceled = true;
      return reply(s);
    }
    return failure(deps, chosen.error().message());
  }
  // The POST handler skips its store steps when there is no store; here the choice would be lost
  // silently, so it is an error.
  if (!deps.config) return failure(deps, "配置不可用");
  if (auto st = makeDirs(*chosen, 0755); !st) return failure(deps, "无法创建缓存目录：" + st.error().message());
  if (auto st = deps.config->UpdateSettings("", *chosen, "", ""); !st) return failure(deps, st.error().message());
  return reply(payload(deps));
}

std::vector<http::Route> settingsRoutes(SettingsDeps deps) {
  // Both handlers share one constant copy that lives as long as either route does. The ConfigStore
  // pointer inside it is still borrowed and must outlive the routes.
  auto shared = std::make_shared<const SettingsDeps>(std::move(deps));
  std::vector<http::Route> routes;
  routes.push_back({"/api/settings", [shared](http::Request& r) { return handleSettings(*shared, r); },
                    {.methods = http::Methods::getOrPost, .bare405 = true}});
  // The picker can stay open for minutes: never on the listener's threads.
  routes.push_back({"/api/settings/pick-cache-dir",
                    [shared](http::Request& r) { return handleSettingsPickCacheDir(*shared, r); },
                    {.methods = http::Methods::post, .bare405 = true}});
  return routes;
}

}  // namespace ravik::server
