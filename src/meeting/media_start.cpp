/*
 * Brings up the microphone and then the speakers for a room that has just been committed, each
 * step under its own limit so that a stuck audio device can't hold up the join. Blocking device
 * calls go to the blocking pool and race a timer; publishing is awaited directly under a timeout.
 * A step that fails or times out is logged and passed over. Since the room can change during any
 * wait, results are stored only after a check, under the state mutex, that the same join is still
 * current.
 */
#include "meeting/media_start.hpp"

#include <cstdlib>

#include "base/unicode.hpp"
#include "logging/log.hpp"

namespace tavix::meeting {
namespace {

// Folds only A to Z, independent of the locale; other bytes must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Read in the order `timed_out`, `failure`, `value`: the value is set only when the first two are
// not. As `T` is itself an `expected` here, a present value can still hold an error.
template <class T>
struct BlockingOutcome {
  bool timed_out = false;
  std::optional<std::string> failure;  // the task threw
  std::optional<T> value;
};

// A blocking call on the blocking pool under a limit. When the limit passes
// the call may still finish later; its result is then dropped.
template <class T>
Task<BlockingOutcome<T>> blocking_within(Runtime& rt, const std::function<T()>& f, std::chrono::milliseconds limit) {
  // Shared with the worker, which can outlive this coroutine when the limit passes first.
  auto result = std::make_shared<BlockingOutcome<T>>();
  auto done = std::make_shared<UnboundedChannel<bool>>(co_await asio::this_coro::executor);
  asio::post(rt.blocking_pool(), [f, result, done]() mutable {
    // Whatever is thrown becomes `failure`, so that the completion below is sent in every case and
    // the waiter need not sit out the limit.
    try {
      result->value.emplace(f());
    } catch (const std::exception& e) {
      result->failure = e.what();
    } catch (...) {
      result->failure = "unknown failure";
    }
    // Sent last: once the waiter receives it, the result is fully written.
    done->send(true);
  });
  // The timer and the completion race on a channel only this code owns; the
  // channel stays alive in the worker's capture either way.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  timer.async_wait([done](boost::system::error_code ec) {
    if (!ec) done->send(false);
  });
  // Only the first message counts. If both sides send, the second stays unread in the channel.
  auto first = co_await done->receive();
  timer.cancel();
  // Returns a fresh outcome instead of `*result`, which the worker may still be writing.
  if (!first || !*first) co_return BlockingOutcome<T>{true, std::nullopt, std::nullopt};
  co_return std::move(*result);
}

// Under the state mutex, inside a step of `in_state`.
bool still_current(const session::JoinedRoom* joined, const Generation& generation, std::uint64_t g,
                   const room_connection::RoomConnection* connection) {
  // Comparing the connection as well as the generation makes sure that a device is never put into
  // another room's record.
  return generation->load() == g && joined && joined->room.get() == connection;
}

}  // namespace

// Unset or empty leaves audio on, and so do the off words in any case: " No " does, while "1" or
// "yes" disables it.
bool audio_disabled_value(const std::optional<std::string>& value) {
  if (!value || value->empty()) return false;
  std::string_view v = trim_white_space(*value);
  for (std::string_view off : {"0", "no", "off", "false"})
    if (ascii_iequals(v, off)) return false;
  return true;
}

bool audio_disabled() {
  const char* v = std::getenv("TAVIX_DISABLE_AUDIO");
  // `getenv` gives null for an unset variable, from which no string may be built.
  return audio_disabled_value(v ? std::optional<std::string>(v) : std::nullopt);
}

