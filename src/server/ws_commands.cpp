#include "server/ws_commands.hpp"

#include "common/files.hpp"
#include "common/listen_url.hpp"
#include "common/settings.hpp"
#include "common/strings.hpp"
#include "config/config_store.hpp"
#include "platform/autostart.hpp"
#include "platform/open.hpp"
#include "platform/picker.hpp"
#include "platform/sysinfo.hpp"
#include "server/server.hpp"

namespace ravik::server {

ordered_json daemonSettingsPayload(const ConfigStore* config) {
  std::vector<std::pair<std::string, ordered_json>> t = {
      {"version", version()},
      {"edition", edition()},
      {"name", currentEdition().displayName},
      {"os", platform::osName()},
      {"arch", platform::archName()},
      {"installDir", installDir()},
      {"hostname", trim(platform::hostName())},
      {"autostart", platform::toJson(platform::CurrentAutostart())},
  };
  if (config) {
    auto c = config->Snapshot();
    t.emplace_back("clientId", config->EffectiveClientID());
    t.emplace_back("clientName", config->EffectiveClientName());
    t.emplace_back("cacheDir", config->EffectiveCacheDir());
    t.emplace_back("dataDir", config->DataDir());
    t.emplace_back("webUrl", c.WebURL);
    t.emplace_back("apiBase", c.APIBase);
    t.emplace_back("authBound", !trim(c.JWT).empty());
  }
  return sortedTable(std::move(t));
}

namespace {

// Lenient decoding of an optional text or yes/no member: present or not,
// and a type error message.
struct Field {
  bool present = false;
  std::string text;
  bool flag = false;
};

Field textField(const json& p, std::string_view key, std::string* err) {
  Field f;
  if (const json* v = findKey(p, key); v && !v->is_null()) {
    f.present = true;
    f.text = getString(p, key, err);
  }
  return f;
}

Field boolField(const json& p, std::string_view key, std::string* err) {
  Field f;
  if (const json* v = findKey(p, key); v && !v->is_null()) {
    f.present = true;
    f.flag = getBool(p, key, err);
  }
  return f;
}

std::string payloadText(const json& p, std::string_view key) {
  std::string ignored;
  return p.is_object() ? getString(p, key, &ignored) : std::string();
}

}  // namespace

void registerCoreCommands(Dispatcher& d, const CoreCommandDeps& deps) {
  ConfigStore* config = deps.config;

  d.add("hello", [](const json&) {
    json info = buildInfoTable();
    return CommandResult::success(ordered_json(info));
  });

  d.add("getDaemonSettings", [config](const json&) { return CommandResult::success(daemonSettingsPayload(config)); });

  d.add("clearAuth", [config](const json&) {
    if (!config) return CommandResult::failure("配置不可用");
    if (auto st = config->ClearAuth(); !st) return CommandResult::failure(st.error().message());
    return CommandResult::success(daemonSettingsPayload(config));
  });

  d.add("setDaemonSettings", [config, bindAuth = deps.bindAuth](const json& p) {
    std::string why;
    if (!payloadIsObject(p, &why)) return CommandResult::failure("参数无效：" + why);
    std::string err;
    Field clientName = textField(p, "clientName", &err), cacheDir = textField(p, "cacheDir", &err),
          webURL = textField(p, "webUrl", &err), apiBase = textField(p, "apiBase", &err),
          autostart = boolField(p, "autostart", &err);
    if (!err.empty()) return CommandResult::failure("参数无效：" + err);
    if (!config) return CommandResult::failure("配置不可用");
    if (std::string dir = trim(cacheDir.text); !dir.empty()) {
      if (auto st = makeDirs(dir, 0755); !st) return CommandResult::failure("无法创建缓存目录：" + st.error().message());
    }
    if (auto st = config->UpdateSettings(clientName.text, cacheDir.text, webURL.text, apiBase.text); !st)
      return CommandResult::failure(st.error().message());
    if (apiBase.present && bindAuth) {
      auto c = config->Snapshot();
      if (!trim(c.APIBase).empty() && !trim(c.JWT).empty()) bindAuth(c.APIBase, c.JWT);
    }
    if (autostart.present) {
      auto [info, st] = platform::SetAutostart(autostart.flag);
      if (!st) return CommandResult::failure(st.error().message(), daemonSettingsPayload(config));
    }
    return CommandResult::success(daemonSettingsPayload(config));
  });

  d.add("setAutostart", [](const json& p) {
    std::string why;
    if (!payloadIsObject(p, &why)) return CommandResult::failure("参数无效：" + why);
    std::string err;
    bool enabled = getBool(p, "enabled", &err);
    if (!err.empty()) return CommandResult::failure("参数无效：" + err);
    auto [info, st] = platform::SetAutostart(enabled);
    ordered_json payload = sortedTable({{"autostart", platform::toJson(info)}});
    if (!st) return CommandResult::failure(st.error().message(), payload);
    return CommandResult::success(payload);
  });

  d.add("pickDir", [](const json& p) {
    auto path = platform::pickDirectory(Context::background(), payloadText(p, "title"));
    if (!path) {
      if (platform::isPickerCancelled(path.error())) return CommandResult::failure("已取消");
      return CommandResult::failure(path.error().message());
    }
    return CommandResult::success(sortedTable({{"path", *path}}));
  });

  d.add("openLocalPath", [config](const json& p) {
    std::string path = trim(payloadText(p, "path"));
    if (path.empty()) {
      std::string kind = payloadText(p, "kind");
      if (kind == "data")
        path = config ? config->DataDir() : "";
      else if (kind == "install")
        path = installDir();
      else
        path = config ? config->EffectiveCacheDir() : "";
    }
    if (path.empty()) return CommandResult::failure("路径为空");
    if (auto st = platform::openLocalPath(path); !st) return CommandResult::failure(st.error().message());
    return CommandResult::success(sortedTable({{"path", path}}));
  });

  d.add("openLoginPage", [config](const json&) {
    std::string url = config ? config->LoginURL() : trimRightChars(ListenURL(), "/") + "/#/login";
    if (auto st = platform::openBrowser(url); !st) return CommandResult::failure(st.error().message());
    return CommandResult::success(sortedTable({{"url", url}}));
  });
}

}  // namespace ravik::server
