// The real tavix executable under a private X server, its backend stand-in
// answering 503: the backend client's retry warning lands in the day's log
// file in the system's line format, beside the start-up lines of the other
// modules, and nothing is written in any other format.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/runtime.hpp"
#include "services/rooms/room_ids.hpp"
#include "services/transport/backend_http.hpp"
#include "tavix_test/temp_dir.hpp"
#include "tavix_test/xvfb.hpp"
#include "tests/services/transport/node_backend.hpp"
#include "tests/support/e2e/app_process.hpp"
#include "tests/support/e2e/cdp_client.hpp"
#include "tests/support/e2e/page_helpers.hpp"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOrigin = "tavix-app://localhost/";
constexpr const char* kCode = "abc-defg-hjk";

std::string local_date_today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

class LogFileEndToEnd : public XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    ASSERT_TRUE(backend_.ok()) << backend_.error();
    env_.root = dir_.path();
    env_.display = xvfb_->display();
    env_.debug_port = free_loopback_port();
    env_.extra = {"TAVIX_BACKEND_URL=" + backend_.url(), "XDG_STATE_HOME=" + (dir_.path() / "state").string()};
    output_ = dir_.path() / "output.txt";
  }

  void control(const std::string& path, const std::string& body) {
    Runtime runtime{Runtime::Options{1, 1, "e2e-ctl"}};
    transport::backend_http::HttpClient client(std::nullopt, runtime);
    auto outcome = runtime.block_on(client.send({backend_.url() + path, body, false}, 5s, 3s));
    auto* reply = std::get_if<transport::backend_http::Reply>(&outcome);
    ASSERT_TRUE(reply && reply->status == 200) << path;
  }

  // One remembered room, so the home view asks the backend for its
  // occupancy as soon as it shows.
  void remember_a_room() {
    auto data = dir_.path() / "home/data/com.tavix.app";
    std::filesystem::create_directories(data);
    ::chmod(data.c_str(), 0700);
    const std::string id = *rooms::room_id_for_code(kCode);
    std::ofstream(data / "rooms.json") << R"({"rooms": [{"id": "1-0", "name": ")" << id << R"(", "slug": ")" << id
                                       << R"(", "accessCode": ")" << kCode << R"(", "createdAtMs": 5, "open": true}]})";
  }

  void open_home() {
    ASSERT_TRUE(wait_for_main_window(output_, 30s)) << read_log(output_);
    page_ = connect_main_page(env_.debug_port, kOrigin, 20s);
    ASSERT_NE(page_, nullptr) << read_log(output_);
    std::string participant_id;
    onboard_from_first_start(*page_, "Ann", "blue", participant_id, [&] { return read_log(output_); });
  }

  std::filesystem::path day_file() const {
    return dir_.path() / "state/Tavix/logs" / ("tavix.log." + local_date_today());
  }

  NodeBackend backend_;
  TempDir dir_;
  AppEnvironment env_;
  std::filesystem::path output_;
  std::unique_ptr<AppProcess> app_;
  std::unique_ptr<CdpPage> page_;
};

TEST_F(LogFileEndToEnd, TheBackendsRetryWarningReachesTheDaysFileInTheLineFormat) {
  ASSERT_NO_FATAL_FAILURE(
      control("/__control/script", R"({"path":"/api/rooms/status","responses":[{"status":503,"times":40}]})"));
  remember_a_room();
  app_ = std::make_unique<AppProcess>(env_, std::vector<std::string>{}, output_);
  ASSERT_NO_FATAL_FAILURE(open_home());

  const auto file = day_file();
  const std::string warning =
      "[WARN] [desktop_lib::transport::backend_http] backend request retry category=http-status "
      "status=503 delay_ms=";
  ASSERT_TRUE(wait_for_log(file, warning, 30s, 3)) << "day's file:\n"
                                                   << read_log(file) << "\noutput:\n"
                                                   << read_log(output_);

  // Every line of the file is "<UTC time> [LEVEL] [target] message"; each
  // request is retried three times, and the rooms module's start-up line is
  // there too.
  const std::regex line_format(
      R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[(ERROR|WARN|INFO|DEBUG|TRACE)\] \[[^\] ]+\] .*)");
  const std::regex retry(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[WARN\] \[desktop_lib::transport::backend_http\] )"
                         R"(backend request retry category=http-status status=503 delay_ms=\d+ attempt=([123])/3$)");
  std::istringstream lines(read_log(file));
  std::string line, attempts;
  bool rooms_loaded = false;
  while (std::getline(lines, line)) {
    if (line.starts_with("\t")) continue;  // a message's continuation line
    EXPECT_TRUE(std::regex_match(line, line_format)) << line;
    std::smatch m;
    if (std::regex_match(line, m, retry)) attempts += m[1].str();
    rooms_loaded = rooms_loaded || line.find("[INFO] [desktop_lib::rooms] rooms: loaded 1 persisted room(s) from ") !=
                                       std::string::npos;
  }
  for (char n : std::string("123")) EXPECT_NE(attempts.find(n), std::string::npos) << attempts;
  EXPECT_TRUE(rooms_loaded) << read_log(file);

  // The process's own output carries the same lines, and none in the old
  // "LEVEL target: message" form.
  const std::string output = read_log(output_);
  EXPECT_GE(count_in(output, warning), 3) << output;
  EXPECT_EQ(count_in(output, "WARN desktop_lib::transport::backend_http: "), 0) << output;
  EXPECT_EQ(count_in(output, "INFO desktop_lib::rooms: "), 0) << output;
}

// A crash of the app leaves its stack where the next start (and a failed
// end-to-end test) finds it: the main thread killed by SIGSEGV, the evidence
// names its frames, and a stack that reaches the bottom names the app's own
// code down to main and its line.
TEST_F(LogFileEndToEnd, AFatalSignalLeavesEvidenceWhoseStackNamesTheCrashingCode) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer owns SIGSEGV in this build";
#endif
  // The evidence goes under the home's own state folder here.
  std::erase_if(env_.extra, [](const std::string& e) { return e.rfind("XDG_STATE_HOME=", 0) == 0; });
  app_ = std::make_unique<AppProcess>(env_, std::vector<std::string>{}, output_);
  ASSERT_TRUE(wait_for_main_window(output_, 30s)) << read_log(output_);
  ASSERT_EQ(::syscall(SYS_tgkill, app_->pid(), app_->pid(), SIGSEGV), 0);
  for (int i = 0; i < 100 && app_->running(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(app_->running());

  EXPECT_NE(read_log(output_).find("PANIC: fatal signal SIGSEGV"), std::string::npos) << read_log(output_);
  const auto evidence = crash_evidence(dir_.path());
  EXPECT_NE(evidence.find("\"signal\":\"SIGSEGV\""), std::string::npos) << evidence;
  const std::regex frame(R"(\n  #\d+ \S+\+0x[0-9a-f]+ )");
  const std::regex named(R"(\n  #\d+ \S+\+0x[0-9a-f]+ [A-Za-z_][^\n]* at )");
  const auto frames = std::distance(std::sregex_iterator(evidence.begin(), evidence.end(), frame), {});
  EXPECT_GE(frames, 3) << evidence;
  EXPECT_TRUE(std::regex_search(evidence, named)) << evidence;
  // The evidence keeps 32 frames: a deeper stack (the thread busy in a
  // library, say its GL driver) never gets down to main.
  if (frames < 32) {
    EXPECT_TRUE(std::regex_search(evidence, std::regex(R"(tavix\+0x[0-9a-f]+ main at \S+/src/app/main\.cpp:\d+)")))
        << evidence;
  }
}

}  // namespace
}  // namespace tavix::test
