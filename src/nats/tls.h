// TLS for the connection's socket. Only tls.cpp includes Boost.Asio's SSL
// headers, and the SSL context is made when the first TLS connection is set
// up: a client that only speaks nats:// makes no context and calls no OpenSSL
// function.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"

namespace brannow::nats {

// The trust and identity settings shared by a client's TLS connections.
class TLSContext;
// One TLS stream over a connected socket, which it does not own.
class TLSStream;
struct TLSStreamDeleter {
  void operator()(TLSStream* s) const;
};
using TLSStreamPtr = std::unique_ptr<TLSStream, TLSStreamDeleter>;

struct TLSFiles {
  std::string ca_file;              // extra trusted roots (PEM), beside the system's
  std::string cert_file, key_file;  // client certificate chain and key (PEM)
};

// A stream over sock that verifies the server's certificate for host and
// names host in SNI when it is no IP address. The context is made on the
// first call and kept in ctx for the next ones. Errors read
// "nats: TLS set-up: ...".
Result<TLSStreamPtr> NewTLSStream(std::shared_ptr<TLSContext>& ctx, const TLSFiles& files,
                                  boost::asio::ip::tcp::socket& sock, const std::string& host);

boost::asio::awaitable<void> TLSHandshake(TLSStream& s, boost::system::error_code& ec);
boost::asio::awaitable<size_t> TLSReadSome(TLSStream& s, boost::asio::mutable_buffer b,
                                           boost::system::error_code& ec);
boost::asio::awaitable<void> TLSWrite(TLSStream& s, boost::asio::const_buffer b,
                                      boost::system::error_code& ec);
// Writes all of b, then calls done (on the socket's executor).
void TLSAsyncWrite(TLSStream& s, boost::asio::const_buffer b,
                   std::function<void(boost::system::error_code, size_t)> done);

}  // namespace brannow::nats
