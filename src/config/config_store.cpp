/*
 * Keeps the client configuration in memory and mirrors it to a JSON file. The constructor layers
 * its sources: URLs from the environment, then the file over them, then sidecar files and defaults
 * for what is still empty. Setters change the record under mu_, release it and then call Save,
 * which writes a whole snapshot with the credentials in protected form. Memory therefore holds
 * credentials in plain form, and only the file form is protected. Save takes saveMu_ before mu_,
 * so it must not be called while mu_ is held.
 */
#include "config/config_store.hpp"

#include <climits>
#include <type_traits>
#include <cstdlib>
#include <unistd.h>

#include "common/env.hpp"
#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/http_client.hpp"
#include "common/listen_url.hpp"
#include "common/log.hpp"
#include "common/settings.hpp"
#include "common/strings.hpp"
#include "common/timefmt.hpp"
#include "platform/credential.hpp"
#include "platform/sysinfo.hpp"

namespace ravik {

namespace {

constexpr const char* kFallbackWebURL = "http://127.0.0.1:5173";
constexpr const char* kFallbackAPIBase = "http://127.0.0.1:8080";

// Values below 1 mean "not set" and give the default rather than the minimum: 0 becomes 2, 9
// becomes 5.
int clampTasks(int v) { return v < 1 ? 2 : v > 5 ? 5 : v; }
int clampVersions(int v) { return v < 1 ? 3 : v > 5 ? 5 : v; }

// Stored form of a credential: protected, or (when protection fails) left
// out rather than written in the clear.
std::string protectedOrEmpty(const std::string& plain) {
  if (plain.empty()) return {};
  auto p = platform::protect(plain);
  if (!p) {
    logf("[ravik-daemon] 保护凭据失败：{}", p.error().message());
    return {};
  }
  return *p;
}

// A credential that cannot be read comes back empty, which Load treats as not set, so one bad
// entry does not stop the rest of the file from loading.
std::string unprotectedOrEmpty(const std::string& stored) {
  if (stored.empty()) return {};
  auto p = platform::unprotect(stored);
  if (!p) {
    logf("[ravik-daemon] 读取凭据失败：{}", p.error().message());
    return {};
  }
  return *p;
}

}  // namespace

namespace {

// The one field table of the configuration: JSON key, in the key order of
// the file, and whether the key is left out when empty (or 0).
//   visit(key, member, omitEmpty)
template <class C, class Visit>
void visitConfigFields(C& c, Visit&& visit) {
  // Reading passes a mutable record and writing a const one through this same table, so a field
  // added here takes part in both.
  visit("clientId", c.ClientID, false);
  visit("clientName", c.ClientName, false);
  visit("cacheDir", c.CacheDir, false);
  visit("webUrl", c.WebURL, false);
  visit("apiBase", c.APIBase, false);
  visit("jwt", c.JWT, true);
  visit("baiduAccessToken", c.BaiduAccessToken, true);
  visit("baiduRefreshToken", c.BaiduRefreshToken, true);
  visit("baiduExpiresAt", c.BaiduExpiresAt, true);
  visit("baiduName", c.BaiduName, true);
  visit("baiduAvatar", c.BaiduAvatar, true);
  visit("baiduUk", c.BaiduUK, true);
  visit("maxConcurrentTasks", c.MaxConcurrentTasks, true);
  visit("maxVersions", c.MaxVersions, true);
}

}  // namespace

void decodeFields(JsonReader& r, ClientConfig& c) {
  // The omit flag matters for writing alone, so it is ignored here.
  visitConfigFields(c, [&r](std::string_view key, auto& member, bool) { r.field(key, member); });
}

ordered_json clientConfigToJson(const ClientConfig& c) {
  ordered_json j;
  visitConfigFields(c, [&j](std::string_view key, const auto& v, bool omitEmpty) {
    // The choice is made at compile time because strings have no comparison with 0 and the numbers
    // have no empty(); a plain if would not compile for both.
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
      if (omitEmpty && v.empty()) return;
    } else {
      // Leaving out a 0 loses nothing, since Load reads 0 as "not set".
      if (omitEmpty && v == 0) return;
    }
    j[std::string(key)] = v;
  });
  return j;
}

// Returns the record as stored: credentials are still in protected form, and Load opens them.
Result<ClientConfig> clientConfigFromJson(std::string_view text) {
  auto parsed = parseJSON(text);
  if (!parsed) return fail("invalid character in config.json");
  return decodeJSON<ClientConfig>(*parsed, "ClientConfig");
}

