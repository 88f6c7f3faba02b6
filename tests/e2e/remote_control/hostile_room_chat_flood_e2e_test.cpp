// A chat flood against Ann's real tavix: twenty participants of our own
// signalling client send a thousand messages between them, while Ann types
// her own, and leave; then twenty more, with her drawer shut. Her meeting
// page answers throughout, her words are all still in her drawer, and the
// memory of the page's renderer comes back to within what the drawer's
// messages hold.

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Xlib's macros come after every other header.
#include "tests/e2e/remote_control/hostile_room_fixture.hpp"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;

// Run alone (a SERIAL prefix): the page's answer times are the product's
// only when the machine is not busy with another suite's meetings.
class HostileChatFlood : public HostileRoom {};

// Every process, from /proc: each one's parent.
std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // The command name is in parentheses and may hold spaces.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    out[static_cast<pid_t>(std::stol(name))] = ppid;
  }
  return out;
}

std::string cmdline_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::replace(s.begin(), s.end(), '\0', ' ');
  return s;
}

// The web engine's renderer processes that descend from `root`.
std::vector<pid_t> renderers_under(pid_t root) {
  const auto up = parents();
  std::vector<pid_t> out;
  for (const auto& [pid, _] : up) {
    bool below = false;
    for (pid_t p = pid; p > 1 && up.contains(p); p = up.at(p))
      if (up.at(p) == root) below = true;
    if (below && cmdline_of(pid).find("--type=renderer") != std::string::npos) out.push_back(pid);
  }
  return out;
}

// User and system CPU time of a process, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  const auto close = line.rfind(')');
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// The renderer that runs `page`: of the app's renderers, the one that
// spends the time the page is kept busy for, by far the most of them. On a
// loaded machine the busy page gets only a share of a core, so what counts
// is how far it stands above the others, not a number of seconds.
pid_t renderer_of(CdpPage& page, pid_t app) {
  const auto candidates = renderers_under(app);
  std::map<pid_t, long> before;
  for (pid_t p : candidates) before[p] = cpu_ticks(p);
  (void)page.evaluate(
      "(() => { const end = performance.now() + 1500; while (performance.now() < end); return true; })()");
  pid_t busiest = -1;
  long most = 0, next = 0;
  for (pid_t p : candidates) {
    const long spent = cpu_ticks(p) - before[p];
    if (spent > most) {
      next = most;
      most = spent;
      busiest = p;
    } else {
      next = std::max(next, spent);
    }
  }
  const long most_ms = most * 1000 / sysconf(_SC_CLK_TCK);
  return most_ms >= 200 && most >= 3 * next ? busiest : -1;
}

struct Memory {
  long pss_kib = -1;
  long anonymous_kib = -1;
};

