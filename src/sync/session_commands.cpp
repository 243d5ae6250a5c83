#include "sync/session_commands.hpp"

#include "common/strings.hpp"
#include "config/config_store.hpp"

namespace ravik::sync {
namespace {

// A lenient record decode of the plain text fields a command reads; a
// payload of the wrong shape gives empty values.
std::string field(const json* payload, const char* key) {
  if (!payload || !payload->is_object()) return {};
  std::string err;
  std::string v = getString(*payload, key, &err);
  return err.empty() ? v : std::string();
}

ordered_json idReply(const std::string& id) {
  ordered_json o;
  o["id"] = id;
  return o;
}

ordered_json statesJson(const std::vector<SessionState>& states) {
  ordered_json list = ordered_json::array();
  for (const auto& s : states) list.push_back(s.toJson());
  return list;
}

}  // namespace

Result<CreateArgs> decodeCreateArgs(const json* payload) {
  if (!payload) return fail("unexpected end of JSON input");
  CreateArgs a;
  if (payload->is_null()) return a;
  if (!payload->is_object())
    return fail(std::string("json: cannot unmarshal ") + jsonTypeName(*payload) + " into value of type CreateArgs");
  std::string err;
  const json& p = *payload;
  a.Name = getString(p, "name", &err);
  a.SourcePath = getString(p, "sourcePath", &err);
  a.TargetFolderID = getInt(p, "targetFolderId", &err);
  a.TargetFolderLabel = getString(p, "targetFolderLabel", &err);
  a.TargetRelativePath = getString(p, "targetRelativePath", &err);
  a.TargetAbsolutePath = getString(p, "targetAbsolutePath", &err);
  a.IntervalMinutes = static_cast<int>(getInt(p, "intervalMinutes", &err));
  a.MaxVersions = static_cast<int>(getInt(p, "maxVersions", &err));
  a.APIBase = getString(p, "apiBase", &err);
  a.JWT = getString(p, "jwt", &err);
  if (const json* ex = findKey(p, "excludePaths"); ex && !ex->is_null()) {
    if (!ex->is_array()) {
      if (err.empty())
        err = std::string("json: cannot unmarshal ") + jsonTypeName(*ex) + " into field excludePaths of type []string";
    } else {
      for (const auto& e : *ex) {
        if (e.is_string())
          a.ExcludePaths.push_back(e.get<std::string>());
        else if (e.is_null())
          a.ExcludePaths.emplace_back();
        else if (err.empty())
          err = std::string("json: cannot unmarshal ") + jsonTypeName(e) + " into field excludePaths of type string";
      }
    }
  }
  if (!err.empty()) return fail(err);
  return a;
}

Result<ordered_json> cmdListSessions(SessionManager& m, const json*) { return statesJson(m.List()); }

Result<ordered_json> cmdCreateSession(SessionManager& m, const json* payload) {
  auto args = decodeCreateArgs(payload);
  if (!args) return fail(Error::wrap("参数无效：", args.error()));
  auto st = m.Create(*args);
  if (!st) return fail(st.error());
  return st->toJson();
}

Result<ordered_json> cmdDeleteSession(SessionManager& m, const json* payload) {
  std::string id = field(payload, "id");
  if (auto st = m.Delete(id); !st) return fail(st.error());
  return idReply(id);
}

Result<ordered_json> cmdPauseSession(SessionManager& m, const json* payload) {
  std::string id = field(payload, "id");
  if (auto st = m.SetPaused(id, true); !st) return fail(st.error());
  return idReply(id);
}

Result<ordered_json> cmdResumeSession(SessionManager& m, const json* payload) {
  std::string id = field(payload, "id");
  if (auto st = m.SetPaused(id, false); !st) return fail(st.error());
  return idReply(id);
}

Result<ordered_json> cmdUpdateJWT(SessionManager& m, const json* payload) {
  std::string id = field(payload, "id");
  if (auto st = m.UpdateJWT(id, field(payload, "jwt")); !st) return fail(st.error());
  return idReply(id);
}

Result<ordered_json> cmdSyncNow(SessionManager& m, const json* payload) {
  std::string id = field(payload, "id");
  if (auto st = m.SyncNow(id); !st) return fail(st.error());
  return idReply(id);
}

Result<ordered_json> cmdSyncFile(SessionManager& m, const json* payload) {
  std::string id = field(payload, "id");
  std::string rel = field(payload, "relativePath");
  if (auto st = m.SyncFile(id, rel); !st) return fail(st.error());
  ordered_json o;
  o["id"] = id;
  o["relativePath"] = rel;
  return o;
}

Result<ordered_json> cmdAddExcludePath(SessionManager& m, const json* payload) {
  std::string id = field(payload, "id");
  std::string rel = field(payload, "relativePath");
  if (auto st = m.AddExcludePath(id, rel); !st) return fail(st.error());
  ordered_json o;
  o["id"] = id;
  o["relativePath"] = rel;
  return o;
}

Result<ordered_json> cmdBindAuth(SessionManager& m, const json* payload) {
  if (auto st = m.BindAuth(field(payload, "apiBase"), field(payload, "jwt")); !st) return fail(st.error());
  ordered_json o;
  o["ok"] = true;
  return o;
}

void rebindAfterSettings(SessionManager& m, bool apiBasePresent) {
  if (!apiBasePresent || !m.config()) return;
  ClientConfig c = m.config()->Snapshot();
  if (c.APIBase.empty() || c.JWT.empty()) return;
  (void)m.BindAuth(c.APIBase, c.JWT);
}

http::Reply handleSyncSessions(SessionManager* m, const std::string& method) {
  if (method != "GET") return http::emptyReply(405);
  ordered_json o;
  o["ok"] = true;
  o["sessions"] = m ? statesJson(m->List()) : ordered_json::array();
  return http::jsonReply(200, o);
}

http::Reply handleSyncSessionsDeleteAll(SessionManager* m, const std::string& method) {
  ordered_json o;
  if (method != "POST") {
    o["error"] = "仅支持 POST";
    o["ok"] = false;
    return http::jsonReply(405, o);
  }
  int deleted = 0;
  std::optional<Error> err;
  if (m) std::tie(deleted, err) = m->DeleteAll();
  o["deleted"] = deleted;
  if (err) o["error"] = err->message();
  o["ok"] = !err.has_value();
  return http::jsonReply(200, o);
}

}  // namespace ravik::sync
