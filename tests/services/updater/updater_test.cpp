/*
 * Checks the update path from its parts to the whole: minisign signatures, manifest and version
 * parsing, the executable guard, and the commands that join them. The command rules run against a
 * scripted service, which UpdateCommands obtains through a factory, so outcomes, log lines and the
 * number of builds can be observed without a network. The last large test replaces the script with
 * the real HTTP service, a loopback server and a file signed on the spot. There the data passes
 * from manifest to download, signature check, guard and finally the replaced file. The signature
 * tests need the minisign program, and the guard and end-to-end tests read /bin/true from the
 * machine.
 */
#include "services/updater/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/atomic_file.hpp"
#include "services/updater/installer_guard.hpp"
#include "services/updater/manifest.hpp"
#include "services/updater/minisign.hpp"
#include "tavix_test/child_process.hpp"
#include "tavix_test/http_server.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/precondition.hpp"
#include "tavix_test/temp_dir.hpp"

namespace tavix::updater {
namespace {

using test::read_text;
using test::write_text;

// A throw-away minisign key pair made by the real minisign tool, and files
// signed with it in both signature forms.
class MinisignFixture : public test::TempDirTest {
 protected:
  void SetUp() override {
    // Keys and signatures are made by the external tool, so without it there is nothing for these
    // tests to check.
    if (test::find_in_path("minisign").empty()) TAVIX_PRECONDITION_MISSING("minisign is not installed");
    make_key_pair("key");
    pub_ = read_text(dir() / "key.pub");
  }
  // `name`.pub and `name`.sec, with no password.
  void make_key_pair(const std::string& name) {
    const auto made = test::run_program({"minisign", "-G", "-W", "-f", "-p", (dir() / (name + ".pub")).string(), "-s",
                                         (dir() / (name + ".sec")).string()});
    ASSERT_TRUE(made.ok()) << made.output;
  }
  // Writes the bytes to `name` in the temporary folder, signs them and returns the text of the
  // .minisig file. It signs with key.sec even after another pair was made. The tool's result is
  // checked with EXPECT because ASSERT cannot be used in a function that returns a value.
  std::string sign(const std::string& name, const std::string& bytes, bool legacy,
                   const std::string& comment = "tavix 9.9.9") {
    write_text(dir() / name, bytes);
    std::vector<std::string> args = {"minisign", "-S"};
    // Without -l the tool signs a hash of the file; with it, the file's bytes themselves.
    if (legacy) args.push_back("-l");
    args.insert(args.end(), {"-s", (dir() / "key.sec").string(), "-t", comment, "-m", (dir() / name).string()});
    const auto signed_ = test::run_program(args);
    EXPECT_TRUE(signed_.ok()) << name << ": " << signed_.output;
    return read_text(dir() / (name + ".minisig"));
  }
  std::string pub_;
};

TEST_F(MinisignFixture, VerifiesBothFormsAndRefusesEveryTampering) {
  auto key = parse_public_key(pub_);
  ASSERT_TRUE(key.has_value()) << key.error();
  const std::string file = "the update bytes\n";
  for (bool legacy : {false, true}) {
    std::string sig = sign(legacy ? "legacy.bin" : "hashed.bin", file, legacy);
    auto parsed = parse_signature(sig);
    ASSERT_TRUE(parsed.has_value());
    // The form is read from the signature text, so the caller does not have to say which one was
    // used.
    EXPECT_EQ(parsed->prehashed, !legacy);
    auto ok = verify(*key, sig, file);
    ASSERT_TRUE(ok.has_value()) << ok.error();
    // On success verify returns the trusted comment, so a caller receives it after it was checked.
    EXPECT_EQ(*ok, "tavix 9.9.9");

    EXPECT_EQ(verify(*key, sig, file + "x").error(), "signature does not match the file");
    std::string comment_changed = sig;
    // The replacement has the same 11 characters in length, and the file and its own signature are
    // untouched. The refusal can therefore come from nothing but the second signature, which
    // covers the comment.
    comment_changed.replace(comment_changed.find("tavix 9.9.9"), 11, "tavix 9.9.8");
    EXPECT_EQ(verify(*key, comment_changed, file).error(), "trusted comment signature does not match");
  }
  // Another key pair: the key id check refuses before any signature math.
  make_key_pair("other");
  auto other = parse_public_key(read_text(dir() / "other.pub"));
  ASSERT_TRUE(other.has_value());
  // sign() used key.sec, so the signature is a good one, made by a key other than the one given
  // here.
  EXPECT_EQ(verify(*other, sign("x.bin", file, false), file).error(), "signature was made with a different key");
  EXPECT_FALSE(verify(*key, "not a signature", file).has_value());
  EXPECT_FALSE(parse_public_key("RWQ=").has_value());
}

TEST(Manifest, ParsesAndComparesVersions) {
  auto m = parse_manifest(R"({"version":"1.4.0","extra":1,"platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})");
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->platforms.at("linux-x86_64").url, "u");
  // The version must be a string that parses as a version, and it may appear once. The unknown key
  // "extra" above is accepted.
  EXPECT_FALSE(parse_manifest(R"({"version":1,"platforms":{}})").has_value());
  EXPECT_FALSE(parse_manifest(R"({"version":"x","platforms":{}})").has_value());
  EXPECT_FALSE(parse_manifest(R"({"version":"1.0.0","version":"2.0.0","platforms":{}})").has_value());

