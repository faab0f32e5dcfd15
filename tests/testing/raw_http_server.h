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
  explicit RawHTTPServer(std::string answer);
  ~RawHTTPServer();
  RawHTTPServer(const RawHTTPServer&) = delete;
  RawHTTPServer& operator=(const RawHTTPServer&) = delete;

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Requests() const { return requests_.load(); }

 private:
  void Loop();
  std::string answer_;
  int listen_fd_ = -1;
  int wake_fd_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace brannow::testing
