/*
 * Fills the dispatcher's table with the daemon's own commands and builds the settings record that
 * several of them answer with. A payload is decoded into a small argument struct, the handler
 * calls the configuration store or the platform layer, and the outcome becomes a CommandResult.
 * The handlers keep the store's raw pointer, so a store that is passed in must outlive their use.
 * The pointer may be null, and the code tests it before going through it.
 */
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
  // Without a store the table stops at the build and platform entries, so a client has to cope
  // with "clientId" and the entries after it being absent.
  if (config) {
    // One copy serves webUrl, apiBase and authBound, so these three describe the same moment even
    // if the settings change meanwhile.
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

// "setDaemonSettings": empty texts leave a setting as it is; whether
// "apiBase" and "autostart" were sent at all matters too.
struct DaemonSettingsArgs {
  std::string ClientName, CacheDir, WebURL, APIBase;
  bool APIBaseSent = false;
  std::optional<bool> Autostart;
};

void decodeFields(JsonReader& r, DaemonSettingsArgs& a) {
  r.field("clientName", a.ClientName);
  r.field("cacheDir", a.CacheDir);
  r.field("webUrl", a.WebURL);
  a.APIBaseSent = r.has("apiBase", a.APIBase);
  // Presence is kept apart from value: {"autostart":false} stores false and later switches
  // autostart off, while a payload without the member leaves the optional empty and autostart
  // untouched.
  if (bool on = false; r.has("autostart", on)) a.Autostart = on;
}

struct AutostartArgs {
  bool Enabled = false;
};

void decodeFields(JsonReader& r, AutostartArgs& a) { r.field("enabled", a.Enabled); }

// The optional texts of the picker and open commands: what fits is used, a
// member of another type counts as empty.
struct OpenArgs {
  std::string Title, Path, Kind;
};

void decodeFields(JsonReader& r, OpenArgs& a) {
  r.field("title", a.Title);
  r.field("path", a.Path);
  r.field("kind", a.Kind);
}

// Unlike decodeJSON, this cannot fail: a null or non-object payload gives three empty texts, and
// the reader's errors are not looked at. The commands then fall back on their defaults.
OpenArgs openArgs(const json& p) {
  OpenArgs a;
  if (p.is_object()) {
    JsonReader r(p);
    decodeFields(r, a);
  }
  return a;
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

  // The steps run in a fixed order and are not rolled back: folder, stored settings, session
  // rebinding, autostart. A failure in a later step leaves the earlier ones done.
  d.add("setDaemonSettings", [config, bindAuth = deps.bindAuth](const json& p) {
    auto args = decodeJSON<DaemonSettingsArgs>(p);
    if (!args) return CommandResult::failure("参数无效：" + args.error().message());
    if (!config) return CommandResult::failure("配置不可用");
    // Creating the folder comes before UpdateSettings, so a cache folder that cannot be made
    // leaves the stored settings unchanged.
    if (std::string dir = trim(args->CacheDir); !dir.empty()) {
      if (auto st = makeDirs(dir, 0755); !st) return CommandResult::failure("无法创建缓存目录：" + st.error().message());
    }
    if (auto st = config->UpdateSettings(args->ClientName, args->CacheDir, args->WebURL, args->APIBase); !st)
      return CommandResult::failure(st.error().message());
    // The values come from a fresh snapshot rather than from the arguments, so sessions get what
    // was really stored. Sending "apiBase" as an empty text therefore rebinds them to the address
    // already in place. The std::function may be empty and is tested before the call.
    if (args->APIBaseSent && bindAuth) {
      auto c = config->Snapshot();
      if (!trim(c.APIBase).empty() && !trim(c.JWT).empty()) bindAuth(c.APIBase, c.JWT);
    }
    if (args->Autostart) {
      auto [info, st] = platform::SetAutostart(*args->Autostart);
      // The settings are already saved here, so the failure carries the current table and the
      // client can show what did change.
      if (!st) return CommandResult::failure(st.error().message(), daemonSettingsPayload(config));
    }
    return CommandResult::success(daemonSettingsPayload(config));
  });

  d.add("setAutostart", [](const json& p) {
    auto args = decodeJSON<AutostartArgs>(p);
    if (!args) return CommandResult::failure("参数无效：" + args.error().message());
    auto [info, st] = platform::SetAutostart(args->Enabled);
    // Built before the status is checked, because success and failure both report the autostart
    // state that SetAutostart returned.
    ordered_json payload = sortedTable({{"autostart", platform::toJson(info)}});
    if (!st) return CommandResult::failure(st.error().message(), payload);
    return CommandResult::success(payload);
  });

  d.add("pickDir", Dispatcher::ContextCommand([](const Context& ctx, const json& p) {
    auto path = platform::pickDirectory(ctx, openArgs(p).Title);
    if (!path) {
      if (platform::isPickerCancelled(path.error())) return CommandResult::failure("已取消");
      return CommandResult::failure(path.error().message());
    }
    return CommandResult::success(sortedTable({{"path", *path}}));
  }));

  d.add("openLocalPath", [config](const json& p) {
    OpenArgs args = openArgs(p);
    std::string path = trim(args.Path);
    // An explicit path wins over the kind. Without one, "data" and "install" pick their folders
    // and any other kind, including an empty one, means the cache folder. With no store, "data"
    // and the cache folder come out empty and end in the failure below, while "install" still
    // works.
    if (path.empty()) {
      const std::string& kind = args.Kind;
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
    // The fallback strips the listen address's trailing slash because the appended text starts
    // with one; otherwise the two would double up.
    std::string url = config ? config->LoginURL() : trimRightChars(ListenURL(), "/") + "/#/login";
    if (auto st = platform::openBrowser(url); !st) return CommandResult::failure(st.error().message());
    return CommandResult::success(sortedTable({{"url", url}}));
  });
}

}  // namespace ravik::server
