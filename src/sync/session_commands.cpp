/*
 * Turns decoded request payloads into SessionManager calls and their outcomes into reply JSON.
 * Commands on an existing session read the payload leniently through refOf, so a missing ID
 * reaches the manager as an empty string and is judged there; creation decodes strictly and
 * reports what is wrong. An error from the manager goes back unchanged. The HTTP handlers also
 * work without a manager, and report failure in the body.
 */
#include "sync/session_commands.hpp"

#include "common/strings.hpp"
#include "config/config_store.hpp"

namespace ravik::sync {
namespace {

// The members the session commands other than "createSession" read.
struct SessionRef {
  std::string ID;
  std::string RelativePath;
  std::string JWT;
  std::string APIBase;
};

void decodeFields(JsonReader& r, SessionRef& s) {
  r.field("id", s.ID);
  r.field("relativePath", s.RelativePath);
  r.field("jwt", s.JWT);
  r.field("apiBase", s.APIBase);
}

// These commands run with what fits: a payload of the wrong shape, or a
// member of the wrong type, gives empty values.
SessionRef refOf(const json* payload) {
  SessionRef ref;
  if (payload && payload->is_object()) {
    JsonReader r(*payload);
    decodeFields(r, ref);
  }
  return ref;
}

ordered_json idReply(const std::string& id) {
  ordered_json o;
  o["id"] = id;
  return o;
}

ordered_json statesJson(const std::vector<SessionState>& states) {
  // Made an array up front so that no sessions gives [] and not null.
  ordered_json list = ordered_json::array();
  for (const auto& s : states) list.push_back(s.toJson());
  return list;
}

}  // namespace

Result<CreateArgs> decodeCreateArgs(const json* payload) {
  // Tested here because the decoder below takes a reference and needs a value to refer to.
  if (!payload) return fail("unexpected end of JSON input");
  return decodeJSON<CreateArgs>(*payload, "CreateArgs");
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
  std::string id = refOf(payload).ID;
  if (auto st = m.Delete(id); !st) return fail(st.error());
  return idReply(id);
}

Result<ordered_json> cmdPauseSession(SessionManager& m, const json* payload) {
  std::string id = refOf(payload).ID;
  if (auto st = m.SetPaused(id, true); !st) return fail(st.error());
  return idReply(id);
}

Result<ordered_json> cmdResumeSession(SessionManager& m, const json* payload) {
  std::string id = refOf(payload).ID;
  if (auto st = m.SetPaused(id, false); !st) return fail(st.error());
  return idReply(id);
}

Result<ordered_json> cmdUpdateJWT(SessionManager& m, const json* payload) {
  auto ref = refOf(payload);
  const std::string& id = ref.ID;
  if (auto st = m.UpdateJWT(id, ref.JWT); !st) return fail(st.error());
  return idReply(id);
}

Result<ordered_json> cmdSyncNow(SessionManager& m, const json* payload) {
  std::string id = refOf(payload).ID;
  // Success means the pass was handed over, not that it worked; its outcome reaches the clients
  // later as an envelope from PassRunner.
  if (auto st = m.SyncNow(id); !st) return fail(st.error());
  return idReply(id);
}

Result<ordered_json> cmdSyncFile(SessionManager& m, const json* payload) {
  auto ref = refOf(payload);
  if (auto st = m.SyncFile(ref.ID, ref.RelativePath); !st) return fail(st.error());
  ordered_json o;
  o["id"] = ref.ID;
  o["relativePath"] = ref.RelativePath;
  return o;
}

Result<ordered_json> cmdAddExcludePath(SessionManager& m, const json* payload) {
  auto ref = refOf(payload);
  if (auto st = m.AddExcludePath(ref.ID, ref.RelativePath); !st) return fail(st.error());
  ordered_json o;
  o["id"] = ref.ID;
  // The client's own spelling goes back, while the manager stores the normalised one: "docs\a/" is
  // echoed as sent but kept as "docs/a".
  o["relativePath"] = ref.RelativePath;
  return o;
}

Result<ordered_json> cmdBindAuth(SessionManager& m, const json* payload) {
  auto ref = refOf(payload);
  if (auto st = m.BindAuth(ref.APIBase, ref.JWT); !st) return fail(st.error());
  ordered_json o;
  o["ok"] = true;
  return o;
}

void rebindAfterSettings(SessionManager& m, bool apiBasePresent) {
  // A settings change that did not carry "apiBase" must not touch the sessions, even when a base
  // and a token are configured.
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
  // DeleteAll goes on after a failure, so a count above zero and an error can come together.
  // Without a manager the reply is zero deleted and ok.
  if (m) std::tie(deleted, err) = m->DeleteAll();
  // ordered_json keeps insertion order, so the keys are set in the order the reply shows them:
  // deleted, error, ok.
  o["deleted"] = deleted;
  if (err) o["error"] = err->message();
  o["ok"] = !err.has_value();
  return http::jsonReply(200, o);
}

}  // namespace ravik::sync
