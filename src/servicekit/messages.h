// The two records that travel between the workflow engine and this service:
// the command received and the response published, with their JSON forms.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "core/time.h"

namespace brannow {

// A command's input variables: text keys to any JSON value. Absent when the
// command had no "input_variables" (or null).
using Variables = std::optional<json::Object>;

struct WorkflowCommand {
  std::string CommandID;     // "command_id"
  std::string CommandType;   // "command_type"
  std::string InstanceID;    // "instance_id"
  std::string TokenID;       // "token_id"
  std::string NodeID;        // "node_id"
  std::string ServiceName;   // "service_name"
  std::string Operation;     // "operation"
  Variables InputVariables;  // "input_variables"
  Timestamp CreatedAt;       // "created_at"
  Timestamp ExpiresAt;       // "expires_at"
  int64_t RetryCount = 0;    // "retry_count"
  int64_t MaxRetries = 0;    // "max_retries"
};

using ResponseStatus = std::string;
inline constexpr std::string_view kStatusSuccess = "success";
inline constexpr std::string_view kStatusError = "error";

struct ServiceResponse {
  std::string CommandID;
  std::string InstanceID;
  std::string TokenID;
  std::string NodeID;
  ResponseStatus Status;
  std::optional<json::Object> OutputVariables;
  std::string ErrorMessage;
  std::string ErrorCode;
  Timestamp ProcessedAt;
};

// Reads one command payload. A syntax error, trailing data, a value of the
// wrong kind in a known field, or nesting deeper than the bound fails the
// whole decoding; the literal null yields an empty command.
Result<WorkflowCommand> DecodeWorkflowCommand(std::string_view payload);

// The response as compact JSON, keys in declared order, empties left out.
std::string EncodeServiceResponse(const ServiceResponse& resp);

// The response subject of an instance: "wf.resp." + instance id.
std::string ResponseSubject(std::string_view instanceID);

}  // namespace brannow
