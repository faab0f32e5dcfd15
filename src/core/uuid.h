// Version 4 UUIDs from the system's secure random source.
#pragma once

#include <string>

namespace brannow {

// Lower-case canonical form: xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx.
std::string NewUUIDv4();

}  // namespace brannow
