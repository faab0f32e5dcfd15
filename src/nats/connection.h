// A NATS client connection: the core protocol (INFO, CONNECT, PUB/HPUB,
// SUB/UNSUB, MSG/HMSG, PING/PONG) over TCP or TLS, with automatic
// reconnection, subscriptions delivered on their own threads and
// request/reply over one shared inbox subscription.
//
// Threads: the socket is read and written, and the timers run, on one io
// thread: the loop of ConnectOptions::loop (shared with the rest of the
// process) or a thread the connection owns. Each subscription's callback runs
// on a delivery thread of that subscription, and status callbacks on a
// status thread; both exist only while they have work and end after a second
// without it. User code never runs on the io thread, and never under the
// connection's lock. Close() (or the destructor) ends them all.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/log.h"
#include "nats/message.h"

namespace brannow {
class EventLoop;
}

namespace brannow::nats {

enum class ConnState {
  kConnected,     // the connection is established and usable
  kReconnecting,  // the connection was lost; the client is trying to get it back
  kClosed,        // closed by Close() or after the last failed reconnect attempt
};

// "connected", "reconnecting", "closed".
const char* ToString(ConnState s);

// Well-known errors, always the same object so callers can test them with
// Error::Is (directly or through a wrapping error).
// "nats: no responders available for request": a request that no subscriber
// could receive (the server's 503 status).
Error NoResponders();
// "nats: connection closed".
Error ConnectionClosed();
// "nats: connection lost": a request whose answer could not come because the
// connection dropped while it waited; it may be tried again once reconnected.
Error ConnectionLost();
// "nats: maximum control line exceeded": a message whose protocol line would
// be longer than the server accepts (ConnectOptions::max_control_line).
Error MaxControlLineExceeded();
// "nats: outbound buffer limit exceeded": too much is waiting to be written
// (while the connection is re-established, or to a server that reads slowly).
Error ReconnectBufferExceeded();
// "nats: maximum payload exceeded" (a typed MaxPayloadError wraps it and
// gives the sizes).
Error MaxPayloadExceeded();
// "nats: invalid subject".
Error InvalidSubject();
// "nats: reply too large": an answer to a request over
// ConnectOptions::max_reply_size, read past and dropped (a typed
// ReplyTooLargeError wraps it and gives the sizes).
Error ReplyTooLarge();

// A message larger than the server's max_payload. Its text reads
// "nats: maximum payload exceeded: <size> bytes, server allows <max>".
class MaxPayloadError : public ErrorBase {
 public:
  MaxPayloadError(size_t size, int64_t max) : size_(size), max_(max) {}
  std::string Message() const override;
  Error Cause() const override { return MaxPayloadExceeded(); }
  size_t size() const { return size_; }
  int64_t MaxPayload() const { return max_; }

 private:
  size_t size_;
  int64_t max_;
};

// An answer to a request larger than the client takes. Its text reads
// "nats: reply too large: <size> bytes, limit <max>".
class ReplyTooLargeError : public ErrorBase {
 public:
  ReplyTooLargeError(size_t size, size_t max) : size_(size), max_(max) {}
  std::string Message() const override;
  Error Cause() const override { return ReplyTooLarge(); }
  size_t size() const { return size_; }
  size_t Limit() const { return max_; }

