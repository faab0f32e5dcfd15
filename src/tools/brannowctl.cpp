// brannowctl: the operator's companion of the service.
//
//   brannowctl ops
//       lists the operations the service answers, with their inputs.
//   brannowctl call OPERATION [key=value ...] [--timeout DURATION]
//       publishes one command with a fresh instance id and prints the response
//       (indented on a terminal) and the round-trip time on standard error.
//   brannowctl streams [--max-age DURATION] [--retention work|limits]
//       creates the JetStream streams the service needs when no stream holds
//       their subjects yet: one for the command subjects (<prefix>.>), with
//       work-queue retention (a command is removed once acknowledged) and a
//       maximum age, and one for "wf.resp.>" with the same maximum age; shows
//       each one's subjects, retention, messages and consumers, and the
//       backlog of the service's durable consumer (named after the queue
//       group). Existing streams are left as they are.
//   brannowctl --version
//
// Options go before or after the command, as --opt=value or --opt value;
// --server=URL everywhere, --help after any command shows that command's
// usage. "--" ends the options. Exit status: 0 success; 1 an "error" answer
// (call) or a problem found (streams); 2 a usage error or no response in
// time; 3 the NATS server could not be reached.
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
#include <map>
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
    "       brannowctl [--server=URL] streams [--max-age=DURATION] [--retention=work|limits]\n"
    "       brannowctl --version | --help | COMMAND --help\n"
    "  --server=URL   NATS server(s), comma-separated (default: NATS_URL, else the\n"
    "                 configuration's nats.url)\n"
    "Options may come before or after the command, as --opt=value or --opt value.\n"
    "Exit status: 0 success, 1 an error answer or a problem found, 2 a usage error or\n"
    "no response in time, 3 the NATS server could not be reached.\n"
    "Environment: NATS_URL, NATS_SUBJECT_PREFIX, NATS_CREDS, NATS_NKEY, NATS_CERT, NATS_KEY,\n"
    "             NATS_CA, CONFIG_PATH (as for the service).\n"
    "Stream names: BRANNOW_COMMAND_STREAM (default BRANNOW_COMMANDS),\n"
    "              BRANNOW_RESPONSE_STREAM (default WF_RESPONSES).\n";

constexpr const char* kOpsUsage =
    "usage: brannowctl ops\n"
    "  lists the operations the service answers, with their inputs and outputs.\n";

constexpr const char* kCallUsage =
    "usage: brannowctl [--server=URL] call OPERATION [key=value ...] [--timeout=DURATION]\n"
    "  publishes one command on <subject_prefix>.ctl and waits for its response on\n"
    "  wf.resp.<instance_id>; prints it (indented on a terminal) and the round trip.\n"
    "  --timeout=D    how long to wait for the response (default 40s)\n"
    "Exit status: 0 on \"success\", 1 on \"error\", 2 when no response came in time or an\n"
    "argument is wrong, 3 when the NATS server cannot be reached.\n";

constexpr const char* kStreamsUsage =
    "usage: brannowctl [--server=URL] streams [--max-age=DURATION] [--retention=work|limits]\n"
    "  creates the streams the service needs when no stream holds their subjects yet,\n"
    "  and shows every stream that does, with the backlog of the service's consumer.\n"
    "  Existing streams are never changed.\n"
    "  --max-age=D       the longest a command or a response is kept (default 24h;\n"
    "                    0 keeps them until acknowledged or removed)\n"
    "  --retention=R     of the command stream: work (default: a command is removed\n"
    "                    once acknowledged; a second queue group on the same subjects is\n"
    "                    refused) or limits (commands stay until max-age: a new queue\n"
    "                    group would run every one of them again)\n";

// Exit status of a usage error (and of a call that got no answer in time),
// and of a NATS server that could not be reached.
constexpr int kExitUsage = 2;
constexpr int kExitUnreachable = 3;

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

// --- the command line --------------------------------------------------------

// One option a command takes: its name and whether a value follows.
struct OptionSpec {
  std::string_view name;
  std::string_view value;  // what its value is ("a URL"); empty: it takes none
};

// The options every command takes, then each command's own.
constexpr OptionSpec kGlobalOptions[] = {
    {"--server", "a URL"}, {"--help", ""}, {"-h", ""}, {"--version", ""}};
const std::map<std::string_view, std::vector<OptionSpec>> kCommandOptions = {
    {"ops", {}},
    {"call", {{"--timeout", "a duration"}}},
    {"streams", {{"--max-age", "a duration"}, {"--retention", "work or limits"}}},
};

struct CommandLine {
  std::string command;                         // empty: none given
  std::vector<std::string> args;               // after the command
  std::map<std::string, std::string> options;  // "--help" and "--version" map to ""
};

