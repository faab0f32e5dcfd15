// Cost of decoding a typical configuration file and of writing the
// registration record.
#include <benchmark/benchmark.h>

#include <string>

#include "service/config.h"
#include "servicekit/registry.h"

namespace {

const char* kConfig = R"(# brannow configuration
server:
  host: 0.0.0.0
  port: 8091
nats:
  url: nats://nats.platform.svc:4222
  subscriber:
    subject_prefix: wf.cmd.service.brannow
    queue_group: brannow
registry:
  engine_url: http://workflow-engine.platform.svc:8080
  heartbeat_interval: 30s
service:
  name: brannow
  type: external
  endpoint: http://brannow.platform.svc:8091
  metadata:
    owner: platform-team
    region: eu-west-1
)";

void BM_ParseYAML(benchmark::State& state) {
  for (auto _ : state) {
    brannow::service::Config cfg;
    brannow::Error err = brannow::service::ParseYAML(cfg, kConfig, "config.yaml");
    if (err) state.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(cfg);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::string(kConfig).size()));
}
BENCHMARK(BM_ParseYAML);

void BM_EncodeService(benchmark::State& state) {
  brannow::registry::Service s;
  s.ID = "8a1f0c3e-5b2d-4c7e-9f10-2b3c4d5e6f70";
  s.Name = "brannow";
  s.Type = "external";
  s.Endpoint = "http://brannow:8091";
  s.Metadata = std::map<std::string, std::string>{
      {"description", "Kubernetes operations service for Vault bootstrap workflows"},
      {"version", "1.0.0"}};
  s.Status = "active";
  s.RegisteredAt = brannow::Timestamp::Now();
  s.HeartbeatAt = s.RegisteredAt;
  for (auto _ : state) benchmark::DoNotOptimize(brannow::registry::EncodeService(s));
}
BENCHMARK(BM_EncodeService);

}  // namespace

BENCHMARK_MAIN();
