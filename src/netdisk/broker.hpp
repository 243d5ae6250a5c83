#pragma once
// Calls to the authorisation broker: the service that runs the platform's
// authorisation with its own registration and hands the daemon tokens for a
// one-time ticket. Only these three calls are fixed:
//   start   <base>/oauth/baidu/start?return_to=<listen URL>/api/baidu/oauth/finish
//   redeem  GET  <base>/oauth/baidu/redeem?ticket=T
//   refresh POST <base>/oauth/baidu/refresh {"refreshToken": R}

#include <string>
#include <string_view>

#include "baidupan/oauth.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/http_client.hpp"

namespace ravik::netdisk {

// The address the browser is sent to; "未配置授权中转" without a broker.
Result<std::string> brokerStartURL();
Result<baidupan::TokenResult> brokerRedeem(const Context& ctx, std::string_view ticket);
Result<baidupan::TokenResult> brokerRefresh(const Context& ctx, std::string_view refreshToken);

// Sends a broker request (30-second limit) and reads its token reply.
// Errors: "中转服务返回无效：<body>" for a reply that is not a token reply,
// "中转服务：<error or body>" for a refusal. A refusal carries kind
// httpStatus (code = status) for a non-2xx reply, kind invalid for a 2xx one.
Result<baidupan::TokenResult> readBrokerToken(const Context& ctx, HttpRequest req);

// True when err says the platform or the broker refused the grant itself
// (a 4xx answer or an OAuth error code), not that it could not be reached.
bool isGrantRefused(const Error& err);

}  // namespace ravik::netdisk
