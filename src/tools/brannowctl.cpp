// brannowctl: the operator's companion of the service.
//
//   brannowctl [--server=URL] ops
//       lists the operations the service answers, with their inputs.
//   brannowctl [--server=URL] call OPERATION [key=value ...] [--timeout=DURATION]
//       publishes one command with a fresh instance id and prints the response
//       (indented on a terminal) and the round-trip time on standard error.
//       Exit status: 0 on "success", 1 on "error", 2 when no response came.
//   brannowctl [--server=URL] streams
//       creates the JetStream streams the service needs when no stream holds
//       their subjects yet, one for the command subjects (<prefix>.>) and one
//       for "wf.resp.>"; shows each one's subjects, messages and consumers,
//       and the backlog of the service's durable consumer (named after the
//       queue group). Existing streams are left as they are.
//   brannowctl --version
//
// The server defaults to NATS_URL; NATS_SUBJECT_PREFIX, the NATS credentials
// (NATS_CREDS, NATS_NKEY, NATS_CERT, NATS_KEY, NATS_CA) and CONFIG_PATH are
// read like the service reads them.
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/json.h"
#include "core/quote.h"
#include "core/time.h"
#include "core/uuid.h"
#include "core/version.h"
#include "nats/connection.h"
#include "nats/jetstream.h"
#include "service/config.h"
#include "service/nats_options.h"

