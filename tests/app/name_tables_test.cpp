// The pages' two name tables (web/src/lib/bridge/names.ts) against the core,
// both ways: every command a page may call has a body in the dispatcher as
// the app fills it, and every body has its name in the page table; every
// event a page listens for has an emitter, and every event the core emits
// has its name in the page table. A name missing on one side is a call that
// fails as "not found", or an event nobody hears.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/run_app.hpp"
#include "commands/dispatcher.hpp"
#include "context/access_tables.hpp"

#ifndef TAVIX_SOURCE_DIR
#error "TAVIX_SOURCE_DIR names the source tree"
#endif

namespace tavix::app {
namespace {

namespace fs = std::filesystem;
using Names = std::set<std::string>;

// Commands the core provides that no page calls, each for its reason.
const std::map<std::string, std::string> kCoreOnlyCommands = {
    {"has_screen_recording_access", "an older spelling of check_screen_recording, which the pages ask"},
};

// Events a page listens for that nothing on this platform emits: the page
// keeps its listener for a producer this build does not have.
const std::map<std::string, std::string> kUnemittedEvents = {
    {"ai-chat-control-request", "window tools are always refused, so no approval card is ever asked for"},
    {"ai-chat-overlay-open-changed", "the compositor's assistant overlay is not provided"},
    {"autotest-join-result", "the automatic join test is not provided"},
    {"meeting-restore-pill-requested", "the menu-bar pill is not provided"},
    {"remote-share-started", "the share notice window is not provided"},
    {"room-updated", "rooms change only through the main page itself"},
    {"test-progress", "the test cockpit is not provided"},
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The text between `opening` and the next `closing` after it.
std::string block(const std::string& text, const std::string& opening, const std::string& closing) {
  const auto start = text.find(opening);
  if (start == std::string::npos) return {};
  const auto from = start + opening.size();
  const auto end = text.find(closing, from);
  return end == std::string::npos ? std::string() : text.substr(from, end - from);
}

// The quoted values of an object literal (`key: 'value'`) or of a list.
Names quoted(const std::string& text) {
  Names out;
  static const std::regex single(R"('([^']+)')");
  for (std::sregex_iterator it(text.begin(), text.end(), single), end; it != end; ++it) out.insert((*it)[1].str());
  return out;
}

struct PageTables {
  Names commands, unprovided, events, page_emitted;
};

PageTables page_tables() {
  const auto text = read_file(fs::path(TAVIX_SOURCE_DIR) / "web/src/lib/bridge/names.ts");
  PageTables t;
  t.commands = quoted(block(text, "export const CommandNames = {", "} as const;"));
  t.unprovided = quoted(block(text, "export const UnprovidedCommands", "] as const"));
  t.events = quoted(block(text, "export const EventNames = {", "} as const;"));
  t.page_emitted = quoted(block(text, "export const PageEmittedEvents", "]);"));
  return t;
}

// The arguments of a call whose opening parenthesis is at `open`, split at
// the commas outside brackets and quotes; empty when it does not close soon.
std::vector<std::string> call_arguments(const std::string& text, std::size_t open) {
  std::vector<std::string> args(1);
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = open + 1; i < text.size() && i < open + 400; ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        args.back() += c;
        if (++i < text.size()) args.back() += text[i];
        continue;
      }
      if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '(' || c == '{' || c == '[') {
      ++depth;
    } else if (c == ')' || c == '}' || c == ']') {
      if (depth == 0) return args;
      --depth;
    } else if (c == ',' && depth == 0) {
      args.emplace_back();
      continue;
    }
    args.back() += c;
  }
  return {};
}

std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

bool is_identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The name inside a quoted kebab-case literal (`"a-b"`), or empty.
std::string kebab_literal(const std::string& arg) {
  if (arg.size() < 3 || arg.front() != '"' || arg.back() != '"') return {};
  const std::string name = arg.substr(1, arg.size() - 2);
  bool dash = false, previous_dash = true;
  for (const char c : name) {
    if (c == '-') {
      if (previous_dash) return {};
      dash = previous_dash = true;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      previous_dash = false;
    } else {
      return {};
    }
  }
  return dash && !previous_dash ? name : std::string();
}

