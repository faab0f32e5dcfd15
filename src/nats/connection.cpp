/*
 * Runs the life of a client connection from validated settings to orderly shutdown. Connect checks
 * its input, builds a ConnectionImpl and calls Start, which spawns the Main coroutine on a private
 * or shared event loop and blocks until the first attempt is decided. State sits behind mu_, and
 * changes of it go to a StatusQueue, whose own thread runs the user's callback without that lock.
 * Close stops the io side first, then fails waiters, stops subscriptions and lets the status
 * thread finish. A thread that cannot be joined because it is the one closing is handed to a
 * process-wide list and detaches itself.
 */
#include "nats/connection.h"

#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "core/event_loop.h"
#include "core/strings.h"
#include "nats/auth.h"
#include "nats/connection_impl.h"

namespace brannow::nats {

namespace asio = boost::asio;

const char* ToString(ConnState s) {
  switch (s) {
    case ConnState::kConnected:
      return "connected";
    case ConnState::kReconnecting:
      return "reconnecting";
    case ConnState::kClosed:
      return "closed";
  }
  // Reached by a value that has no case above, so callers never get a null pointer.
  return "unknown";
}

// The error is built on the first call, which C++ makes thread-safe for a function-local static,
// and later calls return copies of that one value. The functions below follow the same pattern.
Error NoResponders() {
  static const Error e = MakeError("nats: no responders available for request");
  return e;
}
Error ConnectionClosed() {
  static const Error e = MakeError("nats: connection closed");
  return e;
}
Error ConnectionLost() {
  static const Error e = MakeError("nats: connection lost");
  return e;
}
Error MaxControlLineExceeded() {
  static const Error e = MakeError("nats: maximum control line exceeded");
  return e;
}
Error ReconnectBufferExceeded() {
  static const Error e = MakeError("nats: outbound buffer limit exceeded");
  return e;
}
Error MaxPayloadExceeded() {
  static const Error e = MakeError("nats: maximum payload exceeded");
  return e;
}
Error InvalidSubject() {
  static const Error e = MakeError("nats: invalid subject");
  return e;
}

Error ReplyTooLarge() {
  static const Error e = MakeError("nats: reply too large");
  return e;
}

// Adds the numbers to the plain text of ReplyTooLarge: with size_ 2000 and max_ 1024 it reads
// "nats: reply too large: 2000 bytes, limit 1024".
std::string ReplyTooLargeError::Message() const {
  return "nats: reply too large: " + std::to_string(size_) + " bytes, limit " +
         std::to_string(max_);
}

std::string MaxPayloadError::Message() const {
  return "nats: maximum payload exceeded: " + std::to_string(size_) + " bytes, server allows " +
         std::to_string(max_);
}

bool ValidSubject(std::string_view subject) {
  if (subject.empty()) return false;
  for (char c : subject) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and count as below the
    // space; the cast keeps such bytes valid.
    auto uc = static_cast<unsigned char>(c);
    // Spaces, tabs, CR and LF delimit the text protocol, so one inside a subject would split or
    // end the command line.
    if (uc <= ' ' || uc == 0x7f) return false;
  }
  return true;
}