std::string installDir() {
  std::string exe = platform::executablePath();
  if (exe.empty()) return ".";
  auto slash = exe.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // An executable directly under the root needs its own case, as substr(0, 0) would give an empty
  // folder. Otherwise "/opt/app/bin" gives "/opt/app".
  if (slash == 0) return "/";
  return exe.substr(0, slash);
}

std::string defaultClientName() {
  std::string h = trim(platform::hostName());
  return h.empty() ? "Velmora" : h;
}

std::string newClientID() {
  auto bytes = randomBytes(16);
  if (bytes) return hexEncode(*bytes);
  // Without random bytes the ID is the hex form of the host name, so it repeats for the same host
  // and its length varies: "Velmora" gives "56656c6d6f7261".
  return hexEncode(defaultClientName());
}

std::string baiduAppKey() {
  // The value is trimmed before the test, so a variable holding only blanks falls through to the
  // build default.
  std::string v = trim(envOr("VELMORA_BAIDU_APP_KEY", ""));
  return v.empty() ? trim(buildBaiduAppKey()) : v;
}
std::string baiduAppSecret() {
  std::string v = trim(envOr("VELMORA_BAIDU_APP_SECRET", ""));
  return v.empty() ? trim(buildBaiduAppSecret()) : v;
}

std::string readSidecarLine(const std::string& path) {
  auto data = readFile(path);
  if (!data) return {};
  std::string all = trim(*data);
  auto nl = all.find('\n');
  std::string first = trim(nl == std::string::npos ? all : all.substr(0, nl));
  // Anything without a lower-case http or https prefix counts as no setting, the same result as an
  // unreadable file.
  if (!first.starts_with("http://") && !first.starts_with("https://")) return {};
  return trimRightChars(first, "/");
}

// path_ is declared before dataDir_ and so is initialised first, while dataDir still holds its
// text. Swapping the two members in the class would build the path from a moved-from string.
ConfigStore::ConfigStore(std::string dataDir) : path_(joinPath(dataDir, "config.json")), dataDir_(std::move(dataDir)) {
  // Set before Load so that non-empty URLs in the file replace them; the environment is only the
  // starting value.
  cfg_.WebURL = envOr("VELMORA_WEB_URL", "");
  cfg_.APIBase = envOr("VELMORA_API_BASE", "");
  (void)Load();
  // Must follow Load, because it fills only the URLs that are still empty.
  applySidecarFiles();
  if (applyDefaults()) (void)Save();
}

// Merges the file into the current record. Empty strings and zeros in the file leave the present
// value alone, so loading again cannot clear a field. A missing file is a success, as on a first
// start; other read errors and bad JSON leave the record untouched.
Status ConfigStore::Load() {
  auto data = readFile(path_);
  if (!data) {
    if (data.error().is(ErrorKind::notFound)) return {};
    return fail(data.error());
  }
  auto decoded = clientConfigFromJson(*data);
  if (!decoded) return fail(decoded.error());
  ClientConfig& d = *decoded;
  d.JWT = unprotectedOrEmpty(d.JWT);
  d.BaiduAccessToken = unprotectedOrEmpty(d.BaiduAccessToken);
  d.BaiduRefreshToken = unprotectedOrEmpty(d.BaiduRefreshToken);
  // Reading, decoding and opening credentials are done by now, so readers are blocked only for the
  // assignments.
  std::unique_lock g(mu_);
  auto take = [](std::string& dst, const std::string& src) {
    if (!src.empty()) dst = src;
  };
  take(cfg_.ClientID, d.ClientID);
  take(cfg_.ClientName, d.ClientName);
  take(cfg_.CacheDir, d.CacheDir);
  take(cfg_.WebURL, d.WebURL);
  take(cfg_.APIBase, d.APIBase);
  take(cfg_.JWT, d.JWT);
  take(cfg_.BaiduAccessToken, d.BaiduAccessToken);
  take(cfg_.BaiduRefreshToken, d.BaiduRefreshToken);
  if (d.BaiduExpiresAt != 0) cfg_.BaiduExpiresAt = d.BaiduExpiresAt;
  take(cfg_.BaiduName, d.BaiduName);
  take(cfg_.BaiduAvatar, d.BaiduAvatar);
  take(cfg_.BaiduUK, d.BaiduUK);
  // Limits edited by hand are brought into range here: 9 is kept as 5, and -1 becomes 2.
  if (d.MaxConcurrentTasks != 0) cfg_.MaxConcurrentTasks = clampTasks(d.MaxConcurrentTasks);
  if (d.MaxVersions != 0) cfg_.MaxVersions = clampVersions(d.MaxVersions);
  return {};
}

