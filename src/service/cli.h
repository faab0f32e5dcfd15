// The service's command line. Started with no arguments it runs; with one it
// answers and ends without starting anything:
//   --help          the usage
//   --version       version, commit and build settings
//   --check-config  reads the configuration exactly as a start would, prints
//                   the effective values with every secret masked, warns
//                   about what the start would ignore, and exits 1 on what
//                   would end the start (0 otherwise); it never connects
// Anything else is a usage error (exit 2).
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/log.h"
#include "service/config.h"

namespace brannow::service {

// nullopt when the service is to start (no arguments); otherwise the exit
// status, after writing the answer to out (errors and warnings to err).
std::optional<int> HandleCommandLine(int argc, const char* const* argv, std::ostream& out,
                                     std::ostream& err, const EnvLookup& env = ProcessEnv());

// What the start line names as the configuration read: the file's path when
// a readable file is there, else "defaults and environment".
std::string ConfigSource(const EnvLookup& env = ProcessEnv());

// Load for the start: logs a warning per key of the file that no setting has
// (at most 20 lines, then one with the count of the rest) and sets the
// process-wide log level from the result.
Result<Config> LoadForStart(const Logger& log, const EnvLookup& env = ProcessEnv());

// text with the secrets of URLs replaced by "***": the password of
// "user:password@" and a "token@", in each of its comma-separated URLs.
std::string MaskURLCredentials(const std::string& text);

// The checks of --check-config, for tests: the effective configuration as
// YAML (secrets masked) on out, "warning: ..." and "error: ..." lines on err;
// returns 1 when the start would fail, else 0.
int CheckConfig(std::ostream& out, std::ostream& err, const EnvLookup& env);

}  // namespace brannow::service
