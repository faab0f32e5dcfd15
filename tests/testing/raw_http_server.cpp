/*
 * A single background thread accepts loopback connections one at a time, reads a request, sends
 * the stored bytes and closes the connection. The constructor has the listening socket and a pipe
 * ready before it starts that thread; the destructor writes to the pipe, joins, then closes the
 * descriptors. The polls on a client connection watch the pipe too, so a stop cuts short a slow
 * client. The byte is not read out of the pipe, which leaves it readable for the outer loop's next
 * poll.
 */
#include "testing/raw_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <tuple>

namespace brannow::testing {

RawHTTPServer::RawHTTPServer(std::string answer, bool repeat)
    : answer_(std::move(answer)), repeat_(repeat) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::pipe2(wake_fd_, O_CLOEXEC) != 0) {
    throw std::runtime_error("RawHttpServer: cannot listen");
  }
  // The socket was bound to port 0, so the system chose the port and getsockname reported it in
  // network byte order.
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Loop(); });
}

RawHTTPServer::~RawHTTPServer() {
  char c = 0;
  std::ignore = ::write(wake_fd_[1], &c, 1);  // a full pipe already wakes the loop
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_fd_[0]);
  ::close(wake_fd_[1]);
}

void RawHTTPServer::Loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string in;
    char buf[4096];
    // npos until the blank line is found, then the size of the whole request: a blank line at
    // offset 50 with Content-Length 10 gives 50 + 4 + 10 = 64.
    size_t need = std::string::npos;
    while (need == std::string::npos || in.size() < need) {
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
      // Five seconds of silence or a stop ends the reading; the request is still counted.
      if (::poll(p, 2, 5000) <= 0 || p[1].revents) break;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      auto end = in.find("\r\n\r\n");
      if (need == std::string::npos && end != std::string::npos) {
        size_t body = 0;
        auto cl = in.find("Content-Length:");
        if (cl == std::string::npos) cl = in.find("content-length:");
        if (cl != std::string::npos && cl < end)
          body = std::strtoul(in.c_str() + cl + 15, nullptr, 10);
        need = end + 4 + body;
      }
    }
    ++requests_;
    if (repeat_) Repeat(fd);
    // The client may have gone already (it always has after Repeat): no SIGPIPE.
    std::ignore = ::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }
}

void RawHTTPServer::Repeat(int fd) {
  const std::string block = [&] {
    std::string b;
    while (b.size() < 64 * 1024) b += answer_;
    return b;
  }();
  for (;;) {
    pollfd p[2] = {{fd, POLLOUT, 0}, {wake_fd_[0], POLLIN, 0}};
    if (::poll(p, 2, 5000) <= 0 || p[1].revents || (p[0].revents & (POLLERR | POLLHUP))) return;
    // Without MSG_DONTWAIT a full socket buffer could block the thread here, away from the poll
    // that notices a stop.
    if (::send(fd, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
        errno != EAGAIN) {
      return;  // the client has gone
    }
  }
}

}  // namespace brannow::testing
