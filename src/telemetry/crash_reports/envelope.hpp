#pragma once
// The service's envelope format: a JSON header line, then one item made of a
// JSON item header line and the payload. One event per envelope.
//
//   {"event_id":"…","dsn":"…","sent_at":"…"}\n
//   {"type":"event","length":N,"content_type":"application/json"}\n
//   {…event…}\n

#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/expected.hpp"
#include "telemetry/crash_reports/dsn.hpp"
#include "telemetry/crash_reports/event.hpp"

namespace tavix::crash_reports {

std::string encode_envelope(const Event& event, const Dsn& dsn, WallTime sent_at);

// gzip (RFC 1952) at level 6.
Result<std::string> gzip_compress(std::string_view bytes);
Result<std::string> gzip_decompress(std::string_view bytes);

}  // namespace tavix::crash_reports
