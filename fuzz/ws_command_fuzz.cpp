// WebSocket command messages: decoding, dispatch through the daemon's own
// command table, and the reply text a client receives.
//
// Checked: a message that is not a request gets a reason; every reply
// encodes to JSON that parses back with the request's id and type; a
// "createSession" payload decodes or names why not.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "server/ws_commands.hpp"
#include "server/ws_dispatch.hpp"
#include "sync/session_commands.hpp"

namespace {

using namespace ravik;
using namespace ravik::server;

[[noreturn]] void broken(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// The command table without a configuration store (commands that need one
// decode their payload and then refuse). Commands that start desktop programs
// (pickers, the browser, the file manager) are replaced by ones that only
// decode the same text members.
const Dispatcher& commands() {
  static const Dispatcher d = [] {
    Dispatcher d;
    registerCoreCommands(d, CoreCommandDeps{});
    for (const char* name : {"pickDir", "openLocalPath", "openLoginPage"}) {
      d.add(name, [](const json& p) {
        std::string err;
        if (p.is_object()) {
          (void)getString(p, "title", &err);
          (void)getString(p, "path", &err);
          (void)getString(p, "kind", &err);
        }
        return CommandResult::failure("not run under the fuzzer");
      });
    }
    return d;
  }();
  return d;
}

// What the endpoint sends back, parsed again as a client would.
json replyAsClientSees(const WsResponse& r) {
  std::string text = encodeJSON(toJson(r));
  auto back = parseJSON(text);
  if (!back || !back->is_object()) broken("reply is not a JSON object", text);
  return *back;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // setAutostart writes its entry below the configuration folder: keep it
  // out of the user's own.
  char dir[] = "/tmp/ravik-fuzz-ws-XXXXXX";
  if (!mkdtemp(dir)) std::abort();
  setenv("HOME", dir, 1);
  setenv("XDG_CONFIG_HOME", dir, 1);
  // No desktop program (pickers, the browser, the file manager) can start:
  // a route or command that would run one fails at once instead.
  setenv("PATH", dir, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string why;
  auto req = parseWsRequest(text, &why);
  if (!req) {
    if (why.empty()) broken("refused message without a reason", text);
    WsResponse r;
    r.type = "error";
    r.error = "无法解析请求：" + why;
    (void)replyAsClientSees(r);
    return 0;
  }
  json reply = replyAsClientSees(commands().dispatch(*req));
  auto sameText = [&](const char* key, const std::string& want) {
    auto it = reply.find(key);
    // Request texts came from valid JSON, so they survive encoding unchanged.
    if (it == reply.end() || !it->is_string() || it->get<std::string>() != want) broken("reply lost the request's", key);
  };
  sameText("id", req->id);
  sameText("type", req->type);
  if (!reply.contains("ok") || !reply["ok"].is_boolean()) broken("reply without ok", text);

  const json* payload = req->payload.is_null() ? nullptr : &req->payload;
  auto args = sync::decodeCreateArgs(payload);
  if (!args && args.error().message().empty()) broken("createSession payload refused without a reason", text);
  return 0;
}
