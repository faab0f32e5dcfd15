#include "service/http_server.h"

#include "service/metrics.h"

#include <condition_variable>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "core/event_loop.h"
#include "core/file.h"
#include "http/server.h"

namespace brannow::service {

namespace {

namespace bhttp = http::bhttp;

// "/openapi.yaml": the file read afresh on every request, or 404 with an
// empty body.
http::Handler OpenAPIHandler(std::string path) {
  return [path = std::move(path)](const http::Request&, http::Response& res) {
    auto body = ReadFile(path);
    if (!body) {
      res.result(bhttp::status::not_found);
      return;
    }
    res.set(bhttp::field::content_type, "application/yaml");
    res.body() = std::move(*body);
  };
}

}  // namespace

struct Server::State {
  std::string addr;
  std::string serviceName;
  Logger logger;
  ServerOptions opts;

  std::mutex mu;
  std::condition_variable cv;
  bool made = false;       // Start has begun serving
  bool shutting = false;   // Stop or the destructor has begun
  bool listening = false;  // accepting connections
  bool ended = false;      // Start will not (or no longer) accept
  uint16_t port = 0;
  std::shared_ptr<http::Server> http;  // set by Listen under mu
  // The routes, set by Start before it serves; requests wait in the backlog
  // until then.
  std::shared_ptr<http::Router> mux;
};
Server::Server(std::string addr, std::string serviceName, Logger logger, ServerOptions opts)
    : st_(std::make_shared<State>()) {
  st_->addr = std::move(addr);
  st_->serviceName = std::move(serviceName);
  st_->logger = std::move(logger);
  st_->opts = std::move(opts);
}

Server::~Server() {
  std::shared_ptr<http::Server> h;
  {
    std::lock_guard lk(st_->mu);
    st_->shutting = true;
    h = st_->http;
  }
  // A Start still serving keeps the state; it returns and ends the rest.
  if (h) std::ignore = h->Shutdown(Duration(0));  // a destructor cannot report
}

Error Server::Listen() {
  State* st = st_.get();
  http::ServerOptions httpOpts;
  httpOpts.read_timeout = st->opts.read_timeout;
  httpOpts.header_timeout = st->opts.header_timeout;
  httpOpts.write_timeout = st->opts.write_timeout;
  httpOpts.max_connections = st->opts.max_connections;
  httpOpts.max_handler_threads = st->opts.max_handler_threads;
  httpOpts.loop = &EventLoop::Process();
  // Accepting failed for good: the server no longer serves.
  httpOpts.on_serve_error = [st](const Error& err) {
    st->logger.Error("HTTP server stopped with error", {{"error", err}});
    {
      std::lock_guard lk(st->mu);
      st->listening = false;
      st->ended = true;
    }
    st->cv.notify_all();
  };
  std::shared_ptr<http::Server> server;
  {
    std::lock_guard lk(st->mu);
    if (st->shutting) return MakeError("http: server stopped");
    if (st->http) return {};
    // The server is owned by the state, so its handler may point at it.
    server = std::make_shared<http::Server>(
        [st](const http::Request& req, http::Response& res) { st->mux->Serve(req, res); }, httpOpts,
        st->logger);
  }
  if (Error err = server->Listen(st->addr)) return err;
  {
    std::lock_guard lk(st->mu);
    if (st->shutting) return MakeError("http: server stopped");  // closes the listener
    if (st->http) return {};                                     // another call won
    st->http = server;
  }
  st->logger.Info("HTTP server listening", {{"addr", st->addr}});
  return {};
}

void Server::Start(Timestamp startTime, BoolCheck natsConnected, BoolCheck depCheck) {
  std::shared_ptr<State> st = st_;  // keeps the state alive while serving

  // Without a dependency check of its own the service has nothing that could
  // fail, so "service" reports true.
  ChecksProvider provider = [natsConnected = std::move(natsConnected),
                             depCheck = std::move(depCheck), subscribed = st->opts.subscription] {
    const bool nats = natsConnected ? natsConnected() : false;
    const bool service = depCheck ? depCheck() : true;
    std::vector<DependencyCheck> checks{{"nats", nats}, {"service", service}};
    if (subscribed) checks.push_back({"subscription", subscribed()});
    return checks;
  };

  // The route table.
  auto mux = std::make_shared<http::Router>();
  RegisterHealthEndpoints(*mux, st->serviceName, startTime, std::move(provider), st->opts.clock);
  mux->Handle("/openapi.yaml", OpenAPIHandler(st->opts.openapi_path));
  mux->Handle("/metrics", service::ServeMetrics);

  auto finish = [&] {
    {
      std::lock_guard lk(st->mu);
      st->listening = false;
      st->ended = true;
    }
    st->cv.notify_all();
  };

  {
    std::lock_guard lk(st->mu);
    if (st->shutting) {
      // Stopped before it started: stay stopped.
      st->ended = true;
      st->cv.notify_all();
      return;
    }
    if (st->made) {
      st->logger.Error("HTTP server stopped with error",
                       {{"error", std::string("http: server already started")}});
      return;
    }
    st->made = true;
    st->mux = mux;
  }
  if (Error err = Listen()) {
    st->logger.Error("HTTP server stopped with error", {{"error", err}});
    finish();
    return;
  }
  std::shared_ptr<http::Server> server;
  {
    std::lock_guard lk(st->mu);
    server = st->http;
  }
  // A Stop that came meanwhile makes Start do nothing.
  if (Error err = server->Start()) {
    st->logger.Error("HTTP server stopped with error", {{"error", err}});
    finish();
    return;
  }
  {
    std::lock_guard lk(st->mu);
    if (!st->shutting && !st->ended) {
      st->listening = true;
      st->port = server->Port();
    }
  }
  st->cv.notify_all();
}

Error Server::Stop() {
  std::shared_ptr<http::Server> h;
  {
    std::lock_guard lk(st_->mu);
    st_->shutting = true;
    h = st_->http;
    if (!st_->made) {
      st_->ended = true;
      st_->cv.notify_all();
      // A listener opened by Listen alone is closed.
      if (h) std::ignore = h->Shutdown(Duration(0));
      return {};
    }
    if (!h) return {};  // Start is failing to listen
    st_->listening = false;
    st_->ended = true;
  }
  st_->cv.notify_all();
  return h->Shutdown(st_->opts.shutdown_timeout);
}

uint16_t Server::WaitListening(Duration timeout) const {
  std::unique_lock lk(st_->mu);
  st_->cv.wait_for(lk, timeout, [&] { return st_->listening || st_->ended; });
  return st_->listening ? st_->port : 0;
}

std::shared_ptr<Server> NewServer(std::string addr, std::string serviceName, Logger logger,
                                  ServerOptions opts) {
  return std::make_shared<Server>(std::move(addr), std::move(serviceName), std::move(logger),
                                  std::move(opts));
}

}  // namespace brannow::service
