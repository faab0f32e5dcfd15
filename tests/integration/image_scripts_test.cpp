// The scripts the container build runs: scripts/fetch-kubectl (download and
// SHA-256 check, here from file:// URLs) and scripts/assemble-rootfs (the
// image's whole file system, run in a chroot when the test may).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "core/process.h"
#include "core/strings.h"
#include "core/version.h"
#include "testing/files.h"
#include "testing/recording_http_server.h"
#include "testing/service_process.h"

namespace brannow::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;

// Runs the image build's shell scripts as child processes on files in temporary directories, and
// judges them by exit status, error text and what they leave on disk. Helpers locate a script in
// the source tree, compute expected digests and write input files; the Dockerfile is checked as
// text, without a build. The root file system test also needs the programs already built in
// BRANNOW_BINARY_DIR, and keeps its chroot steps for the end, so that a skip there comes after the
// other checks.
std::string Script(const std::string& name) {
  return std::string(BRANNOW_SOURCE_DIR) + "/scripts/" + name;
}

// Hashes in-process with OpenSSL, so the expected digest does not come from the script under test.
// Each byte gives its high half first, 0xa5 becoming "a5", and the 32 bytes make 64 lower-case
// digits.
std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Creates missing parent directories first, since ofstream does not, and replaces any existing
// content. The temporary stream closes at the end of its statement, so a child process started
// afterwards reads the whole file.
void WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Owns a fresh directory and deletes the whole tree on destruction, which also covers a test that
// an ASSERT ends early. Code using the path must not outlive the object.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/brannow-image-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

constexpr const char* kBinary = "#!/bin/sh\necho release kubectl\n";

