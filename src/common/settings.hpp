#pragma once
// Build settings, the edition table and the outside hosts the daemon talks
// to: the one place that names them.

#include <string>
#include <string_view>

namespace ravik {

// The edition as built, normalised: "personal", "team" or "" (none).
std::string normalizeEdition(std::string_view edition);
std::string edition();
std::string version();
std::string latestVersion();

struct EditionInfo {
  std::string displayName;   // "Velmora 个人版"
  int defaultPort;           // 38734
  std::string dataDirName;   // ".velmora-personal"
  std::string mutexName;     // "Local\VelmoraDaemonPersonal"
  std::string appUserModelID;
  std::string taskName;      // autostart task name
};
EditionInfo editionInfo(std::string_view normalizedEdition);
inline EditionInfo currentEdition() { return editionInfo(edition()); }

// Web domain of the service accepted by the origin policy.
std::string webDomain();
std::string defaultWebURLSetting();
std::string defaultAPIBaseSetting();

// Netdisk platform hosts, read once from VELMORA_BAIDU_API_BASE,
// VELMORA_BAIDU_PCS_BASE and VELMORA_BAIDU_OAUTH_BASE (trailing "/" removed).
std::string baiduAPIBase();    // https://pan.baidu.com
std::string baiduPCSBase();    // https://d.pcs.baidu.com
std::string baiduOAuthBase();  // https://openapi.baidu.com
inline constexpr const char* kBaiduUserAgent = "pan.baidu.com";

// Authorisation broker base: "" when VELMORA_DISABLE_OAUTH_BROKER is 1/yes/true,
// else VELMORA_OAUTH_BROKER, else the build default; blanks and trailing "/" removed.
std::string oauthBroker();
bool oauthBrokerDisabled();
std::string buildBaiduAppKey();
std::string buildBaiduAppSecret();

}  // namespace ravik
