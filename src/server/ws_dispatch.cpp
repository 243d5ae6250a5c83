/*
 * Turns message text into a WsRequest, runs the matching command and shapes its outcome into a
 * reply record. parseWsRequest decodes the id and type but passes the payload on as raw JSON, so
 * each command decodes its own. dispatch copies id and type into the response, which lets the
 * client match it to its request.
 */
#include "server/ws_dispatch.hpp"

#include <algorithm>

namespace ravik::server {

ordered_json toJson(const WsResponse& r) {
  ordered_json j;
  j["id"] = r.id;
  j["type"] = r.type;
  j["ok"] = r.ok;
  if (!r.error.empty()) j["error"] = r.error;
  if (r.payload) j["payload"] = *r.payload;
  return j;
}

bool payloadIsObject(const json& payload, std::string* why) {
  if (payload.is_null() || payload.is_object()) return true;
  if (why) *why = decodeTypeError(payload, {}, "object");
  return false;
}

void decodeFields(JsonReader& r, WsRequest& req) {
  r.field("id", req.id);
  r.field("type", req.type);
}

std::optional<WsRequest> parseWsRequest(std::string_view text, std::string* why) {
  auto v = parseJSONBody(text);
  if (!v) {
    if (why) *why = v.error().message();
    return std::nullopt;
  }
  if (v->is_null()) {
    // A bare null is no request object either.
    if (why) *why = decodeTypeError(*v, {}, "wsRequest");
    return std::nullopt;
  }
  auto req = decodeJSON<WsRequest>(*v, "wsRequest");
  if (!req) {
    if (why) *why = req.error().message();
    return std::nullopt;
  }
  if (const json* p = findKey(*v, "payload")) req->payload = *p;
  return std::move(*req);
}

ordered_json sortedTable(std::vector<std::pair<std::string, ordered_json>> entries) {
  // Keys should be unique: std::sort is not stable and the assignment below overwrites, so which
  // of two equal keys survives is unspecified.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  ordered_json out = ordered_json::object();
  for (auto& [k, v] : entries) out[k] = std::move(v);
  return out;
}

WsResponse Dispatcher::dispatch(const WsRequest& r, const Context& ctx) const {
  WsResponse out;
  out.id = r.id;
  out.type = r.type;
  auto it = commands_.find(r.type);
  if (it == commands_.end()) {
    out.error = "未知命令：" + r.type;
    return out;
  }
  CommandResult res;
  // A command that throws a std::exception still yields a reply with its text; otherwise the
  // client would wait for an answer that never comes.
  try {
    res = it->second(ctx, r.payload);
  } catch (const std::exception& e) {
    res = CommandResult::failure(e.what());
  }
  out.ok = res.ok;
  out.error = res.error;
  out.payload = std::move(res.payload);
  return out;
}

}  // namespace ravik::server