 private:
  size_t size_;
  size_t max_;
};

// An -ERR line from the server during connection set-up, e.g. an
// authorization failure: "nats: authorization violation".
class ServerError : public ErrorBase {
 public:
  explicit ServerError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return "nats: " + text_; }
  // The server's text in lower case, without the quotes.
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

struct ConnectOptions {
  // Client name sent in CONNECT; empty for none.
  std::string name;
  // Limit for the TCP connect plus the protocol handshake with one server.
  Duration connect_timeout = std::chrono::seconds(2);
  // Reconnection after a lost connection: how many rounds over the server
  // list, and the wait between rounds plus a random jitter of up to
  // reconnect_jitter (reconnect_jitter_tls over TLS). 0 attempts disables
  // reconnection; the connection then closes when it is lost.
  int max_reconnect_attempts = 60;
  Duration reconnect_wait = std::chrono::seconds(2);
  Duration reconnect_jitter = std::chrono::milliseconds(100);
  Duration reconnect_jitter_tls = std::chrono::seconds(1);
  // What may wait to be written (bytes of protocol text), in every state:
  // while reconnecting, and while connected to a server that reads slower
  // than the client publishes; beyond it Publish fails at once with
  // ReconnectBufferExceeded().
  size_t reconnect_buffer_size = 8 * 1024 * 1024;
  // Client PINGs: every ping_interval; the connection counts as lost when
  // max_pings_out PINGs are unanswered at the next tick. With 8 s and 2, a
  // dead or frozen server is noticed 16 to 24 s after it stopped answering,
  // while a PONG may still be up to 16 s late on a busy server without the
  // connection being dropped.
  Duration ping_interval = std::chrono::seconds(8);
  int max_pings_out = 2;
  // Longest protocol line a publication may have; nats-server's default
  // max_control_line, beyond which it drops the connection.
  size_t max_control_line = 4096;
  // Per-subscription queue of messages waiting for the callback; messages
  // beyond either limit are dropped and logged (slow consumer).
  size_t pending_messages_limit = 512 * 1024;
  size_t pending_bytes_limit = 64 * 1024 * 1024;
  // Largest answer to a request (header block and payload) the client takes;
  // a larger one is read past without being kept and the request fails with
  // ReplyTooLarge(). The client's own requests (JetStream management calls
  // and publication acknowledgements) are answered in a few KiB.
  size_t max_reply_size = 1024 * 1024;
  // How long Close() waits for subscription callbacks that are running; past
  // it their threads end on their own when the callback returns. The default
  // waits as long as it takes; 0 does not wait at all.
  Duration close_callback_wait = Duration::max();
  // Extra PEM file of trusted roots for TLS, in addition to the system's.
  std::string tls_ca_file;
  // TLS client certificate (PEM, may hold the chain) and its private key,
  // presented to servers that verify clients. Setting them makes TLS
  // required on every server.
  std::string tls_cert_file;
  std::string tls_key_file;
  // A credentials file (a user JWT and its nkey seed, as nsc writes them) or
  // an nkey seed file; at most one. CONNECT then carries the JWT, or the
  // seed's public key, and the server's nonce signed with the seed. The file
  // is checked by Connect and read afresh at every connect, so a rotated
  // secret is used from the next reconnect on; the seed is never logged and
  // is wiped from memory after signing.
  std::string creds_file;
  std::string nkey_file;
  // Called on every state change (also the final Closed), on the
  // connection's status thread, one call at a time.
  std::function<void(ConnState)> status_callback;
  // Where the connection logs disconnects, reconnects, server errors and
  // dropped messages; nothing is logged when absent. Credentials are never
  // logged. Lines a server can repeat at will (its -ERR lines, messages
  // dropped for their header block) are rate-limited: the first of a kind,
  // then at most one a minute with the count of the others; a server's text
  // in a line is cleaned of control bytes and cut to about 1 KiB.
  std::optional<Logger> logger;
  // The first tokens of every inbox subject the connection makes (NewInbox:
  // the replies to requests, a push consumer's delivery subject), which is
  // "<inbox_prefix>.<random>". Dot-separated tokens, none empty or a
  // wildcard; Connect refuses others.
  std::string inbox_prefix = "_INBOX";
  // The connection's source of random bits (inbox names, reconnect jitter),
  // 64 of them a call; called one call at a time, from any thread, and must
  // not call back into the connection. Empty: a generator seeded from
  // std::random_device. A fixed sequence makes inbox names and jitter
  // repeatable; connections given the same sequence draw the same inbox
  // names, so give each its own when they share a server.
  std::function<uint64_t()> random;
  // The loop whose thread does the connection's I/O; null for a thread of
  // the connection's own. The loop must outlive the connection, and Close
  // must not be called on the loop's thread.
  EventLoop* loop = nullptr;
};

// Most servers the connection keeps in its list, given and announced.
inline constexpr size_t kMaxServerPool = 256;

class Subscription;
class ConnectionImpl;

class Connection {
 public:
  // Connects to the first server of `urls` that answers, trying them in order.
  // urls: one or more comma-separated "nats://host:port" or "tls://host:port"
  // (port 4222 when left out), optionally with "user:password@" or "token@"
  // before the host. Fails, without retrying, when no server can be reached
  // within the connect timeout; the error says why, never with credentials.
  static Result<std::shared_ptr<Connection>> Connect(const std::string& urls,
                                                     ConnectOptions opts = {});

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Publishes data on subject, with a header block when headers is given
  // (even an empty one) and a reply subject when reply is not empty. Returns
  // once the message is queued for the socket; while reconnecting, it is
  // buffered. Fails on a closed connection, a full reconnect buffer, a
  // payload over the server's max_payload, a protocol line over
  // max_control_line or an invalid subject or header.
  Error Publish(std::string_view subject, std::string_view data, const Headers* headers = nullptr,
                std::string_view reply = "");

