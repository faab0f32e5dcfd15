// scripts/check-naming and scripts/check-includes on small trees of their
// own: a clean tree passes, and each planted fault fails with a line that
// names the file, the line and what is wrong.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/service_process.h"

namespace brannow::testing {
namespace {

using namespace std::chrono_literals;

struct CheckRun {
  int rc;
  std::string out;
};

CheckRun Check(const std::string& script, const TempDir& tree) {
  ServiceProcess p("/usr/bin/python3",
                   {std::string(BRANNOW_SOURCE_DIR) + "/scripts/" + script, tree.Path()}, {});
  int rc = p.RunToEnd(30s);
  return {rc, p.Stdout() + p.Stderr()};
}

void Put(const TempDir& tree, const std::string& rel, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(tree.Path() + "/" + rel).parent_path());
  tree.Write(rel, text);
}

// A file in the conventions' form, with a little of everything the naming
// check reads.
constexpr char kCleanHeader[] = R"(// A well-named module.
#pragma once

#include <string>

namespace brannow::nats {

constexpr int kMaxThings = 3;

enum class ConnState { kConnected, kClosed };

struct ConnectOptions {
  int max_pings_out = 2;
  std::string ca_file;  // camelCase in a comment is fine, "and in a fooBar_ text" too
};

class TLSStream {
 public:
  Error Close();
  const std::string& Data() const { return data_; }
  size_t size() const { return data_.size(); }

 private:
  std::string data_;
  int read_count_ = 0;
};

Result<std::vector<std::string>> ParseServerURLs(std::string_view urls);

}  // namespace brannow::nats
)";

constexpr char kCleanSource[] = R"(#include "nats/tls.h"

#include <tuple>

namespace brannow::nats {

Result<std::vector<std::string>> ParseServerURLs(std::string_view urls) {
  auto natsURL = std::string(urls);
  std::ignore = Flush();  // nothing to report here
  return {};
}

TEST(ServerURLsTest, ReadsACommaSeparatedList) {}

}  // namespace brannow::nats
)";

TEST(CheckNamingTest, ACleanTreePassesAndEachPlantedFaultFails) {
  {
    TempDir tree("check-naming");
    Put(tree, "src/nats/tls.h", kCleanHeader);
    Put(tree, "src/nats/tls.cpp", kCleanSource);
    CheckRun r = Check("check-naming", tree);
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(r.out, "");
  }
  struct Case {
    const char* name;
    std::string file;
    std::string text;
    std::string expected;  // part of the report
  } cases[] = {
      {"initialism", "src/nats/a.h", "class TlsStream;\n", "src/nats/a.h:1: TlsStream"},
      {"initialism in a test name", "tests/nats/a_test.cpp", "TEST(ServerUrlsTest, Reads) {}\n",
       "Urls"},
      {"type in lower camel", "src/core/a.h", "struct fooBar {\n};\n", "type fooBar"},
      {"function in lower camel", "src/core/a.cpp", "int parseThing(int x) {\n  return x;\n}\n",
       "function parseThing"},
      {"method declared in lower camel", "src/core/a.h",
       "class A {\n public:\n  Error sendAll(int n);\n};\n", "function sendAll"},
      {"constant without k", "src/core/a.cpp", "constexpr int maxThings = 3;\n",
       "constant maxThings"},
      {"enumerator without k", "src/core/a.h", "enum class Mode { kOn, off };\n", "enumerator off"},
      {"plain enum", "src/core/a.h", "enum Mode { kOn };\n", "enum class"},
      {"private member in camel case", "src/core/a.h",
       "class A {\n private:\n  int readCount_ = 0;\n};\n", "member readCount_"},
      {"struct field in camel case", "src/core/a.h",
       "struct Options {\n  int outputLimit = 0;\n};\n", "field Options::outputLimit"},
      {"local with an underscore", "src/core/a.cpp", "void F() {\n  auto read_count = 1;\n}\n",
       "local read_count"},
      {"test name with an underscore", "tests/core/a_test.cpp", "TEST(Thing, Reads_Bytes) {}\n",
       "test name Reads_Bytes"},
      {"benchmark name", "bench/a_bench.cpp", "BENCHMARK(BM_read_bytes);\n",
       "benchmark BM_read_bytes"},
      {"void discard", "src/core/a.cpp", "void F() {\n  (void)Flush();\n}\n", "(void) discard"},
      {"discard without a reason", "src/core/a.cpp", "void F() {\n  std::ignore = Flush();\n}\n",
       "std::ignore without a comment"},
      {"macro in a header", "src/core/a.h", "#define BRANNOW_X 1\n", "headers define no macro"},
      {"file name", "src/core/TlsStream.h", "#pragma once\n", "file name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tree("check-naming");
    Put(tree, "src/nats/tls.h", kCleanHeader);
    Put(tree, c.file, c.text);
    CheckRun r = Check("check-naming", tree);
    EXPECT_EQ(r.rc, 1) << r.out;
    EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
  }
}

constexpr char kLayers[] = R"(# Architecture

<!-- layers -->
| folder | may include |
|---|---|
| core | - |
| nats | core |
| http | core |
| servicekit | nats, http |
<!-- /layers -->
)";

TEST(CheckIncludesTest, IncludesDownTheLayersPassAndOthersFail) {
  auto tree = [](const std::string& layers) {
    auto t = std::make_unique<TempDir>("check-includes");
    Put(*t, "docs/architecture.md", layers);
    Put(*t, "src/core/error.h", "#pragma once\n#include <string>\n");
    Put(*t, "src/nats/conn.h", "#pragma once\n#include \"core/error.h\"\n#include \"nats/x.h\"\n");
    Put(*t, "src/http/client.h", "#pragma once\n#include \"core/error.h\"\n");
    // Through nats and http, servicekit reaches core too.
    Put(*t, "src/servicekit/run.cpp",
        "#include \"core/error.h\"\n#include \"nats/conn.h\"\n#include \"http/client.h\"\n");
    return t;
  };
  {
    auto t = tree(kLayers);
    CheckRun r = Check("check-includes", *t);
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(r.out, "");
  }
  struct Case {
    const char* name;
    std::string file;
    std::string text;
    std::string expected;
  } cases[] = {
      {"upward", "src/core/log.cpp", "#include <vector>\n#include \"nats/conn.h\"\n",
       "src/core/log.cpp:2: core includes nats/conn.h"},
      {"sideways", "src/http/server.cpp", "#include \"nats/conn.h\"\n",
       "http includes nats/conn.h"},
      {"a folder the table lacks", "src/extra/a.cpp", "#include \"core/error.h\"\n",
       "src/extra: not in the layer table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = tree(kLayers);
    Put(*t, c.file, c.text);
    CheckRun r = Check("check-includes", *t);
    EXPECT_EQ(r.rc, 1) << r.out;
    EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
  }
  {
    SCOPED_TRACE("no table");
    auto t = tree("# Architecture\n");
    CheckRun r = Check("check-includes", *t);
    EXPECT_EQ(r.rc, 2) << r.out;
    EXPECT_NE(r.out.find("no layer table"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace brannow::testing
