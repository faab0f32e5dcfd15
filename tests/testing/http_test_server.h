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

#include "http/router.h"

namespace brannow::testing {

class HTTPTestServer {
 public:
  explicit HTTPTestServer(http::Router router);
  ~HTTPTestServer();
  HTTPTestServer(const HTTPTestServer&) = delete;
  HTTPTestServer& operator=(const HTTPTestServer&) = delete;

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string URL() const;

 private:
  void AcceptLoop();
  void Serve(int fd);

  http::Router router_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread accept_thread_;
  std::mutex mu_;
  bool stopping_ = false;
  std::list<int> conn_fds_;
  std::list<std::thread> conn_threads_;
};

}  // namespace brannow::testing
