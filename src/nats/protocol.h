// Pieces of the NATS client protocol that need no socket: server URLs and
// header blocks. Internal to the client; exposed for its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "nats/message.h"

namespace brannow::nats::detail {

struct ServerURL {
  bool tls = false;  // "tls://"
  std::string host;  // without brackets for IPv6
  uint16_t port = 4222;
  // Credentials from the URL's user part ("user:password@" or "token@").
  std::string user, password, token;
  bool implicit = false;  // announced by the cluster, not given by the caller

  // "nats://host:port" or "tls://host:port": never any credentials.
  std::string Redacted() const;
  // "host:port", the key by which servers are told apart.
  std::string HostPort() const;
};

// Parses a comma-separated list of server URLs. Errors never repeat the
// input text, which may hold credentials.
Result<std::vector<ServerURL>> ParseServerURLs(std::string_view urls);

// Parses a "host:port" from an INFO connect_urls entry.
Result<ServerURL> ParseHostPort(std::string_view hostport);

// Checks that names and values can be sent: names without ':' , white space
// or control bytes, values without CR or LF.
Error ValidateHeaders(const Headers& h);

// "NATS/1.0\r\n" then "Name: value\r\n" per value, then "\r\n".
void AppendHeaderBlock(std::string& out, const Headers& h);

// Most header fields (lines, a repeated name counted each time) a received
// block may have. Real blocks carry a handful (trace context, JetStream's
// own); the bound keeps a block of a million tiny fields from costing a
// million entries.
inline constexpr size_t kMaxHeaderFields = 1024;

// Reads a received header block into msg (headers, status, status_text,
// has_headers), in time linear in its size. A block with more than maxFields
// fields is an error that says so.
Error ParseHeaderBlock(std::string_view block, Message& msg, size_t maxFields = kMaxHeaderFields);

}  // namespace brannow::nats::detail