namespace {

using namespace brannow;
using namespace std::chrono_literals;

constexpr const char* kUsage =
    "usage: brannowctl [--server=URL] ops\n"
    "       brannowctl [--server=URL] call OPERATION [key=value ...] [--timeout=DURATION]\n"
    "       brannowctl [--server=URL] streams\n"
    "       brannowctl --version | --help\n"
    "  --server=URL   NATS server(s), comma-separated (default: NATS_URL, else the\n"
    "                 configuration's nats.url)\n"
    "  --timeout=D    how long call waits for the response (default 40s)\n"
    "Environment: NATS_URL, NATS_SUBJECT_PREFIX, NATS_CREDS, NATS_NKEY, NATS_CERT, NATS_KEY,\n"
    "             NATS_CA, CONFIG_PATH (as for the service).\n"
    "Stream names: BRANNOW_COMMAND_STREAM (default BRANNOW_COMMANDS),\n"
    "              BRANNOW_RESPONSE_STREAM (default WF_RESPONSES).\n";

// Exit status of a usage error and of a failed exchange with NATS.
constexpr int kExitUsage = 2;

// The operations the service answers and their input variables; optional
// ones in brackets.
struct OperationInfo {
  const char* name;
  const char* inputs;
  const char* outputs;
};
constexpr OperationInfo kOperations[] = {
    {"health_check", "", "service_name status timestamp"},
    {"create-sa", "name namespace [k8s_config_path]", "sa_name namespace"},
    {"create-sa-secret", "sa_name namespace [secret_name] [k8s_config_path]", "secret_name"},
    {"create-crb", "binding_name|name sa_name sa_namespace [k8s_config_path]", "binding_name"},
    {"wait-sa-secret",
     "secret_name namespace [timeout] [poll_interval] [kubernetes_host] [k8s_config_path]",
     "token_and_ca"},
    {"read-local-file", "path", "kubeconfig_content"},
};

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

int Fail(const std::string& what, const Error& err) {
  std::cerr << "brannowctl: " << what << ": " << err.Message() << "\n";
  return kExitUsage;
}

int UsageError(const std::string& message) {
  std::cerr << "brannowctl: " << message << "\n(brannowctl --help shows the usage)\n";
  return kExitUsage;
}

// --- indented JSON -----------------------------------------------------------

void AppendIndented(std::string& out, const json::Value& v, int depth) {
  const std::string pad(2 * (depth + 1), ' ');
  const std::string closePad(2 * depth, ' ');
  if (v.is_object()) {
    const auto& obj = v.get_object();
    if (obj.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    for (const auto& [key, value] : obj) {
      if (!first) out += ",\n";
      first = false;
      out += pad;
      json::AppendString(out, key);
      out += ": ";
      AppendIndented(out, value, depth + 1);
    }
    out += "\n" + closePad + "}";
  } else if (v.is_array()) {
    const auto& arr = v.get_array();
    if (arr.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (size_t i = 0; i < arr.size(); ++i) {
      if (i) out += ",\n";
      out += pad;
      AppendIndented(out, arr[i], depth + 1);
    }
    out += "\n" + closePad + "]";
  } else {
    json::AppendValue(out, v);
  }
}

std::string Indented(const json::Value& v) {
  std::string out;
  AppendIndented(out, v, 0);
  return out;
}

std::string FormatElapsed(std::chrono::steady_clock::duration d) {
  char buf[32];
  double ms = std::chrono::duration<double, std::milli>(d).count();
  if (ms < 1000) {
    std::snprintf(buf, sizeof buf, "%.1f ms", ms);
  } else {
    std::snprintf(buf, sizeof buf, "%.2f s", ms / 1000);
  }
  return buf;
}

// --- commands ----------------------------------------------------------------

int Ops() {
  size_t width = 0;
  for (const auto& op : kOperations) width = std::max(width, std::string_view(op.name).size());
  std::cout << "operations (optional inputs in brackets; key=value after the name):\n";
  for (const auto& op : kOperations) {
    std::string name = op.name;
    name.resize(width, ' ');
    std::cout << "  " << name << "  inputs: " << (*op.inputs ? op.inputs : "none") << "\n  "
              << std::string(width, ' ') << "  outputs: " << op.outputs << "\n";
  }
  return 0;
}

Result<std::shared_ptr<nats::JetStream>> ConnectJetStream(const service::NATSConfig& cfg,
                                                          std::shared_ptr<nats::Connection>& conn) {
  auto c = nats::Connection::Connect(cfg.URL, service::NATSConnectOptions(cfg));
  if (!c.ok()) return Wrap("connect to NATS", c.error());
  conn = *c;
  auto js = nats::JetStream::New(conn);
  if (!js.ok()) return Wrap("JetStream", js.error());
  return *js;
}

void ShowStream(const nats::StreamInfo& info, const char* state) {
  std::string subjects;
  for (const auto& subj : info.config.subjects) subjects += (subjects.empty() ? "" : " ") + subj;
  std::cout << "stream " << info.config.name << " (" << state << ")\n"
            << "  subjects:  " << subjects << "\n"
            << "  messages:  " << info.messages << "\n"
            << "  consumers: " << info.consumer_count << "\n";
}

// The service's durable consumer on the command stream: its backlog.
void ShowConsumer(nats::JetStream& js, const std::string& stream, const std::string& group) {
  if (group.empty()) return;  // no durable consumer without a queue group
  auto ci = js.GetConsumerInfo(Context::Background(), stream, group);
  if (ci.ok()) {
    std::cout << "  consumer " << group << ": " << ci->num_pending << " pending, "
              << ci->num_ack_pending << " awaiting acknowledgement, " << ci->num_redelivered
              << " redelivered\n";
  } else if (const auto* api = ci.error().As<nats::JSAPIError>();
             api && api->ErrCode() == nats::kErrCodeConsumerNotFound) {
    std::cout << "  consumer " << group << ": not there yet (the first replica makes it)\n";
  } else {
    std::cout << "  consumer " << group << ": " << ci.error().Message() << "\n";
  }
}

// Makes sure a stream holds each subject the service needs. A stream that
// already holds it is shown and left as it is (its limits are the
// operator's); otherwise a stream with file storage and the server's default
// limits is created. An existing stream is never changed.
int Streams(const service::Config& cfg) {
  std::shared_ptr<nats::Connection> conn;
  auto js = ConnectJetStream(cfg.NATS, conn);
  if (!js.ok()) return Fail("streams", js.error());
  struct Need {
    std::string name, subject;
    bool commands;
  };
  const Need needs[] = {
      {EnvOr("BRANNOW_COMMAND_STREAM", "BRANNOW_COMMANDS"),
       cfg.NATS.Subscriber.SubjectPrefix + ".>", true},
      {EnvOr("BRANNOW_RESPONSE_STREAM", "WF_RESPONSES"), "wf.resp.>", false},
  };
  const Context& ctx = Context::Background();
  int status = 0;
  for (const auto& need : needs) {
    auto holders = (*js)->StreamNamesBySubject(ctx, need.subject);
    if (!holders.ok()) return Fail("find the streams of " + need.subject, holders.error());
    if (holders->empty()) {
      if (auto same = (*js)->GetStreamInfo(ctx, need.name); same.ok()) {
        std::cerr << "brannowctl: stream " << need.name << " exists but does not hold "
                  << need.subject << "; add the subject to it or pick another name\n";
        return kExitUsage;
      }
      auto info = (*js)->AddOrUpdateStream(ctx, {need.name, {need.subject}, "file"});
      if (!info.ok()) return Fail("create stream " + need.name, info.error());
      ShowStream(*info, "created");
      if (need.commands) ShowConsumer(**js, need.name, cfg.NATS.Subscriber.QueueGroup);
      continue;
    }
    for (const auto& name : *holders) {
      auto info = (*js)->GetStreamInfo(ctx, name);
      if (!info.ok()) return Fail("stream " + name, info.error());
      ShowStream(*info, "exists, left as it is");
      if (need.commands) ShowConsumer(**js, name, cfg.NATS.Subscriber.QueueGroup);
    }
    if (need.commands && holders->size() > 1) {
      std::cerr << "brannowctl: " << holders->size() << " streams hold " << need.subject
                << "; the service needs exactly one\n";
      status = 1;
    }
  }
  conn->Close();
  return status;
}

int Call(const service::Config& cfg, const std::vector<std::string>& args) {
  if (args.empty()) return UsageError("call: missing OPERATION");
  const std::string& operation = args[0];
  if (operation.rfind("-", 0) == 0) {
    return UsageError("call: expected OPERATION before options, got " + Quote(operation));
  }
  Duration timeout = 40s;
  json::Object vars;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.rfind("--timeout=", 0) == 0) {
      auto d = ParseDuration(arg.substr(10));
      if (!d.ok()) return UsageError("call: bad --timeout: " + d.error().Message());
      if (*d <= Duration::zero()) return UsageError("call: --timeout must be positive: " + arg);
      timeout = *d;
      continue;
    }
    if (arg.rfind("-", 0) == 0) return UsageError("call: unknown option " + Quote(arg));
    auto eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) {
      return UsageError("call: input variable must be key=value, got " + Quote(arg));
    }
    vars[arg.substr(0, eq)] = arg.substr(eq + 1);
  }

