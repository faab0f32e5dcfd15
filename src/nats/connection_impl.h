// Private to the NATS client: the state behind a Connection, shared by the
// files that implement it, one job each:
//   connection.cpp          the public API, the error values, start and Close,
//                           status callbacks
//   connection_write.cpp    publishing and the write path, the reconnect loop
//                           and the set-up of each new session
//   connection_session.cpp  the handshake with one server, the session's read
//                           loop, the PING timer and the parser's events
//   connection_subs.cpp     subscriptions and their delivery threads, requests
//                           over the shared inbox, waiting for answers
//   transport.cpp, tls.cpp  the socket, plain or TLS
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include <unordered_set>

#include "core/log_limit.h"
#include "nats/connection.h"
#include "nats/parser.h"
#include "nats/protocol.h"
#include "nats/transport.h"

namespace brannow::nats {

// Most bytes of a peer's text (a subject, an -ERR text) a log line carries.
inline constexpr size_t kMaxLoggedPeerText = 1024;
// A peer's text made fit for a log line: control bytes and escape sequences
// removed, cut to kMaxLoggedPeerText.
std::string PeerTextForLog(std::string_view text);

// How long a delivery or status thread waits for more work before it ends;
// the next message starts a new one.
inline constexpr auto kDeliveryIdle = std::chrono::seconds(1);

// Threads whose owner stopped waiting for them (a close that gave up on a
// running callback, a callback that closed its own subscription): kept here
// while their callback runs, never detached then; one that has already left
// its loop is joined at once.
void AdoptThread(std::thread t, std::shared_ptr<const std::atomic<bool>> finished);
// The last step of a delivery or status thread, once it runs no callback any
// more: marks it finished and, when it was adopted, lets it go.
void ThreadLeaving(const std::shared_ptr<std::atomic<bool>>& finished);

// Subscription delivery: a queue and, while there is work, one thread per
// subscription (it ends after kDeliveryIdle without messages).
struct Subscription::State : std::enable_shared_from_this<Subscription::State> {
  uint64_t sid = 0;
  std::string subject, queue;
  bool is_inbox = false;  // the connection's shared request inbox: no thread
  size_t max_msgs = 0, max_bytes = 0;
  std::optional<Logger> logger;

  std::mutex mu;
  std::condition_variable cv, done_cv;
  std::deque<Message> q;
  size_t bytes = 0;
  bool closed = false;
  bool running = false;  // a delivery thread is in its loop (under mu)
  bool busy = false;     // the callback is running (under mu)
  std::function<void(Message)> cb;
  std::mutex stop_mu;  // serialises Stop calls (Unsubscribe racing Close)
  std::thread thread;  // the current or last delivery thread, under mu
  std::atomic<uint64_t> dropped{0};
  std::atomic<bool> unsubscribed{false};
  bool interest = true;  // under the connection's mu_: the server is told of it

  // Queues msg for the callback, starting a delivery thread when none runs;
  // false when it was dropped.
  bool Push(Message&& msg);
  // The delivery thread's loop.
  void Run(std::shared_ptr<std::atomic<bool>> finished);
  // Ends delivery. A callback that is running is waited for up to `wait`
  // (Duration::max(): as long as it takes); past that, or when called from
  // the callback itself, the thread is adopted (AdoptThread) and ends on its
  // own as soon as the callback returns.
  void Stop(Duration wait = Duration::max());
  std::shared_ptr<std::atomic<bool>> thread_finished;  // of `thread`, under mu
};

// Status callbacks, delivered in order on a thread of their own that runs
// while there are some (it ends after kDeliveryIdle without any).
struct StatusQueue : std::enable_shared_from_this<StatusQueue> {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<ConnState> q;
  bool stop = false;
  bool running = false;
  std::function<void(ConnState)> cb;
  std::optional<Logger> logger;
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> thread_finished;

  void Run(std::shared_ptr<std::atomic<bool>> finished);
  void Push(ConnState s);
  void Stop();
};

// A caller waiting for a request's answer or a flush's PONG.
struct Waiter {
  bool done = false;
  Error err;
  Message msg;
  std::condition_variable cv;
};

class ConnectionImpl : public std::enable_shared_from_this<ConnectionImpl>, private ParserEvents {
 public:
  ConnectionImpl(std::vector<detail::ServerURL> servers, ConnectOptions opts);
  ~ConnectionImpl();

  // Connects to the first server that answers and starts the io thread.
  Error Start();

  // --- public operations (any thread) ---------------------------------------

  Error Publish(std::string_view subject, std::string_view data, const Headers* headers,
                std::string_view reply);
  Result<std::shared_ptr<Subscription>> Subscribe(std::string_view subject, std::string_view queue,
                                                  std::function<void(Message)> cb);
  void RemoveSub(uint64_t sid);
  void SetInterest(uint64_t sid, bool on);
  Result<Message> Request(const Context& ctx, std::string_view subject, std::string_view data,
                          const Headers* headers);
  Error Flush(const Context& ctx);

  ConnState State() const;
  int64_t MaxPayload() const;
  std::string ConnectedURL() const;
  uint64_t Reconnects() const;
  std::string LastError() const;
  std::vector<std::string> Servers() const;
  std::string NewInbox();
  const std::optional<Logger>& LogSink() const { return opts_.logger; }

  void Close();

 private:
  // --- helpers under mu_ ---------------------------------------------------

