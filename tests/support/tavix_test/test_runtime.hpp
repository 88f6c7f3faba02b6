#pragma once
// A test binary's runtimes, made on first use and torn down when the run of
// its cases ends, while the process is still whole. A case that fails
// half-way leaves its engines and their tasks on the runtime; torn down by
// a static destructor they would close their peer connections after
// OpenSSL's own exit handler had freed its locks, and the binary would end
// with SIGSEGV after its cases had run.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/runtime.hpp"

namespace tavix::test {

class RuntimeTeardown : public ::testing::Environment {
 public:
  static Runtime& make(Runtime::Options options) {
    std::lock_guard lock(mutex());
    runtimes().push_back(std::make_unique<Runtime>(std::move(options)));
    return *runtimes().back();
  }

  // The newest first, as static destruction would have gone; each one's
  // threads are joined and what its tasks hold is freed.
  void TearDown() override {
    std::vector<std::unique_ptr<Runtime>> owned;
    {
      std::lock_guard lock(mutex());
      owned.swap(runtimes());
    }
    while (!owned.empty()) owned.pop_back();
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::unique_ptr<Runtime>>& runtimes() {
    static std::vector<std::unique_ptr<Runtime>> all;
    return all;
  }
};

// Registered before the run starts, once for the binary.
inline ::testing::Environment* const runtime_teardown = ::testing::AddGlobalTestEnvironment(new RuntimeTeardown);

// A runtime that lives until the end of the run (not of the process): ask
// for it once and keep the reference, as a function-local static would.
inline Runtime& test_runtime(Runtime::Options options) { return RuntimeTeardown::make(std::move(options)); }

}  // namespace tavix::test
