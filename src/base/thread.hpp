#pragma once
// Named threads. Linux keeps at most 15 bytes of a thread's name, and several
// of our names are longer ("tavix-sharer-pointer-tracker"), so every name goes
// through `os_thread_name` first: one rule, so that the name in `top -H` or a
// crash report is predictable.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tavix {

inline constexpr std::size_t kOsThreadNameMax = 15;

// The name the kernel will show for `name`:
//  - names of at most 15 bytes are kept;
//  - otherwise a leading "tavix-" is dropped (every thread is ours anyway);
//  - if still too long, the first 7 and the last 7 bytes are kept, joined by
//    '~', so both the role and a trailing number or suffix survive
//    ("sharer-pointer-tracker" -> "sharer-~tracker").
std::string os_thread_name(std::string_view name);

// Names the calling thread (after `os_thread_name`).
void set_current_thread_name(std::string_view name);
std::string current_thread_name();

// A joinable thread with a name and, when asked, a stack size of its own.
// Joins in the destructor if still joinable, like std::jthread.
class NamedThread {
 public:
  struct Options {
    std::string name;
    std::size_t stack_size = 0;  // bytes; 0 keeps the platform default
  };

  NamedThread() = default;
  NamedThread(Options options, std::function<void()> body);
  NamedThread(NamedThread&& other) noexcept;
  NamedThread& operator=(NamedThread&& other) noexcept;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  ~NamedThread();

  bool joinable() const { return started_; }
  void join();
  void detach();

 private:
  unsigned long handle_ = 0;  // pthread_t
  bool started_ = false;
};

}  // namespace tavix
