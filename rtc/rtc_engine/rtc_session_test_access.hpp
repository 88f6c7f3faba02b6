#pragma once
// The one way tests reach into a session: the publisher's channels made to
// refuse sends, and the publisher transport whose negotiation they look at.

#include "rtc/rtc_engine/peer_transport.hpp"
#include "rtc/rtc_engine/rtc_session.hpp"

namespace tavix::rtc_engine {

struct RtcSessionTestAccess {
  // The publisher's data channels refuse every send from now on (true), or
  // none (false).
  static void simulate_data_channel_failure(RtcSession& session, bool refuse);
  // The publisher's data channels take the next `after` sends, then refuse
  // every one until the failure above is turned off.
  static void refuse_data_channel_sends(RtcSession& session, int after);
  // The publisher transport, for tests that look at its negotiation.
  static PeerTransport& publisher_transport(const RtcSession& session);
};

}  // namespace tavix::rtc_engine
