/*
 * Picks a handler by the target's decoded path alone, so query and method play no part, and
 * answers 400 or 404 itself when parsing or lookup fails.
 */
#include "http/router.h"

#include <boost/url/parse.hpp>

namespace brannow::http {

bool RequestPath(std::string_view target, std::string& path) {
  auto parsed = boost::urls::parse_uri_reference(target);
  if (!parsed) return false;
  path = parsed->path();  // percent-decoded
  return true;
}

void NotFound(Response& res) {
  res.result(bhttp::status::not_found);
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = "404 page not found\n";
}

void Router::Handle(std::string path, Handler h) { routes_[std::move(path)] = std::move(h); }

void Router::Serve(const Request& req, Response& res) const {
  std::string path;
  if (!RequestPath(req.target(), path)) {
    res.result(bhttp::status::bad_request);
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.body() = "400 Bad Request\n";
    return;
  }
  // No slash is normalised: "/health/" misses a handler installed for "/health".
  auto it = routes_.find(path);
  // An empty handler counts as no route, so the call below never meets one.
  if (it == routes_.end() || !it->second) {
    NotFound(res);
    return;
  }
  it->second(req, res);
}

}  // namespace brannow::http
