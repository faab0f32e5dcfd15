/*
 * One io thread runs the accept coroutine and a Serve coroutine per connection; test threads reach
 * them through state guarded by a mutex. A request is parsed, recorded under the lock and handed
 * to the current responder, whose result picks the path: hang up, stay silent, or answer after an
 * optional delay. The condition variable wakes tests that wait for a number of requests or client
 * closes. The socket list belongs to the io thread, so the destructor posts its closing work there
 * before it joins.
 */
#include "testing/recording_http_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <list>
#include <stdexcept>

#include "core/strings.h"

namespace brannow::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsNoCase(k, name)) return v;
  }
  return std::nullopt;
}

struct RecordingHTTPServer::Impl {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread thread;

  // Guards requests, closed_by_client, connections and responder, which the io thread and the test
  // threads share.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<RecordedRequest> requests;
  size_t closed_by_client = 0;
  size_t connections = 0;
  Responder responder = [](const RecordedRequest&) { return CannedResponse{}; };

  // Live connections, touched only on the io thread.
  std::list<std::shared_ptr<tcp::socket>> sockets;

  asio::awaitable<void> Accept() {
    for (;;) {
      error_code ec;
      auto sock = std::make_shared<tcp::socket>(ioc);
      co_await acceptor.async_accept(*sock, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      {
        std::lock_guard lk(mu);
        ++connections;
      }
      // Serve gets its own list position so that it can erase itself at the end; list iterators
      // stay valid while other connections come and go.
      sockets.push_back(sock);
      asio::co_spawn(ioc, Serve(sock, std::prev(sockets.end())), asio::detached);
    }
  }

  void NoteClosed() {
    {
      std::lock_guard lk(mu);
      ++closed_by_client;
    }
    cv.notify_all();
  }

  // Reads and discards until the client goes away, then counts the close
  // (unless the socket was closed on this side, at shutdown).
  asio::awaitable<void> AwaitClientClose(tcp::socket& sock) {
    error_code ec;
    char scratch[512];
    for (;;) {
      co_await sock.async_read_some(asio::buffer(scratch),
                                    asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    // These two codes mean that this side cancelled or closed the socket. Other errors, a reset as
    // well as an end of stream, count as the client's close.
    if (ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor) NoteClosed();
  }

  asio::awaitable<void> Serve(std::shared_ptr<tcp::socket> sock,
                              std::list<std::shared_ptr<tcp::socket>>::iterator self) {
    // Kept across requests: bytes read beyond the end of one request are the start of the next and
    // must not be lost.
    beast::flat_buffer buffer;
    for (;;) {
      error_code ec;
      // A parser takes a single message, so each request gets a new one. A body above 16 MiB makes
      // the read fail.
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(16 * 1024 * 1024);
      co_await bhttp::async_read(*sock, buffer, parser,
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // end_of_stream is Beast's code for a close between two requests. Other failures, such as
        // a malformed request, end the connection without being counted as a client close.
        if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
            ec == asio::error::connection_reset) {
          NoteClosed();
        }
        break;
      }
      auto& msg = parser.get();
      RecordedRequest rec;
      rec.method = std::string(msg.method_string());
      rec.target = std::string(msg.target());
      for (const auto& f : msg) {
        rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      }
      rec.body = msg.body();
      rec.received = std::chrono::steady_clock::now();
      Responder r;
      {
        // The responder is copied here and called after the lock is released, so it may itself
        // call RequestCount() or RespondWith() without a deadlock. The request is already recorded
        // by then, so such a count includes it.
        std::lock_guard lk(mu);
        requests.push_back(rec);
        r = responder;
      }
      // Waiters wake before the answer is computed, so WaitForRequests can return while a delayed
      // or unanswered request is still open.
      cv.notify_all();
      CannedResponse canned = r(rec);

      if (canned.hang_up) break;
      if (canned.never_answer) {
        // Never answered: wait for the client to go away.
        co_await AwaitClientClose(*sock);
        break;
      }
      // The timer suspends this coroutine alone; other connections are served in the meantime.
      if (canned.delay > std::chrono::nanoseconds::zero()) {
        asio::steady_timer timer(ioc);
        timer.expires_after(canned.delay);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(canned.status),
                                              msg.version()};
      // These statuses carry no body by definition.
      const bool bodiless = canned.status < 200 || canned.status == 204 || canned.status == 304;
      if (!bodiless) res.body() = canned.body;
      res.keep_alive(msg.keep_alive());
      // After keep_alive, so that a canned "Connection: close" stands.
      for (const auto& [k, v] : canned.headers) res.set(k, v);
      // Comes after the body and headers are set, because it derives Content-Length from the body:
      // "hello" gives 5, whatever length a canned header named.
      res.prepare_payload();
      co_await bhttp::async_write(*sock, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::broken_pipe || ec == asio::error::connection_reset) NoteClosed();
        break;
      }
      // msg tells whether the client wants the connection kept, res whether the canned headers
      // still allow it; either one can end it.
      if (!msg.keep_alive() || !res.keep_alive()) {
        // Wait for the client's close so that it is counted.
        co_await AwaitClientClose(*sock);
        break;
      }
    }
    error_code ignored;
    sock->close(ignored);
    // The coroutine holds its own shared_ptr, so the socket outlives its list entry until the
    // coroutine ends.
    sockets.erase(self);
  }
};

RecordingHTTPServer::RecordingHTTPServer() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // The first accept is queued before the thread starts; run() would return at once if it found no
  // work.
  asio::co_spawn(impl_->ioc, impl_->Accept(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

RecordingHTTPServer::~RecordingHTTPServer() {
  asio::post(impl_->ioc, [impl = impl_.get()] {
    error_code ignored;
    impl->acceptor.close(ignored);
    for (auto& s : impl->sockets) s->close(ignored);
    // Pending delays would otherwise keep the loop alive; what is left is
    // destroyed with the io_context.
    impl->ioc.stop();
  });
  // The thread uses impl_ until run() returns, so it has to end before the members are destroyed.
  impl_->thread.join();
}

std::string RecordingHTTPServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void RecordingHTTPServer::Respond(CannedResponse response) {
  RespondWith([response = std::move(response)](const RecordedRequest&) { return response; });
}

void RecordingHTTPServer::RespondWith(Responder responder) {
  std::lock_guard lk(impl_->mu);
  impl_->responder = std::move(responder);
}

std::vector<RecordedRequest> RecordingHTTPServer::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

size_t RecordingHTTPServer::RequestCount() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests.size();
}

bool RecordingHTTPServer::WaitForRequests(size_t n, std::chrono::nanoseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  // n counts from construction, not from this call: with 2 requests recorded, n = 3 waits for one
  // more and n = 2 returns at once.
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->requests.size() >= n; });
}

size_t RecordingHTTPServer::Connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->connections;
}

size_t RecordingHTTPServer::ClosedByClient() const {
  std::lock_guard lk(impl_->mu);
  return impl_->closed_by_client;
}

// Connections ended from this side, by hang_up for example, do not add to this count.
bool RecordingHTTPServer::WaitForClosedByClient(size_t n, std::chrono::nanoseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->closed_by_client >= n; });
}

}  // namespace brannow::testing