  std::shared_ptr<nats::Connection> conn;
  auto js = ConnectJetStream(cfg.NATS, conn);
  if (!js.ok()) return Fail("call", js.error());

  const std::string instance = NewUUIDv4();
  const std::string responseSubject = "wf.resp." + instance;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> response;
  std::chrono::steady_clock::time_point answeredAt;
  // The callback below uses these locals: on every way out the connection is
  // closed, which waits for a running callback, before they go.
  struct CloseOnExit {
    std::shared_ptr<nats::Connection>& conn;
    ~CloseOnExit() { conn->Close(); }
  } closeOnExit{conn};
  auto sub = conn->Subscribe(responseSubject, "", [&](nats::Message m) {
    std::lock_guard lk(mu);
    if (!response) {
      answeredAt = std::chrono::steady_clock::now();
      response = m.data;
    }
    cv.notify_all();
  });
  if (!sub.ok()) return Fail("subscribe for the response", sub.error());
  if (Error e = conn->Flush(Context::Background())) return Fail("flush", e);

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
  const std::string subject = cfg.NATS.Subscriber.SubjectPrefix + ".ctl";
  const auto sentAt = std::chrono::steady_clock::now();
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    auto ack = (*js)->Publish(ctx, subject, payload);
    if (!ack.ok()) {
      Fail("publish command on " + subject, ack.error());
      if (ack.error().Is(nats::NoResponders())) {
        std::cerr << "brannowctl: no stream holds " << subject
                  << " (brannowctl streams creates one)\n";
      }
      return kExitUsage;
    }
  }

  const bool stderrTerminal = isatty(STDERR_FILENO) == 1;
  const auto deadline = sentAt + timeout;
  std::unique_lock lk(mu);
  auto got = [&] { return response.has_value(); };
  // On a terminal a slow answer says what it waits for after a second.
  if (stderrTerminal && !cv.wait_until(lk, std::min(deadline, sentAt + 1s), got) &&
      deadline > sentAt + 1s) {
    std::cerr << "waiting for the response on " << responseSubject << "…\n";
  }
  if (!cv.wait_until(lk, deadline, got)) {
    std::cerr << "brannowctl: no response within " << FormatDuration(timeout) << "\n";
    return kExitUsage;
  }
  std::string body = *response;
  const auto elapsed = answeredAt - sentAt;
  lk.unlock();
  std::ignore = (*sub)->Unsubscribe();  // never fails; the tool exits right after

  std::cerr << "response in " << FormatElapsed(elapsed) << "\n";
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) {
    std::cout << body << "\n";
    std::cerr << "brannowctl: the response is no JSON object\n";
    return kExitUsage;
  }
  std::cout << (isatty(STDOUT_FILENO) == 1 ? Indented(v) : body) << "\n";
  auto* status = v.as_object().if_contains("status");
  return status && status->is_string() && status->as_string() == "success" ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::string> server;
  // Options before the command.
  size_t i = 0;
  for (; i < args.size() && args[i].rfind("-", 0) == 0; ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (a == "--version") {
      std::cout << "brannowctl " << Version() << " (commit " << Commit() << ")\n";
      return 0;
    }
    if (a.rfind("--server=", 0) == 0) {
      server = a.substr(9);
    } else if (a == "--server") {
      if (i + 1 == args.size()) return UsageError("--server needs a URL");
      server = args[++i];
    } else {
      return UsageError("unknown option " + Quote(a));
    }
    if (server->empty()) return UsageError("--server needs a URL");
  }
  if (i == args.size()) return UsageError("missing command");
  const std::string cmd = args[i];
  std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());

  if (cmd != "ops" && cmd != "call" && cmd != "streams") {
    return UsageError("unknown command " + Quote(cmd));
  }
  if (cmd != "call" && !rest.empty()) {
    return UsageError(cmd + " takes no arguments, got " + Quote(rest[0]));
  }
  if (cmd == "ops") return Ops();

  auto cfg = service::Load();
  if (!cfg.ok()) return Fail("load configuration", cfg.error());
  if (server) cfg->NATS.URL = *server;
  if (cmd == "streams") return Streams(*cfg);
  return Call(*cfg, rest);
}