  // Subscribes to subject (wildcards allowed), in queue group `queue` when it
  // is not empty. cb runs on the subscription's own delivery thread (started
  // with a message, ended after a second without one), one message at a
  // time, in order of arrival, never on the io thread nor under the
  // connection's lock, so it may block and may call back into the
  // connection. Subscriptions are renewed after a reconnect.
  Result<std::shared_ptr<Subscription>> Subscribe(std::string_view subject, std::string_view queue,
                                                  std::function<void(Message)> cb);

  // Publishes a request and waits for the first answer until ctx ends.
  // Fails with NoResponders() when nobody subscribes to subject, with ctx's
  // error when it ends first, with ConnectionLost() at once when the
  // connection drops while waiting, with ConnectionClosed() when it closes.
  Result<Message> Request(const Context& ctx, std::string_view subject, std::string_view data,
                          const Headers* headers = nullptr);

  // Sends a PING and waits for its PONG: everything published before has then
  // been processed by the server.
  Error Flush(const Context& ctx);

  // The current state, read under the connection's lock; safe from any thread.
  ConnState State() const;
  bool IsConnected() const { return State() == ConnState::kConnected; }

  // A fresh unique inbox subject ("<inbox_prefix>.<random>").
  std::string NewInbox() const;
  // The server's max_payload (from the last INFO).
  int64_t MaxPayload() const;
  // The URL of the current server, without credentials; empty when not connected.
  std::string ConnectedURL() const;
  // Every server the connection knows, given and announced by the cluster
  // (INFO connect_urls), in the order they are tried; without credentials.
  // Announced servers are taken up to kMaxServerPool entries in all; later
  // ones are ignored.
  std::vector<std::string> Servers() const;
  // The logger of ConnectOptions::logger, for layers on top of the
  // connection (JetStream) that log about its messages.
  const std::optional<Logger>& LogSink() const;
  // How many times the connection has been re-established.
  uint64_t Reconnects() const;
  // Why the last session or reconnection round ended (no credentials);
  // empty when the connection never dropped.
  std::string LastError() const;

  // Closes the connection and ends its threads, sockets and timers, waiting
  // for them. A subscription callback that is running is waited for up to
  // ConnectOptions::close_callback_wait (never when Close is called from that
  // very callback); it can no longer publish. Requests waiting for an answer
  // fail with ConnectionClosed(). Idempotent.
  void Close();

 private:
  friend class ConnectionImpl;
  explicit Connection(std::shared_ptr<ConnectionImpl> impl);
  std::shared_ptr<ConnectionImpl> impl_;
};

// A subscription made by Connection::Subscribe. Destroying the last handle
// unsubscribes.
class Subscription {
 public:
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Stops delivery: tells the server, drops queued messages and waits for a
  // running callback (unless called from that callback). Idempotent.
  Error Unsubscribe();

  const std::string& Subject() const { return subject_; }
  const std::string& Queue() const { return queue_; }
  // Tells the server to stop (false) or resume (true) sending messages for
  // this subscription, at the protocol level (UNSUB / SUB with the same sid),
  // while the subscription stays: messages already on their way, and those
  // queued, are still delivered to the callback. Survives reconnects.
  Error SetInterest(bool on);
  // Messages dropped because the callback could not keep up.
  uint64_t Dropped() const;

  struct State;  // shared with the connection's io side

 private:
  friend class ConnectionImpl;
  Subscription(std::weak_ptr<ConnectionImpl> conn, std::shared_ptr<State> state,
               std::string subject, std::string queue)
      : conn_(std::move(conn)),
        state_(std::move(state)),
        subject_(std::move(subject)),
        queue_(std::move(queue)) {}
  std::weak_ptr<ConnectionImpl> conn_;
  std::shared_ptr<State> state_;
  std::string subject_;
  std::string queue_;
};

// True when subject can be sent in a protocol line: not empty and free of
// white space and control bytes. The server judges the rest (an empty last
// token such as "wf.resp." is accepted for publishing).
bool ValidSubject(std::string_view subject);

// True when subject names exactly one subject: valid, and every token (the
// parts between dots) non-empty and none of them a wildcard ("*" or ">").
bool LiteralSubject(std::string_view subject);

}  // namespace brannow::nats
