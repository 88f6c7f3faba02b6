// Publisher negotiation against the real test media server on 127.0.0.1:
// requests folded into offers (debounced and fast mode), answers the engine
// refuses rolled back and offered again, answers to abandoned offers
// dropped; a transport against a second local connection for the offer
// that waits to be applied; and the offer SDP changes as a table.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "rtc/rtc_engine/debouncer.hpp"
#include "rtc/rtc_engine/lk_runtime.hpp"
#include "rtc/rtc_engine/negotiation.hpp"
#include "rtc/rtc_engine/peer_transport.hpp"
#include "rtc/rtc_engine/rtc_session.hpp"
#include "rtc/rtc_engine/rtc_session_test_access.hpp"
#include "tavix_test/eventually.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/test_runtime.hpp"
#include "tests/rtc/rtc_engine/sfu_fixture.hpp"

namespace tavix::rtc_engine {
namespace {

using namespace std::chrono_literals;
using test::SfuServer;

// Every test in this program shares the one runtime obtained on the first call; the static
// reference hands the same one to each later caller.
Runtime& runtime() {
  static Runtime& rt = test::test_runtime(
      Runtime::Options{.workers = 4, .blocking_threads = 1, .name = "negotiation-test"});
  return rt;
}

// Besides building the options this sets the factory options for the process, so the tests that
// use LocalPair call it for that effect alone, before the pair's first member fetches the
// LkRuntime.
EngineOptions loopback_options() {
  // WebRTC normally leaves loopback interfaces out of its ICE candidates, and here both ends live
  // on 127.0.0.1.
  LkRuntime::set_factory_options({.allow_loopback = true});
  EngineOptions o;
  o.join_retries = 0;
  return o;
}

using test::eventually;

// Parses as SDP and answers the publisher's data section (mid 0), but
// without ICE credentials or a DTLS fingerprint: the engine refuses it.
constexpr const char* kForeignAnswer =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=sctp-port:5000\r\n";

// Tests watch the engine from two sides: the captured log lines, and the publisher transport's id
// counter and signalling state. Members are destroyed in reverse order, so the log capture,
// declared first, outlasts the server and the sessions.
class Negotiation : public ::testing::Test {
 protected:
  // Faults are stored under the identity before the join, so they already hold for an offer made
  // while joining, which fast mode does. The null default means no faults. A failed join throws,
  // because gtest's ASSERT macros cannot be used in a function that returns a value.
  std::shared_ptr<RtcSession> connect(const std::string& identity, const nlohmann::json& faults = nullptr) {
    if (!faults.is_null()) {
      auto body = faults;
      body["identity"] = identity;
      EXPECT_EQ(sfu_.admin("faults", body), 200);
    }
    auto r = runtime().block_on(RtcSession::connect(runtime().executor(), sfu_.url(),
                                                    SfuServer::token(identity, "negotiation"), loopback_options()));
    if (!r) throw std::runtime_error("join failed: " + r.error().display());
    // The fixture's own reference keeps the session alive until TearDown has closed it, even when
    // the test body returns early on a failed assertion.
    sessions_.push_back(r->session);
    return r->session;
  }
  // Changes the faults of a participant that has already joined, so the offers made before the
  // call are answered normally. A failed ASSERT here leaves only this helper, not the test that
  // called it.
  void set_faults(const std::string& identity, nlohmann::json faults) {
    faults["identity"] = identity;
    ASSERT_EQ(sfu_.admin("faults", faults), 200);
  }
  // Counts run from the start of the test and are never reset, so a later expectation includes the
  // earlier cycles: the second completed negotiation is awaited as 2, not 1.
  std::size_t count(std::string_view needle) const { return logs_.count(needle); }

  void TearDown() override {
    // Some tests have closed their session themselves by now, so closing a second time has to be
    // harmless.
    for (auto& s : sessions_) runtime().block_on(s->close(livekit::CLIENT_INITIATED));
  }

