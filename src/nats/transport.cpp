#include "nats/transport.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/strings.h"

namespace brannow::nats {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

awaitable<Error> Transport::Connect(tcp::resolver& resolver, const std::string& host,
                                    uint16_t port) {
  boost::system::error_code ec;
  // An address needs no lookup, and so no resolver thread (Asio runs the
  // lookups of names on one thread of its own beside the loop).
  const auto addr = asio::ip::make_address(host, ec);
  if (!ec) {
    co_await sock.async_connect(tcp::endpoint(addr, port),
                                asio::redirect_error(asio::use_awaitable, ec));
  } else {
    ec = {};
    auto endpoints = co_await resolver.async_resolve(host, std::to_string(port),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return MakeError("nats: cannot resolve host: " + ec.message());
    co_await asio::async_connect(sock, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) co_return MakeError("nats: " + AsciiLower(ec.message()));
  sock.set_option(tcp::no_delay(true), ec);
  co_return Error();
}

awaitable<size_t> Transport::ReadSome(asio::mutable_buffer b, boost::system::error_code& ec) {
  if (tls) co_return co_await TLSReadSome(*tls, b, ec);
  co_return co_await sock.async_read_some(b, asio::redirect_error(asio::use_awaitable, ec));
}

awaitable<void> Transport::Write(std::string_view data, boost::system::error_code& ec) {
  if (tls) {
    co_await TLSWrite(*tls, asio::buffer(data), ec);
  } else {
    co_await asio::async_write(sock, asio::buffer(data),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
}

void Transport::Close() {
  boost::system::error_code ec;
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

void Transport::Shutdown() {
  boost::system::error_code ec;
  sock.shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace brannow::nats
