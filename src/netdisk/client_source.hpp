#pragma once
// Working Netdisk clients for the bound account. One ClientSource serves every
// user of the Netdisk in the daemon (the endpoints, Netdisk sync sessions,
// uploads and downloads), so that token refreshes are coordinated: one at a
// time, and a caller that waited reads the stored tokens again instead of
// spending a single-use refresh token twice.

#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "baidupan/client.hpp"
#include "common/context.hpp"
#include "common/error.hpp"

namespace ravik::netdisk {

struct ClientSource {
  // A client for the stored binding, refreshed first when its token has
  // expired or expires within two minutes; an error ("尚未连接百度网盘")
  // while no account is bound.
  std::function<Result<baidupan::Client>(const Context&)> baiduClient;
  // Refreshes the stored tokens and returns a client with the new token.
  std::function<Result<baidupan::Client>(const Context&)> refreshBaidu;
  // Optional: the refresh for a caller whose client with the given token was
  // refused. When the stored token is no longer that one (another caller
  // refreshed first) it hands out a client for the stored token instead of
  // refreshing again. callWithRetry prefers it to refreshBaidu.
  std::function<Result<baidupan::Client>(const Context&, const std::string& refusedToken)> refreshAfterRefusal;
};

// The retry pattern of every Netdisk call: op(client) is tried, and when it
// fails because the platform refused the token and a refresh succeeds, once
// more with the new client. Only a token problem causes the second try.
// `client` is updated to the client that made the last try.
template <class Op>
auto callWithRetry(const Context& ctx, const ClientSource& src, baidupan::Client& client, Op&& op)
    -> std::invoke_result_t<Op&, const baidupan::Client&> {
  auto first = op(static_cast<const baidupan::Client&>(client));
  if (first || !baidupan::IsTokenInvalid(first.error())) return first;
  if (!src.refreshAfterRefusal && !src.refreshBaidu) return first;
  auto fresh = src.refreshAfterRefusal ? src.refreshAfterRefusal(ctx, client.AccessToken) : src.refreshBaidu(ctx);
  if (!fresh) return first;
  client = std::move(*fresh);
  return op(static_cast<const baidupan::Client&>(client));
}

}  // namespace ravik::netdisk
