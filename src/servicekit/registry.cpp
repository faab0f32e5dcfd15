/*
 * Sends the registration, heartbeat and unregister requests through one helper, Send, which sorts
 * each result into a build error, a transport error or an HTTP status; the calling method then
 * decides which of these is a failure. The heartbeat loop runs on the caller's thread or on one
 * the client owns, and sleeps on cv_ until a tick is due, its context ends or stopped_ is set. mu_
 * guards stopped_, while threads_mu_ guards the owned threads and their cancel functions. Stop
 * only raises the flag; the destructor also cancels the owned loops.
 */
#include "servicekit/registry.h"

#include <utility>

#include "core/json.h"
#include "core/uuid.h"

namespace brannow::registry {

std::string EncodeService(const Service& s) {
  std::string metadata;
  // Absent metadata and an empty map stay distinct: the first gives null, the second {}. Entries
  // b=2 and a=1 give {"a":"1","b":"2"}.
  if (!s.Metadata) {
    metadata = "null";
  } else {
    metadata.push_back('{');
    bool first = true;
    for (const auto& [k, v] : *s.Metadata) {  // std::map: ascending byte order
      if (!first) metadata.push_back(',');
      first = false;
      json::AppendString(metadata, k);
      metadata.push_back(':');
      json::AppendString(metadata, v);
    }
    metadata.push_back('}');
  }
  std::string out;
  json::ObjectWriter w(out);
  w.String("id", s.ID)
      .String("name", s.Name)
      .String("type", s.Type)
      .String("endpoint", s.Endpoint)
      .Raw("metadata", metadata)
      .String("status", s.Status)
      .String("heartbeat_at", FormatRFC3339Nano(s.HeartbeatAt))
      .String("registered_at", FormatRFC3339Nano(s.RegisteredAt));
  w.Close();
  return out;
}

// Members are initialised in the order the class declares them, so options_ must stay declared
// ahead of log_ and http_, which read it here.
Client::Client(std::string engineURL, std::string serviceName, std::string serviceType,
               std::string endpoint, MetadataMap metadata, ClientOptions options)
    : engineURL_(std::move(engineURL)),
      serviceName_(std::move(serviceName)),
      serviceType_(std::move(serviceType)),
      endpoint_(std::move(endpoint)),
      metadata_(std::move(metadata)),
      options_(std::move(options)),
      log_(options_.plain_log),
      http_([this] {
        http::ClientOptions o;
        o.exchange_limit = options_.exchange_limit;
        o.user_agent = "brannow-registry-client/1.0";
        o.tls.ca_pem = options_.extra_ca_pem;
        return o;
      }()) {}

Client::~Client() {
  Stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(threads_mu_);
    for (auto& cancel : thread_cancels_) cancel();
    // Moving the threads out lets the joins below run without holding threads_mu_.
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    // The last owner may let go of the client on one of its own loops.
    if (t.get_id() == std::this_thread::get_id()) {
      // A thread cannot join itself, and destroying a std::thread that is still joinable would end
      // the process.
      t.detach();
    } else {
      t.join();
    }
  }
}

// At most one of build and transport is set, and status then stays 0. Callers must look at both
// errors before the status, since 0 would pass a check for 400 or higher.
Client::Outcome Client::Send(const Context& ctx, std::string_view method, const std::string& url,
                             std::string body, bool json) {
  Outcome out;
  auto req = http::NewRequest(std::string(method), url, std::move(body));
  if (!req.ok()) {
    out.build = req.error();
    return out;
  }
  if (json) req->headers.emplace_back("Content-Type", "application/json");
  auto res = http_.Do(ctx, *req);
  if (!res.ok()) {
    out.transport = res.error();
    return out;
  }
  out.status = res->status;
  return out;
}

Error Client::Register(const Context& ctx) {
  Service s;
  // The id is not kept: heartbeats and the unregister request address the service by name.
  s.ID = NewUUIDv4();
  s.RegisteredAt = Timestamp::Now();
  s.HeartbeatAt = Timestamp::Now();
  s.Name = serviceName_;
  s.Type = serviceType_;
  s.Endpoint = endpoint_;
  s.Metadata = metadata_;
  s.Status = "active";
  const std::string url = engineURL_ + "/api/v1/registry/services";
  std::string body = EncodeService(s);

  Outcome r = Send(ctx, "POST", url, std::move(body), /*json=*/true);
  if (r.build) return Wrap("failed to create request", r.build);
  if (r.transport) return Wrap("failed to register service", r.transport);
  if (r.status >= 400) {
    return MakeError("registration failed with status: " + std::to_string(r.status));
  }
  log_.Print("Service " + serviceName_ + " registered successfully at " + endpoint_);
  // Reached only for an accepted registration; a failed one returns above without telling the
  // callback anything.
  if (options_.on_registered) options_.on_registered(true);
  return {};
}

