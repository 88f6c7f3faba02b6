// A tiny program that starts logging and then fails in the way its first
// argument names, so tests can watch the panic hook from outside.
//   panic_helper <mode> <log dir> <crash dir>

#include <dlfcn.h>
#include <link.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/check.hpp"
#include "base/runtime.hpp"
#include "base/thread.hpp"
#include "logging/init.hpp"
#include "logging/log.hpp"
#include "logging/panic.hpp"

namespace {
volatile int* volatile g_null = nullptr;
volatile int g_depth_limit = -1;  // never reached: the recursion ends in a stack overflow

// Recurses until the thread's stack is gone; each frame keeps a kilobyte.
[[gnu::noinline]] int recurse(int depth) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  if (depth == g_depth_limit) return 0;
  return recurse(depth + 1) + pad[0];
}
}  // namespace

// A crash with a name of its own: the test finds it in the crash report.
// Exported (the helper links with ENABLE_EXPORTS) so dladdr1 knows its size.
[[gnu::noinline, gnu::noclone]] void crash_in_named_function() { *g_null = 7; }

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  std::string mode = argv[1];
  tavix::logging::InitOptions options;
  options.log_dir = argv[2];
  options.crash_dir = argv[3];
  if (mode != "envfilter") options.filter_variable = std::optional<std::string>(std::nullopt);
  options.to_stdout = false;
  options.hardware_lines = false;
  auto result = tavix::logging::init(options);
  TAVIX_INFO("desktop_lib::logging", "helper: mode {}", mode);
  // Printed after the last line this program logs before it waits, so a
  // test that reads it knows the log file is settled.
  std::printf("%s %d\n", result.today_file.c_str(), result.owns_log_dir ? 1 : 0);
  std::fflush(stdout);
  if (mode == "check") {
    int answer = 41;
    TAVIX_CHECK_MSG(answer == 42, "the answer drifted");
  } else if (mode == "panic") {
    tavix::logging::panic("boom 42");
  } else if (mode == "terminate") {
    std::thread([] { throw std::runtime_error("escaped from a thread"); }).join();
  } else if (mode == "segv") {
    *g_null = 7;
  } else if (mode == "segv-named") {
    // Prints "<address> <size>" of the function, both hexadecimal.
    Dl_info info{};
    void* entry = nullptr;
    void* fn = reinterpret_cast<void*>(&crash_in_named_function);
    if (::dladdr1(fn, &info, &entry, RTLD_DL_SYMENT) == 0) entry = nullptr;
    const auto* symbol = static_cast<const ElfW(Sym)*>(entry);
    std::printf("%zx %zx\n", reinterpret_cast<std::size_t>(fn), symbol ? static_cast<std::size_t>(symbol->st_size) : 0);
    std::fflush(stdout);
    crash_in_named_function();
  } else if (mode == "overflow-worker") {
    // One of our own named threads, as the runtime's workers are.
    tavix::NamedThread worker({"tavix-rt-0"}, [] { recurse(0); });
    worker.join();
  } else if (mode == "overflow-thread") {
    // A thread a library starts, through pthread_create.
    std::thread([] { recurse(0); }).join();
  } else if (mode == "segv-late-library") {
    void* library = ::dlopen(TAVIX_LATE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    auto* crash = library ? reinterpret_cast<void (*)()>(::dlsym(library, "tavix_crash_in_late_library")) : nullptr;
    if (crash == nullptr) {
      std::fprintf(stderr, "could not load %s: %s\n", TAVIX_LATE_LIBRARY, ::dlerror());
      return 3;
    }
    crash();
  } else if (mode == "task") {
    tavix::Runtime rt(tavix::Runtime::Options{2, 1, "tavix-rt"});
    auto failing = []() -> tavix::Task<void> {
      throw std::runtime_error("task blew up");
      co_return;
    };
    rt.spawn("failing-task", failing());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    rt.shutdown();
    TAVIX_INFO("desktop_lib::quit", "quit: app exit");
  } else if (mode == "envfilter") {
    TAVIX_DEBUG("desktop_lib::logging", "helper: a debug line");
    TAVIX_INFO("livekit::rtc_engine", "helper: a quiet target at info");
    TAVIX_WARN("livekit::rtc_engine", "helper: a quiet target at warn");
  } else if (mode == "twice") {
    tavix::logging::init(options);
  } else if (mode == "meeting") {
    TAVIX_INFO("desktop_lib::meeting_core", "session: joined room 'Team'");
    std::printf("in meeting\n");
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
  } else if (mode == "hold") {
    std::string line;
    std::getline(std::cin, line);  // until the test closes our stdin
  }
  tavix::logging::flush();
  return 0;
}
