// Logging throughput: lines per second through the facade into the daily
// file sink (with redaction of a token-bearing value in every line), and the
// cost of a DEBUG line the level filter drops.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>

#include "logging/init.hpp"
#include "logging/log.hpp"

namespace {

std::filesystem::path g_dir;

// The static's initializer runs on the first call only, so both benchmarks, and the repeated runs
// the library makes of each, share one logger and one temporary directory.
void ensure_logging() {
  static bool done = [] {
    // mkdtemp writes the chosen suffix over the X's, so this has to be a writable array.
    char templ[] = "/tmp/tavix-logbench-XXXXXX";
    g_dir = ::mkdtemp(templ);
    std::filesystem::create_directories(g_dir / "logs");
    ::setenv("TAVIX_LOG", "info", 1);
    tavix::logging::InitOptions o;
    o.log_dir = g_dir / "logs";
    o.crash_dir = g_dir / "crash";
    o.to_stdout = false;
    o.fatal_signals = false;
    o.hardware_lines = false;
    tavix::logging::init(o);
    // The handler captures nothing, as atexit takes a plain function pointer, and so reads the
    // global g_dir. The error_code overload keeps a failed removal from throwing out of an exit
    // handler, which would terminate the process.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(g_dir, ec);
    });
    return true;
  }();
  (void)done;
}

void BM_InfoLineToFile(benchmark::State& state) {
  ensure_logging();
  std::uint64_t n = 0;
  for (auto _ : state) {
    TAVIX_INFO("desktop_lib::bench",
               "bench: joined room {} with url wss://media.example/rtc?access_token=eyJhbGciOi.x.y n={}",
               "tavix-room-abc", ++n);
  }
  // After the timed loop, so the time this call takes is not in the rate.
  tavix::logging::flush();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["lines_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                          benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InfoLineToFile)->UseRealTime();

void BM_FilteredDebugLine(benchmark::State& state) {
  ensure_logging();
  std::uint64_t n = 0;
  for (auto _ : state) {
    TAVIX_DEBUG("desktop_lib::bench", "bench: dropped {} {}", ++n, std::string("never built"));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FilteredDebugLine);

}  // namespace

BENCHMARK_MAIN();
