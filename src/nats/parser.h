// The reading side of the NATS client protocol as a pure state machine: bytes
// from the server go in through Feed, in pieces of any size, and come out as
// events (INFO, MSG/HMSG, PING, PONG, +OK, -ERR). No socket, no threads, no
// exceptions: it can be driven by the connection, a test or a fuzzer alike.
//
// Every size the server sends is range-checked before any arithmetic on it,
// and a message may not be larger than the server's announced max_payload;
// a violation is a protocol error, after which the parser stays failed and
// the connection must be dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "nats/message.h"

namespace brannow::nats {

// The fields of a server INFO that the client uses.
struct ServerInfo {
  int64_t max_payload = 1024 * 1024;
  bool max_payload_given = false;  // the INFO named it
  bool headers = false;
  bool tls_required = false;
  bool auth_required = false;
  std::string nonce;  // to be signed when authenticating with an nkey
  std::vector<std::string> connect_urls;
};

// Longest control line the client accepts from the server.
inline constexpr size_t kMaxServerControlLine = 64 * 1024;
// Largest max_payload a server may announce (nats-server's own ceiling).
inline constexpr int64_t kMaxPayloadCeiling = 64 * 1024 * 1024;

// Reads the JSON text of an INFO line (after "INFO "). A max_payload that is
// not an integer from 1 to kMaxPayloadCeiling is an error.
Result<ServerInfo> ParseServerInfo(std::string_view json);

// Receives the parser's events, in the order of the bytes.
class ParserEvents {
 public:
  virtual ~ParserEvents() = default;
  virtual void OnInfo(const ServerInfo& info) = 0;
  virtual void OnMsg(uint64_t sid, Message msg) = 0;
  virtual void OnPing() = 0;
  virtual void OnPong() = 0;
  virtual void OnOk() {}
  // The server's -ERR text, lower case, without its quotes, cleaned of
  // control bytes and cut to 1 KiB.
  virtual void OnErr(const std::string& text) = 0;
  // A message whose header block could not be read (why says how); it is
  // skipped.
  virtual void OnBadHeaders([[maybe_unused]] const std::string& subject,
                            [[maybe_unused]] const Error& why) {}
  // The largest message the receiver takes on subscription sid; a larger one
  // is read past without being kept and reported through OnTooLarge.
  virtual size_t MessageLimit([[maybe_unused]] uint64_t sid) { return SIZE_MAX; }
  // A message of `size` bytes (header block and payload) on sid that passed
  // MessageLimit; its bytes were dropped as they came.
  virtual void OnTooLarge([[maybe_unused]] uint64_t sid,
                          [[maybe_unused]] const std::string& subject,
                          [[maybe_unused]] size_t size) {}
};

class Parser {
 public:
  explicit Parser(int64_t maxPayload = 1024 * 1024) : max_payload_(maxPayload) {}

  // Consumes data, calling ev for each complete item. A protocol error stops
  // parsing for good: this and every later call return it. An INFO with a
  // new max_payload applies to the messages after it.
  Error Feed(std::string_view data, ParserEvents& ev);

  int64_t MaxPayload() const { return max_payload_; }
  // Bytes held for an item that is not complete yet.
  size_t Buffered() const { return buf_.size(); }

 private:
  Error Fail(std::string text);
  Error Line(std::string_view line, ParserEvents& ev);

  struct Pending {
    bool active = false;
    bool has_hdr = false;
    bool skip = false;  // over the receiver's limit: dropped as it comes
    std::string subject, reply;
    uint64_t sid = 0;
    size_t hdr_len = 0, total = 0;
    size_t skip_left = 0;  // bytes of a skipped message still to come
  };

  int64_t max_payload_;
  std::string buf_;
  // Bytes at the start of buf_ already searched for the end of a control
  // line, so a line that trickles in is not searched again from its start.
  size_t scanned_ = 0;
  Pending pending_;
  Error failed_;
};

}  // namespace brannow::nats