const OptionSpec* FindOption(std::string_view command, std::string_view name) {
  for (const auto& o : kGlobalOptions) {
    if (o.name == name) return &o;
  }
  auto it = kCommandOptions.find(command);
  if (it == kCommandOptions.end()) return nullptr;
  for (const auto& o : it->second) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// Reads the arguments: the first word that is no option is the command,
// the others its arguments; options anywhere, as --opt=value or --opt value.
// An option is judged once the command is known, so that one of another
// command is named as unknown to this one.
Result<CommandLine> ParseCommandLine(const std::vector<std::string>& argv) {
  CommandLine cl;
  struct Raw {
    std::string name;
    std::optional<std::string> value;  // given with "="
    size_t next;                       // index of the word after it
  };
  std::vector<Raw> raw;
  bool optionsEnded = false;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (!optionsEnded && a == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && a.size() > 1 && a[0] == '-') {
      const size_t eq = a.find('=');
      Raw r{a.substr(0, eq), std::nullopt, i + 1};
      if (eq != std::string::npos) r.value = a.substr(eq + 1);
      raw.push_back(std::move(r));
      // A value option given without "=" takes the next word: judged below,
      // once the command is known; marked here so it is not taken for the
      // command.
      const OptionSpec* spec = nullptr;
      for (const auto& o : kGlobalOptions) {
        if (o.name == raw.back().name) spec = &o;
      }
      for (const auto& [cmd, opts] : kCommandOptions) {
        for (const auto& o : opts) {
          if (o.name == raw.back().name) spec = &o;
        }
      }
      if (spec && !spec->value.empty() && !raw.back().value) {
        if (i + 1 == argv.size()) {
          return MakeError(raw.back().name + " needs " + std::string(spec->value));
        }
        raw.back().value = argv[++i];
      }
    } else if (cl.command.empty()) {
      cl.command = a;
    } else {
      cl.args.push_back(a);
    }
  }
  for (const auto& r : raw) {
    const OptionSpec* spec = FindOption(cl.command, r.name);
    if (!spec) {
      const std::string where = cl.command.empty() || !kCommandOptions.count(cl.command)
                                    ? std::string()
                                    : cl.command + ": ";
      return MakeError(where + "unknown option " + Quote(r.name + (r.value ? "=" + *r.value : "")));
    }
    if (spec->value.empty() && r.value) return MakeError(r.name + " takes no value");
    cl.options[r.name] = r.value.value_or("");
  }
  return cl;
}

std::optional<std::string> Option(const CommandLine& cl, const std::string& name) {
  auto it = cl.options.find(name);
  if (it == cl.options.end()) return std::nullopt;
  return it->second;
}