  // The third value is the sign of the comparison. Numbers compare as numbers: 1.10.0 is above
  // 1.9.9 because 10 > 9, and alpha.2 is below alpha.10. A pre-release is below its release, while
  // a leading v and build data after + do not count.
  const std::tuple<const char*, const char*, int> order[] = {
      {"1.0.0", "1.0.0", 0},           {"1.0.1", "1.0.0", 1},        {"1.10.0", "1.9.9", 1},
      {"v2.0.0", "1.99.99", 1},        {"1.0.0-beta", "1.0.0", -1},  {"1.0.0-alpha.2", "1.0.0-alpha.10", -1},
      {"1.0.0-rc.1", "1.0.0-beta", 1}, {"1.0.0+build7", "1.0.0", 0},
  };
  for (auto [a, b, want] : order) EXPECT_EQ(compare_versions(a, b), want) << a << " vs " << b;
  // A version with two parts or a non-numeric part has no order at all. The answer is then empty
  // and not 0, which would read as equal.
  EXPECT_EQ(compare_versions("1.0", "1.0.0"), std::nullopt);
  EXPECT_EQ(compare_versions("1.0.x", "1.0.0"), std::nullopt);
}

// Makes the 64 bytes of a 64-bit ELF file header, zero except for the fields that the guard's
// cases vary. The two-byte fields are stored low byte first, so machine 62 becomes 0x3e, 0x00. For
// the type just the low byte is written, which is enough for the values 1 to 3 used here.
std::string elf_header(unsigned char cls, unsigned char data, std::uint16_t type, std::uint16_t machine) {
  std::string h(64, '\0');
  // The literal is split because E and F are hex digits: written as one, the escape \x7f would go
  // on and swallow them.
  h.replace(0, 4,
            "\x7f"
            "ELF");
  h[4] = static_cast<char>(cls);
  h[5] = static_cast<char>(data);
  h[16] = static_cast<char>(type & 0xff);
  h[18] = static_cast<char>(machine & 0xff);
  h[19] = static_cast<char>(machine >> 8);
  return h;
}

