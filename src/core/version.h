// The program's version and the source commit it was built from, for the
// start line, `brannowctl --version` and the build-info metric.
#pragma once

namespace brannow {

// The project version, e.g. "1.0.0".
const char* Version();
// The abbreviated commit hash of the source tree at configure time, with
// "-dirty" when it had uncommitted changes; "unknown" outside a git checkout.
const char* Commit();

}  // namespace brannow
