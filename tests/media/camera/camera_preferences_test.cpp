// The camera preferences the commands keep: the preferred device id, which an
// empty id clears, read back as a copy.
#include <gtest/gtest.h>

#include <string>

#include "session/state/session_state.hpp"

namespace tavix::session {
namespace {

TEST(CameraDevicePreferences, AnIdIsKeptUntilReplacedAndAnEmptyIdClearsIt) {
  CameraDevicePreferences prefs;
  EXPECT_FALSE(prefs.get_device_id().has_value());
  prefs.set_device_id("/dev/v4l/by-id/usb-Front-video-index0");
  EXPECT_EQ(prefs.get_device_id(), "/dev/v4l/by-id/usb-Front-video-index0");
  prefs.set_device_id("/dev/v4l/by-id/usb-Side-video-index0");
  EXPECT_EQ(prefs.get_device_id(), "/dev/v4l/by-id/usb-Side-video-index0");
  prefs.set_device_id("");
  EXPECT_FALSE(prefs.get_device_id().has_value()) << "an empty id is no preference, not an id that matches nothing";
}

}  // namespace
}  // namespace tavix::session
