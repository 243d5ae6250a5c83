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
  if (why) *why = std::string("json: cannot unmarshal ") + jsonTypeName(payload) + " into value of type object";
  return false;
}

std::optional<WsRequest> parseWsRequest(std::string_view text, std::string* why) {
  json v = json::parse(text, nullptr, false);
  if (v.is_discarded()) {
    if (why) {
      try {
        (void)json::parse(text);
      } catch (const json::parse_error& e) {
        *why = e.what();
      }
      if (why->empty()) *why = "invalid character";
    }
    return std::nullopt;
  }
  if (!v.is_object()) {
    if (why) *why = std::string("json: cannot unmarshal ") + jsonTypeName(v) + " into value of type wsRequest";
    return std::nullopt;
  }
  WsRequest r;
  std::string err;
  r.id = getString(v, "id", &err);
  r.type = getString(v, "type", &err);
  if (const json* p = findKey(v, "payload")) r.payload = *p;
  if (!err.empty()) {
    if (why) *why = err;
    return std::nullopt;
  }
  return r;
}

ordered_json sortedTable(std::vector<std::pair<std::string, ordered_json>> entries) {
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  ordered_json out = ordered_json::object();
  for (auto& [k, v] : entries) out[k] = std::move(v);
  return out;
}

WsResponse Dispatcher::dispatch(const WsRequest& r) const {
  WsResponse out;
  out.id = r.id;
  out.type = r.type;
  auto it = commands_.find(r.type);
  if (it == commands_.end()) {
    out.error = "未知命令：" + r.type;
    return out;
  }
  CommandResult res;
  try {
    res = it->second(r.payload);
  } catch (const std::exception& e) {
    res = CommandResult::failure(e.what());
  }
  out.ok = res.ok;
  out.error = res.error;
  out.payload = std::move(res.payload);
  return out;
}

}  // namespace ravik::server
