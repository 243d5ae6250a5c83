#pragma once
// A connection taken over from the HTTP listener (WebSocket upgrades). Only
// translation units that already use the wire library include this.

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace ravik::server {

struct HijackedConnection {
  boost::beast::tcp_stream stream;
  boost::beast::flat_buffer buffer;  // bytes already read past the request
  boost::beast::http::request<boost::beast::http::string_body> request;

  explicit HijackedConnection(boost::beast::tcp_stream&& s) : stream(std::move(s)) {}
};

}  // namespace ravik::server
