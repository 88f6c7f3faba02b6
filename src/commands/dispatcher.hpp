#pragma once
// The command dispatcher: the fixed table of named commands, name matching,
// and the run kinds. A command runs only once a subsystem has given it a
// body; until then it is "not found" like any unknown name.
//
// Bodies are set before the shell starts (no lock guards them afterwards).
// Synchronous bodies run on the GUI thread inside the shell's handling of
// the call and must be short; asynchronous bodies run as tasks on the
// runtime, and their argument errors arrive after `dispatch` returned.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "shell/invoke.hpp"
#include "shell/shell.hpp"

namespace tavix::commands {

enum class CommandKind : std::uint8_t {
  sync,         // on the GUI thread
  sync_task,    // a synchronous handler that answers from a task
  sync_inline,  // decoded and run by the dispatcher itself
  async,        // a task on the runtime
};

struct CommandSpec {
  std::string_view name;
  CommandKind kind;
  std::string_view keys;  // argument keys in decoding order, "?" marks optional
};

inline constexpr std::size_t kCommandCount = 164;
inline constexpr std::size_t kMinNameLength = 8;
inline constexpr std::size_t kMaxNameLength = 38;

std::span<const CommandSpec> command_table();

// Exact, case-sensitive match: by length first, then the bytes of the few
// names of that length. Allocates nothing. Null when not in the table.
const CommandSpec* match_command(std::string_view name);

// Success value or error value, both JSON.
using CommandReply = expected<json::OrderedJson, json::OrderedJson>;

inline CommandReply reply_null() { return json::OrderedJson(nullptr); }
inline CommandReply reply_error(std::string text) { return unexpected(json::OrderedJson(std::move(text))); }

// One call as a body sees it.
struct Call {
  shell::Shell* shell = nullptr;
  std::string name;
  std::string label;               // the calling window
  std::optional<json::Json> args;  // empty: the call used a bytes payload

  json::CommandArgs arguments() const { return json::CommandArgs(name, args ? &*args : nullptr); }
};

using SyncBody = std::function<CommandReply(const Call& call)>;
using AsyncBody = std::function<Task<CommandReply>(Call call)>;

class Dispatcher {
 public:
  Dispatcher();

  // The name must be in the table with a matching kind (sync bodies for
  // sync and inline commands; async bodies for async and task-answered
  // ones). Setting a body twice is a programming error.
  void set_sync(std::string_view name, SyncBody body);
  void set_async(std::string_view name, AsyncBody body);
  bool has_body(std::string_view name) const;

  // True when handled: the body owns the call and sends its one reply.
  // False: unknown name (or no body yet); nothing was replied.
  bool dispatch(shell::Shell& shell, shell::Invoke&& invoke) const;

  // The shell's command handler over this dispatcher.
  shell::CommandHandler handler() const;

 private:
  std::vector<SyncBody> sync_;
  std::vector<AsyncBody> async_;
};

// The shell's answer to a call nobody handles.
std::string not_found_text(std::string_view name);

}  // namespace tavix::commands

// Decodes one argument or returns its invalid-args reply.
#define TAVIX_ARG(var, expr)                                                        \
  auto var##_decoded = (expr);                                                      \
  if (!var##_decoded) return ::tavix::commands::reply_error(var##_decoded.error()); \
  auto var = std::move(*var##_decoded)  // NOLINT(bugprone-macro-parentheses): var is a name

#define TAVIX_CO_ARG(var, expr)                                                        \
  auto var##_decoded = (expr);                                                         \
  if (!var##_decoded) co_return ::tavix::commands::reply_error(var##_decoded.error()); \
  auto var = std::move(*var##_decoded)  // NOLINT(bugprone-macro-parentheses): var is a name