Error Client::Heartbeat(const Context& ctx) {
  const std::string url = engineURL_ + "/api/v1/registry/services/" +
                          http::EscapePathSegment(serviceName_) + "/heartbeat";
  Outcome r = Send(ctx, "POST", url, {}, /*json=*/false);
  if ((r.build || r.transport) && options_.on_heartbeat_failure) {
    options_.on_heartbeat_failure("unreachable");
  }
  if (r.build) return Wrap("failed to create heartbeat request", r.build);
  if (r.transport) return Wrap("failed to send heartbeat", r.transport);
  if (r.status >= 400) {
    if (options_.on_heartbeat_failure) options_.on_heartbeat_failure("status");
    // A 404 calls both callbacks and writes the log line, yet the method still returns no error; a
    // 503 does the same without on_registered.
    if (r.status == 404 && options_.on_registered) options_.on_registered(false);
    log_.Print("Heartbeat failed with status: " + std::to_string(r.status) +
               " (service may need re-registration)");
  }
  return {};
}

Error Client::Unregister(const Context& ctx) {
  const std::string url =
      engineURL_ + "/api/v1/registry/services/" + http::EscapePathSegment(serviceName_);
  Outcome r = Send(ctx, "DELETE", url, {}, /*json=*/false);
  // Whatever the answer, the service no longer counts itself registered.
  if (options_.on_registered) options_.on_registered(false);
  if (r.build) return Wrap("failed to create unregister request", r.build);
  if (r.transport) return Wrap("failed to unregister service", r.transport);
  return {};
}

void Client::Stop() {
  std::call_once(stopOnce_, [this] {
    {
      // Setting the flag under mu_ keeps the notification from falling between a waiter's check of
      // stopped_ and its going to sleep, where it would be lost.
      std::lock_guard lk(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  });
}

bool Client::Stopped() const {
  std::lock_guard lk(mu_);
  return stopped_;
}

void Client::StartHeartbeat(const Context& ctx, Duration interval) {
  // Wake the wait below when the context ends.
  auto onDone = ctx.OnDone([this] {
    // The context ends without mu_ being held, so taking the lock here closes the same gap between
    // check and sleep.
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  // Reads stopped_, so it may be called only with mu_ held.
  auto ended = [&] { return stopped_ || ctx.Done(); };

  // Besides switching heartbeats off, this keeps a zero interval away from the division in the
  // loop.
  if (interval <= Duration::zero()) {
    log_.Print("Heartbeat disabled: interval " + FormatDuration(interval) + " is not positive");
    std::unique_lock lk(mu_);
    cv_.wait(lk, ended);
    return;
  }

  // Ticks lie on the grid start + k*interval. After a tick is taken, the next
  // one is the first grid point after that moment: ticks missed during a slow
  // heartbeat collapse into one that is due at once.
  const auto start = SteadyClock::now();
  // Saturates instead of overflowing for absurdly long intervals.
  auto gridPoint = [&](int64_t k) {
    const auto room = SteadyClock::time_point::max() - start;
    // Dividing the room by k finds an overflow without performing the multiplication that would
    // cause it. k is at least 1 in both uses, so the divisor is never zero.
    if (interval > room / k) return SteadyClock::time_point::max();
    return start + k * interval;
  };
  auto nextDue = gridPoint(1);
  for (;;) {
    {
      // The lock covers only the wait. Holding it during the heartbeat would block Stop and
      // Stopped for a whole exchange.
      std::unique_lock lk(mu_);
      cv_.wait_until(lk, nextDue, [&] { return ended() || SteadyClock::now() >= nextDue; });
      // Checked before the tick is used, so an ended loop sends no last heartbeat even when one is
      // due.
      if (ended()) break;
    }
    const auto taken = SteadyClock::now();
    // With a 30 s interval, a tick taken at 30.1 s gives 1 + 1 = 2, so the next is due at 60 s. If
    // that heartbeat lasts until 95 s, the overdue tick is taken then, and 3 + 1 = 4 puts the next
    // at 120 s.
    nextDue = gridPoint((taken - start) / interval + 1);
    if (Error err = Heartbeat(ctx)) log_.Print("Heartbeat error: " + err.Message());
  }
}

void Client::StartHeartbeatThread(const Context& ctx, Duration interval) {
  std::lock_guard lk(threads_mu_);
  // The loop gets a context of its own, so the destructor can end it while the caller's context
  // lives on.
  auto [loopCtx, cancel] = WithCancel(ctx);
  thread_cancels_.push_back(std::move(cancel));
  threads_.emplace_back(
      [this, loopCtx = std::move(loopCtx), interval] { StartHeartbeat(loopCtx, interval); });
}

std::unique_ptr<Client> NewClient(std::string engineURL, std::string serviceName,
                                  std::string serviceType, std::string endpoint,
                                  MetadataMap metadata, ClientOptions options) {
  return std::make_unique<Client>(std::move(engineURL), std::move(serviceName),
                                  std::move(serviceType), std::move(endpoint), std::move(metadata),
                                  std::move(options));
}

}  // namespace brannow::registry