// Wildcards are refused only as whole tokens, so "a.b*" passes while "a.*" fails. For "a..b" the
// second round starts at 2, finds the dot at 2 and gets an empty token, which fails; a trailing
// dot fails the same way, because substr at the end of the string is empty.
bool LiteralSubject(std::string_view subject) {
  if (!ValidSubject(subject)) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = subject.find('.', start);
    std::string_view token =
        subject.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (token.empty() || token == "*" || token == ">") return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

namespace {

// An inbox prefix is where replies and deliveries to this client go: every
// token literal, so that no other subscriber's subjects fall under it.
bool ValidInboxPrefix(std::string_view p) { return LiteralSubject(p); }

}  // namespace

// --- threads let go of ------------------------------------------------------

namespace {

// A running thread that nobody will join, with the flag that ThreadLeaving sets once its work is
// over.
struct Adopted {
  std::thread thread;
  std::shared_ptr<const std::atomic<bool>> finished;
};

// Never destroyed, so a thread that ends while the process exits never meets
// a destroyed list.
std::mutex& AdoptedMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::vector<Adopted>& AdoptedThreads() {
  static auto* threads = new std::vector<Adopted>;
  return *threads;
}

}  // namespace

// Takes over a thread its owner cannot join. The flag is tested under the lock that ThreadLeaving
// holds to set it, so either the thread is seen as finished and joined here, or its entry is in
// the list before it comes looking for itself.
void AdoptThread(std::thread t, std::shared_ptr<const std::atomic<bool>> finished) {
  std::unique_lock lk(AdoptedMu());
  if (!t.joinable()) return;
  if (finished->load()) {
    lk.unlock();
    t.join();  // it has left its loop
    return;
  }
  AdoptedThreads().push_back({std::move(t), std::move(finished)});
}

// The last step of a thread that may have been adopted. Finding no entry is normal: the owner then
// joins the thread, or it has already been detached.
void ThreadLeaving(const std::shared_ptr<std::atomic<bool>>& finished) {
  std::lock_guard lk(AdoptedMu());
  finished->store(true);
  auto& all = AdoptedThreads();
  for (auto it = all.begin(); it != all.end(); ++it) {
    if (it->thread.get_id() == std::this_thread::get_id()) {
      // Its callback has returned and it touches nothing more: it lets
      // itself go.
      it->thread.detach();
      // The detach has to come first, since destroying a joinable std::thread calls
      // std::terminate.
      all.erase(it);
      return;
    }
  }
}

// --- status callbacks --------------------------------------------------------

void StatusQueue::Run(std::shared_ptr<std::atomic<bool>> finished) {
  ::pthread_setname_np(::pthread_self(), "nats-status");
  // Push holds mu while it starts this thread, so the loop cannot begin before the thread and
  // running members are set.
  std::unique_lock lk(mu);
  for (;;) {
    // A stop request does not discard queued states: the loop keeps delivering until the queue is
    // empty and only then leaves.
    if (q.empty() && !stop) cv.wait_for(lk, kDeliveryIdle, [&] { return stop || !q.empty(); });
    if (q.empty()) break;  // idle, or stopping with everything delivered
    ConnState s = q.front();
    q.pop_front();
    // The callback runs without mu, so it may itself cause a Push or a Stop without deadlock.
    lk.unlock();
    // An exception that escaped a thread's function would terminate the process.
    try {
      cb(s);
    } catch (const std::exception& e) {
      if (logger) logger->Error("nats: status callback threw", {{"error", std::string(e.what())}});
    } catch (...) {
      if (logger) logger->Error("nats: status callback threw");
    }
    lk.lock();
  }
  // Cleared under the same lock as the empty-queue test, so a concurrent Push either has its state
  // seen by this loop or finds running false and starts a new thread.
  running = false;
  // Ended for want of work (not stopped): nobody waits for it, and the next
  // state change starts another.
  if (!stop && thread.get_id() == std::this_thread::get_id()) thread.detach();
  cv.notify_all();
  lk.unlock();
  ThreadLeaving(finished);
}

// Queues a state and makes sure a thread is there to deliver it. Threads are started on demand and
// end after kDeliveryIdle without work, so a quiet connection keeps none.
void StatusQueue::Push(ConnState s) {
  std::lock_guard lk(mu);
  q.push_back(s);
  cv.notify_one();
  if (running || stop) return;
  // The last thread has left its loop (or is about to): it is joined here,
  // which returns at once, before the next one starts.
  if (thread.joinable()) thread.join();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  try {
    // The captured shared_ptr keeps the queue alive until Run returns, even if the connection is
    // gone by then.
    thread = std::thread([self = shared_from_this(), finished] { self->Run(finished); });
    thread_finished = finished;
    running = true;
  } catch (const std::system_error&) {
    // No thread now: the state waits in the queue for the next change.
  }
}

// Lets queued states be delivered, then waits for the thread. A repeated call finds no thread to
// move out and returns at once.
void StatusQueue::Stop() {
  std::thread t;
  std::shared_ptr<std::atomic<bool>> finished;
  {
    std::lock_guard lk(mu);
    stop = true;
    cv.notify_all();
    // Moved out under the lock but joined after it is released, because Run needs mu to finish.
    t = std::move(thread);
    finished = thread_finished;
  }
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    // From a status callback itself: the thread ends when it returns.
    AdoptThread(std::move(t), std::move(finished));
  } else {
    t.join();
  }
}

// Close calls this with mu_ held. That is harmless because Push only queues: the callback runs on
// the status thread and may call back into the connection.
void ConnectionImpl::NotifyLocked(ConnState s) {
  if (status_) status_->Push(s);
}

// --- life cycle --------------------------------------------------------------

ConnectionImpl::ConnectionImpl(std::vector<detail::ServerURL> servers, ConnectOptions opts)
    : opts_(std::move(opts)),
      own_io_(opts_.loop != nullptr ? nullptr : std::make_unique<asio::io_context>(1)),
      io_(opts_.loop != nullptr ? opts_.loop->Context() : *own_io_),
      servers_(std::move(servers)) {
  // The generator is seeded only when no random source was supplied, as Random() then never uses
  // it.
  if (!opts_.random) rng_.seed(std::random_device{}());
  for (const auto& sv : servers_) server_keys_.insert(sv.HostPort());
  if (opts_.logger) limited_ = std::make_unique<RateLimitedLog>(*opts_.logger);
  if (opts_.status_callback) {
    // Shared ownership, because the delivery thread can outlive the connection when Close is
    // called from a status callback.
    status_ = std::make_shared<StatusQueue>();
    status_->cb = opts_.status_callback;
    status_->logger = opts_.logger;
  }
}