TEST(InstallerGuard, AcceptsOnlyX8664Executables) {
  // Each refused row is aimed at one property: length, word size, machine, file type or the
  // leading bytes. The 4096 characters show that being long enough does not help without the ELF
  // mark.
  const std::pair<std::string, bool> cases[] = {
      {elf_header(2, 1, 2, 62), true},                 // executable
      {elf_header(2, 1, 3, 62), true},                 // position-independent executable
      {elf_header(2, 1, 2, 62).substr(0, 63), false},  // 63 bytes
      {elf_header(1, 1, 2, 3), false},                 // 32-bit
      {elf_header(2, 1, 2, 183), false},               // aarch64
      {elf_header(2, 1, 1, 62), false},                // relocatable object
      {"MZ" + std::string(62, '\0'), false},           // a Windows executable
      {std::string(4096, 'x'), false},
  };
  for (const auto& [bytes, ok] : cases) {
    auto v = installer_guard(bytes);
    EXPECT_EQ(v.has_value(), ok);
    if (!v) {
      EXPECT_TRUE(v.error().starts_with("update is incompatible with")) << v.error();
    }
  }
  // A real linked program has to pass as well, not just headers made by hand. This expects the
  // tests to run on an x86-64 machine.
  auto real = read_file("/bin/true");
  ASSERT_TRUE(real.has_value());
  EXPECT_TRUE(installer_guard(*real).has_value());
}

// A scripted service for the command rules.
class FakeService final : public UpdaterService {
 public:
  expected<std::optional<AvailableUpdate>, CheckError> answer;
  // Empty means that the size is unknown, which the progress log shows as a question mark.
  std::optional<std::uint64_t> total;
  std::string bytes = elf_header(2, 1, 2, 62);
  int checks = 0;
  // Runs inside download(), before any progress is reported, so a test can act while a download is
  // under way.
  std::function<void()> during_download;
  expected<std::optional<AvailableUpdate>, CheckError> check() override {
    ++checks;
    return answer;
  }
  Result<std::string> download(const AvailableUpdate&,
                               const std::function<void(std::size_t, std::optional<std::uint64_t>)>& cb) override {
    if (during_download) during_download();
    // Reports two pieces, not running totals. The second is the remainder, so the pieces add up to
    // the full size for odd lengths too; 64 bytes give 32 and 32.
    cb(bytes.size() / 2, total);
    cb(bytes.size() - bytes.size() / 2, total);
    return bytes;
  }
  Result<void> install(const AvailableUpdate&, std::string_view) override { return {}; }
};

// Holds the log capture, the shared fake and the build counter for one test. The factory made
// below keeps a pointer to this object, so the harness has to outlive the commands.
struct Harness {
  test::LogCapture log;
  std::vector<std::string> lines() const { return log.messages("desktop_lib::updater"); }
  std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
  int builds = 0;
  UpdateCommands make(bool configured) {
    return UpdateCommands(configured, [this]() -> Result<std::unique_ptr<UpdaterService>> {
      ++builds;
      // Each build hands out a forwarding service over the shared fake.
      struct Forward final : UpdaterService {
        std::shared_ptr<FakeService> f;
        expected<std::optional<AvailableUpdate>, CheckError> check() override { return f->check(); }
        Result<std::string> download(
            const AvailableUpdate& u,
            const std::function<void(std::size_t, std::optional<std::uint64_t>)>& cb) override {
          return f->download(u, cb);
        }
        Result<void> install(const AvailableUpdate& u, std::string_view b) override { return f->install(u, b); }
      };
      // The commands own what the factory returns, so the fake itself is not handed over. Its
      // script and its count of checks then persist over several builds, and a test can change
      // them between commands.
      auto fw = std::make_unique<Forward>();
      fw->f = service;
      return std::unique_ptr<UpdaterService>(std::move(fw));
    });
  }
};

const AvailableUpdate kOffer{"2.0.0", "1.0.0", {"https://example.invalid/tavix", "sig"}};

