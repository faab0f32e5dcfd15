#include "core/version.h"

#ifndef BRANNOW_VERSION
#define BRANNOW_VERSION "0.0.0"
#endif
#ifndef BRANNOW_COMMIT
#define BRANNOW_COMMIT "unknown"
#endif

namespace brannow {

const char* Version() { return BRANNOW_VERSION; }
const char* Commit() { return BRANNOW_COMMIT; }

}  // namespace brannow
