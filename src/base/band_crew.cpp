#include "base/band_crew.hpp"

#include <thread>

#include "base/thread.hpp"

namespace tavix {

BandCrew& BandCrew::shared() {
  static BandCrew* crew = new BandCrew();
  return *crew;
}

void BandCrew::run(std::uint32_t count, const std::function<void(std::uint32_t)>& band) {
  Job job{&band, count};
  bool offered = false;
  {
    std::lock_guard lock(mutex_);
    if (!offered_) {
      offered_ = &job;
      offered = true;
    }
  }
  if (offered) wake_.notify_all();
  work(job);
  if (!offered) return;
  std::unique_lock lock(mutex_);
  if (offered_ == &job) offered_ = nullptr;
  finished_.wait(lock, [&] { return job.helpers == 0; });
}

BandCrew::BandCrew() {
  for (std::uint32_t i = 0; i < kHelpers; ++i) std::thread([this] { helper(); }).detach();
}

void BandCrew::work(Job& job) {
  for (std::uint32_t i = job.next++; i < job.count; i = job.next++) (*job.band)(i);
}

void BandCrew::helper() {
  set_current_thread_name("bgra-bands");
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return offered_ && offered_->next < offered_->count; });
    Job& job = *offered_;
    ++job.helpers;
    lock.unlock();
    work(job);
    lock.lock();
    // The owner has left its work loop when it takes the job back; a
    // helper still on it is the only thing it then waits for.
    if (offered_ == &job) offered_ = nullptr;
    if (--job.helpers == 0) finished_.notify_all();
  }
}

}  // namespace tavix