  test::LogCapture logs_;
  SfuServer sfu_;
  std::vector<std::shared_ptr<RtcSession>> sessions_;
};

// The last id doubles as a count: it is 0 before the first offer and goes up by one for each
// offer, replacements after a refused answer and ICE restarts included.
uint32_t offers_made(const std::shared_ptr<RtcSession>& s) {
  return RtcSessionTestAccess::publisher_transport(*s).last_offer_id_for_test();
}

// ---- debounced mode -----------------------------------------------------------

TEST_F(Negotiation, DebouncedRequestsInABurstMakeOneOfferAndALaterRequestAnother) {
  auto s = connect("debounced");
  // Subscriber primary without fast publish: joining makes no offer.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(offers_made(s), 0u);

  // The requests come at about 0, 20 and 40 ms. The loop's last sleep and the 40 ms below put the
  // check at about 100 ms, which is 60 ms after the last request.
  for (int i = 0; i < 3; ++i) {
    s->publisher_negotiation_needed();
    std::this_thread::sleep_for(20ms);
  }
  // The quiet period restarts with each request: nothing yet 60 ms after the last.
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(offers_made(s), 0u);
  ASSERT_TRUE(eventually([&] { return s->publisher_connected(); }, 10s));
  EXPECT_EQ(offers_made(s), 1u);
  EXPECT_EQ(count("negotiating the publisher (debounced)"), 1u);

  s->publisher_negotiation_needed();
  // The publisher is connected already, so only the offer id can show that the second negotiation
  // ran. The sleep after it gives an unwanted third offer time to appear.
  ASSERT_TRUE(eventually([&] { return offers_made(s) == 2; }, 5s));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(offers_made(s), 2u);
  EXPECT_EQ(count("failed to handle signal"), 0u);
}

TEST_F(Negotiation, ARequestStillInItsQuietPeriodAtCloseMakesNoOffer) {
  auto s = connect("debounced-closer");
  std::this_thread::sleep_for(300ms);
  s->publisher_negotiation_needed();
  // No sleep stands between the request and the close, so the close falls into the quiet period.
  runtime().block_on(s->close(livekit::CLIENT_INITIATED));
  // A request made after close starts nothing either.
  s->publisher_negotiation_needed();
  // Well past the quiet period: a waiting negotiation would have run by now
  // and tried to offer on the closed connection.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(count("negotiating the publisher (debounced)"), 0u);
  // This line is what a negotiation running after the close would leave behind; the
  // closed-connection test below provokes it on purpose.
  EXPECT_EQ(count("peer connection is closed, cannot create offer"), 0u);
  EXPECT_EQ(offers_made(s), 0u);
}

// ---- fast mode ----------------------------------------------------------------

TEST_F(Negotiation, FastPublishOffersAtJoinAndFoldsRequestsWhileAnOfferIsOutIntoOneMore) {
  // Slow answers keep each offer out long enough to pile requests onto it.
  auto s = connect("fast", {{"fastPublish", true}, {"answerDelayMs", 800}});
  // Joining started the first cycle at once; five requests during it...
  for (int i = 0; i < 5; ++i) s->publisher_negotiation_needed();
  // The retry line comes once the first answer is in and the cycle finds itself marked. Five
  // requests set the same mark, hence one retry and not five.
  ASSERT_TRUE(eventually([&] { return count("retrying negotiation") == 1; }, 10s));
  // The second offer's answer is held back for 800 ms as well, so at this moment only the first
  // can have arrived.
  EXPECT_EQ(count("answer received, notifying negotiation loop"), 1u);
  // Which of the two messages a request logs depends on how far the running cycle has got, so only
  // their sum is checked.
  EXPECT_GE(count("already waiting for answer, marking for retry") + count("queue_negotiation: marking for retry"), 1u);
  // The retry is logged before its offer is made: requests that came before
  // that offer would fold into the second cycle instead of making a third.
  ASSERT_TRUE(eventually([&] { return offers_made(s) == 2u; }, 10s));
  // ...and five more during the second make exactly one third cycle.
  for (int i = 0; i < 5; ++i) s->publisher_negotiation_needed();
  // Completion is logged once for the whole task, not for each cycle. Three cycles with 800 ms of
  // answer delay take about 2.4 s, well inside the limit.
  ASSERT_TRUE(eventually([&] { return count("negotiation completed") == 1; }, 15s));
  // The numbers belong together: one cycle from joining plus two retries gives three cycles, and
  // each has one offer and one answer.
  EXPECT_EQ(count("negotiating the publisher (fast mode)"), 3u);
  EXPECT_EQ(count("retrying negotiation"), 2u);
  EXPECT_EQ(count("answer received successfully"), 3u);
  EXPECT_EQ(offers_made(s), 3u);
  EXPECT_TRUE(eventually([&] { return s->publisher_connected(); }, 10s));

  // Idle again: the next request starts a new task.
  s->publisher_negotiation_needed();
  ASSERT_TRUE(eventually([&] { return count("negotiation completed") == 2; }, 10s));
  // Retries stay inside the running task and do not log this line. The two are the task begun at
  // joining and the one begun by the request above.
  EXPECT_EQ(count("queue_negotiation: starting new negotiation"), 2u);
  EXPECT_EQ(offers_made(s), 4u);
  EXPECT_EQ(count("failed to handle signal"), 0u);
}

TEST_F(Negotiation, FastPublishGivesUpWaitingForAnAnswerAfterTenSeconds) {
  auto s = connect("unanswered", {{"fastPublish", true}, {"refuseAnswers", true}});
  ASSERT_TRUE(eventually([&] { return count("offer sent, waiting for answer...") == 1; }, 5s));
  auto sent = std::chrono::steady_clock::now();
  // The task also completes when no answer comes, so a server that stays silent does not block
  // later negotiations behind it.
  ASSERT_TRUE(eventually([&] { return count("negotiation completed") == 1; }, 15s));
  auto waited = std::chrono::steady_clock::now() - sent;
  EXPECT_EQ(count("timeout waiting for answer"), 1u);
  // The clock starts only when polling has noticed the log line, a little after the wait really
  // began, so the lower bound lies 100 ms under the full ten seconds.
  EXPECT_GE(waited, 9900ms);
  EXPECT_LT(waited, 12s);
  EXPECT_EQ(count("answer received successfully"), 0u);
}

// ---- refused answers ----------------------------------------------------------

TEST_F(Negotiation, ARefusedAnswerIsRolledBackAndReofferedAndTheNextAnswerConnects) {
  auto s = connect("refused-once");
  s->publisher_negotiation_needed();
  ASSERT_TRUE(eventually([&] { return s->publisher_connected(); }, 15s));
  // A renegotiation whose first answer is refused.
  set_faults("refused-once", {{"answerSdp", kForeignAnswer}, {"answerSdpCount", 1}});
  // This makes offer 2, whose answer is replaced by the foreign one. The count of 1 spares the
  // answer to offer 3, the replacement.
  s->publisher_negotiation_needed();
  auto& pc = RtcSessionTestAccess::publisher_transport(*s).pc();
  // Both conditions are needed: the state is also Stable before offer 2 goes out, and the id is
  // already 3 while the replacement still waits for its answer.
  ASSERT_TRUE(
      eventually([&] { return offers_made(s) == 3 && pc.signaling_state() == rtc::SignalingState::Stable; }, 10s));
  EXPECT_EQ(count("rolling the offer back and re-offering (attempt 1/3)"), 1u);
  EXPECT_EQ(count("publisher answer rejected; replacement offer sent, still waiting for its answer"), 1u);
  // Rolling back drops only the open offer; the descriptions agreed in the first negotiation stay
  // in force, and the connection with them.
  EXPECT_TRUE(s->publisher_connected());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(offers_made(s), 3u);
  // The applied answer starts the count afresh.
  EXPECT_EQ(RtcSessionTestAccess::publisher_transport(*s).rejection_count_for_test(), 0u);
  EXPECT_EQ(count("failed to handle signal"), 0u);
}

TEST_F(Negotiation, AFourthRefusedAnswerInARowEndsTheRollbacksWithTheError) {
  auto s = connect("refused-always");
  // Without a count the fault applies to every answer. It can be set after joining because
  // debounced mode makes no offer until one is requested.
  set_faults("refused-always", {{"answerSdp", kForeignAnswer}});
  s->publisher_negotiation_needed();
  ASSERT_TRUE(eventually([&] { return count("giving up on rollback recovery") == 1; }, 15s));
  // Refusals 1 to 3 each lead to a rollback and a new offer, and the fourth ends the series. That
  // makes four offers: the first one and three replacements.
  for (int attempt = 1; attempt <= 3; ++attempt)
    EXPECT_EQ(count("re-offering (attempt " + std::to_string(attempt) + "/3)"), 1u) << attempt;
  EXPECT_EQ(count("remote description rejected 4 times in a row"), 1u);
  // The three recovered refusals are not reported as failures; only the last one reaches the
  // signal handler as an error.
  EXPECT_EQ(count("failed to handle signal"), 1u);
  EXPECT_EQ(offers_made(s), 4u);
  EXPECT_EQ(RtcSessionTestAccess::publisher_transport(*s).rejection_count_for_test(), 4u);
  // Nothing more is offered after giving up.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(offers_made(s), 4u);
}

// ---- answers matched to offers ---------------------------------------------------

TEST_F(Negotiation, TheAnswerToAnOfferAbandonedByAnIceRestartIsDropped) {
  auto s = connect("restarter");
  s->publisher_negotiation_needed();
  ASSERT_TRUE(eventually([&] { return s->publisher_connected(); }, 15s));
  ASSERT_EQ(offers_made(s), 1u);

  // The answers come late and in order: offer 2 is out when the ICE restart
  // abandons it for offer 3, so the answer to 2 arrives while 3 is out.
  set_faults("restarter", {{"answerDelayMs", 700}});
  s->publisher_negotiation_needed();
  // The restart must find offer 2 still unanswered. The 700 ms delay leaves the time between this
  // poll and the restart for that.
  ASSERT_TRUE(eventually([&] { return offers_made(s) == 2; }, 5s));
  auto restarted = runtime().block_on(s->restart_publisher_ice());
  ASSERT_TRUE(restarted) << restarted.error().display();
  ASSERT_EQ(offers_made(s), 3u);

  ASSERT_TRUE(
      eventually([&] { return count("dropping the answer to offer 2; offer 3 is the last one made") == 1; }, 10s));
  ASSERT_TRUE(eventually(
      [&] {
        // Dropping the stale answer leaves offer 3 open, so Stable is reached only when the answer
        // to offer 3 has been applied.
        return RtcSessionTestAccess::publisher_transport(*s).pc().signaling_state() == rtc::SignalingState::Stable;
      },
      10s));
  EXPECT_TRUE(eventually([&] { return s->publisher_connected(); }, 10s));
  EXPECT_EQ(count("failed to handle signal"), 0u);
  // A dropped answer is not a refused one: it must cause no rollback and must not use up one of
  // the recovery attempts.
  EXPECT_EQ(count("remote description rejected"), 0u);
}

// ---- closed connection ---------------------------------------------------------

TEST_F(Negotiation, AnOfferOnAClosedConnectionIsNoOfferAndNoError) {
  auto s = connect("closer");
  runtime().block_on(s->close(livekit::CLIENT_INITIATED));
  auto& transport = RtcSessionTestAccess::publisher_transport(*s);
  // Calls the transport directly, past the session's own handling of requests after a close, to
  // show that the transport itself reports success, logs the reason and uses no offer id.
  auto r = runtime().block_on(transport.create_and_send_offer({}));
  EXPECT_TRUE(r) << r.error().display();
  EXPECT_EQ(count("peer connection is closed, cannot create offer"), 1u);
  EXPECT_EQ(offers_made(s), 0u);
}

// ---- the offer that waits to be applied -------------------------------------------

// A transport and a plain connection that answers it, in one process.
struct LocalPair {
  // Declared first and therefore destroyed last, after both connections made by its factory.
  std::shared_ptr<LkRuntime> rt = LkRuntime::get();
  std::unique_ptr<PeerTransport> transport;
  std::optional<rtc::PeerConnection> answerer;
  std::optional<rtc::DataChannel> channel;
  std::mutex mutex;
  std::vector<std::pair<std::string, uint32_t>> offers;  // guarded by mutex

