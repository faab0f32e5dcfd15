// The HTTP/1 messages and the handler type shared by the server and the
// routers built on it.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>

namespace brannow::http {

namespace bhttp = boost::beast::http;

using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;

// Fills `res`, which starts as status 200 with no header fields and an empty
// body. Handlers run on the server's handler threads, possibly many at once.
using Handler = std::function<void(const Request& req, Response& res)>;

}  // namespace brannow::http