// A process's proportional set size and its anonymous memory, in KiB, each
// the least of five readings of its smaps_rollup 200 ms apart (what it
// keeps, not what it holds for a moment); -1 when it cannot be read.
Memory memory_of(pid_t pid) {
  Memory least;
  const auto keep = [](long& to, long v) { to = to < 0 ? v : std::min(to, v); };
  for (int i = 0; i < 5; ++i) {
    if (i > 0) std::this_thread::sleep_for(200ms);
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    long value = 0;
    while (in >> key) {
      if (key == "Pss:" && in >> value) keep(least.pss_kib, value);
      if (key == "Anonymous:" && in >> value) keep(least.anonymous_kib, value);
      in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
  }
  return least;
}

// How long the page takes to answer a short script, in ms; -1 when it does
// not within 30 s.
long answer_ms(CdpPage& page) {
  const auto start = std::chrono::steady_clock::now();
  auto v = page.evaluate("document.querySelectorAll('li.chat-message').length", 30000);
  if (!v) return -1;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Sends `payload` to the whole room on the chat's topic, as a client does.
void publish_chat(room::test::Joined& who, std::string payload) {
  (void)room::test::block_result(
      who.room.publish_data(room::DataPacket{std::move(payload), "tavix.chat", room::DataPacketKind::Reliable, {}}));
}

std::string chat_packet(const std::string& id, const std::string& text) {
  const auto t = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return json::dump(json::Json{{"v", 1}, {"type", "msg"}, {"id", id}, {"text", text}, {"t", t}});
}

// Twenty participants join, send fifty messages each at some seven a second
// (all of them reach the page: the core takes ten a second of each sender),
// and leave, twice: first while Ann has her drawer open and types her own
// between her page's answers, then with it shut, when the page shows the
// flood as notices and an unread count.
TEST_F(HostileChatFlood, TwentyParticipantsFloodingTheChatLeaveTheViewersPageResponsiveWithHerWordsAndMemory) {
  if (IsSkipped() || HasFatalFailure()) return;
  constexpr int kSenders = 20, kEach = 50, kOwnBefore = 20, kOwnDuring = 10;
  const auto start = std::chrono::steady_clock::now();
  ann_.open_chat();
  if (HasFatalFailure()) return;
  const pid_t renderer = renderer_of(*ann_.page, ann_.app->pid());
  ASSERT_GT(renderer, 0) << "no renderer of the meeting page found";

  json::Json own = json::Json::array();
  const auto type_own = [&](int n) {
    const std::string text = "my own words " + std::to_string(n);
    ASSERT_TRUE(ann_.say(text));
    own.push_back(text);
  };
  for (int i = 1; i <= kOwnBefore; ++i) {
    type_own(i);
    if (HasFatalFailure()) return;
    // Under the ten a second the core sends for her.
    std::this_thread::sleep_for(120ms);
  }
  ASSERT_TRUE(eventually([&] { return ann_.chat_from(ann_identity()) == own; }, 10s))
      << ann_.chat_from(ann_identity()).dump();

  // The most messages the drawer drew at once, of the 500 it holds.
  int drawn_most = 0;
  const auto flood = [&](const std::string& round, bool drawer_open) {
    SCOPED_TRACE("the flood with the drawer " + std::string(drawer_open ? "open" : "shut"));
    // Each joins on a thread of its own: one after another they take as
    // long as the rest of the test.
    std::vector<std::unique_ptr<room::test::Joined>> senders(kSenders);
    {
      std::vector<std::thread> joining;
      for (int s = 0; s < kSenders; ++s)
        joining.emplace_back([&, s] {
          try {
            senders[s] = std::make_unique<room::test::Joined>(
                room::test::join(servers_.sfu(), round + "-" + std::to_string(s), meeting_room(),
                                 room::test::test_options(), nlohmann::json::object(), "Flood " + std::to_string(s)));
          } catch (const std::exception&) {
          }
        });
      for (auto& t : joining) t.join();
    }
    for (int s = 0; s < kSenders; ++s) {
      ASSERT_TRUE(senders[s]) << round << "-" << s << " did not join";
    }
    const std::string tiles = "document.querySelectorAll('[data-tile-key^=\"" + round + "-\"]').length";
    ASSERT_TRUE(ann_.shows(*ann_.page, tiles + " === 20", 30s)) << ann_.report();
    if (!drawer_open) {
      ASSERT_TRUE(ann_.page->click("button[data-control=\"chat\"]"));
      ASSERT_TRUE(ann_.shows(*ann_.page, "!document.querySelector('aside.chat-drawer')", 10s));
    }
    const Memory before = memory_of(renderer);

    std::atomic<int> sent{0};
    std::vector<std::thread> flooding;
    for (int s = 0; s < kSenders; ++s)
      flooding.emplace_back([&, s] {
        std::this_thread::sleep_for(s * 5ms);
        for (int i = 0; i < kEach; ++i) {
          // Paced from the last send's end, not to a fixed schedule: on a
          // busy machine a schedule is caught up in bursts, over the ten a
          // second the core takes of one sender, and the core drops what is
          // over.
          if (i > 0) std::this_thread::sleep_for(140ms);
          char id[32];
          std::snprintf(id, sizeof id, "%s%02d-%06d", round.c_str(), s, i);
          publish_chat(*senders[s], chat_packet(id, round + " " + std::to_string(s) + " " + std::to_string(i)));
          ++sent;
        }
      });
    long slowest_during = 0;
    int typed_during = 0;
    while (sent < kSenders * kEach) {
      const long ms = answer_ms(*ann_.page);
      slowest_during = ms < 0 ? 30000 : std::max(slowest_during, ms);
      if (drawer_open && typed_during < kOwnDuring) {
        type_own(kOwnBefore + ++typed_during);
        if (HasFatalFailure()) break;
      }
      std::this_thread::sleep_for(150ms);
    }
    for (auto& t : flooding) t.join();
    if (!drawer_open) {
      // Shut, the drawer counted them: more than the count shows.
      EXPECT_TRUE(ann_.shows(
          *ann_.page, "document.querySelector('button[data-control=\"chat\"] .badge')?.textContent === '99+'", 30s));
      ASSERT_TRUE(ann_.page->click("button[data-control=\"chat\"]"));
    }
    // The flood reached the page to its end: each sender's last is in the
    // drawer, and the drawer, at its end, shows the newest.
    std::vector<std::string> missing;
    EXPECT_TRUE(eventually(
        [&] {
          std::set<std::string> ids;
          for (const auto& m : ann_.chat_messages()) ids.insert(m["id"].get<std::string>());
          missing.clear();
          for (int s = 0; s < kSenders; ++s) {
            char id[32];
            std::snprintf(id, sizeof id, "%s%02d-%06d", round.c_str(), s, kEach - 1);
            if (!ids.contains(id)) missing.push_back(id);
          }
          return missing.empty();
        },
        30s))
        << "not in the drawer: " << json::Json(missing).dump() << ann_.report();
    const auto drawn = ann_.page->evaluate("document.querySelectorAll('aside.chat-drawer li.chat-message').length");
    ASSERT_TRUE(drawn && drawn->is_number());
    drawn_most = std::max(drawn_most, drawn->get<int>());
    const Memory flooded = memory_of(renderer);
    for (auto& s : senders) (void)room::test::runtime().block_on(s->room.close());
    senders.clear();
    ASSERT_TRUE(ann_.shows(*ann_.page, tiles + " === 0", 30s)) << ann_.report();
    const long answer_after = answer_ms(*ann_.page);
    std::this_thread::sleep_for(10s);
    const Memory after = memory_of(renderer);

    std::printf(
        "chat flood of %d messages from %d senders, drawer %s: the page answered within %ld ms during it and %ld ms "
        "after;\n  renderer PSS %ld -> %ld -> %ld MiB, anonymous %ld -> %ld -> %ld MiB; %.1f s in\n",
        kSenders * kEach, kSenders, drawer_open ? "open" : "shut", slowest_during, answer_after, before.pss_kib / 1024,
        flooded.pss_kib / 1024, after.pss_kib / 1024, before.anonymous_kib / 1024, flooded.anonymous_kib / 1024,
        after.anonymous_kib / 1024, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    EXPECT_LT(slowest_during, 2000) << "the page under the flood";
    EXPECT_GE(answer_after, 0);
    EXPECT_LT(answer_after, 2000) << "the page after the flood";
    EXPECT_EQ(ann_.chat_from(ann_identity()), own) << "Ann's own words in her drawer";
    // What stays is the drawer's five hundred messages and their nodes:
    // measured (four runs, on a machine at load 30 to 43), the renderer's
    // PSS ends 36 to 45 MiB above where it was before the first flood, and
    // the second, its drawer shut, adds some 30 MiB more. A page that draws
    // the flood at the cost it did before (a time formatter and a proxy for
    // every line it draws again, for every message that comes) ended the
    // first flood with 900 MiB more in its malloc heap, and answered nothing.
    EXPECT_LT(after.pss_kib - before.pss_kib, 150 * 1024) << "the renderer's memory after the flood";
  };
  flood("flood", true);
  if (HasFatalFailure()) return;
  flood("again", false);
  // The drawer draws the messages in and near its view, not all it holds.
  std::printf("chat flood: the drawer drew at most %d of its messages at once\n", drawn_most);
  EXPECT_LT(drawn_most, 100) << "messages drawn at once";
  EXPECT_FALSE(ann_.aborted()) << ann_.report();
}

}  // namespace
}  // namespace tavix::test
