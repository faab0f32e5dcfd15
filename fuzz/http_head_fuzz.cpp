// HTTP request heads through the server's own parser and limits: whatever the
// bytes, the parser neither crashes nor takes a head the server must refuse.
// The input arrives in two reads (split at its first byte's value), as it
// would over a socket; a head is either still incomplete, taken within the
// bounds, or refused with 400, 431 or 501.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <boost/beast/core/string.hpp>

#include "http/request_parser.h"
#include "http/server.h"

using namespace brannow::http;

namespace {

void Check(bool ok, int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "http_head_fuzz: check on line %d failed\n", line);
  std::abort();
}

// One "chunked" among empty list elements, as the only transfer coding.
bool OnlyChunked(std::string_view v) {
  int chunked = 0;
  std::size_t start = 0;
  while (start <= v.size()) {
    std::size_t end = v.find(',', start);
    if (end == std::string_view::npos) end = v.size();
    std::string_view e = v.substr(start, end - start);
    while (!e.empty() && (e.front() == ' ' || e.front() == '\t')) e.remove_prefix(1);
    while (!e.empty() && (e.back() == ' ' || e.back() == '\t')) e.remove_suffix(1);
    if (!e.empty()) {
      if (!boost::beast::iequals(e, "chunked")) return false;
      ++chunked;
    }
    start = end + 1;
  }
  return chunked == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const ServerOptions opts;
  RequestLimits limits;
  limits.header_limit = opts.header_limit;
  limits.max_fields = opts.max_header_fields;
  RequestParser parser(limits);

  const std::size_t split = size == 0 ? 0 : static_cast<unsigned char>(all[0]) % (size + 1);
  std::size_t used = 0;
  auto ec = parser.PutHead(all.substr(0, split), used);
  if (ec == bhttp::error::need_more) ec = parser.PutHead(all, used);

  if (ec == bhttp::error::need_more) {
    // Only an unended head under the bound waits for more.
    Check(all.find("\r\n\r\n") == std::string_view::npos && size < limits.header_limit);
    Check(used == 0);
    return 0;
  }
  if (ec) {
    const auto status = RefusalFor(parser, ec);
    Check(status.has_value());
    Check(*status == bhttp::status::bad_request ||
          *status == bhttp::status::request_header_fields_too_large ||
          *status == bhttp::status::not_implemented);
    return 0;
  }
  // Taken: whole, within the bounds, with what HTTP/1.1 demands.
  Check(parser.is_header_done());
  Check(used > 0 && used <= limits.header_limit && all.substr(0, used).ends_with("\r\n\r\n"));
  const Request& req = parser.get();
  Check(req.method() != bhttp::verb::unknown);
  std::size_t fields = 0, hosts = 0;
  for (const auto& f : req) {
    ++fields;
    if (f.name() == bhttp::field::host) ++hosts;
    if (f.name() == bhttp::field::transfer_encoding) {
      Check(OnlyChunked(f.value()));
      Check(parser.chunked());
    }
  }
  Check(fields <= limits.max_fields);
  Check(hosts <= 1);
  if (req.version() >= 11) Check(hosts == 1);
  return 0;
}
