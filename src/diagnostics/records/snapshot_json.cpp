/*
 * Turns diagnostics records into JSON trees and the whole snapshot into text. Each record type has
 * its own to_json overload; larger records call the smaller ones through opt_record and list_json,
 * up to NetworkSnapshot, which snapshot_json dumps. Absent values and non-finite measurements
 * become null, so an object has the same keys whatever its record holds. The functions keep no
 * state between calls. The forms for stage metrics, capture state and receiver freeze also go into
 * the pipeline report.
 */
#include "diagnostics/records/snapshot_json.hpp"

#include <cmath>
#include <exception>

namespace tavix::diagnostics::records {

using json::OrderedJson;

namespace {

// Writes the value as it is; a double that may be NaN or infinite needs number_or_null instead.
template <class T>
OrderedJson opt(const std::optional<T>& v) {
  if (!v) return nullptr;
  return OrderedJson(*v);
}

// The overload is looked up by argument type when the template is used, so the to_json functions
// need not stand above it.
template <class T>
OrderedJson opt_record(const std::optional<T>& v) {
  if (!v) return nullptr;
  return to_json(*v);
}

}  // namespace

// The switch has no default, so a compiler can warn about an enumerator without a case. The last
// return serves values outside the enumeration, which read as "live".
const char* capture_run_state_name(CaptureRunState s) {
  switch (s) {
    case CaptureRunState::Live: return "live";
    case CaptureRunState::Idle: return "idle";
    case CaptureRunState::Occluded: return "occluded";
    case CaptureRunState::Wedged: return "wedged";
  }
  return "live";
}

// Capitalised spelling, used in the snapshot's remote lifecycle report. The pipeline message uses
// the wire spelling below, so a new enumerator needs a case in both functions, or it would read as
// Published.
const char* share_lifecycle_name(ShareLifecycle s) {
  switch (s) {
    case ShareLifecycle::CaptureReady: return "CaptureReady";
    case ShareLifecycle::Published: return "Published";
    case ShareLifecycle::Subscribed: return "Subscribed";
    case ShareLifecycle::FirstDecoded: return "FirstDecoded";
    case ShareLifecycle::FirstPresented: return "FirstPresented";
    case ShareLifecycle::Unsubscribed: return "Unsubscribed";
    case ShareLifecycle::Unpublished: return "Unpublished";
    case ShareLifecycle::TerminalFailure: return "TerminalFailure";
  }
  return "Published";
}

// The pipeline report carries these names to other participants, so a change here alters the
// message format.
const char* share_lifecycle_wire_name(ShareLifecycle s) {
  switch (s) {
    case ShareLifecycle::CaptureReady: return "captureReady";
    case ShareLifecycle::Published: return "published";
    case ShareLifecycle::Subscribed: return "subscribed";
    case ShareLifecycle::FirstDecoded: return "firstDecoded";
    case ShareLifecycle::FirstPresented: return "firstPresented";
    case ShareLifecycle::Unsubscribed: return "unsubscribed";
    case ShareLifecycle::Unpublished: return "unpublished";
    case ShareLifecycle::TerminalFailure: return "terminalFailure";
  }
  return "published";
}

// The owner comes first, so equal track names of two participants give different keys. The
// separator takes one byte: a 5-byte identity and an 8-byte name reserve and fill 14.
std::string make_stream_key(std::string_view owner_identity, std::string_view track_name) {
  std::string key;
  key.reserve(owner_identity.size() + 1 + track_name.size());
  key.append(owner_identity);
  key.push_back(kStreamKeySeparator);
  key.append(track_name);
  return key;
}

// JSON has no form for NaN or infinity, so both become null.
OrderedJson number_or_null(double v) {
  if (!std::isfinite(v)) return nullptr;
  return OrderedJson(v);
}

OrderedJson number_or_null(const std::optional<double>& v) {
  if (!v) return nullptr;
  return number_or_null(*v);
}

OrderedJson to_json(const StageMetrics& m) {
  OrderedJson o = OrderedJson::object();
  o["width"] = opt(m.width);
  o["height"] = opt(m.height);
  // Null can mean that no rate could be formed, as on a track's first poll; a measured 0 stays 0.
  o["fps"] = number_or_null(m.fps);
  o["kbps"] = number_or_null(m.kbps);
  return o;
}

OrderedJson to_json(const CaptureState& c) {
  OrderedJson o = OrderedJson::object();
  o["state"] = capture_run_state_name(c.state);
  o["fps"] = number_or_null(c.fps);
  o["dirtyRectCount"] = opt(c.dirty_rect_count);
  o["dirtyAreaPx"] = opt(c.dirty_area_px);
  o["occlusionPct"] = number_or_null(c.occlusion_pct);
  // The cpu object is written even when all three timings are absent, with nulls inside.
  OrderedJson cpu = OrderedJson::object();
  cpu["lockCopyMs"] = number_or_null(c.cpu.lock_copy_ms);
  cpu["convertMs"] = number_or_null(c.cpu.convert_ms);
  cpu["captureFrameReturnMs"] = number_or_null(c.cpu.capture_frame_return_ms);
  o["cpu"] = std::move(cpu);
  return o;
}

OrderedJson to_json(const ReceiverFreeze& f) {
  OrderedJson o = OrderedJson::object();
  o["freezeCount"] = f.freeze_count;
  o["framesDropped"] = f.frames_dropped;
  o["qualityLimitationReason"] = opt(f.quality_limitation_reason);
  return o;
}

OrderedJson to_json(const RemoteStageReport& r) {
  OrderedJson o = OrderedJson::object();
  o["reporterId"] = r.reporter_id;
  o["sentAtMs"] = r.sent_at_ms;
  o["receivedAtMs"] = r.received_at_ms;
  o["metrics"] = to_json(r.metrics);
  return o;
}

OrderedJson to_json(const RemoteCaptureReport& r) {
  OrderedJson o = OrderedJson::object();
  o["reporterId"] = r.reporter_id;
  o["sentAtMs"] = r.sent_at_ms;
  o["receivedAtMs"] = r.received_at_ms;
  o["state"] = to_json(r.state);
  return o;
}

OrderedJson to_json(const RemoteFreezeReport& r) {
  OrderedJson o = OrderedJson::object();
  o["reporterId"] = r.reporter_id;
  o["sentAtMs"] = r.sent_at_ms;
  o["receivedAtMs"] = r.received_at_ms;
  o["metrics"] = to_json(r.metrics);
  return o;
}

// Unlike the other remote reports, this one has no sentAtMs, only the time of arrival.
OrderedJson to_json(const RemoteLifecycleReport& r) {
  OrderedJson o = OrderedJson::object();
  o["reporterId"] = r.reporter_id;
  o["lifecycle"] = share_lifecycle_name(r.lifecycle);
  o["receivedAtMs"] = r.received_at_ms;
  return o;
}

// stream_key, which remote_track_record fills, is not written; ownerIdentity and rawTrackName
// carry the two values it is made of.
OrderedJson to_json(const TrackDiagnostics& t) {
  OrderedJson o = OrderedJson::object();
  o["sid"] = t.sid;
  o["name"] = t.name;
  o["rawTrackName"] = opt(t.raw_track_name);
  o["ownerIdentity"] = opt(t.owner_identity);
  o["windowId"] = opt(t.window_id);
  o["kind"] = t.kind;
  o["direction"] = t.direction;
  o["width"] = t.width;
  o["height"] = t.height;
  // apply_inbound_rtp copies the engine's figure as it is, so a NaN is turned into null only here.
  o["fps"] = number_or_null(t.fps);
  o["codecImpl"] = t.codec_impl;
  o["qualityLimitation"] = t.quality_limitation;
  o["softwareEncoder"] = t.software_encoder;
  o["targetKbps"] = number_or_null(t.target_kbps);
  o["actualKbps"] = number_or_null(t.actual_kbps);
  o["packetsLost"] = t.packets_lost;
  o["framesEncoded"] = t.frames_encoded;
  o["keyFramesEncoded"] = t.key_frames_encoded;
  o["framesDecoded"] = t.frames_decoded;
  o["keyFramesDecoded"] = t.key_frames_decoded;
  o["framesDropped"] = t.frames_dropped;
  o["nackCount"] = t.nack_count;
  o["firCount"] = t.fir_count;
  o["pliCount"] = t.pli_count;
  o["jitterBufferMs"] = number_or_null(t.jitter_buffer_ms);
  o["jitterBufferTargetMs"] = number_or_null(t.jitter_buffer_target_ms);
  o["jitterBufferMinimumMs"] = number_or_null(t.jitter_buffer_minimum_ms);
  o["glassToGlassMs"] = number_or_null(t.glass_to_glass_ms);
  o["glassToGlassEstimateMs"] = number_or_null(t.glass_to_glass_estimate_ms);
  o["glassToGlassStatus"] = t.glass_to_glass_status;
  o["streamState"] = t.stream_state;
  // A stage is null when the record has no figures for it: local_track_record fills encodedSent
  // for video, remote_track_record fills received and decoded once an inbound entry exists.
  o["grabbed"] = opt_record(t.grabbed);
  o["encodedSent"] = opt_record(t.encoded_sent);
  o["received"] = opt_record(t.received);
  o["decoded"] = opt_record(t.decoded);
  o["displayEnqueued"] = opt_record(t.display_enqueued);
  o["framesReceived"] = t.frames_received;
  o["framesDisplayEnqueued"] = t.frames_display_enqueued;
  o["displayDropPct"] = number_or_null(t.display_drop_pct);
  o["displayDropFlag"] = t.display_drop_flag;
  o["softwareDecodeFallbacks"] = t.software_decode_fallbacks;
  o["captureState"] = opt_record(t.capture_state);
  o["receiverFreeze"] = opt_record(t.receiver_freeze);
  o["remoteGrabbed"] = opt_record(t.remote_grabbed);
  o["remoteEncodedSent"] = opt_record(t.remote_encoded_sent);
  o["remoteReceived"] = opt_record(t.remote_received);
  o["remoteDecoded"] = opt_record(t.remote_decoded);
  o["remoteCaptureState"] = opt_record(t.remote_capture_state);
  o["remoteReceiverFreeze"] = opt_record(t.remote_receiver_freeze);
  o["remoteLifecycle"] = opt_record(t.remote_lifecycle);
  return o;
}

OrderedJson to_json(const NetworkSample& s) {
  OrderedJson o = OrderedJson::object();
  o["tMs"] = s.t_ms;
  // Null when no track gave a sample. The sendKbps and recvKbps totals start from 0 in the
  // collector, so a room without traffic shows 0 there.
  o["rttMs"] = number_or_null(s.rtt_ms);
  o["jitterMs"] = number_or_null(s.jitter_ms);
  o["sendKbps"] = number_or_null(s.send_kbps);
  o["recvKbps"] = number_or_null(s.recv_kbps);
  o["lossPct"] = number_or_null(s.loss_pct);
  // Whole megabytes, null when the collector got no memory probe or no figure from it.
  o["physFootprintMb"] = opt(s.phys_footprint_mb);
  o["livePixelBuffers"] = opt(s.live_pixel_buffers);
  return o;
}

OrderedJson to_json(const ParticipantQuality& q) {
  OrderedJson o = OrderedJson::object();
  o["identity"] = q.identity;
  o["quality"] = q.quality;
  return o;
}

OrderedJson to_json(const JournalEntry& e) {
  OrderedJson o = OrderedJson::object();
  o["tMs"] = e.t_ms;
  o["category"] = e.category;
  o["message"] = e.message;
  return o;
}

OrderedJson to_json(const NetworkFinding& f) {
  OrderedJson o = OrderedJson::object();
  o["severity"] = f.severity;
  o["title"] = f.title;
  o["evidence"] = f.evidence;
  o["recommendation"] = f.recommendation;
  return o;
}

OrderedJson to_json(const NativeStartupReport& r) {
  OrderedJson o = OrderedJson::object();
  o["windowId"] = r.window_id;
  o["startedSeq"] = opt(r.started_seq);
  o["restartGeneration"] = opt(r.restart_generation);
  o["capturePath"] = r.capture_path;
  o["requestedFps"] = opt(r.requested_fps);
  o["requestedResolution"] = opt(r.requested_resolution);
  o["publicationSid"] = opt(r.publication_sid);
  o["outcome"] = r.outcome;
  // Stages keep the order of the vector, and a report without stages gives an empty array, not
  // null.
  OrderedJson stages = OrderedJson::array();
  for (const auto& s : r.stages) {
    OrderedJson st = OrderedJson::object();
    st["stage"] = s.stage;
    st["elapsedMs"] = s.elapsed_ms;
    st["width"] = opt(s.width);
    st["height"] = opt(s.height);
    st["fps"] = opt(s.fps);
    st["resolution"] = opt(s.resolution);
    st["capturePath"] = opt(s.capture_path);
    st["detail"] = opt(s.detail);
    stages.push_back(std::move(st));
  }
  o["stages"] = std::move(stages);
  return o;
}

// Serves the lists of the snapshot and the journal. An empty vector becomes [], so readers can
// iterate without a null test.
template <class T>
static OrderedJson list_json(const std::vector<T>& items) {
  OrderedJson a = OrderedJson::array();
  for (const auto& item : items) a.push_back(to_json(item));
  return a;
}

OrderedJson to_json(const NetworkSnapshot& s) {
  OrderedJson o = OrderedJson::object();
  o["connected"] = s.connected;
  o["roomName"] = opt(s.room_name);
  o["serverHost"] = opt(s.server_host);
  o["localIdentity"] = opt(s.local_identity);
  o["reconnectCount"] = s.reconnect_count;
  o["quality"] = list_json(s.quality);
  o["peerRttMs"] = number_or_null(s.peer_rtt_ms);
  o["history"] = list_json(s.history);
  o["tracks"] = list_json(s.tracks);
  o["nativeStartup"] = list_json(s.native_startup);
  o["analysis"] = list_json(s.analysis);
  return o;
}

// The array itself is the result, without an enclosing object. Exceptions pass to the caller,
// since nothing here catches them.
OrderedJson journal_json(const std::vector<JournalEntry>& entries) { return list_json(entries); }

Result<std::string> snapshot_json(const NetworkSnapshot& snapshot) {
  // Building the tree and dumping it both stand inside the try, so a failure in either comes back
  // as an error text with the prefix below.
  try {
    std::string out;
    out.reserve(128);
    out += json::dump(to_json(snapshot));
    return out;
  } catch (const std::exception& e) {
    return fail(std::string("serialize network snapshot: ") + e.what());
  }
}

}  // namespace tavix::diagnostics::records
