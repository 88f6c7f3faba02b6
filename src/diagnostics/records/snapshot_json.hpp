#pragma once
// The JSON form of the cockpit records. Every record is an object whose keys
// come in one fixed order; no key is ever left out (an absent value is null),
// and a float that is not finite is written as null even where the field is
// not optional. The same form serves the snapshot reply, the "network-stats"
// event, the journal reply and the "journal-appended" event.

#include <string>
#include <vector>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "diagnostics/records/types.hpp"

namespace tavix::diagnostics::records {

json::OrderedJson to_json(const StageMetrics& m);
json::OrderedJson to_json(const CaptureState& c);
json::OrderedJson to_json(const ReceiverFreeze& f);
json::OrderedJson to_json(const RemoteStageReport& r);
json::OrderedJson to_json(const RemoteCaptureReport& r);
json::OrderedJson to_json(const RemoteFreezeReport& r);
json::OrderedJson to_json(const RemoteLifecycleReport& r);
json::OrderedJson to_json(const TrackDiagnostics& t);
json::OrderedJson to_json(const NetworkSample& s);
json::OrderedJson to_json(const ParticipantQuality& q);
json::OrderedJson to_json(const JournalEntry& e);
json::OrderedJson to_json(const NetworkFinding& f);
json::OrderedJson to_json(const NativeStartupReport& r);
json::OrderedJson to_json(const NetworkSnapshot& s);
json::OrderedJson journal_json(const std::vector<JournalEntry>& entries);

// A float as JSON: the number, or null when it is not finite.
json::OrderedJson number_or_null(double v);
json::OrderedJson number_or_null(const std::optional<double>& v);

// The compact JSON text of a snapshot.
Result<std::string> snapshot_json(const NetworkSnapshot& snapshot);

}  // namespace tavix::diagnostics::records
