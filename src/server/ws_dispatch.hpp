#pragma once
// The WebSocket command protocol without the transport: request and reply
// records, the command table and the settings table.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/json.hpp"

namespace ravik::server {

struct WsRequest {
  std::string id;
  std::string type;
  json payload;  // kept undecoded; null when absent
};

struct WsResponse {
  std::string id;
  std::string type;
  bool ok = false;
  std::string error;
  std::optional<ordered_json> payload;
};
ordered_json toJson(const WsResponse& r);

// Decodes one text message; nothing (and the decoder's message) when it is
// not a JSON request object.
std::optional<WsRequest> parseWsRequest(std::string_view text, std::string* why);

// What a command produces: success with an optional payload, or failure with
// a message (and optionally a payload, e.g. the settings after a failed change).
struct CommandResult {
  bool ok = true;
  std::string error;
  std::optional<ordered_json> payload;

  static CommandResult success(ordered_json payload) { return {true, {}, std::move(payload)}; }
  static CommandResult failure(std::string error, std::optional<ordered_json> payload = std::nullopt) {
    return {false, std::move(error), std::move(payload)};
  }
};

// A reply table: its keys come out in alphabetical order while values keep
// their own key order (records nested in the table stay in declared order).
ordered_json sortedTable(std::vector<std::pair<std::string, ordered_json>> entries);

class Dispatcher {
 public:
  // ctx: the connection's context; it ends when the connection or the
  // server stops, so a command that blocks (a picker) gives up then.
  using ContextCommand = std::function<CommandResult(const Context& ctx, const json& payload)>;
  using Command = std::function<CommandResult(const json& payload)>;
  void add(const std::string& name, ContextCommand c) { commands_[name] = std::move(c); }
  // A command that never blocks for long needs no context.
  void add(const std::string& name, Command c) {
    commands_[name] = [c = std::move(c)](const Context&, const json& p) { return c(p); };
  }
  bool has(const std::string& name) const { return commands_.count(name) > 0; }
  // Runs the command named by the request; unknown names fail with "未知命令：<name>".
  WsResponse dispatch(const WsRequest& r, const Context& ctx = Context::background()) const;

 private:
  std::map<std::string, ContextCommand> commands_;
};

// Decodes a payload record leniently: an object, null or absent; anything
// else is the decoder's error message.
bool payloadIsObject(const json& payload, std::string* why);

}  // namespace ravik::server
