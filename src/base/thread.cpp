/*
 * Starts pthreads that set up their own signal stack and name before running the caller's body.
 * The constructor passes name and body to the new thread in a heap block, and started_ then
 * records whether this object still has a thread to join or detach.
 */
#include "base/thread.hpp"

#include <pthread.h>

#include <memory>
#include <utility>

#include "base/check.hpp"
#include "base/signal_stack.hpp"

namespace tavix {

std::string os_thread_name(std::string_view name) {
  if (name.size() <= kOsThreadNameMax) return std::string(name);
  constexpr std::string_view prefix = "tavix-";
  if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
  if (name.size() <= kOsThreadNameMax) return std::string(name);
  // 7 + 1 + 7 bytes fill the limit of 15 exactly, so these numbers must change together with
  // kOsThreadNameMax. A name such as "tavix-audio-mixer" (17 bytes) never gets here: without its
  // prefix it is 11 bytes.
  std::string out(name.substr(0, 7));
  out.push_back('~');
  out.append(name.substr(name.size() - 7));
  return out;
}

void set_current_thread_name(std::string_view name) {
  // pthread_setname_np refuses a name over the limit instead of cutting it, hence the shortening
  // first.
  pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
}

std::string current_thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

namespace {
struct Start {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* arg) {
  // The new thread owns the block from here and frees it when the body returns.
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  ensure_thread_signal_stack();
  set_current_thread_name(start->name);
  start->body();
  return nullptr;
}
}  // namespace

NamedThread::NamedThread(Options options, std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (options.stack_size != 0) {
    TAVIX_CHECK(pthread_attr_setstacksize(&attr, options.stack_size) == 0);
  }
  auto* start = new Start{std::move(options.name), std::move(body)};
  pthread_t thread;
  // Once this succeeds, start belongs to the new thread and may already be freed; only a failed
  // call leaves it to be deleted here.
  int rc = pthread_create(&thread, &attr, &thread_main, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    TAVIX_CHECK_MSG(rc == 0, "pthread_create failed");
  }
  handle_ = thread;
  started_ = true;
}

NamedThread::NamedThread(NamedThread&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)), started_(std::exchange(other.started_, false)) {}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    // Blocks until the old thread's body returns, since overwriting the handle would lose the only
    // means of joining it.
    if (started_) join();
    handle_ = std::exchange(other.handle_, 0);
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

NamedThread::~NamedThread() {
  if (started_) join();
}

void NamedThread::join() {
  TAVIX_CHECK(started_);
  pthread_join(static_cast<pthread_t>(handle_), nullptr);
  started_ = false;
}

void NamedThread::detach() {
  TAVIX_CHECK(started_);
  pthread_detach(static_cast<pthread_t>(handle_));
  // Cleared so that the destructor does not wait for a thread that can no longer be joined.
  started_ = false;
}

}  // namespace tavix
