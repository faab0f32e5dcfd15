/*
 * Sends one request, or raw bytes, over a fresh loopback connection and blocks until the exchange
 * ends. Each function builds its own io_context, chains connect, write and read as nested handlers
 * and drives them with run(), so calls share no state. The first error stops the chain and lands
 * in a local result, which becomes the returned Error once run() is back.
 */
#include "testing/http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace brannow::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

Result<http::Response> HTTPRequest(uint16_t port, std::string_view method, std::string_view target,
                                   std::string body, Duration timeout) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  http::Request req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(bhttp::field::connection, "close");
  req.body() = std::move(body);
  // An empty POST or PUT still gets its "Content-Length: 0" here; a GET without a body is sent
  // without one.
  if (!req.body().empty() || method == "POST" || method == "PUT") req.prepare_payload();

  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(64 << 20);
  // A HEAD answer may announce a Content-Length but carries no body; without skip the parser would
  // wait for those bytes.
  if (method == "HEAD") parser.skip(true);
  beast::flat_buffer buf;
  ErrorCode result;

  // The deadline is set once, before the connect, and not renewed, so it covers connect, write and
  // read together.
  stream.expires_after(timeout);
  stream.async_connect(
      tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), [&](ErrorCode ec) {
        if (ec) {
          result = ec;
          return;
        }
        bhttp::async_write(stream, req, [&](ErrorCode ec2, std::size_t) {
          if (ec2) {
            result = ec2;
            return;
          }
          bhttp::async_read(stream, buf, parser, [&](ErrorCode ec3, std::size_t) { result = ec3; });
        });
      });
  // Returns when no handler is left to run, so the locals that the handlers hold by reference
  // outlive them.
  ioc.run();
  if (result)
    return MakeError("http " + std::string(method) + " " + std::string(target) + ": " +
                     result.message());
  return parser.release();
}

Result<std::string> RawExchange(uint16_t port, std::string_view bytes, Duration timeout) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  std::string out;
  std::array<char, 4096> chunk;
  ErrorCode result;
  std::function<void()> readMore = [&] {
    stream.async_read_some(asio::buffer(chunk), [&](ErrorCode ec, std::size_t n) {
      out.append(chunk.data(), n);
      if (ec) {
        // The peer's close or reset is the normal end of the exchange; other errors, the timeout
        // among them, make the call fail, with the bytes read so far in the message.
        if (ec != asio::error::eof && ec != asio::error::connection_reset) result = ec;
        return;
      }
      readMore();
    });
  };
  stream.expires_after(timeout);
  stream.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port),
                       [&](ErrorCode ec) {
                         if (ec) {
                           result = ec;
                           return;
                         }
                         asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()),
                                           [&](ErrorCode ec2, std::size_t) {
                                             if (ec2) {
                                               result = ec2;
                                               return;
                                             }
                                             readMore();
                                           });
                       });
  ioc.run();
  if (result) return MakeError("raw exchange: " + result.message() + " after " + out);
  return out;
}

}  // namespace brannow::testing
