/*
 * Runs the named commands by turning a name into its row number in the command table and looking
 * that row up in one of two body vectors. The setters fill the vectors at start-up, and dispatch
 * reads them for each call. A synchronous body runs inside dispatch itself; an asynchronous one is
 * spawned as a task that takes the call and its reply channel along. Both ways hand their result
 * to send, which answers the page.
 */
#include "commands/dispatcher.hpp"

#include <exception>

#include "base/check.hpp"
#include "logging/log.hpp"
#include "logging/redact.hpp"

namespace tavix::commands {

namespace {

// The pointer must come from match_command, which points into the table itself: the row number is
// a pointer difference, so the third row gives 2, and a copied spec would give a meaningless
// index.
std::size_t index_of(const CommandSpec* spec) { return static_cast<std::size_t>(spec - command_table().data()); }

void send(shell::ReplyChannel& reply, CommandReply&& result) {
  if (result) reply.ok(*result);
  else reply.error(result.error());
}

std::string failure_text(const std::string& name, const char* what) { return "command " + name + " failed: " + what; }

}  // namespace

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

// Both vectors have a slot for each table row, empty at first, so one row number indexes either of
// them without a bounds check.
Dispatcher::Dispatcher() : sync_(kCommandCount), async_(kCommandCount) {}

void Dispatcher::set_sync(std::string_view name, SyncBody body) {
  const auto* spec = match_command(name);
  TAVIX_CHECK_MSG(spec != nullptr, "no command " + std::string(name));
  TAVIX_CHECK_MSG(spec->kind == CommandKind::sync || spec->kind == CommandKind::sync_inline,
                  "command " + std::string(name) + " is not synchronous");
  auto i = index_of(spec);
  // An empty std::function counts as no body, here as in has_body and dispatch.
  TAVIX_CHECK_MSG(!sync_[i] && !async_[i], "command " + std::string(name) + " has a body already");
  sync_[i] = std::move(body);
}

void Dispatcher::set_async(std::string_view name, AsyncBody body) {
  const auto* spec = match_command(name);
  TAVIX_CHECK_MSG(spec != nullptr, "no command " + std::string(name));
  TAVIX_CHECK_MSG(spec->kind == CommandKind::async || spec->kind == CommandKind::sync_task,
                  "command " + std::string(name) + " is not asynchronous");
  auto i = index_of(spec);
  TAVIX_CHECK_MSG(!sync_[i] && !async_[i], "command " + std::string(name) + " has a body already");
  async_[i] = std::move(body);
}

bool Dispatcher::has_body(std::string_view name) const {
  const auto* spec = match_command(name);
  if (spec == nullptr) return false;
  auto i = index_of(spec);
  return static_cast<bool>(sync_[i]) || static_cast<bool>(async_[i]);
}

bool Dispatcher::dispatch(shell::Shell& shell, shell::Invoke&& invoke) const {
  const auto* spec = match_command(invoke.command);
  if (spec == nullptr) return false;
  const auto i = index_of(spec);
  // Both refusals come before anything is moved out of the invoke, so the caller still holds its
  // name and reply channel and can answer the call itself.
  if (!sync_[i] && !async_[i]) return false;

  Call call{&shell, std::move(invoke.command), std::move(invoke.label), std::move(invoke.args)};
  shell::ReplyChannel reply = std::move(invoke.reply);

  if (sync_[i]) {
    CommandReply result;
    try {
      result = sync_[i](call);
    } catch (const std::exception& e) {
      // The log line goes through neutralize because the exception text may carry input; the page
      // gets the text as it is.
      TAVIX_ERROR("desktop_lib", "{}", "tavix: " + logging::neutralize(failure_text(call.name, e.what())));
      result = reply_error(failure_text(call.name, e.what()));
    }
    send(reply, std::move(result));
    return true;
  }

  // The whole call, reply channel included, moves into the task; the page's
  // call stays pending until the task answers.
  const AsyncBody& body = async_[i];
  // Built before the call is moved into the task, while its name is still there.
  std::string what = "command " + call.name;
  // The lambda captures nothing on purpose of lifetime: coroutine parameters live in the task's
  // frame, whereas captures would die with this temporary closure. The body is passed by reference
  // into async_, so the dispatcher must outlive its running tasks.
  shell.runtime().spawn(what, [](const AsyncBody& run, Call c, shell::ReplyChannel r) -> Task<void> {
    // Copied first, since the call is moved into the body and the failure text needs the name
    // afterwards.
    std::string name = c.name;
    CommandReply result;
    std::string failed;
    try {
      result = co_await run(std::move(c));
    } catch (const std::exception& e) {
      failed = e.what();
    }
    if (!failed.empty()) {
      TAVIX_ERROR("desktop_lib", "{}", "tavix: " + logging::neutralize(failure_text(name, failed.c_str())));
      result = reply_error(failure_text(name, failed.c_str()));
    }
    send(r, std::move(result));
  }(body, std::move(call), std::move(reply)));
  return true;
}

// The handler keeps a plain pointer to this dispatcher, which must therefore stay alive and in
// place as long as the shell may call it.
shell::CommandHandler Dispatcher::handler() const {
  return [this](shell::Shell& shell, shell::Invoke&& call) { return dispatch(shell, std::move(call)); };
}

}  // namespace tavix::commands
