/*
 * MakeTestCertificate signs a certificate with its own new key; the server loads such a pair into
 * its TLS context and serves connections on one io thread. A connection runs through a chain of
 * callbacks: accept, handshake, read, record, write. Their lambdas share ownership of the Conn, so
 * it lives as long as a step is pending, and a failed step drops it by returning. The request is
 * recorded before the response is written, so a client that has its answer will find the request
 * in Requests().
 */
#include "testing/tls_http_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <thread>

namespace brannow::testing {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

TestCertificate MakeTestCertificate() {
  TestCertificate out;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from a minute ago until an hour from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer and subject are the same name, so a verifying client needs this certificate itself as
  // its trust root.
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  // TLS clients match the host against the subject alternative name, and CA:TRUE lets the
  // certificate act as its own issuer.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    // X509_add_ext stores a copy, so ext is still ours to free.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers the fields and extensions above, so they must be complete by now.
  X509_sign(x, key, EVP_sha256());
  auto toString = [](BIO* bio) {
    char* data = nullptr;
    // The pointer leads into the BIO's own memory; the string has to be copied before BIO_free.
    long n = BIO_get_mem_data(bio, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(bio);
    return s;
  };
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, x);
  out.cert_pem = toString(cb);
  BIO* kb = BIO_new(BIO_s_mem());
  // With no cipher given the key is written unencrypted, so loading it takes no password.
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = toString(kb);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

struct TLSHTTPServer::Impl {
  asio::io_context ioc{1};
  asio::ssl::context tls{asio::ssl::context::tls_server};
  asio::ip::tcp::acceptor acceptor{ioc};
  std::thread thread;
  mutable std::mutex mu;
  std::vector<Seen> seen;

  struct Conn {
    Conn(asio::io_context& ioc, asio::ssl::context& tls) : stream(ioc, tls) {}
    asio::ssl::stream<asio::ip::tcp::socket> stream;
    boost::beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> req;
    bhttp::response<bhttp::empty_body> res;
  };

  void Accept() {
    auto conn = std::make_shared<Conn>(ioc, tls);
    acceptor.async_accept(conn->stream.next_layer(), [this, conn](boost::system::error_code ec) {
      if (ec) return;
      // The next accept is queued before the handshake, so a slow client does not hold up others.
      Accept();
      conn->stream.async_handshake(asio::ssl::stream_base::server, [this, conn](auto ec) {
        if (ec) return;
        bhttp::async_read(conn->stream, conn->buffer, conn->req, [this, conn](auto ec, size_t) {
          if (ec) return;
          {
            std::lock_guard lk(mu);
            seen.push_back({std::string(conn->req.target()), conn->req.body()});
          }
          conn->res.result(200);
          conn->res.version(11);
          // The chain reads one request per connection, so the response announces the close.
          conn->res.keep_alive(false);
          conn->res.prepare_payload();
          bhttp::async_write(conn->stream, conn->res, [conn](auto, size_t) {});
        });
      });
    });
  }
};

TLSHTTPServer::TLSHTTPServer(const TestCertificate& cert) : impl_(std::make_unique<Impl>()) {
  impl_->tls.use_certificate_chain(asio::buffer(cert.cert_pem));
  impl_->tls.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Queued before the thread starts, as run() returns when it has no work.
  impl_->Accept();
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

TLSHTTPServer::~TLSHTTPServer() {
  asio::post(impl_->ioc, [this] {
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
    // run() returns without finishing open connections; their pending handlers are destroyed with
    // the io_context.
    impl_->ioc.stop();
  });
  impl_->thread.join();
}

uint16_t TLSHTTPServer::Port() const { return impl_->acceptor.local_endpoint().port(); }

std::vector<TLSHTTPServer::Seen> TLSHTTPServer::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->seen;
}

}  // namespace brannow::testing
