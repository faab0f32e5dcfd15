// A small HTTP/1.1 client for tests: one request per connection, loopback
// only, every exchange bounded by a timeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/duration.h"
#include "core/error.h"
#include "http/router.h"
#include "testing/ports.h"

namespace brannow::testing {

// Sends `method target` with `body` to 127.0.0.1:port and reads the answer.
// The connection is closed afterwards ("Connection: close").
Result<http::Response> HTTPRequest(uint16_t port, std::string_view method, std::string_view target,
                                   std::string body = {},
                                   Duration timeout = std::chrono::seconds(10));

inline Result<http::Response> HTTPGet(uint16_t port, std::string_view target,
                                      Duration timeout = std::chrono::seconds(10)) {
  return HTTPRequest(port, "GET", target, {}, timeout);
}

// Writes `bytes` to 127.0.0.1:port as they are, then reads until the peer
// closes or `timeout` passes; returns what was read.
Result<std::string> RawExchange(uint16_t port, std::string_view bytes,
                                Duration timeout = std::chrono::seconds(10));

}  // namespace brannow::testing
