#pragma once
// Waiting for a service's receiver to be done with what a test pushed.

#include <chrono>
#include <thread>

#include "remote_control/sessions/service.hpp"
#include "tavix_test/fake_room.hpp"

namespace tavix::remote_control::sessions::rc_test {

// Returns once the receiver has dispatched every event pushed to `room`,
// or after 5 s. A test may end only then: a dispatch still running on the
// runtime (a status written to the log, then shown) would reach the test's
// recorders after they are gone.
inline void wait_dispatched(const Service& service, const test::FakeRoom& room) {
  for (int i = 0; i < 5000 && service.events_handled() < room.pushes(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace tavix::remote_control::sessions::rc_test
