// A durable JetStream pull consumer shared by the members of a group: found
// or made, and pulled from with $JS.API.CONSUMER.MSG.NEXT requests that ask
// for no more messages than the member has free slots. A member holds at most
// its slots' worth of unanswered messages, so one that stops answering (cut
// off, frozen) keeps back only what it asked for.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "nats/jetstream.h"
#include "nats/message.h"

namespace brannow::nats {

// What a status message on a pull request's inbox says.
enum class PullStatusKind {
  kHeartbeat,       // 100: the request still waits
  kRequestEnded,    // 404, 408, 409 "Batch Completed": the normal end of one request
  kConsumerGone,    // 409 "Consumer Deleted", 503: nobody serves the consumer's subject
  kLeadership,      // 409 "Leadership Change"
  kServerShutdown,  // 409 "Server Shutdown"
  kNotPull,         // 409 "Consumer is push based"
  kRefused,         // 400, and other 409s: exceeded max waiting, max batch, max expires...
  kUnknown,         // any other code
};

struct PullStatus {
  PullStatusKind kind = PullStatusKind::kUnknown;
  int code = 0;
  std::string description;        // cleaned of control bytes, cut to 256 bytes
  int64_t pending_messages = -1;  // Nats-Pending-Messages: what the request still had; -1: absent
};

// Reads a status message (Message::status not 0).
PullStatus ClassifyPullStatus(const Message& m);
// The name of a status kind: "heartbeat", "request_ended", "consumer_gone"...
const char* ToString(PullStatusKind k);

// An existing consumer of the other kind under the wanted name. Its text
// names the consumer and its stream and says how to remove it.
class ConsumerKindError : public ErrorBase {
 public:
  ConsumerKindError(std::string stream, std::string consumer, bool isPull)
      : stream_(std::move(stream)), consumer_(std::move(consumer)), is_pull_(isPull) {}
  std::string Message() const override;
  const std::string& Stream() const { return stream_; }
  const std::string& Consumer() const { return consumer_; }
  // True when the consumer found is a pull consumer (a push one was wanted).
  bool IsPull() const { return is_pull_; }

 private:
  std::string stream_, consumer_;
  bool is_pull_;
};

struct PullOptions {
  // Messages this member may hold unanswered at once.
  int slots = 1;
  // How long the server keeps one request, and its idle heartbeat while the
  // request waits (at most half the expiry). Three heartbeats missed make the
  // member re-attach.
  Duration expires = std::chrono::seconds(5);
  Duration idle_heartbeat = std::chrono::seconds(1);
  // Jittered back-off after a refused request, a re-attachment or a failure
  // to re-attach: the first pause, doubled up to the last.
  Duration retry_first = std::chrono::milliseconds(250);
  Duration retry_max = std::chrono::seconds(5);
  // How often the consumer's acknowledgement floor is asked while pulling,
  // so that a consumer made again after a deletion starts close to it.
  Duration info_interval = std::chrono::seconds(5);
  // The acknowledgement wait of a consumer made here; 0: the server's.
  Duration ack_wait{0};
};

namespace detail {
struct PullState;
}

// One message delivered to a pull request. Answering it (Ack, Nak, Term)
// frees its slot, and so does destroying it unanswered.
class PullMessage {
 public:
  PullMessage(std::shared_ptr<Connection> conn, Message msg,
              std::shared_ptr<detail::PullState> state);
  ~PullMessage();
  PullMessage(const PullMessage&) = delete;
  PullMessage& operator=(const PullMessage&) = delete;

  const Message& Msg() const { return msg_.Msg(); }
  const std::shared_ptr<Connection>& Conn() const { return msg_.Conn(); }
  Error Ack();
  Error Nak(Duration delay = Duration::zero());
  // "+TERM": never delivered again.
  Error Term();
  Error InProgress() { return msg_.InProgress(); }
  Result<JSMetadata> Metadata() const { return msg_.Metadata(); }

 private:
  void Release();
  JSMessage msg_;
  std::shared_ptr<detail::PullState> state_;
  bool released_ = false;
};

class PullSubscription {
 public:
  using Callback = std::function<void(std::unique_ptr<PullMessage>)>;
  // Told why the subscription re-attaches on its own ("heartbeat_missed",
  // "consumer_deleted", "leadership_change", "server_shutdown",
  // "pull_refused", "reconnect") or that a re-attachment failed
  // ("recreate_failed"), with the status or error behind it. Called on the
  // subscription's own thread.
  using EventHook = std::function<void(std::string_view reason, const Error& why)>;

  // Finds the one stream that holds subject and the durable pull consumer
  // `durable` on it, making it when it does not exist (filter = subject,
  // explicit acknowledgement, every stored message, instant replay,
  // opts.ack_wait), and starts pulling. cb runs on the inbox's delivery
  // thread, one message at a time. Fails with a ConsumerKindError when a
  // push consumer holds the name, with a JSSubscribeError when its filter
  // differs.
  static Result<std::unique_ptr<PullSubscription>> Subscribe(std::shared_ptr<JetStream> js,
                                                             std::string_view subject,
                                                             std::string_view durable,
                                                             PullOptions opts, Callback cb,
                                                             EventHook onEvent = {});
  // Stops pulling; the durable consumer stays on the server.
  ~PullSubscription();
  PullSubscription(const PullSubscription&) = delete;
  PullSubscription& operator=(const PullSubscription&) = delete;

  // Stops pulling and ends the thread; messages handed out stay valid.
  Error Unsubscribe();
  // Stops (false) asking for messages, and withdraws the interest in the
  // requests already made so the server sends no more (what is on its way
  // still arrives); true resumes on a fresh inbox.
  Error SetActive(bool on);
  // The server's view of the consumer; remembers its acknowledgement floor.
  Result<ConsumerInfo> Info(const Context& ctx);
  // Drops the requests made so far and pulls again on a fresh inbox, after
  // checking the consumer: made again when it is gone, from every stored
  // message on a work-queue stream and else from the message after the
  // acknowledgement floor last seen.
  Error Reattach(const Context& ctx);

  const std::string& StreamName() const;
  const std::string& ConsumerName() const;
  // True when this subscription made the consumer.
  bool Created() const { return created_; }
  // The consumer as the server described it when the subscription was made.
  const ConsumerInfo& Attached() const { return info_; }
  // Messages held (delivered, not answered) and asked for, at this moment.
  int Outstanding() const;
  int Requested() const;

 private:
  PullSubscription() = default;
  void Run();
  std::shared_ptr<detail::PullState> state_;
  ConsumerInfo info_;
  bool created_ = false;
};

}  // namespace brannow::nats
