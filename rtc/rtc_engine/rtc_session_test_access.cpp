/*
 * Lets tests set the session's atomic send countdown, off the strand, and borrow its publisher
 * transport.
 */
#include "rtc/rtc_engine/rtc_session_test_access.hpp"

#include "rtc/rtc_engine/session_inner.hpp"

namespace tavix::rtc_engine {

void RtcSessionTestAccess::simulate_data_channel_failure(RtcSession& session, bool refuse) {
  session.inner_->sends_before_refusal_for_test = refuse ? 0 : -1;
}
void RtcSessionTestAccess::refuse_data_channel_sends(RtcSession& session, int after) {
  // With 2, two sends pass, then the count stays 0 and refuses.
  session.inner_->sends_before_refusal_for_test = after;
}
PeerTransport& RtcSessionTestAccess::publisher_transport(const RtcSession& session) {
  // Still owned by the session's state, so valid only while that lives.
  return *session.inner_->publisher_pc;
}

}  // namespace tavix::rtc_engine