// A positive duration option, or the default.
Result<Duration> DurationOption(const CommandLine& cl, const std::string& name, Duration fallback,
                                bool zeroAllowed) {
  auto v = Option(cl, name);
  if (!v) return fallback;
  auto d = ParseDuration(*v);
  if (!d.ok()) return MakeError("bad " + name + ": " + d.error().Message());
  if (*d < Duration::zero() || (*d == Duration::zero() && !zeroAllowed)) {
    return MakeError(name + " must be positive: " + name + "=" + *v);
  }
  return *d;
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

// A connection to NATS with its JetStream context; the status to exit with
// when there is none (3 when no server could be reached).
struct Session {
  std::shared_ptr<nats::Connection> conn;
  std::shared_ptr<nats::JetStream> js;
  ~Session() {
    if (conn) conn->Close();
  }
};

std::optional<int> Connect(const service::NATSConfig& cfg, const std::string& what,
                           Session& session) {
  auto c = nats::Connection::Connect(cfg.URL, service::NATSConnectOptions(cfg));
  if (!c.ok()) {
    std::cerr << "brannowctl: " << what << ": connect to NATS: " << c.error().Message() << "\n";
    return kExitUnreachable;
  }
  session.conn = *c;
  auto js = nats::JetStream::New(session.conn);
  if (!js.ok()) return Fail(what + ": JetStream", js.error());
  session.js = *js;
  return std::nullopt;
}

std::string RetentionText(const nats::StreamConfig& c) {
  std::string text = c.retention.empty() ? "limits" : c.retention;
  text += ", max age ";
  text += c.max_age.count() > 0 ? FormatDuration(c.max_age) : "none";
  return text;
}

void ShowStream(const nats::StreamInfo& info, const char* state) {
  std::string subjects;
  for (const auto& subj : info.config.subjects) subjects += (subjects.empty() ? "" : " ") + subj;
  std::cout << "stream " << info.config.name << " (" << state << ")\n"
            << "  subjects:  " << subjects << "\n"
            << "  retention: " << RetentionText(info.config) << "\n"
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

// The streams brannowctl makes when none holds their subjects.
struct StreamSettings {
  Duration max_age = 24h;
  std::string command_retention = "workqueue";
};

Result<StreamSettings> ReadStreamSettings(const CommandLine& cl) {
  StreamSettings settings;
  auto age = DurationOption(cl, "--max-age", settings.max_age, /*zeroAllowed=*/true);
  if (!age.ok()) return Wrap("streams", age.error());
  settings.max_age = *age;
  if (auto r = Option(cl, "--retention")) {
    if (*r == "work" || *r == "workqueue") {
      settings.command_retention = "workqueue";
    } else if (*r == "limits") {
      settings.command_retention = "limits";
    } else {
      return MakeError("streams: --retention must be work or limits, not " + Quote(*r));
    }
  }
  return settings;
}

// Makes sure a stream holds each subject the service needs. A stream that
// already holds it is shown and left as it is (its limits are the
// operator's); otherwise a stream with file storage, the retention and the
// maximum age asked for, and the server's defaults for the rest is created.
// An existing stream is never changed.
int Streams(const service::Config& cfg, const StreamSettings& settings) {
  Session session;
  if (auto rc = Connect(cfg.NATS, "streams", session)) return *rc;
  nats::JetStream& js = *session.js;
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
    auto holders = js.StreamNamesBySubject(ctx, need.subject);
    if (!holders.ok()) return Fail("find the streams of " + need.subject, holders.error());
    if (holders->empty()) {
      if (auto same = js.GetStreamInfo(ctx, need.name); same.ok()) {
        std::cerr << "brannowctl: stream " << need.name << " exists but does not hold "
                  << need.subject << "; add the subject to it or pick another name\n";
        return kExitUsage;
      }
      nats::StreamConfig sc{need.name, {need.subject}, "file"};
      sc.retention = need.commands ? settings.command_retention : "limits";
      sc.max_age = settings.max_age;
      auto info = js.AddOrUpdateStream(ctx, sc);
      if (!info.ok()) return Fail("create stream " + need.name, info.error());
      ShowStream(*info, "created");
      if (need.commands) ShowConsumer(js, need.name, cfg.NATS.Subscriber.QueueGroup);
      continue;
    }
    for (const auto& name : *holders) {
      auto info = js.GetStreamInfo(ctx, name);
      if (!info.ok()) return Fail("stream " + name, info.error());
      ShowStream(*info, "exists, left as it is");
      if (need.commands) ShowConsumer(js, name, cfg.NATS.Subscriber.QueueGroup);
    }
    if (need.commands && holders->size() > 1) {
      std::cerr << "brannowctl: " << holders->size() << " streams hold " << need.subject
                << "; the service needs exactly one\n";
      status = 1;
    }
  }
  return status;
}

// --- call --------------------------------------------------------------------

struct CallRequest {
  std::string operation;
  json::Object vars;
  Duration timeout = 40s;
};

Result<CallRequest> ReadCallRequest(const CommandLine& cl) {
  if (cl.args.empty()) return MakeError("call: missing OPERATION");
  CallRequest req;
  req.operation = cl.args[0];
  auto timeout = DurationOption(cl, "--timeout", req.timeout, /*zeroAllowed=*/false);
  if (!timeout.ok()) return Wrap("call", timeout.error());
  req.timeout = *timeout;
  for (size_t i = 1; i < cl.args.size(); ++i) {
    const std::string& arg = cl.args[i];
    auto eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) {
      return MakeError("call: input variable must be key=value, got " + Quote(arg));
    }
    req.vars[arg.substr(0, eq)] = arg.substr(eq + 1);
  }
  return req;
}

// The command as the engine would send it, with a fresh instance id.
std::string CommandPayload(const service::Config& cfg, const CallRequest& req,
                           const std::string& instance) {
  std::string payload;
  json::ObjectWriter w(payload);
  w.String("command_id", NewUUIDv4())
      .String("command_type", "execute")
      .String("instance_id", instance)
      .String("token_id", NewUUIDv4())
      .String("node_id", "brannowctl")
      .String("service_name", cfg.Service.Name)
      .String("operation", req.operation)
      .Value("input_variables", json::Value(req.vars))
      .String("created_at", FormatRFC3339Nano(Timestamp::Now()));
  w.Close();
  return payload;
}

// Holds the first message on the response subject. The subscription's
// callback uses its members, so the waiter must outlive the connection:
// declared before the session, it goes after the session's close, which
// waits for a running callback and ends the subscription.
class ResponseWaiter {
 public:
  Error Subscribe(nats::Connection& conn, const std::string& subject) {
    auto sub = conn.Subscribe(subject, "", [this](nats::Message m) {
      std::lock_guard lk(mu_);
      if (!response_) {
        answered_at_ = std::chrono::steady_clock::now();
        response_ = std::move(m.data);
      }
      cv_.notify_all();
    });
    if (!sub.ok()) return Wrap("subscribe for the response", sub.error());
    sub_ = std::move(*sub);
    return conn.Flush(Context::Background());
  }

