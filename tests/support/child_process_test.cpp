// The child-process helper every suite starts its servers and tools with:
// a fault here makes a failed tool look like a passed step, or loses what
// a program said.
#include "tavix_test/child_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tavix_test/temp_dir.hpp"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;

// Each case runs a real program through run_program and checks the exit code, ok() and the output
// together, with `what` naming the case that failed.
TEST(RunProgram, TellsHowTheProgramEndedAndKeepsAllItSaid) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    // None stands for an end without an exit code, as after `kill -9 $$`.
    std::optional<int> exit_code;
    std::string output;
  };
  // Both streams are expected in one string, in the order written. The 300000 bytes exceed a Linux
  // pipe's default 64 KiB, so a helper that waited for the exit before reading would hang on that
  // case.
  const std::vector<Case> cases = {
      {"ended well", {"sh", "-c", "echo out; echo err >&2"}, 0, "out\nerr\n"},
      {"failed", {"sh", "-c", "echo why >&2; exit 3"}, 3, "why\n"},
      {"killed by a signal", {"sh", "-c", "kill -9 $$"}, std::nullopt, ""},
      {"not there", {"/nonexistent/tool"}, 127, ""},
      {"said more than a pipe holds",
       {"sh", "-c", "head -c 300000 /dev/zero | tr '\\0' x; exit 4"},
       4,
       std::string(300000, 'x')},
  };
  for (const auto& c : cases) {
    const auto ran = run_program(c.args, 20s);
    EXPECT_EQ(ran.exit_code, c.exit_code) << c.what;
    // An optional without a value never equals 0, so the killed program must not count as ok.
    EXPECT_EQ(ran.ok(), c.exit_code == 0) << c.what;
    EXPECT_EQ(ran.output, c.output) << c.what;
  }
}

TEST(RunProgram, AProgramThatOutlivesItsLimitIsEndedWithoutAnExitCode) {
  const auto at = std::chrono::steady_clock::now();
  // `exec` makes the sleep the child itself, so no separate process is left holding the output
  // open.
  const auto ran = run_program({"sh", "-c", "echo started; exec sleep 30"}, 500ms);
  // 10 s lies between the 500 ms limit and the 30 s sleep: slack for a loaded machine, yet proof
  // that the program was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - at, 10s);
  EXPECT_EQ(ran.exit_code, std::nullopt);
  EXPECT_FALSE(ran.ok());
  EXPECT_EQ(ran.output, "started\n");
}

TEST(ChildProcess, StandardInputFromAFileAndStandardErrorOnItsOwnPipe) {
  TempDir dir;
  write_text(dir / "input.txt", "first\nsecond\n");
  ChildOptions options;
  options.input = dir / "input.txt";
  const auto read = run_program({"cat"}, 20s, options);
  EXPECT_TRUE(read.ok());
  EXPECT_EQ(read.output, "first\nsecond\n");

  // An input that cannot be opened fails the start instead of reading nothing.
  options.input = dir / "missing.txt";
  // The same code as for a program that is not there.
  EXPECT_EQ(run_program({"cat"}, 20s, options).exit_code, 127);

  ChildOptions apart;
  apart.pipe_stdout = true;
  apart.pipe_stderr = true;
  ChildProcess child;
  ASSERT_TRUE(child.start({"sh", "-c", "echo one; echo two >&2; echo three"}, apart)) << child.error();
  EXPECT_EQ(child.read_out(20s), "one\nthree\n");
  EXPECT_EQ(child.read_err(20s), "two\n");
  EXPECT_EQ(child.wait_exit(20s), 0);
}

TEST(ChildProcess, WhatFollowsTheLineReadComesWithTheRestOfTheOutput) {
  ChildOptions options;
  options.pipe_stdout = true;
  ChildProcess child;
  // The doubled backslashes leave `\n` for printf to expand, so all four lines may arrive in a
  // single read.
  ASSERT_TRUE(child.start({"printf", "noise\\nready 7\\nafter\\nlast\\n"}, options)) << child.error();
  EXPECT_EQ(child.read_line("ready ", 20s), "ready 7");
  // Text read along with the "ready" line must be kept for this call; the skipped "noise" must not
  // come back.
  EXPECT_EQ(child.read_out(20s), "after\nlast\n");
}

TEST(FindInPath, FindsAProgramOnlyWherePathLooks) {
  EXPECT_FALSE(find_in_path("sh").empty());
  EXPECT_EQ(find_in_path("tavix-no-such-program"), "");
}

}  // namespace
}  // namespace tavix::test