// The lock is dropped while the files are read. Only the constructor calls this, so no other
// thread can change the URLs between the two locked parts.
void ConfigStore::applySidecarFiles() {
  bool needWeb, needAPI;
  {
    std::shared_lock g(mu_);
    needWeb = cfg_.WebURL.empty();
    needAPI = cfg_.APIBase.empty();
  }
  if (!needWeb && !needAPI) return;
  std::string dir = installDir();
  std::string web = needWeb ? readSidecarLine(joinPath(dir, "web.url")) : "";
  std::string api = needAPI ? readSidecarLine(joinPath(dir, "api.url")) : "";
  std::unique_lock g(mu_);
  if (!web.empty()) cfg_.WebURL = web;
  if (!api.empty()) cfg_.APIBase = api;
}

// Returns true only for values that must outlive this run: a new client ID or tokens taken from
// the environment. Other defaults do not cause a write by themselves, but the next Save for
// whatever reason stores them too.
bool ConfigStore::applyDefaults() {
  std::unique_lock g(mu_);
  bool save = false;
  if (trim(cfg_.ClientID).empty()) {
    // Has to be saved at once, otherwise the next start would draw a different random ID.
    cfg_.ClientID = newClientID();
    save = true;
  }
  if (cfg_.WebURL.empty()) {
    std::string d = defaultWebURLSetting();
    cfg_.WebURL = d.empty() ? kFallbackWebURL : d;
  }
  if (cfg_.APIBase.empty()) {
    std::string d = defaultAPIBaseSetting();
    cfg_.APIBase = d.empty() ? kFallbackAPIBase : d;
  }
  if (cfg_.ClientName.empty()) cfg_.ClientName = defaultClientName();
  if (cfg_.CacheDir.empty()) cfg_.CacheDir = installDir();
  // A token already loaded from the file wins over the environment.
  if (std::string v = trim(envOr("VELMORA_BAIDU_ACCESS_TOKEN", "")); !v.empty() && cfg_.BaiduAccessToken.empty()) {
    cfg_.BaiduAccessToken = v;
    save = true;
  }
  if (std::string v = trim(envOr("VELMORA_BAIDU_REFRESH_TOKEN", "")); !v.empty() && cfg_.BaiduRefreshToken.empty()) {
    cfg_.BaiduRefreshToken = v;
    save = true;
  }
  if (cfg_.MaxConcurrentTasks == 0) cfg_.MaxConcurrentTasks = 2;
  if (cfg_.MaxVersions == 0) cfg_.MaxVersions = 3;
  return save;
}

Status ConfigStore::Save() {
  // Taken before the snapshot, so that of two concurrent saves the later one also holds the later
  // state. With the snapshot outside, an older record could overwrite a newer one.
  std::lock_guard saving(saveMu_);
  ClientConfig c = Snapshot();
  // Works on the copy; the record in memory keeps its plain credentials.
  c.JWT = protectedOrEmpty(c.JWT);
  c.BaiduAccessToken = protectedOrEmpty(c.BaiduAccessToken);
  c.BaiduRefreshToken = protectedOrEmpty(c.BaiduRefreshToken);
  // Mode 0600 limits the file to its owner.
  return writeFileAtomic(path_, encodeJSONIndented(clientConfigToJson(c)), 0600);
}

ClientConfig ConfigStore::Snapshot() const {
  std::shared_lock g(mu_);
  return cfg_;
}

// Empty arguments keep the stored values. As in the other setters, the returned status speaks for
// the file only: if the write fails, the change still holds in memory.
Status ConfigStore::SetAuth(const std::string& apiBase, const std::string& token) {
  {
    std::unique_lock g(mu_);
    if (!apiBase.empty()) cfg_.APIBase = trimRightChars(trim(apiBase), "/");
    if (!token.empty()) cfg_.JWT = trim(token);
  }
  return Save();
}

Status ConfigStore::ClearAuth() {
  {
    std::unique_lock g(mu_);
    // The emptied token is left out of the file altogether; the API base stays.
    cfg_.JWT.clear();
  }
  return Save();
}

Status ConfigStore::SetBaiduTokens(const std::string& access, const std::string& refresh, std::int64_t lifetime) {
  {
    std::unique_lock g(mu_);
    cfg_.BaiduAccessToken = trim(access);
    // An empty refresh token keeps the old one, whereas the access token is replaced in any case.
    if (std::string r = trim(refresh); !r.empty()) cfg_.BaiduRefreshToken = r;
    // Turns a lifetime into a Unix time: 3600 at 1700000000 is stored as 1700003600. Zero or less
    // leaves the earlier expiry in place.
    if (lifetime > 0) cfg_.BaiduExpiresAt = unixSeconds() + lifetime;
  }
  return Save();
}

