// A loopback HTTP/1.1 server for tests that serves an http::Router: it binds
// 127.0.0.1 on a free port at construction and stops, closing every
// connection and joining every thread, at destruction.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "servicekit/http_router.h"

namespace brannow::testing {

class HttpTestServer {
 public:
  explicit HttpTestServer(http::Router router);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string URL() const;

 private:
  void AcceptLoop();
  void Serve(int fd);

  http::Router router_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptThread_;
  std::mutex mu_;
  bool stopping_ = false;
  std::list<int> connFds_;
  std::list<std::thread> connThreads_;
};

}  // namespace brannow::testing