TEST(UpdateCommands, UnconfiguredBuildIsUpToDateAndSaysSoOnce) {
  Harness h;
  auto cmds = h.make(false);
  EXPECT_EQ(status_json(cmds.check_compatible_update_available().value()), R"({"status":"up-to-date","version":null})");
  EXPECT_EQ(cmds.download_and_install_compatible_update().value(), UpdateStatus{});
  EXPECT_EQ(cmds.run_launch_update_check().value(), UpdateStatus{});
  // Three commands, one line: the notice is not repeated for each call.
  ASSERT_EQ(h.lines().size(), 1u);
  EXPECT_TRUE(h.lines()[0].starts_with("updater: no update endpoint configured in this build"));
  // Without an endpoint the factory is not called, so no service comes into being.
  EXPECT_EQ(h.builds, 0);
}

TEST(UpdateCommands, LaunchCheckRunsOnce) {
  Harness h;
  h.service->answer = std::optional<AvailableUpdate>(kOffer);
  auto cmds = h.make(true);
  auto first = cmds.run_launch_update_check();
  ASSERT_TRUE(first.has_value());
  // The first star unwraps the result, the second the optional that tells whether the launch check
  // ran.
  EXPECT_EQ(status_json(**first), R"({"status":"available","version":"2.0.0"})");
  // The second call succeeds with an empty optional, which is not the same as an up-to-date
  // status. The check count of 1 below confirms that the service was not asked again.
  EXPECT_EQ(cmds.run_launch_update_check().value(), std::nullopt);
  EXPECT_EQ(h.service->checks, 1);
  EXPECT_EQ(h.lines().back(), "updater: available 2.0.0 (current 1.0.0) -- waiting for explicit install");
}

TEST(UpdateCommands, CheckOutcomes) {
  Harness h;
  auto cmds = h.make(true);
  h.service->answer = std::optional<AvailableUpdate>{};
  EXPECT_EQ(cmds.check_compatible_update_available().value(), UpdateStatus{});
  // The true flag marks a manifest without an entry for this platform, which is logged and
  // reported as up to date. With false, as below, the same type becomes an error that keeps the
  // service's text.
  h.service->answer = unexpected(CheckError{true, "no entry"});
  EXPECT_EQ(cmds.check_compatible_update_available().value(), UpdateStatus{});
  EXPECT_EQ(h.lines().back(), "updater: no manifest entry for this platform; treating as up-to-date");
  h.service->answer = unexpected(CheckError{false, "the update endpoint answered status 500"});
  EXPECT_EQ(cmds.check_compatible_update_available().error(),
            "update check failed: the update endpoint answered status 500");
}

TEST(UpdateCommands, InstallLogsProgressGuardsAndAllowsOneDownload) {
  Harness h;
  h.service->answer = std::optional<AvailableUpdate>(kOffer);
  auto cmds = h.make(true);
  EXPECT_EQ(status_json(cmds.download_and_install_compatible_update().value()),
            R"({"status":"installed","version":"2.0.0"})");
  auto lines = h.lines();
  // The fake leaves its total empty, hence the question mark in place of a number.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "updater: downloading ? bytes"), lines.end());
  EXPECT_EQ(h.lines().back(), "updater: installed compatible update 2.0.0");

  // These 202 bytes are longer than an ELF header, so it is their content that is refused. The
  // download itself succeeds, and the guard stops the update before it is installed.
  h.service->bytes = "MZ" + std::string(200, '\0');
  auto refused = cmds.download_and_install_compatible_update();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("update is incompatible with this PC: "));
  EXPECT_TRUE(h.lines().back().starts_with("updater: archive guard rejected update 2.0.0: "));

  // A second install while one is downloading is refused at once.
  h.service->bytes = elf_header(2, 1, 2, 62);
  // Starts as an error with a text of its own, so the check at the end fails if the hook never
  // ran.
  Result<UpdateStatus> second = fail("not run");
  h.service->during_download = [&] {
    // The second install runs to its end while the first is still inside download(). The join
    // requires it to return at once: if it waited for the first, both would wait for each other.
    std::thread t([&] { second = cmds.download_and_install_compatible_update(); });
    t.join();
  };
  // The refused second call must not disturb the first, which still completes.
  EXPECT_TRUE(cmds.download_and_install_compatible_update().has_value());
  EXPECT_EQ(second.error(), "update download failed: another update download is already running");
}

