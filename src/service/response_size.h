// How big a message is in the server's and the stream's eyes, and whether it
// fits the limits a response must keep: the server's max_payload and, where
// the response stream sets one, its max_msg_size. Both count the header block
// and the payload together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "service/command_source.h"

namespace brannow::service {

struct MessageLimits {
  int64_t max_payload = 1024 * 1024;  // the server's (INFO); <= 0: unknown
  int64_t max_msg_size = -1;          // the response stream's; <= 0: none set
  // The smaller of the limits that are set; 0 when neither is known.
  int64_t Largest() const;
};

// The bytes a message takes against the limits: its header block as sent
// (none when headers is null) plus its payload.
size_t MessageSize(std::string_view payload, const Headers* headers);

// Nothing when size fits; otherwise an error whose text names the size and
// both limits, e.g. "response of 2097300 bytes exceeds the largest message
// allowed, 1048576 bytes (server max_payload 1048576, stream max_msg_size
// none)".
Error CheckMessageSize(size_t size, const MessageLimits& limits);

}  // namespace brannow::service