// Every event name the core's sources hand to an emit: `emit("x", …)`,
// `emit_all(kX, …)`, `emit_to(label, "x", …)` and the helpers of the same
// names that take a context first (`emit(c, "x", …)`). An event name is
// kebab-case; a constant is resolved through its `constexpr` definition.
// Arguments that are neither (a helper forwarding its own parameter) name
// no event of their own. Plain searches, not regular expressions over whole
// files: the sanitizer build runs this too.
Names core_emitted_events() {
  static const std::regex constant(
      R"re(constexpr\s+(?:std::string_view|const\s+char\s*\*|char)\s+(k\w+)(?:\[\])?\s*=\s*"([a-z0-9-]+)")re");
  std::vector<std::string> texts;
  std::map<std::string, std::string> constants;
  for (const char* root : {"src", "rtc", "context"}) {
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(TAVIX_SOURCE_DIR) / root)) {
      const auto ext = entry.path().extension();
      if (ext != ".cpp" && ext != ".hpp") continue;
      texts.push_back(read_file(entry.path()));
      std::istringstream lines(texts.back());
      for (std::string line; std::getline(lines, line);) {
        if (line.find("constexpr") == std::string::npos) continue;
        std::smatch m;
        if (std::regex_search(line, m, constant) && !kebab_literal('"' + m[2].str() + '"').empty())
          constants.emplace(m[1].str(), m[2].str());
      }
    }
  }
  Names out;
  for (const auto& text : texts) {
    for (auto at = text.find("emit"); at != std::string::npos; at = text.find("emit", at + 4)) {
      if (at > 0 && is_identifier_char(text[at - 1])) continue;
      std::size_t i = at + 4;
      bool to = false;
      if (text.compare(i, 4, "_all") == 0) {
        i += 4;
      } else if (text.compare(i, 3, "_to") == 0) {
        i += 3;
        to = true;
      }
      while (i < text.size() && (text[i] == ' ' || text[i] == '\n')) ++i;
      if (i >= text.size() || text[i] != '(') continue;
      auto args = call_arguments(text, i);
      if (to && !args.empty()) args.erase(args.begin());  // the window's label
      for (const auto& raw : args) {
        const auto arg = trim(raw);
        if (auto name = kebab_literal(arg); !name.empty()) {
          out.insert(name);
          break;
        }
        if (auto found = constants.find(arg); found != constants.end()) {
          out.insert(found->second);
          break;
        }
      }
    }
  }
  return out;
}

std::string listed(const Names& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out.empty() ? "none" : out;
}

Names minus(const Names& a, const Names& b) {
  Names out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

TEST(NameTables, ThePageTablesAreReadWhole) {
  const auto page = page_tables();
  // A parse that lost a block would make every other check pass vacuously.
  EXPECT_GT(page.commands.size(), 150u);
  EXPECT_FALSE(page.unprovided.empty());
  EXPECT_GT(page.events.size(), 40u);
  EXPECT_FALSE(page.page_emitted.empty());
  EXPECT_GT(core_emitted_events().size(), 30u);
}

TEST(NameTables, EveryCommandAPageCallsHasABodyAndEveryBodyANameInThePageTable) {
  const auto page = page_tables();
  commands::Dispatcher dispatcher;
  register_app_commands(dispatcher, {});
  Names table, bodies;
  for (const auto& spec : commands::command_table()) {
    table.insert(std::string(spec.name));
    if (dispatcher.has_body(spec.name)) bodies.insert(std::string(spec.name));
  }

  EXPECT_EQ(minus(page.unprovided, page.commands), Names{})
      << "UnprovidedCommands names commands that CommandNames lacks";
  const auto provided = minus(page.commands, page.unprovided);
  EXPECT_EQ(minus(provided, bodies), Names{})
      << "the pages call these, and the app's dispatcher has no body for them (a call fails as not found): "
         "give them one, or list them in UnprovidedCommands";
  Names unprovided_with_body;
  for (const auto& name : page.unprovided)
    if (table.contains(name)) unprovided_with_body.insert(name);
  EXPECT_EQ(unprovided_with_body, Names{}) << "UnprovidedCommands lists commands that the core's table has";
  EXPECT_EQ(minus(table, bodies), Names{}) << "entries of the core's table that no subsystem gives a body";

  Names core_only;
  for (const auto& [name, why] : kCoreOnlyCommands) {
    EXPECT_TRUE(bodies.contains(name)) << name << " is listed as the core's own but has no body";
    core_only.insert(name);
  }
  EXPECT_EQ(minus(minus(bodies, provided), core_only), Names{})
      << "the core provides these, and the pages' CommandNames lacks them (no page can call them by name)";
}

TEST(NameTables, EveryEventAPageListensForHasAnEmitterAndEveryEmittedEventANameInThePageTable) {
  const auto page = page_tables();
  const auto emitted = core_emitted_events();
  Names core_page_emitted(context::page_emitted_events().begin(), context::page_emitted_events().end());

  EXPECT_EQ(page.page_emitted, core_page_emitted)
      << "the pages' PageEmittedEvents and the shell's list of events a page may emit differ: "
      << "pages only " << listed(minus(page.page_emitted, core_page_emitted)) << "; core only "
      << listed(minus(core_page_emitted, page.page_emitted));
  EXPECT_EQ(minus(page.page_emitted, page.events), Names{}) << "PageEmittedEvents names events EventNames lacks";

  EXPECT_EQ(minus(emitted, page.events), Names{})
      << "the core emits these, and the pages' EventNames lacks them (no page can listen by name)";
  Names unemitted;
  for (const auto& [name, why] : kUnemittedEvents) {
    EXPECT_FALSE(emitted.contains(name)) << name << " is listed as never emitted, and the core emits it";
    EXPECT_TRUE(page.events.contains(name)) << name << " is listed as never emitted, and EventNames lacks it";
    unemitted.insert(name);
  }
  EXPECT_EQ(minus(minus(minus(page.events, emitted), page.page_emitted), unemitted), Names{})
      << "events a page listens for that neither the core nor a page emits";
}

}  // namespace
}  // namespace tavix::app
