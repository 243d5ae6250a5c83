/*
 * Answers settings from three sources: constants fixed at build time, a table chosen by edition,
 * and environment variables that override built-in hosts. The built edition is normalised before
 * it selects a table row, so an unknown name ends in the general row.
 */
#include "common/settings.hpp"

#include "common/build_settings.hpp"
#include "common/env.hpp"
#include "common/strings.hpp"

namespace ravik {

const char* builtEdition();  // edition_value.cpp

std::string normalizeEdition(std::string_view e) {
  if (e == "personal" || e == "team") return std::string(e);
  return {};
}
std::string edition() { return normalizeEdition(builtEdition()); }
std::string version() { return build::kVersion; }
std::string latestVersion() { return build::kLatestVersion; }

EditionInfo editionInfo(std::string_view e) {
  if (e == "personal")
    return {"Velmora 个人版", 38734, ".velmora-personal", "Local\\VelmoraDaemonPersonal", "Velmora.Personal.Client",
            "VelmoraDaemonPersonal"};
  if (e == "team")
    return {"Velmora 企业版", 38735, ".velmora-team", "Local\\VelmoraDaemonTeam", "Velmora.Enterprise.Client",
            "VelmoraDaemonTeam"};
  // Any other text, the empty one included, gets this row. It shares port 38734 with "personal"
  // but has its own data directory and mutex name.
  return {"Velmora 同步助手", 38734, ".ravik", "Local\\VelmoraDaemonSingleton", "Velmora.Client", "VelmoraDaemon"};
}

std::string webDomain() { return build::kWebDomain; }
std::string defaultWebURLSetting() { return build::kDefaultWebURL; }
std::string defaultAPIBaseSetting() { return build::kDefaultAPIBase; }

namespace {
std::string hostSetting(const char* var, const char* def) {
  // Blanks go first, since a trailing blank would hide the slash: " host/ " becomes "host".
  return trimRightChars(trim(envOr(var, def)), "/");
}
}  // namespace

std::string baiduAPIBase() {
  // The static is filled on the first call, so a later change of the variable has no effect in
  // this process.
  static const std::string v = hostSetting("VELMORA_BAIDU_API_BASE", "https://pan.baidu.com");
  return v;
}
std::string baiduPCSBase() {
  static const std::string v = hostSetting("VELMORA_BAIDU_PCS_BASE", "https://d.pcs.baidu.com");
  return v;
}
std::string baiduOAuthBase() {
  static const std::string v = hostSetting("VELMORA_BAIDU_OAUTH_BASE", "https://openapi.baidu.com");
  return v;
}

bool oauthBrokerDisabled() {
  std::string v = toLowerASCII(trim(envOr("VELMORA_DISABLE_OAUTH_BROKER", "")));
  return v == "1" || v == "yes" || v == "true";
}

std::string oauthBroker() {
  if (oauthBrokerDisabled()) return {};
  std::string v = trimRightChars(trim(envOr("VELMORA_OAUTH_BROKER", "")), "/");
  // An override such as " / " trims to nothing and so falls through to the build default.
  if (!v.empty()) return v;
  return trimRightChars(trim(build::kOAuthBroker), "/");
}

std::string buildBaiduAppKey() { return build::kBaiduAppKey; }
std::string buildBaiduAppSecret() { return build::kBaiduAppSecret; }

}  // namespace ravik