// The real service end to end: manifest and signed artefact from a loopback
// server, verified, guarded and installed over a user-owned executable.
TEST_F(MinisignFixture, HttpUpdaterInstallsASignedExecutable) {
  auto program = read_file("/bin/true").value();
  std::string sig = sign("tavix-2.0.0", program, false);
  // Starts without a handler because the manifest needs the server's own origin, which is known
  // once the server exists.
  test::LoopbackHttpServer server(nullptr);
  // The manifest names the artefact on the same server.
  server.set_handler([&](const test::HttpRequest& r) -> test::HttpResponse {
    if (r.target == "/api/updater") {
      json::Json m = {
          {"version", "2.0.0"},
          {"platforms", {{"linux-x86_64", {{"url", server.origin() + "/download/tavix"}, {"signature", sig}}}}}};
      return {200, m.dump()};
    }
    if (r.target == "/download/tavix") return {200, program, "application/octet-stream"};
    return {404, ""};
  });
  auto target = dir() / "bin" / "tavix";
  write_text(target, "old build");
  // Built once directly so that a wrong configuration fails here with its own message; the
  // commands below build their own services.
  auto service = make_http_updater({server.origin() + "/api/updater", pub_, "1.0.0", target});
  ASSERT_TRUE(service.has_value()) << service.error();
  test::LogCapture log;
  UpdateCommands cmds(true, [&]() {
    return make_http_updater({server.origin() + "/api/updater", pub_, "1.0.0", target});
  });
  auto installed = cmds.download_and_install_compatible_update();
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(read_text(target), program);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The new file is executable for everyone and writable by its owner, a mode that the old text
  // file was not given here.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The real service knows the size in advance, so the log has the number and no question mark.
  auto lines = log.messages("desktop_lib::updater");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "updater: downloading " + std::to_string(program.size()) + " bytes"),
            lines.end());

  // A tampered artefact never reaches the disk.
  program.back() ^= 1;
  // The old content is put back so that an unwanted write would show. The server handler refers to
  // `program`, so it now serves the changed bytes with the earlier signature.
  write_text(target, "old build");
  auto refused = cmds.download_and_install_compatible_update();
  ASSERT_FALSE(refused.has_value());
  // The signature is checked as part of the download, before the guard. The guard could not have
  // noticed this: the flipped bit is in the last byte, and the ELF header is intact.
  EXPECT_TRUE(refused.error().starts_with("update download failed: signature check failed")) << refused.error();
  EXPECT_EQ(read_text(target), "old build");

  // 204 and 500 from the endpoint.
  server.set_handler([](const test::HttpRequest&) { return test::HttpResponse{204, ""}; });
  // A 204 means that there is no update, whereas the 500 below is an error to the caller.
  EXPECT_EQ(cmds.check_compatible_update_available().value(), UpdateStatus{});
  server.set_handler([](const test::HttpRequest&) { return test::HttpResponse{500, "oops"}; });
  EXPECT_TRUE(cmds.check_compatible_update_available().error().starts_with("update check failed: "));
}

TEST(UpdaterConfig, EndpointsConfiguredNeedsANonBlankString) {
  using json::Json;
  const std::pair<const char*, bool> cases[] = {
      {R"({})", false},
      {R"({"updater":{}})", false},
      {R"({"updater":{"endpoints":"https://x"}})", false},
      {R"({"updater":{"endpoints":[]}})", false},
      {R"({"updater":{"endpoints":["  ", 5]}})", false},
      {R"({"updater":{"endpoints":["", "https://b/api/updater"]}})", true},
  };
  // Endpoints must be an array; a plain string does not count. Blank strings and non-strings in it
  // are passed over, and one usable string is enough, as in the last row.
  for (auto [text, want] : cases) EXPECT_EQ(endpoints_configured(Json::parse(text)), want) << text;
}

}  // namespace
}  // namespace tavix::updater
