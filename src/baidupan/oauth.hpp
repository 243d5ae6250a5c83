#pragma once
// Client side of the platform's OAuth 2.0 authorisation-code grant. Plain
// functions: no Client, no request limiter.

#include <cstdint>
#include <string>

#include "common/context.hpp"
#include "common/error.hpp"

namespace ravik::baidupan {

struct TokenResult {
  std::string accessToken;   // as received
  std::string refreshToken;  // may be empty
  std::int64_t expiresIn = 0;  // seconds from now; 0 when absent
};

std::string AuthorizeURL(const std::string& clientID, const std::string& redirectURI, const std::string& state);
Result<TokenResult> ExchangeCode(const Context& ctx, const std::string& clientID, const std::string& clientSecret,
                                 const std::string& code, const std::string& redirectURI);
Result<TokenResult> Refresh(const Context& ctx, const std::string& clientID, const std::string& clientSecret,
                            const std::string& refreshToken);
Result<TokenResult> readToken(const Context& ctx, const std::string& url);

}  // namespace ravik::baidupan
