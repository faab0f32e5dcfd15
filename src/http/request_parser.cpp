#include "http/request_parser.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <limits>
#include <string_view>

namespace brannow::http {

namespace {

namespace beast = boost::beast;
using ErrorCode = boost::system::error_code;

// A Beast field stores the name and the value, each with two bytes of
// punctuation, behind 16-bit offsets; longer parts would make it throw.
constexpr std::size_t kMaxFieldPart = std::numeric_limits<std::uint16_t>::max() - 2;

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A Transfer-Encoding value this server can read: the one coding "chunked"
// (empty list elements aside). Any other coding, before or after it, leaves
// the body's end unknown to a server that does not decode it.
bool OnlyChunked(std::string_view value) {
  int codings = 0;
  for (;;) {
    const auto comma = value.find(',');
    const std::string_view element = TrimOWS(value.substr(0, comma));
    if (!element.empty()) {
      if (!beast::iequals(element, "chunked")) return false;
      ++codings;
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return codings == 1;
}

// uri-host [":" port]: registered names, IPv4 and bracketed IPv6 literals,
// percent escapes. Blanks, controls and the delimiters that would start a
// path, query, fragment or user information are refused.
bool ValidHost(std::string_view host) {
  for (unsigned char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("-._~!$&'()*+,;=:[]%").find(static_cast<char>(c)) !=
                        std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::size_t FindHeadEnd(std::string_view data, std::size_t from) {
  const auto at = data.find("\r\n\r\n", from);
  return at == std::string_view::npos ? 0 : at + 4;
}

RequestParser::RequestParser(RequestLimits limits) : limits_(limits) {
  header_limit(limits_.header_limit);
  body_limit(boost::none);
}

ErrorCode RequestParser::PutHead(std::string_view data, std::size_t& used) {
  used = 0;
  const std::size_t end = FindHeadEnd(data, scanned_);
  if (end == 0 && data.size() < limits_.header_limit) {
    scanned_ = data.size() > 3 ? data.size() - 3 : 0;
    return bhttp::error::need_more;
  }
  if (end == 0 || end > limits_.header_limit) return bhttp::error::header_limit;
  ErrorCode ec;
  used = put(boost::asio::buffer(data.data(), end), ec);
  // The head has ended, so Beast's asking for more (a request line cut short
  // before its version, say) means it is malformed.
  if (ec == bhttp::error::need_more || (!ec && !is_header_done())) {
    ec = bhttp::error::bad_line_ending;
  }
  return ec;
}

std::optional<bhttp::status> RefusalFor(const RequestParser& parser, const ErrorCode& ec) {
  if (!ec) return std::nullopt;
  if (auto status = parser.Refusal()) return status;
  // Over the bound: the head, a trailer, or the buffer that holds them.
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    return bhttp::status::request_header_fields_too_large;
  }
  const bool parseError = ec.category() == make_error_code(bhttp::error::bad_method).category();
  if (parseError && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
      ec != bhttp::error::need_more) {
    return bhttp::status::bad_request;
  }
  return std::nullopt;
}

void RequestParser::Refuse(bhttp::status status, ErrorCode& ec) {
  refusal_ = status;
  ec = status == bhttp::status::request_header_fields_too_large ? bhttp::error::header_limit
                                                                : bhttp::error::bad_value;
}

void RequestParser::on_request_impl(bhttp::verb method, beast::string_view /*methodText*/,
                                    beast::string_view target, int version, ErrorCode& ec) {
  if (method == bhttp::verb::unknown) return Refuse(bhttp::status::not_implemented, ec);
  req_.method(method);
  req_.target(target);
  req_.version(version);
}

void RequestParser::on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                                  ErrorCode& ec) {
  if (name.size() > kMaxFieldPart || value.size() > kMaxFieldPart) {
    return Refuse(bhttp::status::request_header_fields_too_large, ec);
  }
  if (is_header_done()) return;  // a trailer
  if (++fields_ > limits_.max_fields) {
    return Refuse(bhttp::status::request_header_fields_too_large, ec);
  }
  if (f == bhttp::field::transfer_encoding && !OnlyChunked(value)) {
    return Refuse(bhttp::status::bad_request, ec);
  }
  if (f == bhttp::field::host && (++hosts_ > 1 || !ValidHost(value))) {
    return Refuse(bhttp::status::bad_request, ec);
  }
  try {
    req_.insert(f, name, value);
  } catch (...) {
    Refuse(bhttp::status::request_header_fields_too_large, ec);  // no memory for it
  }
}

void RequestParser::on_header_impl(ErrorCode& ec) {
  if (req_.version() >= 11 && hosts_ == 0) Refuse(bhttp::status::bad_request, ec);
}

}  // namespace brannow::http
