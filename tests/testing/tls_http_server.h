// A loopback HTTPS server for tests of TLS clients, with a self-signed
// certificate made at test time for the name "localhost". It answers every
// request with 200 and records the targets and bodies it read. Binds
// 127.0.0.1 on a free port at construction; the destructor stops and joins.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace brannow::testing {

struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};

// A fresh P-256 key and a self-signed CA certificate for "localhost".
TestCertificate MakeTestCertificate();

class TLSHTTPServer {
 public:
  explicit TLSHTTPServer(const TestCertificate& cert);
  ~TLSHTTPServer();
  TLSHTTPServer(const TLSHTTPServer&) = delete;
  TLSHTTPServer& operator=(const TLSHTTPServer&) = delete;

  uint16_t Port() const;
  struct Seen {
    std::string target;
    std::string body;
  };
  std::vector<Seen> Requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brannow::testing
