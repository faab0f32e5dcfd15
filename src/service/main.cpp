// The brannow service: loads its settings, connects to NATS, builds the HTTP
// server and hands everything to the runner until a termination signal.
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <tuple>

#include "core/context.h"
#include "core/event_loop.h"
#include "core/log.h"
#include "core/version.h"
#include "ops/handler.h"
#include "service/cli.h"
#include "service/command_trace.h"
#include "service/config.h"
#include "service/consumer.h"
#include "service/consumer_nats.h"
#include "service/http_server.h"
#include "service/metrics.h"
#include "service/nats_options.h"
#include "service/tracing_flush.h"
#include "servicekit/otel.h"
#include "servicekit/runner.h"

namespace {

using namespace brannow;

// A fatal start-up failure: one line, then the process ends at once, with no
// shutdown of what was already built.
[[noreturn]] void Fatal(const char* message, const Error& err) {
  ProcessLogger().Fatal(message, {{"error", err}});
  _exit(1);
}

}  // namespace

// Without arguments the service runs; --help, --version and --check-config
// answer and end (service/cli.h).
int main(int argc, char** argv) {
  if (auto rc = service::HandleCommandLine(argc, argv, std::cout, std::cerr)) return *rc;
  Logger& log = ProcessLogger();
  log.Info("Запуск brannow...",
           {{"version", Version()}, {"commit", Commit()}, {"config", service::ConfigSource()}});

  auto cfg = service::LoadForStart(log);
  if (!cfg.ok()) Fatal("Не удалось загрузить конфигурацию", cfg.error());

  auto shutdownTracing = otel::InitTracing(Context::Background(), cfg->Service.Name);
  if (!shutdownTracing.ok()) Fatal("Ошибка инициализации tracing", shutdownTracing.error());

  ops::Handler::Options handlerOpts;
  handlerOpts.allowed_namespaces = cfg->Kubernetes.AllowedNamespaces;
  handlerOpts.on_kubectl_run = service::WatchKubectlRun;
  auto handler = std::make_shared<service::DispatcherHandler>(
      ops::Handler(cfg->Service.Name, std::move(handlerOpts)));

  const std::string subject = cfg->NATS.Subscriber.SubjectPrefix + ".>";
  service::ConsumerOptions consumerOpts;
  consumerOpts.max_in_flight = static_cast<int>(cfg->NATS.Subscriber.MaxInFlight);
  consumerOpts.command_timeout = cfg->NATS.Subscriber.CommandTimeout;
  service::NATSClientOptions client;
  client.connect = service::NATSConnectOptions(cfg->NATS);
  // The connection does its I/O on the process's event loop, beside the HTTP
  // server and the signal watch.
  client.connect.loop = &EventLoop::Process();
  // Load has refused any other mode text.
  const service::ConsumerMode mode = service::ParseConsumerMode(cfg->NATS.Subscriber.ConsumerMode)
                                         .value_or(service::ConsumerMode::kPush);
  client.mode = mode;
  if (cfg->NATS.Subscriber.AckWait)
    client.jetstream.consumer_ack_wait = *cfg->NATS.Subscriber.AckWait;
  // Without its connection the service is deaf for good: it ends, and its
  // supervisor starts it again.
  consumerOpts.command_spans = cfg->Tracing.CommandSpans;
  consumerOpts.on_connection_closed = [](const Error& err) {
    Fatal("Соединение с NATS потеряно", err);
  };
  auto consumer = service::NewConsumer(cfg->NATS.URL, subject, cfg->NATS.Subscriber.QueueGroup,
                                       handler, log, std::move(consumerOpts), std::move(client));
  if (!consumer.ok()) Fatal("Не удалось создать NATS consumer", consumer.error());

  std::shared_ptr<service::Consumer> natsConsumer(std::move(*consumer));
  service::SetConsumerModeMetric(service::ToString(mode));
  log.Info("NATS consumer готов", {{"mode", service::ToString(mode)},
                                   {"ack_wait", cfg->NATS.Subscriber.AckWait
                                                    ? FormatDuration(*cfg->NATS.Subscriber.AckWait)
                                                    : std::string("server default")}});
  // Read at scrape and probe time; the runner owns the consumer, these only look.
  std::weak_ptr<service::Consumer> watched = natsConsumer;
  auto subscribed = [watched] {
    auto c = watched.lock();
    return c && c->IsSubscribed();
  };

  const std::string addr = cfg->Server.Host + ":" + std::to_string(cfg->Server.Port);
  service::ServerOptions serverOpts;
  serverOpts.subscription = subscribed;
  auto httpServer = service::NewServer(addr, cfg->Service.Name, log, std::move(serverOpts));
  // Without its port the service would run with no probes and no metrics.
  if (Error err = httpServer->Listen()) Fatal("Не удалось запустить HTTP-сервер", err);

  RunConfig rc;
  rc.ServiceName = cfg->Service.Name;
  rc.ServiceType = cfg->Service.Type;
  rc.Endpoint = cfg->Service.Endpoint;
  rc.Metadata = cfg->Service.Metadata;
  rc.NATSURL = cfg->NATS.URL;
  rc.NATSPrefix = cfg->NATS.Subscriber.SubjectPrefix;
  rc.NATSQueueGroup = cfg->NATS.Subscriber.QueueGroup;
  rc.RegistryURL = cfg->Registry.EngineURL;
  rc.HeartbeatInterval = service::EffectiveHeartbeatInterval(cfg->Registry.HeartbeatInterval);
  if (rc.HeartbeatInterval != cfg->Registry.HeartbeatInterval) {
    log.Warn("Интервал heartbeat слишком мал, используется минимальный",
             {{"heartbeat_interval", FormatDuration(cfg->Registry.HeartbeatInterval)},
              {"used", FormatDuration(rc.HeartbeatInterval)}});
  }
  rc.ServerHost = cfg->Server.Host;
  rc.ServerPort = cfg->Server.Port;
  service::SetSubscriptionMetricsSource(subscribed);
  service::SetNATSMetricsSource(
      [watched] {
        auto c = watched.lock();
        return c && c->IsConnected();
      },
      [watched]() -> uint64_t {
        auto c = watched.lock();
        return c ? c->Reconnects() : 0;
      });
  service::WatchRegistry(rc.Registry);
  rc.Consumer = std::move(natsConsumer);
  rc.Server = httpServer;

  std::ignore = Run(Context::Background(), std::move(rc));  // Run logs every failure itself

  service::FlushTracing(*shutdownTracing, std::cout);
  // Run leaves nothing running; the process's event loop stays idle until
  // the process ends.
  return 0;
}