TEST(FetchKubectlTest, InstallsOnlyAVerifiedBinary) {
  const std::string good = Sha256Hex(kBinary);
  const std::string other = Sha256Hex("something else");
  const std::string upper = AsciiUpper(good);
  // One row of the table. The last two fields have defaults, so rows that don't concern the
  // checked-in list can leave them out; an empty pair of braces for pinned means no pin.
  struct Case {
    const char* name;
    std::string version, arch;
    std::optional<std::string> sum_file;  // the release's .sha256 (nullopt: none)
    std::optional<std::string> pinned;    // KUBECTL_SHA256
    std::string error;                    // empty: success
    std::string listed = "";              // the checked-in checksum file's text
    bool fromRelease = true;              // KUBECTL_SHA256_FROM_RELEASE=1
  };
  // The two leading spaces separate digest and name, so good + line is a complete list entry,
  // while "abc" + line has the right name but a malformed digest.
  const std::string line = "  v1.32.4/linux/amd64\n";
  // The rows also fix which digest counts. A pin decides even when the release's file disagrees,
  // and a listed digest beats the release's file. With neither, the release's file is accepted
  // just when fromRelease is set.
  const Case cases[] = {
      {"bare digest", "v1.32.4", "amd64", good, {}, ""},
      {"digest and file name", "v1.32.4", "amd64", good + "  kubectl\n", {}, ""},
      {"upper-case digest", "v1.32.4", "amd64", upper + "\n", {}, ""},
      {"wrong digest", "v1.32.4", "amd64", other, {}, "checksum mismatch"},
      {"no digest in the file",
       "v1.32.4",
       "amd64",
       "<html>moved</html>\n",
       {},
       "holds no SHA-256 digest"},
      {"empty checksum file", "v1.32.4", "amd64", "", {}, "holds no SHA-256 digest"},
      {"no checksum file", "v1.32.4", "amd64", std::nullopt, {}, ".sha256 failed"},
      {"no such release", "v9.9.9", "amd64", good, {}, "download of"},
      {"pin wins over the file", "v1.32.4", "amd64", other, good, ""},
      {"pin needs no file", "v1.32.4", "amd64", std::nullopt, good, ""},
      {"wrong pin", "v1.32.4", "amd64", good, other, "checksum mismatch"},
      {"malformed pin", "v1.32.4", "amd64", good, "abc", "must be 64 hexadecimal digits"},
      {"version without v", "1.32.4", "amd64", good, {}, "version must look like"},
      {"version with a path", "v1.32.4/../../x", "amd64", good, {}, "version must look like"},
      {"unknown architecture", "v1.32.4", "x86", good, {}, "unsupported architecture"},
      {"no architecture", "v1.32.4", "", good, {}, "no architecture given"},
      // The checked-in list: the release's own file is neither needed nor read.
      {"listed digest", "v1.32.4", "amd64", std::nullopt, {}, "", "# c\n" + good + line, false},
      {"listed digest wins over the release's",
       "v1.32.4",
       "amd64",
       other,
       {},
       "",
       good + line,
       true},
      {"listed digest that does not match",
       "v1.32.4",
       "amd64",
       good,
       {},
       "checksum mismatch",
       other + line,
       false},
      {"listed for another architecture",
       "v1.32.4",
       "amd64",
       good,
       {},
       "no checksum for",
       good + "  v1.32.4/linux/arm64\n",
       false},
      {"malformed listed digest",
       "v1.32.4",
       "amd64",
       good,
       {},
       "holds no SHA-256 digest",
       "abc" + line,
       false},
      {"nothing listed, no pin, the release's file not trusted",
       "v1.32.4",
       "amd64",
       good,
       {},
       "no checksum for v1.32.4/linux/amd64",
       "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string release = dir.Path() + "/release";
    // The release tree holds this one version and architecture whatever the row asks for, so
    // v9.9.9 finds nothing to download.
    const std::string bin = release + "/v1.32.4/bin/linux/amd64/kubectl";
    WriteFile(bin, kBinary);
    // nullopt leaves the file out and an empty string writes an empty one; the two must fail with
    // different messages.
    if (c.sum_file) WriteFile(bin + ".sha256", *c.sum_file);
    const std::string destDir = dir.Path() + "/out";
    fs::create_directories(destDir);
    const std::string dest = destDir + "/kubectl";
    // Old content at the destination separates the outcomes: success has to replace it, failure
    // has to leave it as it was.
    WriteFile(dest, "previous");

    const std::string listed = dir.Path() + "/kubectl.sha256";
    WriteFile(listed, c.listed);
    Env env = {{"KUBECTL_BASE_URL", "file://" + release},
               {"KUBECTL_SHA256", c.pinned},
               {"KUBECTL_SHA256_FILE", listed},
               {"KUBECTL_SHA256_FROM_RELEASE",
                c.fromRelease ? std::optional<std::string>("1") : std::nullopt}};
    ServiceProcess p(Script("fetch-kubectl"), {c.version, c.arch, dest}, env);
    int status = p.RunToEnd(30s);
    if (c.error.empty()) {
      EXPECT_EQ(status, 0) << p.Stderr();
      EXPECT_EQ(ReadFileContents(dest), kBinary);
      // WriteFile created the destination without execute permission, so finding 0755 here shows
      // that the script sets the mode itself.
      struct stat st {};
      ASSERT_EQ(stat(dest.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0755u);
    } else {
      EXPECT_EQ(status, 1) << p.Stderr();
      EXPECT_NE(p.Stderr().find(c.error), std::string::npos) << p.Stderr();
      EXPECT_EQ(ReadFileContents(dest), "previous") << "a failed fetch leaves DEST alone";
    }
    // No partial download is left beside DEST.
    auto entries = std::distance(fs::directory_iterator(destDir), fs::directory_iterator());
    EXPECT_EQ(entries, 1);
  }
}

// The image's default kubectl has its digest checked in for both platforms,
// the base image is pinned by digest, and TARGETARCH has no fallback.
TEST(DockerfileTest, PinsDigestsAndLabelsTheImage) {
  const std::string dockerfile = ReadFileContents(std::string(BRANNOW_SOURCE_DIR) + "/Dockerfile");
  std::smatch m;
  // The newlines on both sides make the pattern match a whole ARG line. The captured version then
  // drives the lookup in the checksum list, so raising it in the Dockerfile without adding both
  // digests fails here.
  ASSERT_TRUE(
      std::regex_search(dockerfile, m, std::regex(R"(\nARG KUBECTL_VERSION=(v[0-9.]+)\n)")));
  const std::string version = m[1];
  const std::string sums = ReadFileContents(Script("kubectl.sha256"));
  for (const char* arch : {"amd64", "arm64"}) {
    EXPECT_TRUE(std::regex_search(
        sums, std::regex("(^|\n)[0-9a-f]{64}  " + version + "/linux/" + arch + "\n")))
        << version << "/" << arch;
  }
  EXPECT_TRUE(std::regex_search(
      dockerfile, std::regex(R"(\nARG DEBIAN_IMAGE=debian:12-slim@sha256:[0-9a-f]{64}\n)")));
  EXPECT_EQ(dockerfile.find("TARGETARCH:-"), std::string::npos) << "no silent default";
  for (const char* label : {"version", "revision", "source", "licenses"}) {
    // The label's value must start with a variable reference, which rules out a fixed text in the
    // Dockerfile.
    EXPECT_NE(dockerfile.find(std::string("org.opencontainers.image.") + label + "=\"${"),
              std::string::npos)
        << label;
  }
  // Every FROM names a pinned argument, a stage or scratch.
  std::istringstream in(dockerfile);
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 can match at the start alone, which makes it a prefix test. The check
    // below uses it too, so a stage name may follow the base image, while scratch must be the
    // entire line.
    if (line.rfind("FROM ", 0) != 0) continue;
    EXPECT_TRUE(line.rfind("FROM ${DEBIAN_IMAGE}", 0) == 0 || line == "FROM scratch") << line;
  }
}

// build-image: BuildKit for both platforms, the labels' values, and no
// build at all without buildx. A fake docker records what it is asked.
TEST(BuildImageTest, BuildsBothPlatformsWithBuildKitOrNothing) {
  TempDir dir;
  const std::string bin = dir.Path() + "/bin";
  const std::string log = dir.Path() + "/docker.log";
  // The fake answers "buildx version" with status 0 unless NO_BUILDX is set. Any other call writes
  // its arguments to the log, one per line, so the log's existence shows that something beyond the
  // version query was asked.
  WriteFile(bin + "/docker",
            "#!/bin/sh\n"
            "if [ \"$1 $2\" = \"buildx version\" ]; then [ -z \"$NO_BUILDX\" ]; exit $?; fi\n"
            "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                log + "\"\n");
  chmod((bin + "/docker").c_str(), 0755);
  // The fake's directory comes first, so it is found before a real docker, and the rest of PATH
  // still provides the tools the script needs.
  const std::string path = bin + ":" + std::getenv("PATH");
  struct Case {
    const char* name;
    Env env;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"defaults", {}, 0, ""},
      {"no buildx", {{"NO_BUILDX", "1"}}, 1, "docker buildx (BuildKit) is missing"},
      {"a platform without kubectl",
       {{"PLATFORMS", "linux/amd64,linux/386"}},
       1,
       "unsupported platform \"linux/386\""},
      {"a kubectl version without digests",
       {{"KUBECTL_VERSION", "v1.99.0"}},
       1,
       "holds no digest for kubectl v1.99.0/linux/amd64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The successful case leaves a log behind; without this removal the next case would find it
    // and seem to have built something.
    std::filesystem::remove(log);
    Env env = c.env;
    env["PATH"] = path;
    ServiceProcess p(Script("build-image"), {"registry.example.com/brannow:1.0.0", "--push"}, env);
    EXPECT_EQ(p.RunToEnd(30s), c.status) << p.Stderr();
    if (c.status != 0) {
      EXPECT_NE(p.Stderr().find(c.error), std::string::npos) << p.Stderr();
      EXPECT_FALSE(fs::exists(log)) << "nothing may be built";
      continue;
    }
    const std::string args = ReadFileContents(log);
    // With one argument per line, the newlines in each piece pin down whole arguments and their
    // order. The last piece requires --push to follow the tag and the source directory to come
    // right after it. The pieces for REVISION and KUBECTL_VERSION leave the value open, so
    // "unknown" is excluded separately below.
    for (const std::string& piece :
         {std::string("buildx\nbuild\n--platform\nlinux/amd64,linux/arm64\n"),
          std::string("--build-arg\nVERSION=") + Version() + "\n",
          std::string("--build-arg\nREVISION="), std::string("--build-arg\nKUBECTL_VERSION=v"),
          std::string("-t\nregistry.example.com/brannow:1.0.0\n--push\n" BRANNOW_SOURCE_DIR
                      "\n")}) {
      EXPECT_NE(args.find(piece), std::string::npos) << piece << "\n" << args;
    }
    EXPECT_EQ(args.find("REVISION=unknown"), std::string::npos) << args;
  }
}

TEST(FetchKubectlTest, ArgumentsAreChecked) {
  ServiceProcess none(Script("fetch-kubectl"), {}, {});
  EXPECT_EQ(none.RunToEnd(30s), 1);
  EXPECT_NE(none.Stderr().find("usage: fetch-kubectl VERSION ARCH DEST"), std::string::npos);
  ServiceProcess noDir(Script("fetch-kubectl"), {"v1.32.4", "amd64", "/nonexistent/dir/kubectl"},
                       {{"KUBECTL_BASE_URL", "file:///nonexistent"}});
  EXPECT_EQ(noDir.RunToEnd(30s), 1);
  EXPECT_NE(noDir.Stderr().find("does not exist"), std::string::npos) << noDir.Stderr();
}

// Over HTTP: the download follows redirects, but only to HTTPS, so a
// redirect cannot move it to plain HTTP (or any other scheme).
TEST(FetchKubectlTest, RedirectsMustStayOnHTTPS) {
  RecordingHTTPServer server;
  const std::string good = Sha256Hex(kBinary);
  // The moved paths would serve the right binary and a matching digest, so following the redirect
  // would succeed. A failure therefore comes from refusing the plain HTTP target, not from bad
  // content. For example, /release/v1.32.4/bin/linux/amd64/kubectl is sent on to
  // /moved/release/v1.32.4/bin/linux/amd64/kubectl.
  server.RespondWith([&](const RecordedRequest& req) {
    CannedResponse r;
    if (req.target.rfind("/moved/", 0) == 0) {
      r.body = req.target.ends_with(".sha256") ? good : kBinary;
    } else {
      r.status = 302;
      r.headers = {{"Location", server.URL() + "/moved" + req.target}};
    }
    return r;
  });
  TempDir dir;
  const std::string dest = dir.Path() + "/kubectl";
  ServiceProcess p(Script("fetch-kubectl"), {"v1.32.4", "amd64", dest},
                   {{"KUBECTL_BASE_URL", server.URL() + "/release"}, {"KUBECTL_SHA256", {}}});
  EXPECT_EQ(p.RunToEnd(30s), 1) << p.Stderr();
  EXPECT_NE(p.Stderr().find("download of " + server.URL() +
                            "/release/v1.32.4/bin/linux/amd64/"
                            "kubectl failed"),
            std::string::npos)
      << p.Stderr();
  EXPECT_FALSE(fs::exists(dest));
  // The redirect target was never fetched.
  for (const auto& req : server.Requests())
    EXPECT_EQ(req.target.rfind("/moved/", 0), std::string::npos);
}

// Looks for the .symtab section, which stripping removes, in readelf's section list. If readelf
// fails, its empty output would look like a stripped file, so the error check is what exposes
// that.
bool Stripped(const std::string& path) {
  ProcessSpec spec;
  spec.program = "readelf";
  spec.args = {"-S", "-W", path};
  ProcessResult r = RunProcess(Context::Background(), spec);
  EXPECT_FALSE(r.err) << r.stderr_text;
  return r.stdout_text.find(".symtab") == std::string::npos;
}

TEST(AssembleRootfsTest, HoldsTheProgramsAndNothingToRunBeyondThem) {
  TempDir dir;
  const std::string kubectl = dir.Path() + "/kubectl";
  WriteFile(kubectl, kBinary);
  chmod(kubectl.c_str(), 0755);
  const std::string root = dir.Path() + "/root";
  ServiceProcess p(Script("assemble-rootfs"), {root, BRANNOW_BINARY_DIR, kubectl},
                   {{"KUBECTL_VERSION", "v1.32.4"}});
  ASSERT_EQ(p.RunToEnd(60s), 0) << p.Stderr();

  for (const char* prog : {"brannow", "brannowctl"}) {
    std::string path = root + "/usr/local/bin/" + prog;
    ASSERT_TRUE(fs::exists(path)) << prog;
    EXPECT_TRUE(Stripped(path)) << prog;
  }
  // An exact comparison: unlike the two programs above, kubectl must arrive unaltered.
  EXPECT_EQ(ReadFileContents(root + "/usr/local/bin/kubectl"), kBinary);
  // The image's process 1, a static program.
  EXPECT_EQ(ReadFileContents(root + "/usr/local/bin/tini"),
            ReadFileContents("/usr/bin/tini-static"));
  EXPECT_EQ(ReadFileContents(root + "/app/api/openapi.yaml"),
            ReadFileContents(std::string(BRANNOW_SOURCE_DIR) + "/api/openapi.yaml"));
  EXPECT_EQ(ReadFileContents(root + "/etc/ssl/certs/ca-certificates.crt"),
            ReadFileContents("/etc/ssl/certs/ca-certificates.crt"));
  // Where OpenSSL looks for the trusted roots of TLS peers (NATS, registry).
  EXPECT_EQ(ReadFileContents(root + X509_get_default_cert_file()),
            ReadFileContents("/etc/ssl/certs/ca-certificates.crt"))
      << X509_get_default_cert_file();
  EXPECT_NE(ReadFileContents(root + "/etc/passwd").find("brannow:x:10001:10001:"),
            std::string::npos);
  EXPECT_TRUE(fs::is_directory(root + "/workspace"));

  // The bill of materials: what the static link hides, with Debian versions.
  const auto sbom =
      boost::json::parse(ReadFileContents(root + "/usr/share/doc/brannow/sbom.spdx.json"));
  EXPECT_EQ(sbom.at("spdxVersion"), "SPDX-2.3");
  std::map<std::string, std::string> packages;
  for (const auto& pkg : sbom.at("packages").as_array()) {
    // Indexing a name that is absent later yields an empty string, so a package missing from the
    // list fails the version comparisons instead of crashing the test.
    packages[std::string(pkg.at("name").as_string())] = pkg.at("versionInfo").as_string();
  }
  EXPECT_EQ(packages["brannow"], Version());
  // The script was given v1.32.4; the bill of materials has to hold the version without its v.
  EXPECT_EQ(packages["kubectl"], "1.32.4");
  // libc6 is loaded in every build; zlib is linked from its archive in every
  // build; the release build (BRANNOW_STATIC) takes OpenSSL, Boost and
  // libyaml from their archives too, the others name their shared packages.
  for (const char* name : {"libc6", "zlib1g-dev", "tini"}) {
    // This format prints the version with no newline, so the output compares directly with the
    // entry. The expected versions come from the machine running the test.
    ServiceProcess q("/usr/bin/dpkg-query", {"-W", "-f", "${Version}", name}, {});
    ASSERT_EQ(q.RunToEnd(20s), 0) << name;
    EXPECT_EQ(packages[name], q.Stdout()) << name;
  }
  EXPECT_TRUE(packages.count("libssl-dev") || packages.count("libssl3")) << "OpenSSL";
  EXPECT_TRUE(packages.count("libyaml-dev") || packages.count("libyaml-0-2")) << "libyaml";
  EXPECT_TRUE(packages.count("libboost1.81-dev")) << "Boost headers";
  // The mask drops special bits such as the sticky bit, so both 0777 and 1777 pass.
  EXPECT_EQ(fs::status(root + "/tmp").permissions() & fs::perms::all, fs::perms::all);

  // Executables are the three programs and the dynamic loader; the rest are
  // shared libraries and data. No shell, no tools.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Symlinks are passed over first because is_regular_file follows them, and an absolute target
    // would resolve on the host instead of inside the tree.
    if (e.is_symlink() || !e.is_regular_file()) continue;
    // Cutting off the root's length keeps the leading slash, so a file reads as its path in the
    // image, such as /usr/local/bin/tini.
    std::string rel = e.path().string().substr(root.size());
    std::string name = e.path().filename().string();
    bool executable = (e.status().permissions() & fs::perms::owner_exec) != fs::perms::none;
    bool program = rel.rfind("/usr/local/bin/", 0) == 0;
    // Matches ".so" anywhere in the name, which covers versioned files such as libc.so.6 and
    // loaders such as ld-linux-x86-64.so.2.
    bool library = name.find(".so") != std::string::npos;
    EXPECT_TRUE(program || library || rel.rfind("/etc/", 0) == 0 || rel.rfind("/app/", 0) == 0 ||
                rel == "/usr/share/doc/brannow/sbom.spdx.json")
        << rel;
    if (executable) {
      EXPECT_TRUE(program || library) << rel;
    }
  }
  EXPECT_FALSE(fs::exists(root + "/bin/sh"));
  EXPECT_FALSE(fs::exists(root + "/usr/bin"));

  // Refuses to mix into an existing tree.
  ServiceProcess again(Script("assemble-rootfs"), {root, BRANNOW_BINARY_DIR, kubectl}, {});
  EXPECT_EQ(again.RunToEnd(60s), 1);
  EXPECT_NE(again.Stderr().find("is not empty"), std::string::npos);

#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "sanitizer runtimes need /proc, which the bare tree lacks";
#else
  // GTEST_SKIP returns from the test, so without root the checks above have still run and just the
  // chroot part is left out.
  if (geteuid() != 0) GTEST_SKIP() << "chroot needs root";
  // The programs run inside the tree with nothing from the host.
  ServiceProcess version("/usr/sbin/chroot", {root, "/usr/local/bin/brannowctl", "--version"},
                         {{"PATH", "/usr/local/bin"}});
  ASSERT_EQ(version.RunToEnd(30s), 0) << version.Stderr();
  EXPECT_EQ(version.Stdout(),
            std::string("brannowctl ") + Version() + " (commit " + Commit() + ")\n");
  // The service, under tini as the image starts it, gets as far as
  // connecting to NATS (nothing listens there); tini passes its status on.
  ServiceProcess svc("/usr/sbin/chroot",
                     {root, "/usr/local/bin/tini", "-s", "--", "/usr/local/bin/brannow"},
                     {{"PATH", "/usr/local/bin"}, {"NATS_URL", "nats://127.0.0.1:1"}});
  // The status 1 comes from the service and reaches the test through tini. The message shows that
  // the service loaded and started inside the bare tree before the connection failed.
  EXPECT_EQ(svc.RunToEnd(30s), 1) << svc.Stderr();
  EXPECT_NE(svc.Stderr().find("failed to connect to NATS: "), std::string::npos) << svc.Stderr();
#endif
}

}  // namespace
}  // namespace brannow::testing
