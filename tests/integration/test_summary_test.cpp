// scripts/test-summary, the closing lines of `make test`, over ctest logs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "testing/service_process.h"

namespace brannow::testing {
namespace {

using namespace std::chrono_literals;

// There is no list of tests that did not run, which has to be reported as 0 skipped.
constexpr const char* kPassed =
    "1/3 Test #1: A.B ....   Passed    0.01 sec\n"
    "100% tests passed, 0 tests failed out of 3\n\n"
    "Total Test time (real) =  12.50 sec\n";
// The list of failures names one test while the first line says 2. The expected output says 2
// failed, so the count has to come from that first line; the 2 skipped match the entries marked as
// such.
constexpr const char* kFailedAndSkipped =
    "97% tests passed, 2 tests failed out of 70\n\n"
    "Total Test time (real) = 100.02 sec\n\n"
    "The following tests did not run:\n"
    "\t 12 - K.Real (Skipped)\n"
    "\t 13 - K.Other (Skipped)\n\n"
    "The following tests FAILED:\n"
    "\t 40 - X.Y (Failed)\n";

TEST(TestSummaryTest, OneLinePerPassAndAnOverallLine) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> logs;  // pass -> log; missing: no log
    // Gives the order of the output lines; the map of logs is sorted by name and would put asan
    // before release.
    std::vector<std::string> passes;
    std::string out;
    int status;
  };
  // The totals add up over the passes: 3 + 70 + 3 = 76 tests in the second case. In the third, a
  // log without results and a missing log both count as without results, which gives FAILED and
  // status 1 even with 0 failed tests.
  const Case cases[] = {
      {"all passed",
       {{"release", kPassed}, {"asan", kPassed}},
       {"release", "asan"},
       "release:     3 tests, 0 failed, 0 skipped (12.50 s)\n"
       "asan:        3 tests, 0 failed, 0 skipped (12.50 s)\n"
       "overall:     6 tests, 0 failed, 0 skipped in 2 passes: PASSED\n",
       0},
      {"failures and skips add up",
       {{"release", kPassed}, {"asan", kFailedAndSkipped}, {"tsan", kPassed}},
       {"release", "asan", "tsan"},
       "release:     3 tests, 0 failed, 0 skipped (12.50 s)\n"
       "asan:        70 tests, 2 failed, 2 skipped (100.02 s)\n"
       "tsan:        3 tests, 0 failed, 0 skipped (12.50 s)\n"
       "overall:     76 tests, 2 failed, 2 skipped in 3 passes: FAILED\n",
       1},
      {"a pass that never got to its tests",
       {{"release", kPassed}, {"asan", "make: *** [Makefile] Error 2\n"}},
       {"release", "asan", "tsan"},
       "release:     3 tests, 0 failed, 0 skipped (12.50 s)\n"
       "asan:        did not run its tests (see the output above)\n"
       "tsan:        did not run its tests (see the output above)\n"
       "overall:     3 tests, 0 failed, 0 skipped in 3 passes, 2 without results: FAILED\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // mkdtemp writes the final name over the X characters, so this has to be a writable array. A
    // new directory for each case keeps the logs of an earlier one out.
    char tmpl[] = "/tmp/brannow-summary-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    // The temporary stream is closed at the end of the statement, so each log is complete on disk
    // before the script starts.
    for (const auto& [pass, log] : c.logs) std::ofstream(dir + "/" + pass + ".log") << log;
    std::vector<std::string> args = {dir};
    args.insert(args.end(), c.passes.begin(), c.passes.end());
    ServiceProcess p(std::string(BRANNOW_SOURCE_DIR) + "/scripts/test-summary", args, {});
    EXPECT_EQ(p.RunToEnd(20s), c.status) << p.Stderr();
    // Compares the whole output, column padding and last newline included.
    EXPECT_EQ(p.Stdout(), c.out);
    // Reached after a mismatch too, because the checks above are EXPECT and do not leave the test.
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace brannow::testing