  // Waits until deadline; on a terminal says after a second what it waits
  // for. The response and when it came, or nullopt.
  std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> Wait(
      std::chrono::steady_clock::time_point sentAt, std::chrono::steady_clock::time_point deadline,
      const std::string& subject) {
    std::unique_lock lk(mu_);
    auto got = [&] { return response_.has_value(); };
    if (isatty(STDERR_FILENO) == 1 && !cv_.wait_until(lk, std::min(deadline, sentAt + 1s), got) &&
        deadline > sentAt + 1s) {
      std::cerr << "waiting for the response on " << subject << "…\n";
    }
    if (!cv_.wait_until(lk, deadline, got)) return std::nullopt;
    return std::make_pair(*response_, answered_at_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> response_;
  std::chrono::steady_clock::time_point answered_at_;
  std::shared_ptr<nats::Subscription> sub_;
};

// Publishes the command through JetStream; the status to exit with when the
// stream did not take it.
std::optional<int> PublishCommand(nats::JetStream& js, const std::string& subject,
                                  const std::string& payload) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  auto ack = js.Publish(ctx, subject, payload);
  if (ack.ok()) return std::nullopt;
  Fail("publish command on " + subject, ack.error());
  if (ack.error().Is(nats::NoResponders())) {
    std::cerr << "brannowctl: no stream holds " << subject << " (brannowctl streams creates one)\n";
  }
  return kExitUsage;
}

// Prints the response (indented on a terminal) and returns the exit status
// its "status" asks for.
int PrintResponse(const std::string& body, std::chrono::steady_clock::duration elapsed) {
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

int Call(const service::Config& cfg, const CallRequest& req) {
  ResponseWaiter waiter;  // before the session: outlives the connection and its callbacks
  Session session;
  if (auto rc = Connect(cfg.NATS, "call", session)) return *rc;
  const std::string instance = NewUUIDv4();
  const std::string responseSubject = "wf.resp." + instance;
  if (Error e = waiter.Subscribe(*session.conn, responseSubject)) return Fail("call", e);

  const std::string subject = cfg.NATS.Subscriber.SubjectPrefix + ".ctl";
  const auto sentAt = std::chrono::steady_clock::now();
  if (auto rc = PublishCommand(*session.js, subject, CommandPayload(cfg, req, instance))) {
    return *rc;
  }
  auto answer = waiter.Wait(sentAt, sentAt + req.timeout, responseSubject);
  if (!answer) {
    std::cerr << "brannowctl: no response within " << FormatDuration(req.timeout) << "\n";
    return kExitUsage;
  }
  return PrintResponse(answer->first, answer->second - sentAt);
}

}  // namespace

int main(int argc, char** argv) {
  auto cl = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!cl.ok()) return UsageError(cl.error().Message());
  const bool known = kCommandOptions.count(cl->command) != 0;
  if (Option(*cl, "--help") || Option(*cl, "-h")) {
    if (cl->command == "ops") {
      std::cout << kOpsUsage;
    } else if (cl->command == "call") {
      std::cout << kCallUsage;
    } else if (cl->command == "streams") {
      std::cout << kStreamsUsage;
    } else if (cl->command.empty()) {
      std::cout << kUsage;
    } else {
      return UsageError("unknown command " + Quote(cl->command));
    }
    return 0;
  }
  if (Option(*cl, "--version")) {
    std::cout << "brannowctl " << Version() << " (commit " << Commit() << ")\n";
    return 0;
  }
  if (auto server = Option(*cl, "--server"); server && server->empty()) {
    return UsageError("--server needs a URL");
  }
  if (cl->command.empty()) return UsageError("missing command");
  if (!known) return UsageError("unknown command " + Quote(cl->command));
  if (cl->command != "call" && !cl->args.empty()) {
    return UsageError(cl->command + " takes no arguments, got " + Quote(cl->args[0]));
  }
  if (cl->command == "ops") return Ops();

  // Arguments first: a wrong one is reported without connecting.
  std::optional<CallRequest> callRequest;
  std::optional<StreamSettings> streamSettings;
  if (cl->command == "call") {
    auto req = ReadCallRequest(*cl);
    if (!req.ok()) return UsageError(req.error().Message());
    callRequest = std::move(*req);
  } else {
    auto settings = ReadStreamSettings(*cl);
    if (!settings.ok()) return UsageError(settings.error().Message());
    streamSettings = *settings;
  }

  auto cfg = service::Load();
  if (!cfg.ok()) return Fail("load configuration", cfg.error());
  if (auto server = Option(*cl, "--server")) cfg->NATS.URL = *server;
  if (streamSettings) return Streams(*cfg, *streamSettings);
  return Call(*cfg, *callRequest);
}
