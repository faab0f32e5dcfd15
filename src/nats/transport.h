// The socket to one server, plain or wrapped in TLS. Kept alive by every
// operation that uses it, so a transport dropped at a disconnect outlives its
// aborted operations.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "nats/tls.h"

namespace brannow::nats {

struct Transport {
  explicit Transport(boost::asio::io_context& io) : sock(io) {}
  boost::asio::ip::tcp::socket sock;
  TLSStreamPtr tls;  // set once TLS is set up on sock

  // Resolves host and connects to the first of its addresses that answers.
  boost::asio::awaitable<Error> Connect(boost::asio::ip::tcp::resolver& resolver,
                                        const std::string& host, uint16_t port);

  boost::asio::awaitable<size_t> ReadSome(boost::asio::mutable_buffer b,
                                          boost::system::error_code& ec);
  boost::asio::awaitable<void> Write(std::string_view data, boost::system::error_code& ec);
  // Writes all of *data, then calls h(error_code, size_t).
  template <class Handler>
  void AsyncWrite(std::shared_ptr<std::string> data, Handler&& h) {
    if (tls) {
      TLSAsyncWrite(*tls, boost::asio::buffer(*data), std::forward<Handler>(h));
    } else {
      boost::asio::async_write(sock, boost::asio::buffer(*data), std::forward<Handler>(h));
    }
  }

  void Close();
  // Ends the connection but keeps the descriptor: callers that write to it
  // directly may still hold its number, which must not be reused under them.
  // The reader sees end-of-file and the session closes it properly.
  void Shutdown();
};

}  // namespace brannow::nats
