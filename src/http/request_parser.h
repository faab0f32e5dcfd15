// The server's reading of a request head: Beast's parser with the checks that
// HTTP/1.1 asks of a server on top. It stands apart from the server so that a
// fuzz target can drive the very same settings.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "http/message.h"

namespace brannow::http {

struct RequestLimits {
  // The request line and the header fields together; past it 431.
  std::uint32_t header_limit = 16 * 1024;
  // Header fields at most (trailers not counted); past it 431.
  std::size_t max_fields = 100;
};

// Parses a request into a Request with an empty body: body bytes are counted
// off and dropped, trailer fields are dropped. A head that the server must
// refuse ends the parse with an error, and Refusal() names the answer:
//   - 431 past the head's byte limit or field count, or a field part too long
//     for a Beast message;
//   - 400 for a transfer coding other than one final "chunked" (the body's
//     end could not be found, so the connection must close), for an HTTP/1.1
//     request without Host, and for more than one Host or an invalid one;
//   - 501 for a method this server does not know, however long.
// Other malformed input ends the parse with Beast's own error (a 400).
// Where the head at the start of `data` ends (the offset past its blank
// line), or 0 when its end is not in `data`; the search starts at `from`, so
// that a head read in pieces is scanned once.
std::size_t FindHeadEnd(std::string_view data, std::size_t from = 0);

// The parser takes a head only once it is whole (PutHead): Beast's own bound
// counts only the bytes it has not consumed yet, so a head fed in pieces
// could grow past it.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(RequestLimits limits = {});
  Request& get() { return req_; }
  // Parses the head at the start of `data` once it has ended there: until
  // then need_more, as long as `data` is shorter than the head's bound
  // (header_limit past it). `used` is the head's size once parsed; the body
  // is read through Beast's read functions afterwards. Call again with the
  // same bytes and more; each byte is scanned once.
  boost::system::error_code PutHead(std::string_view data, std::size_t& used);
  // The status to answer with after a failed parse; empty for Beast's own
  // errors (400) and I/O failures.
  std::optional<bhttp::status> Refusal() const { return refusal_; }

 private:
  void on_request_impl(bhttp::verb method, boost::beast::string_view methodText,
                       boost::beast::string_view target, int version,
                       boost::system::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::system::error_code&) override {}
  void on_field_impl(bhttp::field f, boost::beast::string_view name,
                     boost::beast::string_view value, boost::system::error_code& ec) override;
  void on_header_impl(boost::system::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::system::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code&) override {
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::system::error_code&) override {
    return body.size();
  }
  void on_finish_impl(boost::system::error_code&) override {}

  void Refuse(bhttp::status status, boost::system::error_code& ec);

  const RequestLimits limits_;
  std::size_t scanned_ = 0;  // the head's end is not before this offset
  Request req_;
  std::size_t fields_ = 0;
  int hosts_ = 0;
  std::optional<bhttp::status> refusal_;
};

// The answer to a head or body that failed to parse with `ec`; empty when the
// connection just ends (the peer went away, or a timeout).
std::optional<bhttp::status> RefusalFor(const RequestParser& parser,
                                        const boost::system::error_code& ec);

}  // namespace brannow::http
