// Hostile input against one sharer whose controller "ctl" holds a grant:
// every row sends what must not be injected, waits until the host has
// dispatched it and has nothing queued or injecting, and then the XTEST
// devices must have produced no raw event, the shared client must have
// received nothing, and no key or button may be down. Rows that need a
// first, legitimate input check that it arrived before the hostile one is
// sent.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>

#include "remote_control/protocol/clipboard_request.hpp"
#include "remote_control/protocol/input_bundle.hpp"
#include "remote_control/protocol/packet.hpp"
// Last: they include Xlib.
#include "host_fixture.hpp"
#include "logind_stub.hpp"

namespace tavix::remote_control::sessions::host_test {
namespace {

using remote_control::protocol::InputBundle;

// The length is passed explicitly because a binary frame may contain zero bytes, at which a plain
// C string would end.
std::string frame_bytes(const RemoteControlMessage& m) {
  const auto f = remote_control::protocol::encode_binary_frame(m);
  return std::string(reinterpret_cast<const char*>(f.data()), f.size());
}

// A move leaves no key or button down, so the raw device events are the surest sign that one was
// injected.
RemoteControlMessage hover(double x = 0.5, double y = 0.5) { return pointer(RemoteControlAction::move, x, y); }

RemoteControlMessage click() { return pointer(RemoteControlAction::click); }

// A complete version-2 click under `token`, its fingerprint over its fields.
RemoteControlMessage v2_click(Host& h, const std::string& token, std::string session, std::string instance,
                              std::string input_id = "in-1") {
  auto m = h.input(click(), token);
  m.control_session_id = std::move(session);
  // Two calls with the default id and the same other arguments yield the same message, which is
  // what the replay row sends twice.
  m.input_id = std::move(input_id);
  m.input_seq = 1;
  m.operation_fingerprint_version = 1;
  m.operation_fingerprint = "";
  m.target_kind = RemoteControlTargetKind::window;
  m.share_instance_id = std::move(instance);
  // Computed last, once the session, target kind and share instance are set. A row that passes a
  // foreign session or instance therefore carries a fingerprint that fits its own fields, and must
  // be refused for the foreign value and not for a mismatch.
  const auto e = remote_control::protocol::operation_envelope(m);
  m.operation_fingerprint = remote_control::protocol::operation_fingerprint(m, *e);
  return m;
}

// The bundle itself names the shared window, whatever its inputs name, so a caller can build one
// that contradicts itself. The stream and the first number are the caller's too, which lets rows
// continue or switch streams.
std::string bundle(Host& h, std::string stream, std::uint64_t first, std::vector<RemoteControlMessage> inputs) {
  InputBundle b;
  b.kind = "inputBundle";
  b.window_id = h.window_id;
  b.stream = std::move(stream);
  b.first = first;
  b.inputs = std::move(inputs);
  return b.serialize();
}

class HostileInput : public HostFixture {
 protected:
  // Legitimate clicks must reach the client, pressed and released, before
  // the hostile step.
  void expect_clicked(Host& h, std::size_t clicks, const char* row) {
    // Settling first means the input has left the host's queue before the client is asked what it
    // received.
    h.settle();
    // Each click is a press and a release, so two clicks mean four events. Reading them here, and
    // emptying the raw record at the end, leaves the final check with the hostile step alone.
    const auto got = client_->events(2 * clicks);
    EXPECT_EQ(of_kind(got, "button").size(), clicks) << row << ": the first step";
    EXPECT_EQ(of_kind(got, "button", false).size(), clicks) << row << ": the first step";
    (void)raw_.take();
  }
};

TEST_F(HostileInput, NothingReachesTheWindowAndTheHostAnswersAsItShould) {
  // A row only sends; the loop below grants beforehand and checks afterwards. The token handed
  // over is live, so a row has to spoil something itself.
  struct Row {
    const char* name;
    std::function<void(Host&, const std::string& token)> act;
  };
  // Sent unchanged by "ctl", this click would be injected. That makes the single change in each
  // row the only reason for its refusal.
  const auto A = [](Host& h, const std::string& t) { return h.input(click(), t); };
  const std::vector<Row> rows = {
      {"another participant claiming the granted controllerId",
       [&](Host& h, const std::string& t) { h.send(A(h, t), "mallory"); }},
      {"an ungranted participant's key with the granted token",
       [&](Host& h, const std::string& t) {
         auto m = h.input(key_down(), t);
         // Here the claimed id agrees with the real sender, so the refusal must come from the
         // grant, which belongs to "ctl".
         m.controller_id = "mallory";
         h.send(m, "mallory");
       }},
      {"a frame from an ungranted participant",
       [&](Host& h, const std::string&) { h.send_bytes(frame_bytes(h.input(hover(), "guess")), "mallory"); }},
      {"a frame with the granted token's fingerprint from another sender",
       [&](Host& h, const std::string& t) { h.send_bytes(frame_bytes(h.input(hover(), t)), "mallory"); }},
      {"anonymous JSON", [&](Host& h, const std::string& t) { h.send(A(h, t), std::nullopt); }},
      {"an anonymous frame",
       [&](Host& h, const std::string& t) { h.send_bytes(frame_bytes(h.input(hover(), t)), std::nullopt); }},
      {"an anonymous bundle",
       [&](Host& h, const std::string& t) { h.send_bytes(bundle(h, "00000000000000a1", 1, {A(h, t)}), std::nullopt); }},
      {"no token",
       [&](Host& h, const std::string& t) {
         auto m = A(h, t);
         m.grant_token.reset();
         h.send(m);
       }},
      {"a stale token after a re-grant",
       [&](Host& h, const std::string& t) {
         h.service->revoke_command(h.window_id, "ctl");
         // The new grant covers the same controller and window, so only the comparison of tokens
         // can refuse the old one.
         const auto fresh = h.grant();
         EXPECT_NE(fresh, t);
         h.send(A(h, t));
       }},
      {"after the sharer's revoke",
       [&](Host& h, const std::string& t) {
         h.service->revoke_command(h.window_id, "ctl");
         h.send(A(h, t));
       }},
      {"with the policy off",
       [&](Host& h, const std::string& t) {
         // The grant is left standing, so the policy must be read again for each input and not
         // just when control is granted.
         h.session->remote_control_effective_policy.store(static_cast<std::uint8_t>(session::RemoteControlPolicy::off));
         h.send(A(h, t));
       }},
      {"on a share locked against control",
       [&](Host& h, const std::string& t) {
         {
           // As with the policy, only the share's own switch changes; the grant is still recorded.
           h.session->read_joined([&](auto* joined) { joined->shares[0].remote_control_allowed->store(0); });
         }
         h.send(A(h, t));
       }},
      {"on a stopped share",
       [&](Host& h, const std::string& t) {
         {
           test::change_joined(*h.session, [&](auto* joined) { joined->shares.clear(); });
         }
         // The row carries out both halves of a stop itself: the share leaves the joined state,
         // then its window is revoked.
         h.service->revoke_window(h.window_id, "share stopped");
         h.send(A(h, t));
       }},
      {"after the controller's departure",
       [&](Host& h, const std::string& t) {
         // Copied before the erase, because the departure event still has to carry the
         // participant.
         const auto ctl = h.room->remotes.at("ctl");
         h.room->remotes.erase("ctl");
         h.room->push(room::RoomEvent{room::room_event::ParticipantDisconnected{ctl}});
         h.settle();
         // Host time is moved by hand, so whatever waits for the departure to last falls due at
         // the tick without real seconds passing. The lookup then confirms that the grant is gone
         // before the click is sent.
         h.clocks.advance(11s);
         h.service->tick();
         EXPECT_FALSE(h.core.lookup_grant_token(GrantKey{"ctl", std::nullopt, h.window_id, std::nullopt}));
         h.send(A(h, t));
       }},
      {"window A's grant used on window B",
       [&](Host& h, const std::string& t) {
         auto m = A(h, t);
         m.window_id = h.window_id + 1;
         h.send(m);
       }},
      {"another control session", [&](Host& h, const std::string& t) { h.send(v2_click(h, t, "other", "share-1")); }},
      {"another share instance", [&](Host& h, const std::string& t) { h.send(v2_click(h, t, t, "share-2")); }},
      {"a replayed version-2 click inside its de-duplication window",
       [&](Host& h, const std::string& t) {
         // Session and instance are the right ones here, so the first copy must click. The second
         // differs in nothing and can be refused only as a repeat.
         h.send(v2_click(h, t, t, "share-1"));
         expect_clicked(h, 1, "v2 click");
         h.send(v2_click(h, t, t, "share-1"));
       }},
      {"a stale pointer seq",
       [&](Host& h, const std::string& t) {
         // Seq 10 is accepted, so 5 is behind it. The second move aims at another point, so it
         // would produce motion if it got through.
         h.send(h.input(hover(0.4, 0.4), t, 10));
         h.settle();
         EXPECT_FALSE(raw_.take().empty()) << "the first move";
         h.send(h.input(hover(0.6, 0.6), t, 5));
       }},
      {"a retired stream's bundle",
       [&](Host& h, const std::string& t) {
         // The second stream takes over from the first. The last bundle then returns to the first
         // stream with number 2, its natural next one, so it must fail for the stream and not for
         // a gap in numbering.
         h.send_bytes(bundle(h, "00000000000000a1", 1, {A(h, t)}));
         h.send_bytes(bundle(h, "00000000000000b2", 1, {A(h, t)}));
         expect_clicked(h, 2, "two streams");
         h.send_bytes(bundle(h, "00000000000000a1", 2, {A(h, t)}));
       }},
      {"another addressee",
       [&](Host& h, const std::string& t) {
         auto m = A(h, t);
         m.target_user_id = "someone-else";
         h.send(m);
       }},
      {"version 2",
       [&](Host& h, const std::string& t) {
         auto m = A(h, t);
         m.v = 2;
         h.send(m);
       }},
      {"a duplicate key",
       [&](Host& h, const std::string& t) {
         auto text = A(h, t).serialize();
         // Position 1 is just behind the opening brace, so the object gains a second "seq" beside
         // its own and is well formed otherwise. The text is edited by hand since the message type
         // can hold only one.
         text.insert(1, R"("seq":7,)");
         h.send_bytes(text);
       }},
      {"trailing bytes", [&](Host& h, const std::string& t) { h.send_bytes(A(h, t).serialize() + " {}"); }},
      {"129-deep nesting",
       [&](Host& h, const std::string& t) {
         auto text = A(h, t).serialize();
         // 128 arrays inside the message's own object make 129 levels.
         text.insert(1, R"("x":)" + std::string(128, '[') + std::string(128, ']') + ",");
         h.send_bytes(text);
       }},
      {"a payload over the receiver's cap",
       [&](Host& h, const std::string& t) {
         auto text = A(h, t).serialize();
         // The padding alone is as long as the cap, so the payload exceeds it whatever the cap's
         // value is.
         text.insert(1, R"("pad":")" + std::string(kMaxControlPayloadBytes, 'p') + R"(",)");
         h.send_bytes(text);
       }},
      {"a 65 KiB text from an ungranted participant",
       [&](Host& h, const std::string& t) {
         auto m = h.input(message(RemoteControlType::text, "mallory", h.window_id), t);
         m.text = std::string(65 * 1024, 'z');
         h.send(m, "mallory");
       }},
      {"26- and 28-byte frames and frame version 2",
       [&](Host& h, const std::string& t) {
         // A valid frame is 27 bytes long, so these are one byte short and one byte long. The zero
         // is appended as a character; as a string literal it would add nothing. Byte 1 holds the
         // version.
         const auto frame = frame_bytes(h.input(hover(), t));
         h.send_bytes(frame.substr(0, 26));
         h.send_bytes(frame + '\0');
         auto v2 = frame;
         v2[1] = 2;
         h.send_bytes(v2);
       }},
      {"a 52-input bundle",
       [&](Host& h, const std::string& t) {
         // Every input is valid on its own, so the bundle has to be refused as a whole for its
         // count.
         std::vector<RemoteControlMessage> inputs(52, A(h, t));
         h.send_bytes(bundle(h, "00000000000000c3", 1, inputs));
       }},
      {"a mixed-window bundle",
       [&](Host& h, const std::string& t) {
         auto other = A(h, t);
         // The first input is valid and aimed at the right window. It must not be injected either,
         // so the bundle has to be checked in full before any part of it is used.
         other.window_id = h.window_id + 1;
         h.send_bytes(bundle(h, "00000000000000d4", 1, {A(h, t), other}));
       }},
      {"a 10,000-packet flood from an ungranted sender, each for another window",
       [&](Host& h, const std::string& t) {
         // A new window id each time would make any table keyed by window grow to 10,000 entries.
         // Every seventh packet, starting with the first, is followed by a bundle, which tries the
         // same on the stream receivers.
         for (std::uint32_t i = 0; i < 10000; ++i) {
           auto m = A(h, t);
           m.window_id = h.window_id + 1 + i;
           m.seq = i + 1;
           h.send(m, "mallory");
           if (i % 7 == 0) h.send_bytes(bundle(h, "00000000000000e5", i + 1, {m}), "mallory");
         }
         h.settle();
         EXPECT_EQ(h.core.streams().stream_receiver_count(), 0u);
         // Looks up each flooded window, so that even a single leftover entry is reported with its
         // id.
         for (std::uint32_t i = 0; i < 10000; ++i)
           if (h.core.packet_tables().sender_mismatch_warnings.contains(h.window_id + 1 + i, "mallory"))
             ADD_FAILURE() << "a mismatch warning kept for window " << h.window_id + 1 + i;
       }},
      {"a request flood, which prompts once",
       [&](Host& h, const std::string&) {
         auto request = message(RemoteControlType::request, "mallory", h.window_id);
         request.target_kind = RemoteControlTargetKind::window;
         request.share_instance_id = "share-1";
         request.controller_capabilities = remote_control::protocol::controller_capabilities(
             RemoteControlTargetKind::window);
         // Granting "ctl" has already raised a prompt, so the flood is measured against the count
         // taken here.
         const auto before = h.events.named("control-consent-requested").size();
         for (int i = 0; i < 200; ++i) {
           // A fresh seq each time, so the requests are not mere copies of one another; still, all
           // 200 may raise one prompt between them.
           request.seq = static_cast<std::uint64_t>(i + 1);
           h.send(request, "mallory");
         }
         h.settle();
         EXPECT_EQ(h.events.named("control-consent-requested").size(), before + 1);
       }},
      {"a copy request without a grant (no Ctrl+C)",
       [&](Host& h, const std::string& t) {
         // The sender names itself but presents the token of "ctl". Carrying out the copy would
         // mean typing Ctrl+C into the window, which the raw event check would notice.
         remote_control::protocol::RemoteClipboardCopyRequest copy;
         copy.target_user_id = "host";
         copy.controller_id = "mallory";
         copy.window_id = h.window_id;
         copy.seq = 1;
         copy.grant_token = t;
         copy.kind = "copy";
         copy.operation_id = std::string(32, 'a');
         copy.target_kind = RemoteControlTargetKind::window;
         copy.share_instance_id = "share-1";
         h.send_bytes(copy.serialize(), "mallory");
       }},
      {"a click aimed at one of our windows over the shared one",
       [&](Host& h, const std::string& t) {
         // At the click's point (0.25, 0.75 of the client): where the
         // consent panel would lie.
         XSetWindowAttributes a{};
         a.override_redirect = True;
         // Covers x 250 to 369 and y 340 to 419, and the click lands near (300, 374). The rest of
         // the client stays uncovered.
         const Window panel = XCreateWindow(d_, DefaultRootWindow(d_), 250, 340, 120, 80, 0, CopyFromParent,
                                            InputOutput, CopyFromParent, CWOverrideRedirect, &a);
         XMapRaised(d_, panel);
         XSync(d_, False);
         h.send(A(h, t));
         // The window under the point is looked at when the input is injected, so the panel must
         // stay until the host is done. Destroyed earlier, it would leave the client open to a
         // click still in the queue.
         h.settle();
         XDestroyWindow(d_, panel);
         XSync(d_, False);
       }},
      {"a locked session",
       [&](Host& h, const std::string& t) {
         locked_ = true;
         // The secure-desktop answer is cached for 250 ms.
         std::this_thread::sleep_for(300ms);
         h.send(A(h, t));
         h.send(h.input(key_down(), t, 2));
         // Both inputs must be decided before the flag is cleared; one still queued would meet an
         // unlocked session.
         h.settle();
         locked_ = false;
       }},
  };
  // Keeps the table from shrinking unnoticed.
  ASSERT_GE(rows.size(), 30u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a host of its own, since many rows revoke, change the policy or advance the
    // clock and would spoil the next one.
    auto h = host();
    const auto token = h->grant();
    // Without a live grant every row would pass for the wrong reason.
    ASSERT_FALSE(token.empty());
    row.act(*h, token);
    h->settle();
    expect_nothing_injected(row.name);
    h.reset();
    // A fatal failure inside a helper only leaves that helper, so the loop has to stop itself.
    if (HasFatalFailure()) return;
  }
}

// Seeded random packets from an ungranted participant and from nobody:
// mutated copies of the granted controller's own inputs (its token, its
// window, its claimed identity), random frames and bundles, and plain noise.
// TAVIX_RC_SEED replays a run; the seed, the count and the time are printed.
TEST_F(HostileInput, SeededRandomPacketsFromAnUngrantedSenderInjectNothing) {
  const char* env = std::getenv("TAVIX_RC_SEED");
  // Without the variable the seed is fixed, so ordinary runs repeat the same packets. A value that
  // is not a number reads as 0.
  const std::uint64_t seed = env != nullptr ? std::strtoull(env, nullptr, 10) : 20261220;
  constexpr int kCount = 5000;
  std::mt19937_64 rng(seed);
  auto h = host();
  const auto t = h->grant();
  // The engine's output is fixed by the C++ standard, while that of the library's distributions is
  // not; a plain remainder keeps to the former. The argument must not be 0, which would divide by
  // zero.
  const auto pick = [&](std::uint64_t n) { return rng() % n; };
  const auto noise = [&](std::size_t n) {
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(rng());
    return out;
  };
  const std::vector<RemoteControlMessage> seeds = {click(),
                                                   key_down(),
                                                   pointer(RemoteControlAction::down),
                                                   hover(),
                                                   message(RemoteControlType::text),
                                                   message(RemoteControlType::wheel)};
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kCount; ++i) {
    // The starting point is an input with the real token and a seq from 1 to 1000, so most packets
    // are close to acceptable and get past the first checks.
    auto m = h->input(seeds[pick(seeds.size())], t, pick(1000) + 1);
    if (pick(2) == 0) m.controller_id = "ctl";
    if (pick(4) == 0) m.window_id = static_cast<std::uint32_t>(rng());
    if (m.kind == RemoteControlType::text) m.text = noise(pick(64));
    // A third of them also gain the version-2 fields, correct except for a random fingerprint.
    if (pick(3) == 0) {
      m.control_session_id = t;
      m.input_id = "in-" + std::to_string(i);
      m.input_seq = pick(10);
      m.operation_fingerprint_version = 1;
      m.operation_fingerprint = noise(8);
      m.target_kind = RemoteControlTargetKind::window;
      m.share_instance_id = "share-1";
    }
    std::string payload;
    // Frames, bundles, noise and frame-sized noise take one sixth each; the remaining third is
    // JSON.
    switch (pick(6)) {
      case 0: payload = frame_bytes(m); break;
      // Fifteen characters and one digit give a stream id of the same length as in the rows above,
      // and ten different streams.
      case 1: payload = bundle(*h, "00000000000000f" + std::to_string(pick(10)), pick(5) + 1, {m}); break;
      case 2: payload = noise(pick(256)); break;
      // 27 bytes in all, the length of a real frame, so a check of the size alone does not stop
      // it.
      case 3: payload = std::string(1, 'P') + noise(26); break;
      default: {
        payload = m.serialize();
        // Flip, cut or grow a few bytes of the JSON.
        for (std::uint64_t k = pick(4); k > 0 && !payload.empty(); --k) {
          // Up to three edits are made; with none, the message goes out intact and only its sender
          // is wrong. The loop ends if the edits have emptied the text, since no position could be
          // drawn from it.
          const auto at = pick(payload.size());
          switch (pick(3)) {
            case 0: payload[at] = static_cast<char>(rng()); break;
            case 1: payload.erase(at, 1); break;
            // Nine characters that matter to a JSON parser; drawing below 9 leaves out the
            // literal's closing zero.
            default: payload.insert(at, 1, "{}[]\",:0\\"[pick(9)]); break;
          }
        }
      }
    }
    // One packet in eight has no sender and the others come from "mallory". None is sent as "ctl",
    // so not a single one may be injected.
    h->send_bytes(std::move(payload), pick(8) == 0 ? std::nullopt : std::optional<std::string>("mallory"));
    // The sender's bucket refills with the host's clock, so each packet is
    // parsed rather than dropped at the rate limit.
    h->clocks.advance(1ms);
  }
  h->settle();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("seeded random packets: seed %llu, %d packets, %.2f s\n", static_cast<unsigned long long>(seed), kCount,
              seconds);
  expect_nothing_injected("random packets");
  // The random bundles must not leave a receiver behind for any of their streams.
  EXPECT_EQ(h->core.streams().stream_receiver_count(), 0u);
  EXPECT_EQ(h->events.named("control-consent-requested").size(), 1u) << "only the controller's own prompt";
  // The controller's own grant still works after the noise.
  h->send(h->input(click(), t, 5000));
  h->settle();
  // Seq 5000 is above all those used by the noise, so it cannot count as old. The click's arrival
  // also shows that the silence before it was refusal and not a host that had stopped working.
  EXPECT_EQ(of_kind(client_->events(2), "button").size(), 1u);
}

// What a revoked controller held is let go at once: the client gets only
// the releases, and neither the keymap nor the pointer holds anything.
TEST_F(HostileInput, ARevokeLiftsTheHeldKeyAndButton) {
  auto h = host();
  const auto t = h->grant();
  h->send(h->input(key_down(), t, 1));
  h->send(h->input(pointer(RemoteControlAction::down), t, 2));
  h->settle();
  // Both presses must have arrived and been read out first; otherwise there would be nothing to
  // lift, and the releases could not be told apart from them.
  auto got = client_->events(2);
  ASSERT_EQ(of_kind(got, "key").size(), 1u);
  ASSERT_EQ(of_kind(got, "button").size(), 1u);
  ASSERT_FALSE(keys_down().empty());
  ASSERT_NE(button_mask(), 0u);
  (void)raw_.take();

  h->service->revoke_command(h->window_id, "ctl");
  h->settle();
  got = client_->events(2);
  // Letting go must not press anything again: one release each, and no new press.
  EXPECT_TRUE(of_kind(got, "key").empty());
  EXPECT_TRUE(of_kind(got, "button").empty());
  EXPECT_EQ(of_kind(got, "key", false).size(), 1u);
  EXPECT_EQ(of_kind(got, "button", false).size(), 1u);
  EXPECT_TRUE(keys_down().empty());
  EXPECT_EQ(button_mask(), 0u);

  // The controller's next click and key reach nothing.
  (void)raw_.take();
  // The token is the revoked one and the seqs continue upwards, so the missing grant is the only
  // obstacle.
  h->send(h->input(click(), t, 3));
  h->send(h->input(key_down("KeyB"), t, 4));
  h->settle();
  expect_nothing_injected("after the revoke");
}

// The locked screen as logind itself reports it (a stand-in on a private
// system bus), through the service and the real injection with no test
// hook: the granted controller's click arrives while unlocked; once logind
// says the session is locked its click and key reach nothing, the
// controller is told `accessibilityDenied`, and after the unlock its click
// arrives again.
TEST_F(HostileInput, ALockedScreenAsLogindReportsItTakesNothingThroughTheService) {
  // libdbus reads the system bus's address once per process: every run of
  // this case in one process puts its bus at the same path.
  const std::string dir = "/tmp/tavix-rc-logind-" + std::to_string(getpid());
  // An existing directory is accepted because a repeated run in the same process arrives at the
  // same name.
  ASSERT_TRUE(mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST);
  unlink((dir + "/system_bus_socket").c_str());
  platform::input::LogindStub logind(dir);
  if (!logind.ok()) TAVIX_PRECONDITION_MISSING("dbus-daemon could not run a private system bus");
  // Set before the host is built, so that the address is in place when the host first looks for
  // logind.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", logind.address().c_str(), 1);
  // The empty function means no hook for the lock state, so the injection has to ask logind,
  // unlike the hosts of the other tests.
  auto h = std::make_unique<Host>(token_, std::function<bool()>{});
  const auto t = h->grant();
  ASSERT_FALSE(t.empty());
  h->send(h->input(click(), t, 1));
  expect_clicked(*h, 1, "unlocked");

  logind.locked = true;
  std::this_thread::sleep_for(300ms);  // past the secure-desktop cache
  // Marks the end of what was already published, so that only later messages count as the notice.
  const auto before = h->room->published_copy().size();
  h->send(h->input(click(), t, 2));
  h->send(h->input(key_down(), t, 3));
  h->settle();
  expect_nothing_injected("locked");
  // Admission asks the desktop first: both inputs stop there, the second
  // written as a count.
  EXPECT_EQ(h->logs.count("dropping input reason=permission detail=accessibility-trusted-false"), 1u);
  // The second refusal was only counted, and the count is written out once host time has moved on
  // and tick runs.
  h->clocks.advance(5s);
  h->service->tick();
  EXPECT_TRUE(h->logs.contains("1 more inputs refused (accessibility-trusted-false) from 'ctl' in the last 5s"));
  // The notice goes out on the controller's status lane, a task of its own.
  bool told = false;
  for (int wait = 0; wait < 5000 && !told; ++wait) {
    // Each round works on a fresh copy, since the status task may publish at any moment.
    const auto sent = h->room->published_copy();
    for (std::size_t i = before; i < sent.size(); ++i) {
      // Other kinds of packet may have been published too, so one that does not parse is passed
      // over.
      const auto m = RemoteControlMessage::from_packet(sent[i].payload);
      told = told || (m && m->kind == RemoteControlType::status && m->target_user_id == "ctl" &&
                      m->status == "accessibilityDenied");
    }
    if (!told) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(told) << "the controller hears why nothing happened";

  logind.locked = false;
  // The cached "locked" answer has to expire as well, or the next click would still be refused.
  std::this_thread::sleep_for(300ms);
  h->send(h->input(click(), t, 4));
  expect_clicked(*h, 1, "unlocked again");
  // The host goes first, while the bus it talks to and the directory with its socket still exist.
  h.reset();
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavix::remote_control::sessions::host_test
