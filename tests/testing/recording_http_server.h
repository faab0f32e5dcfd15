// A loopback HTTP/1.1 server for tests of HTTP clients: it records every
// request (method, target, headers, body) and answers with a configurable
// status, after an optional delay, or never. It binds 127.0.0.1 on a free port
// at construction; the destructor closes every connection and joins its
// thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brannow::testing {

struct RecordedRequest {
  std::string method;  // "POST"
  std::string target;  // path and query as sent: "/api/v1/x?y"
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;
  std::chrono::steady_clock::time_point received;

  // The first value of the header `name` (compared without letter case).
  std::optional<std::string> Header(std::string_view name) const;
};

struct CannedResponse {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Wait this long before answering.
  std::chrono::nanoseconds delay{0};
  // Read the request, then never answer; the connection stays open until the
  // client closes it or the server stops.
  bool never_answer = false;
  // Read the request, then close the connection without an answer (a
  // keep-alive peer that gives an idle connection up just as it is used).
  bool hang_up = false;

  static CannedResponse Status(int status) {
    CannedResponse r;
    r.status = status;
    return r;
  }
  static CannedResponse Delayed(std::chrono::nanoseconds delay, int status = 200) {
    CannedResponse r = Status(status);
    r.delay = delay;
    return r;
  }
  static CannedResponse NeverAnswer() {
    CannedResponse r;
    r.never_answer = true;
    return r;
  }
};

class RecordingHTTPServer {
 public:
  using Responder = std::function<CannedResponse(const RecordedRequest&)>;

  RecordingHTTPServer();
  ~RecordingHTTPServer();
  RecordingHTTPServer(const RecordingHTTPServer&) = delete;
  RecordingHTTPServer& operator=(const RecordingHTTPServer&) = delete;

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string URL() const;

  // The answer to every following request.
  void Respond(CannedResponse response);
  // Computes the answer of each following request.
  void RespondWith(Responder responder);

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  // Waits until at least n requests have been recorded; false on timeout.
  bool WaitForRequests(size_t n, std::chrono::nanoseconds timeout) const;
  // Connections accepted so far.
  size_t Connections() const;
  // Connections the client closed (seen as end of stream by the server).
  size_t ClosedByClient() const;
  bool WaitForClosedByClient(size_t n, std::chrono::nanoseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace brannow::testing
