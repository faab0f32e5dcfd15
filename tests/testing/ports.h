// Loopback ports for servers that tests and benchmarks start.
#pragma once

#include <cstdint>

namespace brannow::testing {

// A TCP port on 127.0.0.1 that was free a moment ago; 0 when none could be
// found. Someone else may take it before it is used, so a caller that binds it
// should be ready to try another.
uint16_t FreePort();

}  // namespace brannow::testing
