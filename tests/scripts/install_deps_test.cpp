// scripts/install-deps on a machine where it cannot install: not root and no
// sudo. The tools it asks are replaced by small scripts on a PATH of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/fake_kubectl.h"
#include "testing/service_process.h"

namespace brannow::testing {
namespace {

using namespace std::chrono_literals;

class InstallDepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The real tools the script needs, by link; no sudo, no apt-get.
    for (const char* tool : {"bash", "env", "grep"}) {
      for (const char* dir : {"/usr/bin", "/bin"}) {
        std::string real = std::string(dir) + "/" + tool;
        if (std::filesystem::exists(real)) {
          std::filesystem::create_symlink(real, bin.Path() + "/" + tool);
          break;
        }
      }
    }
    bin.Write("id", "#!/bin/sh\necho 1000\n", 0755);
    // Every package reported as not installed; kubectl present.
    bin.Write("dpkg-query", "#!/bin/sh\nexit 1\n", 0755);
    bin.Write("kubectl", "#!/bin/sh\nexit 0\n", 0755);
    bin.Write("apt-get", "#!/bin/sh\necho apt-get ran >&2\nexit 0\n", 0755);
  }

  int Run(std::vector<std::string> args) {
    proc = std::make_unique<ServiceProcess>(
        std::string(BRANNOW_SOURCE_DIR) + "/scripts/install-deps", std::move(args),
        std::map<std::string, std::optional<std::string>>{{"PATH", bin.Path()}});
    return proc->RunToEnd(30s);
  }

  KubeTempDir bin;
  std::unique_ptr<ServiceProcess> proc;
};

TEST_F(InstallDepsTest, WithoutRootOrSudoItNamesThePackagesAndTheCommand) {
  int rc = Run({});
  EXPECT_EQ(rc, 1) << proc->Stderr();
  const std::string err = proc->Stderr();
  EXPECT_NE(err.find("missing Debian packages: build-essential cmake"), std::string::npos) << err;
  EXPECT_NE(err.find("libyaml-dev"), std::string::npos) << err;
  EXPECT_NE(
      err.find("apt-get update && apt-get install -y --no-install-recommends build-essential"),
      std::string::npos)
      << err;
  EXPECT_EQ(err.find("apt-get ran"), std::string::npos) << err;
  EXPECT_EQ(err.find("command not found"), std::string::npos) << err;
}

TEST_F(InstallDepsTest, FuzzAddsTheCompilerRuntime) {
  EXPECT_EQ(Run({"--fuzz"}), 1);
  EXPECT_NE(proc->Stderr().find("libclang-rt-14-dev"), std::string::npos) << proc->Stderr();
  EXPECT_EQ(Run({"--bogus"}), 2);
}

}  // namespace
}  // namespace brannow::testing
