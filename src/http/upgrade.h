#pragma once
// What HttpServer hands over for a WebSocket upgrade: the connection's stream (on its own
// strand), any bytes already read past the request, and the request in both forms, Beast's
// for the WebSocket handshake and ours for routing and authorisation.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "util/cancel.h"
#include "http/message.h"

namespace quillmoss {

struct HttpUpgrade {
  HttpUpgrade(boost::beast::tcp_stream&& s) : stream(std::move(s)) {}  // NOLINT

  boost::beast::tcp_stream stream;
  boost::beast::flat_buffer buffer;
  boost::beast::http::request<boost::beast::http::string_body> message;
  http::Request request;
  // Cancelled when the server shuts down: the new owner closes the connection then, since
  // the server no longer knows about it.
  CancelToken serverCancel;
};

}  // namespace quillmoss
