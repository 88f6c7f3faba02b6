#pragma once
// The raw XInput 2 events of the XTEST devices: what injection produced,
// told apart from everything else on a display. Includes Xlib: include it
// after every other header.

#include <initializer_list>
#include <set>
#include <string_view>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace tavix::test {

struct XTestRawSelection {
  int opcode = 0;         // XInput's major opcode
  std::set<int> devices;  // the XTEST devices' ids
  bool ok() const { return !devices.empty(); }
};

// Selects the raw event `types` of every device on the root window of `d`;
// the selection is empty without XInput 2 or without an XTEST device.
inline XTestRawSelection select_xtest_raw(Display* d, std::initializer_list<int> types) {
  XTestRawSelection s;
  int event = 0, error = 0;
  if (d == nullptr || !XQueryExtension(d, "XInputExtension", &s.opcode, &event, &error)) return s;
  int n = 0;
  XIDeviceInfo* info = XIQueryDevice(d, XIAllDevices, &n);
  for (int i = 0; i < n; ++i)
    if (std::string_view(info[i].name).find("XTEST") != std::string_view::npos) s.devices.insert(info[i].deviceid);
  XIFreeDeviceInfo(info);
  if (s.devices.empty()) return s;
  unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
  for (int t : types) XISetMask(mask, t);
  XIEventMask m{XIAllDevices, sizeof mask, mask};
  XISelectEvents(d, DefaultRootWindow(d), &m, 1);
  XSync(d, False);
  return s;
}

// Calls `f(raw, type)` when `e` is a raw event of one of the selection's
// XTEST devices.
template <class F>
void on_xtest_raw(Display* d, XEvent& e, const XTestRawSelection& s, F&& f) {
  if (e.xcookie.type != GenericEvent || e.xcookie.extension != s.opcode) return;
  if (!XGetEventData(d, &e.xcookie)) return;
  const auto* raw = static_cast<const XIRawEvent*>(e.xcookie.data);
  if (s.devices.contains(raw->sourceid)) f(*raw, e.xcookie.evtype);
  XFreeEventData(d, &e.xcookie);
}

}  // namespace tavix::test
