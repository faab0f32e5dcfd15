// Subscriptions and their delivery threads, requests answered on the
// connection's shared inbox subscription, and callers waiting for answers.
#include <pthread.h>

#include <system_error>
#include <tuple>

#include "nats/connection_impl.h"

namespace brannow::nats {

namespace {
// The subscription whose callback runs on this thread, if any.
thread_local const void* gCurrentDelivery = nullptr;
}  // namespace

// --- one subscription's delivery ---------------------------------------------

bool Subscription::State::Push(Message&& msg) {
  std::lock_guard lk(mu);
  if (closed) return true;
  size_t n = msg.data.size();
  if (q.size() >= max_msgs || bytes + n > max_bytes) {
    dropped.fetch_add(1);
    return false;
  }
  bytes += n;
  q.push_back(std::move(msg));
  cv.notify_one();
  if (running) return true;
  // The last delivery thread has left its loop (or is about to): it is
  // joined here, which returns at once, before the next one starts.
  if (thread.joinable()) thread.join();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  try {
    thread = std::thread([self = shared_from_this(), finished] { self->Run(finished); });
    thread_finished = finished;
    running = true;
  } catch (const std::system_error&) {
    // No thread now: the message waits for the next one.
  }
  return true;
}

void Subscription::State::Run(std::shared_ptr<std::atomic<bool>> finished) {
  ::pthread_setname_np(::pthread_self(), "nats-delivery");
  gCurrentDelivery = this;
  std::unique_lock lk(mu);
  for (;;) {
    if (q.empty() && !closed) cv.wait_for(lk, kDeliveryIdle, [&] { return closed || !q.empty(); });
    if (closed || q.empty()) break;  // stopped, or idle
    Message msg = std::move(q.front());
    q.pop_front();
    bytes -= msg.data.size();
    busy = true;
    lk.unlock();
    try {
      cb(std::move(msg));
    } catch (const std::exception& e) {
      if (logger) logger->Error("nats: subscription callback threw", {{"error", e.what()}});
    } catch (...) {
      if (logger) logger->Error("nats: subscription callback threw");
    }
    lk.lock();
    busy = false;
    done_cv.notify_all();
  }
  running = false;
  // Ended for want of messages (not stopped): nobody waits for it, and the
  // next message starts another.
  if (!closed && thread.get_id() == std::this_thread::get_id()) thread.detach();
  // Once stopped, the callback goes here, so whatever it holds is released
  // with the thread.
  std::function<void(Message)> drop;
  if (closed) drop.swap(cb);
  done_cv.notify_all();
  lk.unlock();
  drop = nullptr;
  ThreadLeaving(finished);
}

void Subscription::State::Stop(Duration wait) {
  std::thread t;
  std::shared_ptr<std::atomic<bool>> finished;
  std::function<void(Message)> drop;
  auto closeLocked = [&] {
    closed = true;
    q.clear();
    bytes = 0;
    cv.notify_all();
    if (!running) drop.swap(cb);  // no thread will release it
  };
  if (gCurrentDelivery == this) {
    // From the callback: the thread ends when the callback returns. When
    // another thread is stopping too, it waits for that and joins.
    std::unique_lock sl(stop_mu, std::try_to_lock);
    std::unique_lock lk(mu);
    closeLocked();
    if (!sl.owns_lock()) return;
    t = std::move(thread);
    finished = thread_finished;
  } else {
    std::lock_guard sl(stop_mu);
    std::unique_lock lk(mu);
    closeLocked();
    bool done = true;
    if (wait == Duration::max()) {
      done_cv.wait(lk, [&] { return !running; });
    } else {
      done = done_cv.wait_for(lk, wait, [&] { return !running; });
    }
    t = std::move(thread);
    finished = thread_finished;
    if (done) {
      lk.unlock();
      if (t.joinable()) t.join();
      return;
    }
  }
  // A callback still runs: its thread is kept (never detached) and joined
  // once it has ended; it holds this state, not the connection.
  AdoptThread(std::move(t), std::move(finished));
}

Subscription::~Subscription() {
  std::ignore = Unsubscribe();  // never fails; a destructor cannot report
}

Error Subscription::Unsubscribe() {
  if (state_->unsubscribed.exchange(true)) return {};
  if (auto c = conn_.lock()) c->RemoveSub(state_->sid);
  state_->Stop();
  return {};
}

Error Subscription::SetInterest(bool on) {
  if (state_->unsubscribed.load()) return MakeError("nats: subscription has ended");
  auto c = conn_.lock();
  if (!c) return ConnectionClosed();
  c->SetInterest(state_->sid, on);
  return {};
}

uint64_t Subscription::Dropped() const { return state_->dropped.load(); }

// --- the connection's side -----------------------------------------------------

void ConnectionImpl::AppendSub(std::string& out, const Subscription::State& st) {
  out += "SUB ";
  out += st.subject;
  out += ' ';
  if (!st.queue.empty()) {
    out += st.queue;
    out += ' ';
  }
  out += std::to_string(st.sid);
  out += "\r\n";
}

Result<std::shared_ptr<Subscription>> ConnectionImpl::Subscribe(std::string_view subject,
                                                                std::string_view queue,
                                                                std::function<void(Message)> cb) {
  if (!ValidSubject(subject)) return InvalidSubject();
  if (!queue.empty() && !ValidSubject(queue)) return MakeError("nats: invalid queue name");
  if (!cb) return MakeError("nats: subscription needs a callback");
  auto st = std::make_shared<Subscription::State>();
  st->subject = std::string(subject);
  st->queue = std::string(queue);
  st->cb = std::move(cb);
  st->max_msgs = opts_.pending_messages_limit;
  st->max_bytes = opts_.pending_bytes_limit;
  st->logger = opts_.logger;
  {
    std::lock_guard lk(mu_);
    if (closing_ || state_ == ConnState::kClosed) return ConnectionClosed();
    st->sid = next_sid_++;
    subs_[st->sid] = st;
    if (state_ == ConnState::kConnected) {
      AppendSub(out_, *st);
      KickWriterLocked();
    }
  }
  return std::shared_ptr<Subscription>(
      new Subscription(weak_from_this(), st, st->subject, st->queue));
}

void ConnectionImpl::RemoveSub(uint64_t sid) {
  std::lock_guard lk(mu_);
  if (subs_.erase(sid) == 0) return;
  if (state_ == ConnState::kConnected && !closing_) {
    out_ += "UNSUB " + std::to_string(sid) + "\r\n";
    KickWriterLocked();
  }
}

void ConnectionImpl::SetInterest(uint64_t sid, bool on) {
  std::lock_guard lk(mu_);
  auto it = subs_.find(sid);
  if (it == subs_.end() || it->second->interest == on) return;
  it->second->interest = on;
  // Messages the server sent before it read the UNSUB still arrive and are
  // delivered; a new session subscribes only where interest is on.
  if (state_ == ConnState::kConnected && !closing_) {
    if (on) {
      AppendSub(out_, *it->second);
    } else {
      out_ += "UNSUB " + std::to_string(sid) + "\r\n";
    }
    KickWriterLocked(true);
  }
}

void ConnectionImpl::OnMsg(uint64_t sid, Message msg) { Deliver(sid, std::move(msg)); }

size_t ConnectionImpl::MessageLimit(uint64_t sid) {
  std::lock_guard lk(mu_);
  return sid == resp_sid_ && resp_sid_ != 0 ? opts_.max_reply_size : SIZE_MAX;
}

void ConnectionImpl::OnTooLarge(uint64_t sid, const std::string& subject, size_t size) {
  std::lock_guard lk(mu_);
  if (sid != resp_sid_ || resp_sid_ == 0 || subject.size() <= resp_prefix_.size()) return;
  auto it = reqs_.find(subject.substr(resp_prefix_.size()));
  if (it == reqs_.end() || it->second->done) return;  // late or repeated answer
  it->second->err = NewError<ReplyTooLargeError>(size, opts_.max_reply_size);
  it->second->done = true;
  it->second->cv.notify_all();
}

void ConnectionImpl::Deliver(uint64_t sid, Message&& m) {
  std::shared_ptr<Subscription::State> st;
  {
    std::lock_guard lk(mu_);
    if (sid == resp_sid_ && resp_sid_ != 0) {
      if (m.subject.size() <= resp_prefix_.size()) return;
      auto it = reqs_.find(m.subject.substr(resp_prefix_.size()));
      if (it == reqs_.end() || it->second->done) return;  // late or repeated answer
      it->second->msg = std::move(m);
      it->second->done = true;
      it->second->cv.notify_all();
      return;
    }
    auto it = subs_.find(sid);
    if (it == subs_.end()) return;  // unsubscribed meanwhile
    st = it->second;
  }
  auto subject = m.subject;
  if (!st->Push(std::move(m))) {
    uint64_t d = st->dropped.load();
    if ((d & (d - 1)) == 0) {  // log the 1st, 2nd, 4th, 8th... drop
      Log("warn", "nats: slow consumer, message dropped",
          {{"subject", PeerTextForLog(subject)}, {"dropped", static_cast<int64_t>(d)}});
    }
  }
}

// --- requests and waiting ------------------------------------------------------

Result<Message> ConnectionImpl::Request(const Context& ctx, std::string_view subject,
                                        std::string_view data, const Headers* headers) {
  if (auto err = ctx.Err()) return err;
  auto w = std::make_shared<Waiter>();
  std::string token, reply;
  {
    std::lock_guard lk(mu_);
    if (closing_ || state_ == ConnState::kClosed) return ConnectionClosed();
    if (resp_sid_ == 0) {
      resp_prefix_ = NewInbox() + ".";
      auto st = std::make_shared<Subscription::State>();
      st->is_inbox = true;
      st->subject = resp_prefix_ + "*";
      st->sid = resp_sid_ = next_sid_++;
      subs_[st->sid] = st;
      if (state_ == ConnState::kConnected) AppendSub(out_, *st);
    }
    token = std::to_string(++next_req_);
    reply = resp_prefix_ + token;
    reqs_[token] = w;
  }
  if (auto err = Publish(subject, data, headers, reply)) {
    std::lock_guard lk(mu_);
    reqs_.erase(token);
    return err;
  }
  Error err = Wait(ctx, *w);
  {
    std::lock_guard lk(mu_);
    reqs_.erase(token);
  }
  if (err) return err;
  if (w->msg.status == 503) return NoResponders();
  return std::move(w->msg);
}

Error ConnectionImpl::Wait(const Context& ctx, Waiter& w) {
  bool ended = false;
  OnDoneHandle h = ctx.OnDone([&] {
    std::lock_guard lk(mu_);
    ended = true;
    w.cv.notify_all();
  });
  bool done;
  Error err;
  {
    std::unique_lock lk(mu_);
    w.cv.wait(lk, [&] { return w.done || ended; });
    done = w.done;
    err = w.err;
  }
  h.Reset();
  if (done) return err;
  return ctx.Err();
}

void ConnectionImpl::FailRequestsLocked(const Error& err) {
  for (auto& [token, w] : reqs_) {
    if (w->done) continue;
    w->done = true;
    w->err = err;
    w->cv.notify_all();
  }
}

void ConnectionImpl::FailWaitersLocked(const Error& err, size_t n) {
  while (n-- > 0 && !pongs_.empty()) {
    auto w = std::move(pongs_.front());
    pongs_.pop_front();
    if (w) {
      w->done = true;
      w->err = err;
      w->cv.notify_all();
    }
  }
}

}  // namespace brannow::nats
