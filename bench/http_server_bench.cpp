// Requests per second of the HTTP server over loopback (keep-alive, one
// client), and the cost of writing a health body.
#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <thread>
#include <tuple>

#include "core/log.h"
#include "service/http_server.h"
#include "servicekit/health.h"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

void BM_KeepAliveRequest(benchmark::State& state, const char* target) {
  auto server = brannow::service::NewServer("127.0.0.1:0", "brannow",
                                            brannow::Logger([](std::string_view) {}));
  std::thread t([&] { server->Start(brannow::Timestamp::Now(), [] { return true; }, {}); });
  const uint16_t port = server->WaitListening(std::chrono::seconds(10));
  if (port == 0) {
    state.SkipWithError("server did not listen");
    std::ignore = server->Stop();  // teardown
    t.join();
    return;
  }
  asio::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  boost::beast::flat_buffer buf;
  brannow::http::Request req{bhttp::verb::get, target, 11};
  req.set(bhttp::field::host, "127.0.0.1");
  size_t bytes = 0;
  for (auto _ : state) {
    bhttp::write(sock, req);
    brannow::http::Response res;
    bhttp::read(sock, buf, res);
    bytes += res.body().size();
    benchmark::DoNotOptimize(res);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  sock.close();
  std::ignore = server->Stop();  // teardown
  t.join();
}
BENCHMARK_CAPTURE(BM_KeepAliveRequest, health, "/health")->UseRealTime();
BENCHMARK_CAPTURE(BM_KeepAliveRequest, live, "/live")->UseRealTime();
BENCHMARK_CAPTURE(BM_KeepAliveRequest, not_found, "/nope")->UseRealTime();

void BM_EncodeHealthResponse(benchmark::State& state) {
  brannow::HealthResponse r;
  r.Status = "healthy";
  r.ServiceName = "brannow";
  r.Timestamp = brannow::Timestamp::Now();
  r.UptimeSeconds = 12345;
  r.Checks.insert_or_assign("nats", true);
  r.Checks.insert_or_assign("service", true);
  for (auto _ : state) benchmark::DoNotOptimize(brannow::EncodeHealthResponse(r));
}
BENCHMARK(BM_EncodeHealthResponse);

}  // namespace

BENCHMARK_MAIN();
