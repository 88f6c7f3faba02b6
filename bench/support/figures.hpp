#pragma once
// What the benchmarks measure with: percentiles of a run's samples and the
// CPU time spent.

#include <sys/resource.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace tavix::bench {

// The sample at rank p·(n−1), rounded to the nearest; 0 for no samples.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

namespace detail {
inline double cpu_ms(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}
}  // namespace detail

// User and system CPU time so far, in milliseconds: of the whole process,
// or of the calling thread.
inline double process_cpu_ms() { return detail::cpu_ms(RUSAGE_SELF); }
inline double thread_cpu_ms() { return detail::cpu_ms(RUSAGE_THREAD); }

}  // namespace tavix::bench
