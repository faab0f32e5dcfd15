#include "nats/tls.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace brannow::nats {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

class TLSContext {
 public:
  asio::ssl::context ctx{asio::ssl::context::tls_client};
};

class TLSStream {
 public:
  TLSStream(tcp::socket& sock, asio::ssl::context& ctx) : stream(sock, ctx) {}
  asio::ssl::stream<tcp::socket&> stream;
};

void TLSStreamDeleter::operator()(TLSStream* s) const { delete s; }

Result<TLSStreamPtr> NewTLSStream(std::shared_ptr<TLSContext>& ctx, const TLSFiles& files,
                                  tcp::socket& sock, const std::string& host) {
  try {
    if (!ctx) {
      auto c = std::make_shared<TLSContext>();
      c->ctx.set_default_verify_paths();
      if (!files.ca_file.empty()) c->ctx.load_verify_file(files.ca_file);
      if (!files.cert_file.empty()) {
        // An encrypted key fails instead of prompting for a passphrase.
        c->ctx.set_password_callback(
            [](std::size_t, asio::ssl::context::password_purpose) { return std::string(); });
        c->ctx.use_certificate_chain_file(files.cert_file);
        c->ctx.use_private_key_file(files.key_file, asio::ssl::context::pem);
      }
      c->ctx.set_verify_mode(asio::ssl::verify_peer);
      ctx = std::move(c);
    }
    TLSStreamPtr s(new TLSStream(sock, ctx->ctx));
    s->stream.set_verify_callback(asio::ssl::host_name_verification(host));
    boost::system::error_code ipEc;
    asio::ip::make_address(host, ipEc);
    if (ipEc) SSL_set_tlsext_host_name(s->stream.native_handle(), host.c_str());  // SNI: names only
    return s;
  } catch (const std::exception& e) {
    return MakeError(std::string("nats: TLS set-up: ") + e.what());
  }
}

awaitable<void> TLSHandshake(TLSStream& s, boost::system::error_code& ec) {
  co_await s.stream.async_handshake(asio::ssl::stream_base::client,
                                    asio::redirect_error(asio::use_awaitable, ec));
}

awaitable<size_t> TLSReadSome(TLSStream& s, asio::mutable_buffer b, boost::system::error_code& ec) {
  co_return co_await s.stream.async_read_some(b, asio::redirect_error(asio::use_awaitable, ec));
}

awaitable<void> TLSWrite(TLSStream& s, asio::const_buffer b, boost::system::error_code& ec) {
  co_await asio::async_write(s.stream, b, asio::redirect_error(asio::use_awaitable, ec));
}

void TLSAsyncWrite(TLSStream& s, asio::const_buffer b,
                   std::function<void(boost::system::error_code, size_t)> done) {
  asio::async_write(s.stream, b, std::move(done));
}

}  // namespace brannow::nats
