#pragma once
// A connection handed over by the HTTP listener after an upgrade reply. Only
// translation units that already use the wire library include this.

#include <boost/beast/core.hpp>

#include "common/http_types.hpp"

namespace ravik::http {

struct TakenConnection {
  boost::beast::tcp_stream stream;
  boost::beast::flat_buffer buffer;  // bytes already read past the request

  explicit TakenConnection(boost::beast::tcp_stream&& s) : stream(std::move(s)) {}
};

}  // namespace ravik::http
