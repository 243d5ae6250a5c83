#pragma once
// The session commands of the WebSocket endpoint and the two session
// endpoints, without any transport: each takes the decoded request and gives
// back the reply payload (or the error whose message is the reply's "error"
// text). Objects come out with their keys in alphabetical order; session
// states keep their declared order.

#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/http_types.hpp"
#include "common/json.hpp"
#include "sync/session_manager.hpp"

namespace ravik::sync {

// Decodes a "createSession" payload (keys matched without regard to case,
// unknown keys ignored). payload is null when the request had none.
// Failure message: the decoder's; the caller's reply text is made by
// cmdCreateSession.
Result<CreateArgs> decodeCreateArgs(const json* payload);

// ---- WebSocket commands ------------------------------------------------------
// payload: the request's "payload" value, nullptr when absent. A payload of
// the wrong shape is ignored (the command runs with empty values), except for
// "createSession", which fails with "参数无效：" and the decoder's message.

// "listSessions": the list of session states.
Result<ordered_json> cmdListSessions(SessionManager& m, const json* payload);
// "createSession": the new session's state.
Result<ordered_json> cmdCreateSession(SessionManager& m, const json* payload);
// "deleteSession", "pauseSession", "resumeSession", "updateJWT": {"id"}.
Result<ordered_json> cmdDeleteSession(SessionManager& m, const json* payload);
Result<ordered_json> cmdPauseSession(SessionManager& m, const json* payload);
Result<ordered_json> cmdResumeSession(SessionManager& m, const json* payload);
Result<ordered_json> cmdUpdateJWT(SessionManager& m, const json* payload);
// "syncNow": {"id"}; the pass runs on in a task of its own.
Result<ordered_json> cmdSyncNow(SessionManager& m, const json* payload);
// "syncFile": {"id", "relativePath"} as given; "relativePath" is the file's
// report path on the target.
Result<ordered_json> cmdSyncFile(SessionManager& m, const json* payload);
// "addExcludePath": {"id", "relativePath"} as given.
Result<ordered_json> cmdAddExcludePath(SessionManager& m, const json* payload);
// "bindAuth": {"ok": true}.
Result<ordered_json> cmdBindAuth(SessionManager& m, const json* payload);

// The "apiBase" half of "setDaemonSettings", to call after UpdateSettings
// succeeded: when the payload carried "apiBase" and the configuration now
// holds both an API base and a token, running sessions are moved to them
// (BindAuth; its result is ignored).
void rebindAfterSettings(SessionManager& m, bool apiBasePresent);

// ---- HTTP endpoints ------------------------------------------------------------
// "/api/sync/sessions": GET gives {"ok": true, "sessions": [...]}; other
// methods a bare 405. m may be null (no session manager).
http::Reply handleSyncSessions(SessionManager* m, const std::string& method);
// "/api/sync/sessions/delete-all": POST gives {"deleted": n, "ok": true} or
// {"deleted": n, "error": text, "ok": false}; other methods 405 with
// {"error": "仅支持 POST", "ok": false}.
http::Reply handleSyncSessionsDeleteAll(SessionManager* m, const std::string& method);

}  // namespace ravik::sync
