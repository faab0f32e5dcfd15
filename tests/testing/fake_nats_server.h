// A loopback peer that speaks the server's side of the NATS protocol just
// enough for a client to connect, subscribe, publish and make requests, and
// answers requests with whatever a test says: for what no real nats-server
// sends (huge or hostile JetStream answers, floods of INFO or -ERR lines).
// One client at a time; a new connection replaces the old one. Binds
// 127.0.0.1 on a free port at construction; the destructor stops and joins.
//
//   FakeNATSServer srv;
//   srv.Answer("$JS.API.STREAM.NAMES", [](const auto&) { return R"({"streams":["S"]})"; });
//   auto conn = nats::Connection::Connect(srv.URL());
//   srv.Send(FakeNATSServer::Msg("some.subject", 7, "payload"));
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brannow::testing {

class FakeNATSServer {
 public:
  // A publication of the client.
  struct Pub {
    std::string subject, reply, headers, payload;
  };
  // The payload to answer a request with, published on its reply subject.
  using Answerer = std::function<std::string(const Pub&)>;

  // info: the JSON of the INFO line sent to each client.
  explicit FakeNATSServer(std::string info = R"({"server_id":"fake","max_payload":1048576,)"
                                             R"("headers":true,"proto":1})");
  ~FakeNATSServer();
  FakeNATSServer(const FakeNATSServer&) = delete;
  FakeNATSServer& operator=(const FakeNATSServer&) = delete;

  uint16_t Port() const { return port_; }
  std::string URL() const { return "nats://127.0.0.1:" + std::to_string(port_); }

  // Requests on subjects that begin with prefix are answered by f (the
  // longest matching prefix wins); others get no answer.
  void Answer(std::string prefix, Answerer f);
  // Writes raw protocol bytes to the connected client; false when none is
  // connected or the write fails. Blocks until written.
  bool Send(std::string_view bytes);
  // "MSG <subject> <sid> [reply] <size>\r\n<payload>\r\n".
  static std::string Msg(std::string_view subject, uint64_t sid, std::string_view payload,
                         std::string_view reply = "");
  // The sid of the client's subscription whose subject (wildcards included)
  // matches subject; 0 when none.
  uint64_t SidFor(std::string_view subject);
  // The subjects the client subscribed to, by sid.
  std::map<uint64_t, std::string> Subs();
  int Connections() const { return connections_.load(); }
  // Publications seen (requests included).
  int Pubs() const { return pubs_.load(); }
  // The subjects of the publications seen, in order.
  std::vector<std::string> PubSubjects();
  // From now on the client's PINGs go unanswered (a server that froze after
  // the handshake); they are counted for each connection.
  void IgnorePings() { ignore_pings_ = true; }
  // The PINGs left unanswered on the connection that ended last; -1 while
  // none has ended since IgnorePings.
  int UnansweredPingsOfLastConnection() const { return last_unanswered_pings_.load(); }

 private:
  void Loop();
  void Serve(int fd);
  // Handles one complete client item at the start of in; the bytes used, or
  // 0 when more must come first.
  size_t Handle(int fd, std::string_view in);

  std::string info_;
  int listen_fd_ = -1;
  int wake_fd_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<int> pubs_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> ignore_pings_{false};
  std::atomic<int> unanswered_pings_{0};  // on the current connection
  std::atomic<int> last_unanswered_pings_{-1};
  std::mutex mu_;  // guards what follows, and writes to client_fd_
  int client_fd_ = -1;
  std::map<uint64_t, std::string> subs_;
  std::map<std::string, Answerer> answers_;
  std::vector<std::string> pub_subjects_;
  std::thread thread_;
};

}  // namespace brannow::testing