  explicit LocalPair(bool single_pc_mode = false) {
    rtc::RtcConfiguration config;
    auto a = rt->factory().create_peer_connection(config);
    auto b = rt->factory().create_peer_connection(config);
    if (!a || !b) throw std::runtime_error("no peer connection");
    transport = std::make_unique<PeerTransport>(runtime().executor(), std::move(*a), SignalTarget::Publisher,
                                                single_pc_mode);
    answerer.emplace(std::move(*b));
    // Without a data channel or a transceiver an offer would have no media section to negotiate.
    // The channel is kept as a member so that it lives as long as the pair.
    auto dc = transport->pc().create_data_channel("_reliable", rtc::DataChannelInit{});
    if (!dc) throw std::runtime_error("no data channel");
    channel.emplace(std::move(*dc));
    // Keeps the text of each offer with its id, so that a test can parse it again for the answerer
    // and name it when handing back the answer.
    transport->on_offer([this](rtc::SessionDescription offer, uint32_t id) {
      std::lock_guard lock(mutex);
      offers.emplace_back(offer.stringify(), id);
    });
  }
  // The offer list and its mutex are destroyed before the transport whose callback uses them, so
  // the connections are closed here, while all members still exist.
  ~LocalPair() {
    transport->close();
    answerer->close();
  }
  std::size_t offer_count() {
    std::lock_guard lock(mutex);
    return offers.size();
  }
  std::string last_offer() {
    std::lock_guard lock(mutex);
    return offers.empty() ? std::string() : offers.back().first;
  }
  // Success means the request was accepted, not that an offer went out: it may be held until an
  // answer arrives. Tests look at offer_count() for that.
  EngineResult<> offer(OfferOptions options = {}) {
    return runtime().block_on(transport->create_and_send_offer(options));
  }
  // The answerer's answer to `offer`.
  rtc::SessionDescription answer(const std::string& offer) {
    // The lambda captures nothing and takes what it needs as parameters, which live in the
    // coroutine's own frame. The connection is passed by reference and stays valid because
    // block_on waits for the end.
    auto got = runtime().block_on(
        [](rtc::PeerConnection& pc, std::string sdp) -> Task<std::optional<rtc::SessionDescription>> {
          auto desc = rtc::SessionDescription::parse(sdp, rtc::SdpType::Offer);
          if (!desc) throw std::runtime_error(desc.error().to_string());
          if (!co_await pc.set_remote_description(std::move(*desc))) throw std::runtime_error("offer refused");
          auto answer = co_await pc.create_answer();
          if (!answer) throw std::runtime_error("no answer");
          // Setting the local description consumes the answer, so the caller's copy is made first.
          // Setting it also brings the answerer back to Stable, ready for the next offer.
          auto copy = answer->clone();
          if (!co_await pc.set_local_description(std::move(*answer))) throw std::runtime_error("answer refused");
          co_return std::optional(std::move(copy));
        }(*answerer, offer));
    // The optional is filled whenever this line is reached, since every failure above throws.
    return std::move(*got);
  }
};

TEST(PendingLocalDescription, IsAppliedBeforeTheAnswerAndOffersAskedForMeanwhileFollowIt) {
  test::LogCapture logs;
  loopback_options();
  LocalPair pair;
  // An offer sent by other means: created here, applied only with its answer.
  auto offer = runtime().block_on([](rtc::PeerConnection& pc) -> Task<std::optional<rtc::SessionDescription>> {
    // Made on the connection itself and not through the transport, so it gets no id and does not
    // reach the offer callback.
    auto made = co_await pc.create_offer({});
    if (!made) co_return std::nullopt;
    co_return std::optional(std::move(*made));
  }(pair.transport->pc()));
  ASSERT_TRUE(offer);
  std::string text = offer->stringify();
  runtime().block_on(pair.transport->set_pending_local_description(std::move(*offer)));
  // Still Stable: the description is only stored, as applying it would have moved the state to
  // HaveLocalOffer.
  EXPECT_EQ(pair.transport->pc().signaling_state(), rtc::SignalingState::Stable);

  auto asked = runtime().block_on(pair.transport->create_and_send_offer({}));
  ASSERT_TRUE(asked) << asked.error().display();
  EXPECT_EQ(pair.offer_count(), 0u);

  // No id is passed, as this offer never had one. The call applies the stored offer, then its
  // answer, and then sends the offer requested meanwhile.
  auto outcome = runtime().block_on(pair.transport->set_remote_description(pair.answer(text)));
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(*outcome, RemoteOutcome::Applied);
  // The follow-up offer went out at once, numbered as the first this transport handed over.
  ASSERT_EQ(pair.offer_count(), 1u);
  EXPECT_EQ(pair.offers[0].second, 1u);
  EXPECT_EQ(pair.transport->pc().signaling_state(), rtc::SignalingState::HaveLocalOffer);

  // Its answer, named by id, is applied; an answer naming another offer is not.
  auto second = pair.answer(pair.offers[0].first);
  auto stale_copy = second.clone();
  // Id 7 was never handed out. A stale answer is a successful outcome that changes nothing, so the
  // real answer can still be applied to the same offer below.
  auto stale = runtime().block_on(pair.transport->set_remote_description(std::move(stale_copy), 7));
  ASSERT_TRUE(stale);
  EXPECT_EQ(*stale, RemoteOutcome::Stale);
  auto applied = runtime().block_on(pair.transport->set_remote_description(std::move(second), 1));
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(*applied, RemoteOutcome::Applied);
  EXPECT_EQ(pair.transport->pc().signaling_state(), rtc::SignalingState::Stable);
}

TEST(PendingLocalDescription, ARefusedDescriptionWithNoOfferOutIsAnErrorAndCountsNothing) {
  test::LogCapture logs;
  loopback_options();
  LocalPair pair;
  auto foreign = rtc::SessionDescription::parse(kForeignAnswer, rtc::SdpType::Answer);
  ASSERT_TRUE(foreign);
  // The text parses, but no offer is open that it could answer. With nothing to roll back, the
  // refusal is returned as an error and the rejection count stays at 0.
  auto r = runtime().block_on(pair.transport->set_remote_description(std::move(*foreign)));
  EXPECT_FALSE(r);
  EXPECT_EQ(pair.transport->rejection_count_for_test(), 0u);
  EXPECT_EQ(logs.count("rolling the offer back"), 0u);
}

TEST(LocalOffers, OneAskedForWhileAnOfferIsOutFollowsItsAnswerOnceAndAnIceRestartAbandonsIt) {
  test::LogCapture logs;
  loopback_options();
  LocalPair pair;
  ASSERT_TRUE(pair.offer());
  ASSERT_EQ(pair.offer_count(), 1u);
  // Out already: these wait for its answer, and together make one offer.
  ASSERT_TRUE(pair.offer());
  ASSERT_TRUE(pair.offer());
  EXPECT_EQ(pair.offer_count(), 1u);
  auto applied = runtime().block_on(pair.transport->set_remote_description(pair.answer(pair.last_offer()), 1));
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(*applied, RemoteOutcome::Applied);
  ASSERT_EQ(pair.offer_count(), 2u);

  // Offer 2 is out and an answer is current: the restart does not wait for 2's.
  auto ufrag = [](const std::string& sdp) {
    auto at = sdp.find("a=ice-ufrag:");
    return sdp.substr(at, sdp.find('\r', at) - at);
  };
  auto before = ufrag(pair.last_offer());
  ASSERT_TRUE(pair.offer({.ice_restart = true}));
  ASSERT_EQ(pair.offer_count(), 3u);
  // New ICE credentials are what marks a restart in SDP; an ordinary renegotiation would keep the
  // old ones.
  EXPECT_NE(ufrag(pair.last_offer()), before);
  EXPECT_EQ(pair.transport->pc().signaling_state(), rtc::SignalingState::HaveLocalOffer);

  // With no answer ever applied there is nothing to fall back on: it waits.
  LocalPair fresh;
  ASSERT_TRUE(fresh.offer());
  // Accepted but held back: the count stays at 1 until the first offer is answered.
  ASSERT_TRUE(fresh.offer({.ice_restart = true}));
  EXPECT_EQ(fresh.offer_count(), 1u);
}

TEST(LocalOffers, SingleConnectionModeOffersReceiveOnlyAndStereoAndEveryModeTheStartBitrate) {
  for (bool single : {true, false}) {
    test::LogCapture logs;
    loopback_options();
    LocalPair pair(single);
    // Inactive transceivers put a=inactive into the audio and video sections, the lines that
    // single-connection mode has to rewrite.
    for (auto media : {rtc::MediaKind::Audio, rtc::MediaKind::Video}) {
      auto added = pair.transport->pc().add_transceiver_for_media(
          media, rtc::RtpTransceiverInit{.direction = rtc::RtpTransceiverDirection::Inactive});
      ASSERT_TRUE(added);
    }
    // 2,500,000 bps is 2500 kbps, and the start bitrate expected below is 70 percent of that: 1750
    // kbps.
    pair.transport->set_ultimate_bps(2'500'000);
    ASSERT_TRUE(pair.offer());
    auto sdp = pair.last_offer();
    // What went out is what was applied.
    auto applied = runtime().block_on(pair.transport->set_remote_description(pair.answer(sdp), 1));
    ASSERT_TRUE(applied) << applied.error().display();
    auto local = pair.transport->pc().current_local_description();
    ASSERT_TRUE(local);
    EXPECT_NE(local->stringify().find("x-google-start-bitrate=1750"), std::string::npos) << single;

    // Comparing with the loop variable covers both modes in one line: the text must be absent when
    // single is true and present when it is false. The next two lines work the same way.
    EXPECT_EQ(sdp.find("a=inactive") == std::string::npos, single) << sdp;
    EXPECT_EQ(sdp.find("a=recvonly") != std::string::npos, single) << sdp;
    EXPECT_EQ(sdp.find(";stereo=1") != std::string::npos, single) << sdp;
    EXPECT_NE(sdp.find("x-google-start-bitrate=1750"), std::string::npos) << sdp;
    EXPECT_EQ(logs.count("Applying x-google-start-bitrate=1750 kbps (ultimate_bps=2500000)"), 1u) << single;
    EXPECT_EQ(logs.count("SDP munged successfully (VP9/AV1)"), 1u) << single;
  }
}

// ---- debouncer and answer notifier -------------------------------------------------

TEST(Debouncer, RunsOnceWhenQuietAbsorbsCallsDuringItsJobAndNeverRunsWhenDropped) {
  std::atomic<int> runs{0};
  // Cancelling the token stands for opening the gate: the job waits on it and ends as soon as it
  // is cancelled.
  CancellationToken gate;  // holds the job until the test opens it
  std::atomic<bool> running{false};
  auto job = [&]() -> Task<void> {
    running = true;
    ++runs;
    co_await gate.wait();
  };
  // Creating the debouncer starts the first quiet period without a call. It would end at 300 ms;
  // the call at 150 ms moves that to about 450 ms, so the check at 300 ms finds no run.
  auto d = debounce(runtime().executor(), 300ms, job);
  std::this_thread::sleep_for(150ms);
  ASSERT_TRUE(d.call());  // restarts the quiet period
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(runs, 0);
  ASSERT_TRUE(eventually([&] { return running.load(); }, 2s));
  // While the job runs a call succeeds and makes no second run.
  EXPECT_TRUE(d.call());
  gate.cancel();
  // A call returns false once the job has ended. The polls made before that are absorbed like the
  // call above, which the final count of one run confirms.
  ASSERT_TRUE(eventually([&] { return !d.call(); }, 2s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(runs, 1);

  std::atomic<int> dropped_runs{0};
  {
    // Leaving the scope destroys the debouncer well before its 50 ms are over, which cancels the
    // run that creating it had scheduled.
    auto dropped = debounce(runtime().executor(), 50ms, [&]() -> Task<void> {
      ++dropped_runs;
      co_return;
    });
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(dropped_runs, 0);
}

TEST(AnswerNotify, KeepsOneNotificationForTheNextWaitAndTimesOutWithoutOne) {
  AnswerNotify notify;
  notify.notify();
  notify.notify();  // merges into the stored one
  auto wait = [&](std::chrono::milliseconds limit) { return runtime().block_on(notify.wait_for(limit)); };
  EXPECT_TRUE(wait(5s));
  auto start = std::chrono::steady_clock::now();
  // Had the two early notifications been stored separately, this second wait would succeed at once
  // instead of running into its limit.
  EXPECT_FALSE(wait(100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  // A waiter is woken by a notification given while it waits.
  auto woken = runtime().spawn_future(notify.wait_for(10s));
  std::this_thread::sleep_for(50ms);
  notify.notify();
  ASSERT_EQ(woken.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(woken.get());
  // The waiter used up the notification that woke it, so none is left over for the next wait.
  EXPECT_FALSE(wait(50ms));
}

// ---- offer SDP changes ------------------------------------------------------------

std::string crlf(std::initializer_list<const char*> lines) {
  std::string out;
  for (auto* l : lines) out += std::string(l) + "\r\n";
  return out;
}

TEST(OfferSdp, ChangesLineByLine) {
  using Change = std::function<std::string(const std::string&)>;
  Change media = munge_media_lines;
  Change stereo = munge_stereo;
  auto start = [](uint32_t kbps) -> Change {
    // The bitrate is captured by value because the returned function outlives this call.
    return [kbps](const std::string& sdp) { return munge_start_bitrate(sdp, kbps); };
  };
  struct Case {
    const char* name;
    Change change;
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"inactive RTP sections become receive-only, the data section and the session part stay", media,
       crlf({"v=0", "a=inactive", "m=audio 9 UDP/TLS/RTP/SAVPF 111", "a=inactive",
             "m=application 9 UDP/DTLS/SCTP "
             "webrtc-datachannel",
             "a=inactive", "m=video 9 UDP/TLS/RTP/SAVPF 96", "  a=inactive\t", "a=sendonly"}),
       crlf({"v=0", "a=inactive", "m=audio 9 UDP/TLS/RTP/SAVPF 111", "a=recvonly",
             "m=application 9 UDP/DTLS/SCTP "
             "webrtc-datachannel",
             "a=inactive", "m=video 9 UDP/TLS/RTP/SAVPF 96", "a=recvonly", "a=sendonly"})},
      {"an LF text comes back LF-separated and ending with LF", media, "v=0\nm=audio 9 RTP/AVP 0\na=inactive",
       "v=0\nm=audio 9 RTP/AVP 0\na=recvonly\n"},
      {"a CR LF text whose last line lacks it gets a final CR LF", media, "v=0\r\na=x", "v=0\r\na=x\r\n"},
      {"Opus gets stereo unless its line says otherwise", stereo,
       crlf({"a=rtpmap:111 opus/48000/2", "a=rtpmap:63 opus/48000/2", "a=rtpmap:0 PCMU/8000",
             "a=fmtp:111 minptime=10;useinbandfec=1", "a=fmtp:63 stereo=0", "a=fmtp:0 x=1"}),
       crlf({"a=rtpmap:111 opus/48000/2", "a=rtpmap:63 opus/48000/2", "a=rtpmap:0 PCMU/8000",
             "a=fmtp:111 minptime=10;useinbandfec=1;stereo=1", "a=fmtp:63 stereo=0", "a=fmtp:0 x=1"})},
      {"two Opus payload types both get stereo", stereo,
       crlf({"a=rtpmap:111 opus/48000/2", "a=rtpmap:63 opus/48000/2", "a=fmtp:111 useinbandfec=1", "a=fmtp:63 a=1"}),
       crlf({"a=rtpmap:111 opus/48000/2", "a=rtpmap:63 opus/48000/2", "a=fmtp:111 useinbandfec=1;stereo=1",
             "a=fmtp:63 a=1;stereo=1"})},
      {"without Opus the text comes back exactly, unterminated last line included", stereo,
       "a=rtpmap:0 PCMU/8000\na=fmtp:0 x=1", "a=rtpmap:0 PCMU/8000\na=fmtp:0 x=1"},
      {"an indented format line is not a format line", stereo, crlf({"a=rtpmap:111 opus/48000/2", " a=fmtp:111 x=1"}),
       crlf({"a=rtpmap:111 opus/48000/2", " a=fmtp:111 x=1"})},
      {"VP9 gets the start bitrate appended", start(1750), crlf({"a=rtpmap:98 VP9/90000", "a=fmtp:98 profile-id=0"}),
       crlf({"a=rtpmap:98 VP9/90000", "a=fmtp:98 profile-id=0;x-google-start-bitrate=1750"})},
      {"an existing start bitrate in front is replaced, not doubled", start(1750),
       crlf({"a=rtpmap:98 VP9/90000", "a=fmtp:98 x-google-start-bitrate=1000;profile-id=0"}),
       crlf({"a=rtpmap:98 VP9/90000", "a=fmtp:98 x-google-start-bitrate=1750;profile-id=0"})},
      {"an existing start bitrate at the end is replaced", start(1750),
       crlf({"a=rtpmap:45 AV1/90000", "a=fmtp:45 level-idx=5;x-google-start-bitrate=1000"}),
       crlf({"a=rtpmap:45 AV1/90000", "a=fmtp:45 level-idx=5;x-google-start-bitrate=1750"})},
      {"VP8 and H.264 are never touched", start(1750),
       crlf(
           {"a=rtpmap:96 VP8/90000", "a=rtpmap:102 H264/90000", "a=fmtp:96 x=1", "a=fmtp:102 profile-level-id=42e01f"}),
       crlf({"a=rtpmap:96 VP8/90000", "a=rtpmap:102 H264/90000", "a=fmtp:96 x=1",
             "a=fmtp:102 profile-level-id=42e01f"})},
      {"VP9 without a format line comes back unchanged", start(1750),
       crlf({"m=video 9 RTP/AVP 98", "a=rtpmap:98 VP9/90000"}),
       crlf({"m=video 9 RTP/AVP 98", "a=rtpmap:98 VP9/90000"})},
  };
  // EXPECT instead of ASSERT lets the remaining rows run after a mismatch, and the name tells
  // which row failed.
  for (const auto& c : cases) EXPECT_EQ(c.change(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace tavix::rtc_engine
