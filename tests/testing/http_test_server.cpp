#include "testing/http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <stdexcept>

namespace brannow::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

HttpTestServer::HttpTestServer(http::Router router) : router_(std::move(router)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("bind/listen failed");
  }
  socklen_t len = sizeof sa;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  acceptThread_ = std::thread([this] { AcceptLoop(); });
}

HttpTestServer::~HttpTestServer() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);  // wakes the blocked accept
    for (int fd : connFds_) ::shutdown(fd, SHUT_RDWR);
  }
  acceptThread_.join();
  for (auto& t : connThreads_) t.join();
  ::close(listenFd_);
}

std::string HttpTestServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void HttpTestServer::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lk(mu_);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) continue;
    connFds_.push_back(fd);
    connThreads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void HttpTestServer::Serve(int fd) {
  // Out of descriptors (a test may lower the limit), the connection is just
  // dropped.
  try {
    asio::io_context ioc;
    tcp::socket sock(ioc);
    boost::system::error_code ec;
    sock.assign(tcp::v4(), ::dup(fd), ec);
    beast::flat_buffer buf;
    while (!ec) {
      http::Request req;
      bhttp::read(sock, buf, req, ec);
      if (ec) break;
      http::Response res;
      res.result(bhttp::status::ok);
      res.version(req.version());
      router_.Serve(req, res);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      bhttp::write(sock, res, ec);
      if (!req.keep_alive()) break;
    }
  } catch (const std::exception&) {
  }
  std::lock_guard lk(mu_);
  connFds_.remove(fd);
  ::close(fd);
}

}  // namespace brannow::testing
