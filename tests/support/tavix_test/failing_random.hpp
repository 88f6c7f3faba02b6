#pragma once
// While it lives, the process's random source fails, as getrandom does on a
// kernel without it or under a sandbox that forbids it.

#include "base/random.hpp"

namespace tavix::test {

class FailingRandomSource {
 public:
  static constexpr const char* kError = "getrandom failed: Function not implemented";
  FailingRandomSource() : previous_(set_random_source(&fail_always)) {}
  ~FailingRandomSource() { set_random_source(previous_); }
  FailingRandomSource(const FailingRandomSource&) = delete;
  FailingRandomSource& operator=(const FailingRandomSource&) = delete;

 private:
  static Result<void> fail_always(void*, std::size_t) { return fail(kError); }
  RandomSource previous_;
};

}  // namespace tavix::test
