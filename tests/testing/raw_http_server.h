// A loopback server that answers every HTTP request with fixed bytes, for
// tests of what an HTTP client makes of answers an ordinary server would not
// send (interim 1xx answers, broken status lines). It reads one request (the
// header block and a Content-Length body), writes the bytes and closes. Binds
// 127.0.0.1 on a free port at construction; the destructor stops and joins.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace brannow::testing {

class RawHTTPServer {
 public:
  // With `repeat`, the bytes are written again and again (an endless stream
  // of interim answers) until the client closes or the server stops.
  explicit RawHTTPServer(std::string answer, bool repeat = false);
  ~RawHTTPServer();
  RawHTTPServer(const RawHTTPServer&) = delete;
  RawHTTPServer& operator=(const RawHTTPServer&) = delete;

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Requests() const { return requests_.load(); }

 private:
  void Loop();
  void Repeat(int fd);
  std::string answer_;
  bool repeat_ = false;
  int listen_fd_ = -1;
  int wake_fd_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace brannow::testing