// Unlike UpdateSettings, empty arguments overwrite, so the profile is replaced as a whole.
Status ConfigStore::SetBaiduProfile(const std::string& name, const std::string& avatar, const std::string& uk) {
  {
    std::unique_lock g(mu_);
    cfg_.BaiduName = trim(name);
    cfg_.BaiduAvatar = trim(avatar);
    cfg_.BaiduUK = trim(uk);
  }
  return Save();
}

// Clears account data in memory and in the file. Tokens set in the environment are picked up again
// by applyDefaults at the next start.
Status ConfigStore::ClearBaidu() {
  {
    std::unique_lock g(mu_);
    cfg_.BaiduAccessToken.clear();
    cfg_.BaiduRefreshToken.clear();
    cfg_.BaiduExpiresAt = 0;
    cfg_.BaiduName.clear();
    cfg_.BaiduAvatar.clear();
    cfg_.BaiduUK.clear();
  }
  return Save();
}

bool ConfigStore::BaiduBound() const {
  std::shared_lock g(mu_);
  // Looks at the access token alone; an expired one still counts as bound.
  return !trim(cfg_.BaiduAccessToken).empty();
}

bool ConfigStore::BaiduOAuthConfigured() const {
  // Either a broker or a complete key and secret pair is enough; one half of the pair is not.
  return !oauthBroker().empty() || (!baiduAppKey().empty() && !baiduAppSecret().empty());
}

Status ConfigStore::UpdateSettings(const std::string& clientName, const std::string& cacheDir,
                                   const std::string& webURL, const std::string& apiBase) {
  {
    std::unique_lock g(mu_);
    // Blank arguments mean "no change", so these settings cannot be emptied through this call.
    if (std::string v = trim(clientName); !v.empty()) cfg_.ClientName = v;
    if (std::string v = trim(cacheDir); !v.empty()) cfg_.CacheDir = v;
    if (std::string v = trimRightChars(trim(webURL), "/"); !v.empty()) cfg_.WebURL = v;
    if (std::string v = trimRightChars(trim(apiBase), "/"); !v.empty()) cfg_.APIBase = v;
  }
  return Save();
}

Result<std::pair<int, int>> ConfigStore::UpdateLimits(int concurrentTasks, int versions) {
  std::pair<int, int> stored;
  {
    std::unique_lock g(mu_);
    // Zero or less keeps the stored limit: with 2 and 3 stored, (9, 0) gives 5 and 3.
    if (concurrentTasks > 0) cfg_.MaxConcurrentTasks = std::min(concurrentTasks, 5);
    if (versions > 0) cfg_.MaxVersions = std::min(versions, 5);
    // Copied under the lock, so the result belongs to this change even if another caller updates
    // the limits before Save ends.
    stored = {cfg_.MaxConcurrentTasks, cfg_.MaxVersions};
  }
  if (auto st = Save(); !st) return fail(st.error());
  return stored;
}

std::pair<int, int> ConfigStore::EffectiveLimits() const {
  std::shared_lock g(mu_);
  return {clampTasks(cfg_.MaxConcurrentTasks), clampVersions(cfg_.MaxVersions)};
}

std::string ConfigStore::EffectiveClientID() const {
  std::shared_lock g(mu_);
  return cfg_.ClientID;
}

std::string ConfigStore::EffectiveClientName() const {
  // Works on a snapshot, so mu_ is already free when the host name has to be looked up.
  std::string n = trim(Snapshot().ClientName);
  return n.empty() ? defaultClientName() : n;
}

std::string ConfigStore::EffectiveCacheDir() const {
  std::string d = trim(Snapshot().CacheDir);
  return d.empty() ? installDir() : d;
}

std::string ConfigStore::LoginURL() const {
  // The question mark sits inside the fragment, so a browser keeps these parameters on the page
  // and does not send them to the server. That is also why the edition is appended with "&".
  std::string url = trimRightChars(ListenURL(), "/") + "/#/login?desktop=1";
  if (std::string e = edition(); !e.empty()) url += "&clientEdition=" + escapeQueryValue(e);
  return url;
}

// Trimming the base first avoids a double slash before the fragment.
std::string ConfigStore::ClientConfigURL() const { return trimRightChars(ListenURL(), "/") + "/#/sync"; }

}  // namespace ravik
