// A request router for HTTP/1 messages: exact paths, any method. It plays the
// part of Go's ServeMux for the handlers of the service kit and the service.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "http/message.h"

namespace brannow::http {

// The decoded path of a request target ("/health?x=1" -> "/health",
// "http://host/a%2Fb" -> "/a/b"); false when the target is not a valid URI
// reference.
bool RequestPath(std::string_view target, std::string& path);

// Writes the router's standard not-found answer: 404, "text/plain;
// charset=utf-8", "X-Content-Type-Options: nosniff" and "404 page not found\n".
void NotFound(Response& res);

class Router {
 public:
  // Installs `h` for exactly `path`; a later call for the same path replaces
  // the earlier handler. Not safe to call while Serve runs elsewhere.
  void Handle(std::string path, Handler h);

  // Answers `req`: the handler of its exact path, the not-found answer for any
  // other path, 400 for a target that is no valid URI reference.
  void Serve(const Request& req, Response& res) const;

 private:
  std::map<std::string, Handler, std::less<>> routes_;
};

}  // namespace brannow::http
