// brannowctl: the operator's companion of the service.
//
//   brannowctl streams
//       creates or updates the JetStream streams the service needs: one that
//       holds the command subjects (<prefix>.>) and one for "wf.resp.>".
//   brannowctl call OPERATION [key=value ...] [--timeout=DURATION]
//       publishes one command with a fresh instance id and prints the response.
//       Exit status: 0 on "success", 1 on "error", 2 when no response came.
//
// Both read NATS_URL, NATS_SUBJECT_PREFIX, the NATS credentials (NATS_CREDS,
// NATS_NKEY, NATS_CERT, NATS_KEY, NATS_CA) and CONFIG_PATH like the service.
#include <boost/json/parse.hpp>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/json.h"
#include "core/time.h"
#include "core/uuid.h"
#include "nats/connection.h"
#include "nats/jetstream.h"
#include "service/config.h"
#include "service/nats_options.h"

namespace {

using namespace brannow;

constexpr const char* kUsage =
    "usage: brannowctl streams\n"
    "       brannowctl call OPERATION [key=value ...] [--timeout=DURATION]\n"
    "Environment: NATS_URL, NATS_SUBJECT_PREFIX, NATS_CREDS, NATS_NKEY, NATS_CERT, NATS_KEY,\n"
    "             NATS_CA, CONFIG_PATH (as for the service).\n"
    "Stream names: BRANNOW_COMMAND_STREAM (default BRANNOW_COMMANDS),\n"
    "              BRANNOW_RESPONSE_STREAM (default WF_RESPONSES).\n";

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

int Fail(const std::string& what, const Error& err) {
  std::cerr << "brannowctl: " << what << ": " << err.Message() << "\n";
  return 2;
}

int Streams(const config::Config& cfg) {
  auto conn = nats::Connection::Connect(cfg.NATS.URL, service::NATSConnectOptions(cfg.NATS));
  if (!conn.ok()) return Fail("connect to NATS", conn.error());
  auto js = nats::JetStream::New(*conn);
  if (!js.ok()) return Fail("JetStream", js.error());
  const std::vector<nats::StreamConfig> streams = {
      {EnvOr("BRANNOW_COMMAND_STREAM", "BRANNOW_COMMANDS"),
       {cfg.NATS.Subscriber.SubjectPrefix + ".>"},
       "file"},
      {EnvOr("BRANNOW_RESPONSE_STREAM", "WF_RESPONSES"), {"wf.resp.>"}, "file"},
  };
  for (const auto& s : streams) {
    auto info = (*js)->AddOrUpdateStream(Context::Background(), s);
    if (!info.ok()) return Fail("create stream " + s.name, info.error());
    std::cout << "stream " << s.name << " holds " << s.subjects[0] << "\n";
  }
  (*conn)->Close();
  return 0;
}

int Call(const config::Config& cfg, int argc, char** argv) {
  std::string operation = argv[2];
  Duration timeout = std::chrono::seconds(40);
  json::Object vars;
  for (int i = 3; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--timeout=", 0) == 0) {
      auto d = ParseDuration(arg.substr(10));
      if (!d.ok()) return Fail("--timeout", d.error());
      timeout = *d;
      continue;
    }
    auto eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) {
      std::cerr << "brannowctl: input variable must be key=value: " << arg << "\n" << kUsage;
      return 2;
    }
    vars[arg.substr(0, eq)] = arg.substr(eq + 1);
  }

  auto conn = nats::Connection::Connect(cfg.NATS.URL, service::NATSConnectOptions(cfg.NATS));
  if (!conn.ok()) return Fail("connect to NATS", conn.error());
  auto js = nats::JetStream::New(*conn);
  if (!js.ok()) return Fail("JetStream", js.error());

  const std::string instance = NewUUIDv4();
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> response;
  auto sub = (*conn)->Subscribe("wf.resp." + instance, "", [&](nats::Message m) {
    std::lock_guard lk(mu);
    if (!response) response = m.data;
    cv.notify_all();
  });
  if (!sub.ok()) return Fail("subscribe for the response", sub.error());
  if (Error e = (*conn)->Flush(Context::Background())) return Fail("flush", e);

  std::string payload;
  {
    json::ObjectWriter w(payload);
    w.String("command_id", NewUUIDv4())
        .String("command_type", "execute")
        .String("instance_id", instance)
        .String("token_id", NewUUIDv4())
        .String("node_id", "brannowctl")
        .String("service_name", cfg.Service.Name)
        .String("operation", operation)
        .Value("input_variables", json::Value(vars))
        .String("created_at", FormatRFC3339Nano(Timestamp::Now()));
    w.Close();
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  const std::string subject = cfg.NATS.Subscriber.SubjectPrefix + ".ctl";
  auto ack = (*js)->Publish(ctx, subject, payload);
  if (!ack.ok()) return Fail("publish command on " + subject, ack.error());

  std::unique_lock lk(mu);
  if (!cv.wait_for(lk, timeout, [&] { return response.has_value(); })) {
    std::cerr << "brannowctl: no response within " << FormatDuration(timeout) << "\n";
    return 2;
  }
  std::string body = *response;
  lk.unlock();
  (*sub)->Unsubscribe();
  (*conn)->Close();
  std::cout << body << "\n";
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return 2;
  auto* status = v.as_object().if_contains("status");
  return status && status->is_string() && status->as_string() == "success" ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
    std::cout << kUsage;
    return argc < 2 ? 2 : 0;
  }
  auto cfg = config::Load();
  if (!cfg.ok()) return Fail("load configuration", cfg.error());
  std::string cmd = argv[1];
  if (cmd == "streams" && argc == 2) return Streams(*cfg);
  if (cmd == "call" && argc >= 3) return Call(*cfg, argc, argv);
  std::cerr << kUsage;
  return 2;
}
