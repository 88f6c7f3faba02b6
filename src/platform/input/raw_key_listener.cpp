#include "platform/input/raw_key_listener.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include "platform/x11_errors/x11_errors.hpp"

namespace tavix::platform::input {
namespace {

// The devices that are XTest's: our own input comes through them.
void list_devices(Display* rd, std::set<int>& xtest) {
  xtest.clear();
  const Atom prop = XInternAtom(rd, "XTEST Device", False);
  int n = 0;
  XIDeviceInfo* info = XIQueryDevice(rd, XIAllDevices, &n);
  for (int i = 0; i < n; ++i) {
    int count = 0;
    Atom* props = XIListProperties(rd, info[i].deviceid, &count);
    for (int k = 0; k < count; ++k)
      if (props[k] == prop) xtest.insert(info[i].deviceid);
    if (props != nullptr) XFree(props);
  }
  if (info != nullptr) XIFreeDeviceInfo(info);
}

}  // namespace

bool RawKeyListener::start(std::string display_name) {
  display_name_ = std::move(display_name);
  if (!thread_.open()) return false;
  thread_.start("tavix-rc-keys", [this] { run(); });
  return true;
}

bool RawKeyListener::held(std::uint32_t keycode) const {
  std::lock_guard lk(mutex_);
  for (const auto& [device, keys] : held_by_device_)
    if (!xtest_devices_.contains(device) && keys.contains(keycode)) return true;
  return false;
}

void RawKeyListener::run() {
  Display* rd = x11_errors::connect(display_name_.empty() ? nullptr : display_name_.c_str());
  if (rd == nullptr) return;
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(rd, "XInputExtension", &opcode, &event, &error)) {
    x11_errors::disconnect(rd);
    return;
  }
  {
    std::set<int> xt;
    list_devices(rd, xt);
    std::lock_guard lk(mutex_);
    xtest_devices_ = std::move(xt);
  }
  unsigned char raw_mask[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(raw_mask, XI_RawKeyPress);
  XISetMask(raw_mask, XI_RawKeyRelease);
  unsigned char hier_mask[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(hier_mask, XI_HierarchyChanged);
  XIEventMask masks[2] = {{XIAllMasterDevices, sizeof raw_mask, raw_mask}, {XIAllDevices, sizeof hier_mask, hier_mask}};
  XISelectEvents(rd, DefaultRootWindow(rd), masks, 2);
  XSync(rd, False);
  ready_.store(true);
  const int fd = ConnectionNumber(rd);
  while (true) {
    while (XPending(rd) > 0) {
      XEvent ev;
      XNextEvent(rd, &ev);
      if (ev.xcookie.type != GenericEvent || ev.xcookie.extension != opcode) continue;
      if (!XGetEventData(rd, &ev.xcookie)) continue;
      if (ev.xcookie.evtype == XI_RawKeyPress || ev.xcookie.evtype == XI_RawKeyRelease) {
        const auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
        std::lock_guard lk(mutex_);
        auto& keys = held_by_device_[raw->sourceid];
        if (ev.xcookie.evtype == XI_RawKeyPress) keys.insert(static_cast<std::uint32_t>(raw->detail));
        else keys.erase(static_cast<std::uint32_t>(raw->detail));
      } else if (ev.xcookie.evtype == XI_HierarchyChanged) {
        std::set<int> xt;
        list_devices(rd, xt);
        std::lock_guard lk(mutex_);
        xtest_devices_ = std::move(xt);
      }
      XFreeEventData(rd, &ev.xcookie);
    }
    const auto waited = thread_.wait(fd, 200);
    if (waited.failed || waited.woken) break;
    if (waited.closed || x11_errors::is_broken(rd)) break;
  }
  x11_errors::disconnect(rd);
}

}  // namespace tavix::platform::input
