// The command decoder and the response writer: any payload either fails to
// decode or yields a command whose texts and input variables survive being
// written into a response and read back.
#include <boost/json/parse.hpp>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.h"
#include "servicekit/messages.h"

using namespace brannow;

namespace {

// Texts, booleans, nulls and the structure must survive exactly. Numbers
// need only stay numbers: the JSON library reads long decimal forms to a
// neighbouring double (Boost 1.81 has no correctly rounded mode), and the
// service puts no numbers of its inputs into responses.
bool SameShape(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_number() && b.is_number()) return true;
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto& x = a.as_array();
    const auto& y = b.as_array();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      if (!SameShape(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const auto& x = a.as_object();
    const auto& y = b.as_object();
    if (x.size() != y.size()) return false;
    for (const auto& [k, v] : x) {
      auto it = y.find(k);
      if (it == y.end() || !SameShape(v, it->value())) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto cmd = DecodeWorkflowCommand(payload);
  if (!cmd.ok()) {
    if (cmd.error().Message().empty()) std::abort();
    return 0;
  }
  ServiceResponse resp;
  resp.CommandID = cmd->CommandID;
  resp.InstanceID = cmd->InstanceID;
  resp.TokenID = cmd->TokenID;
  resp.NodeID = cmd->NodeID;
  resp.Status = std::string(kStatusError);
  resp.ErrorMessage = cmd->Operation;
  resp.ErrorCode = cmd->ServiceName;
  if (cmd->InputVariables && !cmd->InputVariables->empty()) {
    resp.OutputVariables = cmd->InputVariables;
  }
  resp.ProcessedAt = cmd->CreatedAt;
  std::string out = EncodeServiceResponse(resp);
  if (!json::IsValidUTF8(out)) std::abort();

  boost::system::error_code ec;
  boost::json::value back = boost::json::parse(out, ec);
  if (ec || !back.is_object()) std::abort();
  const auto& o = back.as_object();
  auto text = [&](const char* key) -> std::string {
    auto it = o.find(key);
    if (it == o.end()) return "";
    if (!it->value().is_string()) std::abort();
    return std::string(it->value().as_string());
  };
  if (text("command_id") != resp.CommandID || text("instance_id") != resp.InstanceID ||
      text("token_id") != resp.TokenID || text("node_id") != resp.NodeID ||
      text("error_message") != resp.ErrorMessage || text("error_code") != resp.ErrorCode) {
    std::abort();
  }
  if (resp.OutputVariables) {
    auto it = o.find("output_variables");
    if (it == o.end() || !SameShape(it->value(), boost::json::value(*resp.OutputVariables))) {
      std::abort();
    }
  }
  // The subject is the instance id as given.
  if (ResponseSubject(cmd->InstanceID) != "wf.resp." + cmd->InstanceID) std::abort();
  return 0;
}
