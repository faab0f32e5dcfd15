/*
 * Accepts loopback connections on one thread and answers each on a thread of its own, passing
 * requests to the router until the client or an error ends the connection. mu_ guards stopping_
 * and the lists of descriptors and threads, which the destructor uses to wake blocked calls before
 * it joins. Router handlers run outside that lock and may overlap.
 */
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

HTTPTestServer::HTTPTestServer(http::Router router) : router_(std::move(router)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("bind/listen failed");
  }
  socklen_t len = sizeof sa;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

HTTPTestServer::~HTTPTestServer() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the blocked accept
    for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined first, so no connection thread is added while the list is walked; mu_ is already
  // released because Serve needs it to finish.
  accept_thread_.join();
  for (auto& t : conn_threads_) t.join();
  ::close(listen_fd_);
}

std::string HTTPTestServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void HTTPTestServer::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lk(mu_);
    // Checked under the lock: a connection accepted around shutdown is either listed in time for
    // the destructor or closed here.
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) continue;
    conn_fds_.push_back(fd);
    conn_threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void HTTPTestServer::Serve(int fd) {
  // Out of descriptors (a test may lower the limit), the connection is just
  // dropped.
  try {
    asio::io_context ioc;
    tcp::socket sock(ioc);
    boost::system::error_code ec;
    // The socket owns a duplicate and closes it itself; fd stays open for the destructor, whose
    // shutdown on it also ends reads on the duplicate.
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
  // Delisted and closed under one lock, so the destructor can't shut down a reused descriptor
  // number.
  conn_fds_.remove(fd);
  ::close(fd);
}

}  // namespace brannow::testing
