// Typed diagnostic events: the schema, the builder and the emitter's gate.

#include <gtest/gtest.h>

#include <set>

#include "telemetry/crash_reports/crash_report.hpp"
#include "telemetry/crash_reports/diagnostic_event.hpp"
#include "telemetry/settings/build_settings.hpp"

namespace tavix::crash_reports {
namespace {

using namespace std::chrono_literals;

// Matching is per key and exact: "sharer" passes where "Sharer" fails, and "not_applicable" is
// refused for dedup_count_bucket although other keys use it. For os_version the two long rows pin
// the length limit: "1234567890.12345" has 16 characters and passes, one more digit makes 17 and
// fails. An empty value and a kernel suffix such as "-18" fail as well.
TEST(DiagnosticSchema, AllowList) {
  struct Case {
    const char* key;
    std::string value;
    bool allowed;
  };
  const Case cases[] = {
      {"session_role", "sharer", true},
      {"session_role", "Sharer", false},
      {"dedup_count_bucket", "not_applicable", false},
      {"dedup_count_bucket", "100_plus", true},
      {"browser_url_extraction_cause", "no-match", true},
      {"os_version", "6.1.0", true},
      {"os_version", "unknown", true},
      {"os_version", "1234567890.12345", true},
      {"os_version", "1234567890.123456", false},
      {"os_version", "6.1.0-18", false},
      {"os_version", "", false},
      {"build_version", std::string(telemetry::settings::build_version()), true},
      {"build_version", "0.0.1", false},
      {"event_name", "encoder-wedged", true},
      {"event_name", "encoder_wedged", false},
      {"architecture", "x86_64", true},
      {"no_such_key", "1", false},
      {"stream_updates_since_frame", "3_plus", true},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_properties(c.key, c.value), c.allowed) << c.key << "=" << c.value;
}

// The version is the leading run of digits and dots, cut at the first other character. A release
// without a dot, or one that does not start with a digit, gives "unknown", which the allow-list
// accepts too.
TEST(DiagnosticSchema, OsVersionFromKernelRelease) {
  EXPECT_EQ(telemetry::os_version_from_release("6.1.0-18-amd64"), "6.1.0");
  EXPECT_EQ(telemetry::os_version_from_release("5.15.153.1-microsoft-standard-WSL2"), "5.15.153.1");
  EXPECT_EQ(telemetry::os_version_from_release("6"), "unknown");
  EXPECT_EQ(telemetry::os_version_from_release("x6.1"), "unknown");
  // These 19 characters exceed the 16 that the allow-list takes for os_version. The result is
  // "unknown" rather than a shortened number that would name a wrong version.
  EXPECT_EQ(telemetry::os_version_from_release("12345678.12345678.1"), "unknown");
  // Ties the parser to the allow-list on the real host: whatever kernel runs the test, the value
  // derived from it has to pass the filter.
  EXPECT_TRUE(sanitize_properties("os_version", telemetry::os_version()));
}

TEST(DiagnosticSchema, EveryKindBuildsFiftyOneTagsThatPassTheFilter) {
  // The switch is process-wide and before_send drops events while it is off, so the test sets it
  // rather than rely on what ran before.
  crash_reports::restore_sentry_enabled(true);
  // The cast from the index needs the enumerators to run from 0 to kDiagnosticKindCount - 1
  // without gaps.
  for (std::size_t i = 0; i < kDiagnosticKindCount; ++i) {
    auto kind = static_cast<DiagnosticKind>(i);
    DiagnosticEvent e;
    // Some kinds need a dimension from the caller. encoder_wedged, for one, ends the process when
    // recovery_action is left out, as the death test below checks. A new kind with such a
    // dimension needs its own branch here.
    if (kind == DiagnosticKind::camera_health) e = make_diagnostic_event(kind, {{"camera_direction", "receive"}});
    else if (kind == DiagnosticKind::encoder_wedged || kind == DiagnosticKind::encoder_wedge_exhausted)
      e = make_diagnostic_event(kind, {{"recovery_action", "exhausted"}});
    else e = make_diagnostic_event(kind);
    auto ev = build_diagnostic_event(e, "1");
    // The count is the same for each kind because dimensions that do not apply are still present,
    // filled with a value such as "not_applicable". Adding a tag to the schema changes this
    // number, also in the previous-session test.
    ASSERT_EQ(ev.tags.size(), 51u) << diagnostic_event_name(kind);
    for (const auto& [k, v] : ev.tags) EXPECT_TRUE(sanitize_properties(k, v)) << k << "=" << v;
    ASSERT_TRUE(ev.message) << diagnostic_event_name(kind);
    EXPECT_TRUE(ev.message->starts_with("diagnostic: " + std::string(diagnostic_event_name(kind))));
    // The filter drops a diagnostic event that carries another build's release, so the event gets
    // the running build's version.
    ev.release = std::string(telemetry::settings::build_version());
    auto out = crash_reports::before_send(ev);
    ASSERT_TRUE(out) << diagnostic_event_name(kind);
    // What leaves the filter is grouped by name alone, even for camera_health, whose built
    // fingerprint also holds the direction.
    EXPECT_EQ(out->fingerprint, std::vector<std::string>{std::string(diagnostic_event_name(kind))});
  }
}

TEST(DiagnosticSchema, MessagesFingerprintsAndFixedValues) {
  auto mismatch = build_diagnostic_event(make_diagnostic_event(DiagnosticKind::camera_size_mismatch_recovery,
                                                               {{"session_role", "sharer"},
                                                                {"camera_direction", "publish"},
                                                                {"recovery_action", "letterbox"},
                                                                {"capture_geometry", geometry_bucket(1280, 720)},
                                                                {"configured_geometry", geometry_bucket(640, 480)}}),
                                         "1");
  // The message repeats the kind's own dimensions in a fixed order. 1280x720 becomes "medium" and
  // 640x480 "small", so exact sizes never show up in the text.
  EXPECT_EQ(*mismatch.message,
            "diagnostic: camera-size-mismatch-recovery session_role=sharer camera_direction=publish "
            "recovery_action=letterbox capture_geometry=medium configured_geometry=small");
  auto camera = build_diagnostic_event(
      make_diagnostic_event(DiagnosticKind::camera_health, {{"camera_direction", "publish"}}), "1");
  EXPECT_EQ(camera.fingerprint, (std::vector<std::string>{"camera-health", "publish"}));
  auto vanished = build_diagnostic_event(
      make_diagnostic_event(DiagnosticKind::previous_session_vanished,
                            {{"crash_report_status", "not_found"}, {"previous_build", "different"}}),
      "1");
  // previous_build is absent from the message although it was given; it travels as a tag. The
  // filter compares message and tags, so a change to this selection must reach both builder and
  // filter.
  EXPECT_EQ(*vanished.message, "diagnostic: previous-session-vanished crash_report_status=not_found");
  EXPECT_EQ(vanished.tags.at("previous_build"), "different");
  EXPECT_EQ(vanished.tags.at("session_role"), "not_applicable");
  auto border = build_diagnostic_event(
      make_diagnostic_event(DiagnosticKind::wgc_border_request_failed, {{"wgc_border_failure", "hide_other"}}), "1");
  // The caller gave no session_role. This kind fixes it to "sharer" by itself.
  EXPECT_EQ(border.tags.at("session_role"), "sharer");
  // A known name is not enough: without the dimensions that belong in its text there is no
  // message, just as for an unknown name.
  EXPECT_EQ(diagnostic_message({{"event_name", "encoder-wedged"}}), std::nullopt);
  EXPECT_EQ(diagnostic_message({{"event_name", "nope"}}), std::nullopt);
  EXPECT_TRUE(diagnostic_fingerprint({}).empty());
}

// Pairs of neighbouring values pin the edges: 320x239 is "tiny" and 320x240 already "small", a
// backpressure of 10 is "high" and 11 "saturated". Inputs that make no sense, such as a zero width
// or an infinite cadence, give "unknown" instead of landing in the lowest or highest bucket.
TEST(DiagnosticSchema, Buckets) {
  EXPECT_EQ(geometry_bucket(320, 239), "tiny");
  EXPECT_EQ(geometry_bucket(320, 240), "small");
  EXPECT_EQ(geometry_bucket(1920, 1080), "large");
  EXPECT_EQ(geometry_bucket(3840, 2160), "very_large");
  EXPECT_EQ(geometry_bucket(0, 100), "unknown");
  EXPECT_EQ(cadence_bucket(24), "healthy");
  EXPECT_EQ(cadence_bucket(9.9), "severe");
  EXPECT_EQ(cadence_bucket(0), "stalled");
  EXPECT_EQ(cadence_bucket(1.0 / 0.0), "unknown");
  EXPECT_EQ(backpressure_bucket(0), "none");
  EXPECT_EQ(backpressure_bucket(2), "low");
  EXPECT_EQ(backpressure_bucket(10), "high");
  EXPECT_EQ(backpressure_bucket(11), "saturated");
}

// Each statement runs in a child process that has to die, and the second argument is a pattern
// searched in its error output. The three cases are a value not on the kind's list, a required
// dimension left out, and a dimension the kind does not have.
TEST(DiagnosticSchemaDeathTest, ValuesOutsideTheKindsListsAreProgrammingErrors) {
  EXPECT_DEATH(make_diagnostic_event(DiagnosticKind::encoder_wedged, {{"recovery_action", "reanchor"}}),
               "recovery_action");
  EXPECT_DEATH(make_diagnostic_event(DiagnosticKind::encoder_wedged), "must be given");
  EXPECT_DEATH(make_diagnostic_event(DiagnosticKind::winsrv_port_dead, {{"pixel_format", "bgra"}}), "pixel_format");
}

// The emitter's two callbacks hold references to this object, so it has to be declared before the
// emitter and outlive it.
struct Recorder {
  std::vector<std::pair<DiagnosticKind, std::string>> sent;
  bool active = true;
};

TEST(DiagnosticEmitter, SixtySecondsPerNameAndTheDedupBucket) {
  ManualClocks clocks;
  Recorder rec;
  DiagnosticEmitter emitter(
      clocks, [&] { return rec.active; },
      [&](const DiagnosticEvent& e, std::string_view bucket) { rec.sent.emplace_back(e.kind, std::string(bucket)); });
  auto a = make_diagnostic_event(DiagnosticKind::winsrv_port_dead);
  auto b = make_diagnostic_event(DiagnosticKind::descriptor_pressure);
  // Held-back count before the next send -> the bucket it reports.
  const std::pair<int, const char*> table[] = {{0, "1"},      {1, "2_9"},       {8, "2_9"},       {9, "10_99"},
                                               {98, "10_99"}, {99, "100_plus"}, {500, "100_plus"}};
  // One round sends a, holds back `held` more within 59 s, sends b, and sends a again at exactly
  // 60 s. The bucket counts the event being sent as well: 98 held back make 99, still "10_99",
  // while 99 make 100 and give "100_plus".
  for (const auto& [held, bucket] : table) {
    rec.sent.clear();
    // Moves past the window opened by the previous round's last send; without it this first emit
    // would be refused from the second row on.
    clocks.advance(60s);
    ASSERT_TRUE(emitter.emit(a));
    clocks.advance(59s);
    for (int i = 0; i < held; ++i) EXPECT_FALSE(emitter.emit(a));
    EXPECT_TRUE(emitter.emit(b)) << "names never hold each other back";
    clocks.advance(1s);
    ASSERT_TRUE(emitter.emit(a));
    ASSERT_EQ(rec.sent.size(), 3u);
    // Index 2 is the second send of a, after the first a and b. The first a is not checked.
    EXPECT_EQ(rec.sent[2].second, bucket) << held << " held back";
  }
  EXPECT_EQ(dedup_count_bucket(0), "1");
  EXPECT_EQ(dedup_count_bucket(8), "2_9");
  EXPECT_EQ(dedup_count_bucket(9), "10_99");
  EXPECT_EQ(dedup_count_bucket(98), "10_99");
  EXPECT_EQ(dedup_count_bucket(99), "100_plus");

  // Switched off: nothing is sent and nothing is counted.
  rec.sent.clear();
  // With the window over, the refusals below can come only from the switch. Had the five been
  // counted, the next send would report 5 + 1 = 6, which is "2_9", instead of "1".
  clocks.advance(60s);
  rec.active = false;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(emitter.emit(a));
  rec.active = true;
  ASSERT_TRUE(emitter.emit(a));
  EXPECT_EQ(rec.sent.back().second, "1");
}

TEST(DiagnosticEmitter, ProcessEmitterNeedsAKeptClient) {
  crash_reports::testing::replace_client(nullptr);
  // Reporting is on, so the refusal below is due to the missing client and not to the switch.
  crash_reports::restore_sentry_enabled(true);
  EXPECT_FALSE(emit_diagnostic_event(make_diagnostic_event(DiagnosticKind::memory_pressure)));
}

}  // namespace
}  // namespace tavix::crash_reports