ConnectionImpl::~ConnectionImpl() { Close(); }

// Blocks until Main fulfils the promise, which is why a reference to the local variable can be
// handed to the coroutine. With a shared loop, a call from the loop's own thread would block the
// thread Main needs.
Error ConnectionImpl::Start() {
  std::promise<Error> first;
  auto fut = first.get_future();
  // Main keeps the connection alive until it returns; whatever escapes it
  // is logged and ends it, as a closed connection.
  asio::co_spawn(
      io_,
      [self = shared_from_this(), &first]() -> asio::awaitable<void> {
        try {
          co_await self->Main(&first);
        } catch (const std::exception& e) {
          self->Log("error", "nats: connection loop failed", {{"error", std::string(e.what())}});
        }
        std::lock_guard lk(self->mu_);
        // Set after a normal return and after a caught exception alike, because Close on a shared
        // loop waits for it.
        self->main_done_ = true;
        self->main_done_cv_.notify_all();
      },
      asio::detached);
  // Started only after the coroutine is queued: run() returns at once when an io_context has no
  // work.
  if (own_io_) io_thread_ = std::thread([this] { io_.run(); });
  Error err = fut.get();
  if (err) Close();
  return err;
}

// Safe to repeat: the first caller does the work, and later or concurrent ones return immediately
// without waiting for it.
void ConnectionImpl::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_done_) return;
    closed_done_ = true;
    closing_ = true;
  }
  // From the destructor nothing on the loop holds the connection any more.
  if (auto self = weak_from_this().lock()) {
    // Posted rather than called, so sockets and timers are touched from the loop and not from the
    // closing thread.
    asio::post(io_, [self] { self->AbortIo(); });
  } else if (own_io_) {
    asio::post(io_, [this] { AbortIo(); });
  }
  if (own_io_) {
    if (io_thread_.joinable()) io_thread_.join();
    // The thread ends once Main has returned and nothing is left to do; a
    // handler queued after that (the abort above) holds the connection, so
    // it is run here.
    io_.restart();
    // An io_context that has run out of work stays stopped until restart(); poll() then runs what
    // is ready without blocking.
    io_.poll();
  } else if (!opts_.loop->InLoopThread()) {
    // On the loop's own thread this wait is skipped, since Main could never finish while its
    // thread is blocked here.
    std::unique_lock lk(mu_);
    main_done_cv_.wait(lk, [&] { return main_done_; });
  }
  std::vector<std::shared_ptr<Subscription::State>> subs;
  {
    std::lock_guard lk(mu_);
    bool changed = state_ != ConnState::kClosed;
    state_ = ConnState::kClosed;
    // A connection that never started reports no closed state, so a failed first connect shows up
    // only as the error from Start.
    if (changed && started_) NotifyLocked(ConnState::kClosed);
    FailWaitersLocked(ConnectionClosed(), pongs_.size());
    FailRequestsLocked(ConnectionClosed());
    // Collected under mu_ but stopped after its release, so a subscription callback that calls
    // into the connection while Stop waits is not blocked by this lock.
    for (auto& [sid, st] : subs_) subs.push_back(st);
    subs_.clear();
    out_.clear();
  }
  for (auto& st : subs) st->Stop(opts_.close_callback_wait);
  // Comes last, so the closed state queued above is still delivered before the status thread ends.
  if (status_) status_->Stop();
}

// Ends whatever the io thread is waiting on, so that Main returns.
void ConnectionImpl::AbortIo() {
  // Main may be at any stage, such as resolving, handshaking, waiting or connected, so each
  // possible wait is ended and absent objects are skipped.
  if (tr_) tr_->Shutdown();
  if (handshake_tr_) handshake_tr_->Close();
  resolver_.cancel();
  wait_timer_.cancel();
  if (ping_timer_) ping_timer_->cancel();
}

bool ConnectionImpl::Closing() {
  std::lock_guard lk(mu_);
  return closing_;
}

// --- state -------------------------------------------------------------------

ConnState ConnectionImpl::State() const {
  std::lock_guard lk(mu_);
  return state_;
}

int64_t ConnectionImpl::MaxPayload() const {
  std::lock_guard lk(mu_);
  return max_payload_;
}