  static void AppendSub(std::string& out, const Subscription::State& st);
  // Gets out_ moving. For an urgent write (a request, a PING, a publication
  // after a quiet spell, e.g. an answer to a request) on a plain TCP
  // connection with no write in progress, the calling thread sends what it can
  // at once, which saves a hop to the io thread. Bursts of publications, and
  // all of TLS, are written by the io thread, which batches what piled up.
  void KickWriterLocked(bool urgent = false);
  // Drops the first n bytes of out_, which have been sent.
  void ConsumeOutLocked(size_t n);
  void NotifyLocked(ConnState s);
  // Ends every request still waiting; one whose answer came is left alone.
  void FailRequestsLocked(const Error& err);
  // Fails the first n flush waiters (their PINGs were lost with a connection).
  void FailWaitersLocked(const Error& err, size_t n);

  // Waits until w is done or ctx ends. The context is never asked anything
  // under mu_: asking may end it on this thread and run the callback below,
  // which takes mu_.
  Error Wait(const Context& ctx, Waiter& w);

  void Log(std::string_view level, std::string_view msg, LogFields f = {});
  // Through the rate limiter: one line of a kind a minute at most.
  void LogLimited(std::string_view level, std::string_view kind, std::string_view msg,
                  LogFields f = {});

  // --- io thread -------------------------------------------------------------

  void AbortIo();
  bool Closing();
  std::string CurrentURL();
  bool AnyTLS();
  // Writes out_ until it is empty, one batch at a time.
  void DoWrite(uint64_t session);
  // Connects, runs sessions and reconnects until closed or given up; the
  // first connection's outcome goes to *first.
  boost::asio::awaitable<void> Main(std::promise<Error>* first);
  // Tries each known server in order; on success the session is set up.
  boost::asio::awaitable<Error> ConnectAny();
  boost::asio::awaitable<Error> ConnectOne(const detail::ServerURL& s);
  // TCP connect, INFO, TLS when wanted, CONNECT and PING, up to the PONG.
  boost::asio::awaitable<Error> Handshake(const detail::ServerURL& s, Transport& tr);
  Result<std::string> ConnectLine(const detail::ServerURL& s, bool tls, std::string_view nonce);
  void AddDiscovered(const std::vector<std::string>& urls);
  // Reads the session until it ends, then records why.
  boost::asio::awaitable<void> RunSession();
  boost::asio::awaitable<void> PingLoop(uint64_t session,
                                        std::shared_ptr<boost::asio::steady_timer> timer,
                                        std::shared_ptr<Transport> tr);

  // --- parser events (io thread) -------------------------------------------

  void OnInfo(const ServerInfo& info) override;
  void OnMsg(uint64_t sid, Message msg) override;
  void OnPing() override;
  void OnPong() override;
  void OnErr(const std::string& text) override;
  void OnBadHeaders(const std::string& subject, const Error& why) override;
  size_t MessageLimit(uint64_t sid) override;
  void OnTooLarge(uint64_t sid, const std::string& subject, size_t size) override;
  void Deliver(uint64_t sid, Message&& m);

  ConnectOptions opts_;
  std::unique_ptr<RateLimitedLog> limited_;  // when opts_.logger is set
  // The connection's own context when it has no shared loop.
  std::unique_ptr<boost::asio::io_context> own_io_;
  boost::asio::io_context& io_;
  std::thread io_thread_;  // runs own_io_
  // Main has returned (under mu_): on a shared loop Close waits for it.
  bool main_done_ = false;
  std::condition_variable main_done_cv_;
  std::shared_ptr<StatusQueue> status_;

  // io thread only
  boost::asio::ip::tcp::resolver resolver_{io_};
  boost::asio::steady_timer wait_timer_{io_};
  std::shared_ptr<boost::asio::steady_timer> ping_timer_;
  std::shared_ptr<Transport> tr_, handshake_tr_;
  std::shared_ptr<TLSContext> tls_ctx_;  // made with the first TLS connection
  Parser parser_;
  struct HandshakeState {
    bool active = false;  // from the server's first line to its PONG
    bool info = false;    // the INFO that opens the connection came
    bool pong = false;
    std::string err;  // an -ERR before the PONG
    int pings = 0;    // PINGs of the server to answer once connected
    int64_t max_payload = 1024 * 1024;
    bool headers = false;
    bool tls_required = false;
    std::string nonce;
  } handshake_;
  // 64 random bits from opts_.random, or else from rng_.
  uint64_t Random();
  std::mutex rng_mu_;
  std::mt19937_64 rng_;  // under rng_mu_

  // under mu_
  mutable std::mutex mu_;
  std::vector<detail::ServerURL> servers_;
  std::unordered_set<std::string> server_keys_;  // HostPort() of each of servers_
  ConnState state_ = ConnState::kReconnecting;
  bool closing_ = false, closed_done_ = false, started_ = false, tls_seen_ = false;
  uint64_t session_ = 0;
  std::string out_;
  std::vector<size_t> out_ping_pos_;  // where out_ holds PINGs, oldest first
  int direct_fd_ = -1;                // the plain TCP socket callers may send on; -1 when none
  SteadyClock::time_point last_publish_{};
  bool write_active_ = false;
  std::deque<std::shared_ptr<Waiter>> pongs_;
  int pings_out_ = 0;
  std::map<uint64_t, std::shared_ptr<Subscription::State>> subs_;
  uint64_t next_sid_ = 1;
  std::string resp_prefix_;
  uint64_t resp_sid_ = 0;
  std::unordered_map<std::string, std::shared_ptr<Waiter>> reqs_;
  uint64_t next_req_ = 0;
  int64_t max_payload_ = 1024 * 1024;
  bool server_headers_ = true;
  std::string current_url_;
  std::string last_error_;  // why the last session or reconnect round ended
  uint64_t reconnects_ = 0;
};

}  // namespace brannow::nats
