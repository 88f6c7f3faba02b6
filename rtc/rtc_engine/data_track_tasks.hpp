#pragma once
// The two tasks that carry the data-track managers' outputs to the server
// and the room: the local manager's publish and unpublish requests and its
// packets, and the remote manager's subscription updates and track notices.
// Both run until the room closes (they then tell their manager to shut
// down) or until the manager drops its output channel.

#include <functional>
#include <memory>

#include "base/cancellation.hpp"
#include "base/channel.hpp"
#include "rtc/rtc_engine/data_track_io.hpp"
#include "rtc/rtc_engine/rtc_engine.hpp"

namespace tavix::rtc_engine {

template <class T>
using ManagerOutputs = std::shared_ptr<BoundedChannel<T>>;

// A publish request opens the publisher's "_data_track" channel first (at
// most 15 s; a failure is logged and the request still goes out); packets
// go to the session's data-track queue. Outputs that wait for a closed
// engine are dropped.
Task<void> data_track_output_task(RtcEngine engine, ManagerOutputs<data_track::LocalOutput> outputs,
                                  std::function<void(data_track::LocalInput)> manager_input, CancellationToken close);

// Subscription updates go to the server; track notices go to `room_event`
// at once, without waiting for the engine.
Task<void> remote_data_track_output_task(RtcEngine engine, ManagerOutputs<data_track::RemoteOutput> outputs,
                                         std::function<void(data_track::RemoteInput)> manager_input,
                                         std::function<void(data_track::RemoteOutput)> room_event,
                                         CancellationToken close);

}  // namespace tavix::rtc_engine