Task<MediaStart> start_media(const MeetingApp& app, SessionState& session, Generation generation,
                             std::uint64_t join_generation, std::shared_ptr<room_connection::RoomConnection> connection,
                             std::optional<std::string> recording_device, std::optional<std::string> playout_device,
                             MediaLimits limits) {
  if (audio_disabled()) {
    TAVIX_WARN(kSessionTarget, "windows session: TAVIX_DISABLE_AUDIO set -- skipping mic publish + speaker playout");
    co_return MediaStart::ended_early;
  }
  const auto& audio = app.hooks.audio;
  const room::Room room = connection->room();
  const bool muted = session.is_mic_muted();

  using Prepared = expected<std::shared_ptr<PreparedMicrophone>, std::string>;
  // All three hooks are needed to prepare, publish and record a microphone; with one absent the
  // step is skipped and the speakers still follow.
  if (audio.prepare_microphone && audio.publish_microphone_track && audio.microphone_record) {
    // Named, and passed on by reference: this compiler destroys a closure
    // made inside a co_await expression, or moved into a coroutine's
    // parameter, twice.
    std::function<Prepared()> prepare = [prepare = audio.prepare_microphone, recording_device, muted] {
      return prepare(recording_device, muted);
    };
    auto prepared = co_await blocking_within<Prepared>(app.rt(), prepare, limits.prepare);
    std::shared_ptr<PreparedMicrophone> mic;
    if (prepared.timed_out) {
      TAVIX_WARN(kSessionTarget, "windows session: microphone preparation timed out; continuing without mic");
    } else if (prepared.failure) {
      TAVIX_WARN(kSessionTarget, "windows session: microphone preparation task failed; continuing without mic: {}",
                 *prepared.failure);
    } else if (!*prepared.value) {
      TAVIX_WARN(kSessionTarget, "windows session: microphone preparation failed; continuing without mic: {}",
                 prepared.value->error());
    } else {
      mic = **prepared.value;
    }
    if (mic) {
      auto published = co_await with_timeout(audio.publish_microphone_track(mic, room), limits.publish);
      // Takes the track back, muting first so that it falls silent even if the unpublish hangs.
      // False means only that the unpublish ran out of time; without that hook there is nothing to
      // wait for.
      auto withdraw = [&]() -> Task<bool> {
        if (audio.mute_track) audio.mute_track(*mic);
        if (!audio.unpublish_microphone_track) co_return true;
        auto done = co_await with_timeout(audio.unpublish_microphone_track(mic, room), limits.cleanup);
        co_return done.has_value();
      };
      if (!published) {
        TAVIX_WARN(kSessionTarget, "windows session: microphone publish timed out; continuing without mic");
        // A publish that ran out of time may still have reached the room, hence the withdrawal.
        if (!co_await withdraw())
          TAVIX_WARN(kSessionTarget, "windows session: timed-out microphone cleanup also timed out");
      } else if (!*published) {
        TAVIX_WARN(kSessionTarget, "windows session: microphone publish failed; continuing without mic: {}",
                   published->error());
      } else {
        auto store = [&](session::JoinedRoom* joined) {
          // Check and store share one `in_state` step, so the room can't be replaced between them.
          if (!still_current(joined, generation, join_generation, connection.get())) return false;
          joined->microphone = audio.microphone_record(mic);
          return true;
        };
        const bool stored = co_await session.in_state(std::move(store));
        if (!stored) {
          // The room was left or replaced meanwhile: the published track has no record to own it,
          // so it is withdrawn, and the speakers are not tried.
          co_await withdraw();
          co_return MediaStart::ended_early;
        }
      }
    }
  }

  using Playout = expected<std::shared_ptr<session::SpeakerPlayout>, std::string>;
  if (audio.enable_playout) {
    std::function<Playout()> enable = [enable = audio.enable_playout, playout_device] {
      return enable(playout_device);
    };
    auto playout = co_await blocking_within<Playout>(app.rt(), enable, limits.playout);
    if (playout.timed_out) {
      TAVIX_WARN(kSessionTarget, "windows session: speaker playout enable timed out; continuing without playout");
    } else if (playout.failure) {
      TAVIX_WARN(kSessionTarget, "windows session: speaker playout task failed; continuing without playout: {}",
                 *playout.failure);
    } else if (!*playout.value) {
      TAVIX_WARN(kSessionTarget, "windows session: speaker playout enable failed; continuing without playout: {}",
                 playout.value->error());
    } else {
      auto store = [&](session::JoinedRoom* joined) {
        // For an outdated join the playout is not moved and goes away with this coroutine's
        // result. The return is still `completed`; the caller checks the room itself.
        if (still_current(joined, generation, join_generation, connection.get()))
          joined->playout = std::move(**playout.value);
      };
      co_await session.in_state(std::move(store));
    }
  }
  // Means that the steps were gone through, not that any device works.
  co_return MediaStart::completed;
}

}  // namespace tavix::meeting