std::string ConnectionImpl::ConnectedURL() const {
  std::lock_guard lk(mu_);
  // Empty unless connected, whereas CurrentURL returns the stored address in any state.
  return state_ == ConnState::kConnected ? current_url_ : std::string();
}

std::string ConnectionImpl::CurrentURL() {
  std::lock_guard lk(mu_);
  return current_url_;
}

uint64_t ConnectionImpl::Reconnects() const {
  std::lock_guard lk(mu_);
  return reconnects_;
}

std::string ConnectionImpl::LastError() const {
  std::lock_guard lk(mu_);
  return last_error_;
}

std::vector<std::string> ConnectionImpl::Servers() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  // Redacted forms are returned because server URLs can carry credentials.
  for (const auto& sv : servers_) out.push_back(sv.Redacted());
  return out;
}

uint64_t ConnectionImpl::Random() {
  // A lock separate from mu_ serialises both the built-in generator and a supplied function, so
  // neither has to be thread-safe.
  std::lock_guard lk(rng_mu_);
  return opts_.random ? opts_.random() : rng_();
}

std::string ConnectionImpl::NewInbox() {
  static constexpr std::string_view kAlphabet =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string s = opts_.inbox_prefix + ".";
  // 22 characters of 62 hold 130 random bits; the modulo's bias is below 2^-58.
  for (int i = 0; i < 22; ++i) s += kAlphabet[Random() % kAlphabet.size()];
  return s;
}

void ConnectionImpl::Log(std::string_view level, std::string_view msg, LogFields f) {
  if (opts_.logger) opts_.logger->Log(level, msg, f);
}

void ConnectionImpl::LogLimited(std::string_view level, std::string_view kind, std::string_view msg,
                                LogFields f) {
  if (limited_) limited_->Log(level, kind, msg, std::move(f));
}

std::string PeerTextForLog(std::string_view text) {
  // The limit applies to the cleaned text, so it bounds what actually reaches the log.
  return CutText(CleanPeerText(text), kMaxLoggedPeerText);
}

// --- the public API ----------------------------------------------------------

Result<std::shared_ptr<Connection>> Connection::Connect(const std::string& urls,
                                                        ConnectOptions opts) {
  // Every check precedes the creation of the implementation, so bad settings fail without a thread
  // or a connection attempt.
  auto servers = detail::ParseServerURLs(urls);
  if (!servers) return servers.error();
  if (!ValidInboxPrefix(opts.inbox_prefix)) {
    return MakeError("nats: invalid inbox prefix \"" + opts.inbox_prefix +
                     "\": dot-separated tokens, none empty or a wildcard");
  }
  if (Error err = CheckAuthFiles({opts.creds_file, opts.nkey_file}, opts.tls_cert_file,
                                 opts.tls_key_file, opts.tls_ca_file)) {
    return err;
  }
  // Has to be owned by a shared_ptr before Start, which calls shared_from_this. The options are
  // moved only here, after the last check has read them.
  auto impl = std::make_shared<ConnectionImpl>(std::move(*servers), std::move(opts));
  if (auto err = impl->Start()) return err;
  return std::shared_ptr<Connection>(new Connection(std::move(impl)));
}

Connection::Connection(std::shared_ptr<ConnectionImpl> impl) : impl_(std::move(impl)) {}
// Dropping impl_ would not be enough: the Main coroutine holds its own reference, so the
// connection has to be closed explicitly.
Connection::~Connection() { impl_->Close(); }

Error Connection::Publish(std::string_view subject, std::string_view data, const Headers* headers,
                          std::string_view reply) {
  return impl_->Publish(subject, data, headers, reply);
}
Result<std::shared_ptr<Subscription>> Connection::Subscribe(std::string_view subject,
                                                            std::string_view queue,
                                                            std::function<void(Message)> cb) {
  return impl_->Subscribe(subject, queue, std::move(cb));
}
Result<Message> Connection::Request(const Context& ctx, std::string_view subject,
                                    std::string_view data, const Headers* headers) {
  return impl_->Request(ctx, subject, data, headers);
}
Error Connection::Flush(const Context& ctx) { return impl_->Flush(ctx); }
ConnState Connection::State() const { return impl_->State(); }
std::string Connection::NewInbox() const { return impl_->NewInbox(); }
int64_t Connection::MaxPayload() const { return impl_->MaxPayload(); }
std::string Connection::ConnectedURL() const { return impl_->ConnectedURL(); }
uint64_t Connection::Reconnects() const { return impl_->Reconnects(); }
std::string Connection::LastError() const { return impl_->LastError(); }
const std::optional<Logger>& Connection::LogSink() const { return impl_->LogSink(); }
std::vector<std::string> Connection::Servers() const { return impl_->Servers(); }
void Connection::Close() { impl_->Close(); }

}  // namespace brannow::nats
