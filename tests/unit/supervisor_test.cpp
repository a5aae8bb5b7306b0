// Wait-result texts, the exit-code and exit-message mappings, and the child's environment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_process.hpp"
#include "proxy.hpp"

namespace kodaru {
namespace {

// Checks the mappings used around a child process: signal number to name, wait result to text,
// exit code and user message, and a list of environment entries to one without overridden entries.
// The wait results are made by their factory functions instead of by running a child. A result's
// text reappears inside the exit message, so a change of wording shows up in both. Signals without
// a name, such as 40, are written by number.
TEST(SignalName, LinuxTable) {
  const char* want[] = {
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  // Signal numbers start at 1 and the table at 0, so signal 9 is compared with want[8], "killed".
  for (int sig = 1; sig <= 31; ++sig) EXPECT_EQ(signalName(sig), want[sig - 1]) << sig;
  // 0 and 32 lie just outside the table on either side and give an empty name.
  EXPECT_EQ(signalName(0), "");
  EXPECT_EQ(signalName(32), "");
}

// An exit status passes through as the exit code, up to 255, while a signal or a failed wait gives
// 1. Exit status 0 has an empty text, so its message ends in "with exit code 0" where the others
// put a colon and the text.
TEST(WaitResult, TextsCodesAndMessages) {
  struct Case {
    WaitResult result;
    const char* text;
    int code;
    const char* during;  // childExitMessage(result, "exited during startup")
  } cases[] = {
      {WaitResult::exited(0), "", 0,
       "Expected a long-running server process, but the user server exited during startup with "
       "exit code 0"},
      {WaitResult::exited(3), "exit status 3", 3,
       "Expected a long-running server process, but the user server exited during startup: exit "
       "status 3"},
      {WaitResult::exited(255), "exit status 255", 255,
       "Expected a long-running server process, but the user server exited during startup: exit "
       "status 255"},
      {WaitResult::signaled(9, false), "signal: killed", 1,
       "Expected a long-running server process, but the user server exited during startup: "
       "signal: killed"},
      {WaitResult::signaled(11, true), "signal: segmentation fault (core dumped)", 1,
       "Expected a long-running server process, but the user server exited during startup: "
       "signal: segmentation fault (core dumped)"},
      {WaitResult::signaled(40, false), "signal 40", 1,
       "Expected a long-running server process, but the user server exited during startup: "
       "signal 40"},
      {WaitResult::signaled(40, true), "signal 40 (core dumped)", 1,
       "Expected a long-running server process, but the user server exited during startup: "
       "signal 40 (core dumped)"},
      {WaitResult::waitFailed("wait: no child processes"), "wait: no child processes", 1,
       "Expected a long-running server process, but the user server exited during startup: "
       "wait: no child processes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.result.text(), c.text);
    EXPECT_EQ(childExitCode(c.result), c.code) << c.text;
    EXPECT_EQ(childExitMessage(c.result, "exited during startup"), c.during);
  }
  // The caller's phrase goes in after "the user server"; the wait text behind it stays the same as
  // in the table.
  EXPECT_EQ(childExitMessage(WaitResult::signaled(11, true), "exited unexpectedly"),
            "Expected a long-running server process, but the user server exited unexpectedly: "
            "signal: segmentation fault (core dumped)");
}

// An entry's name runs to the first = after its first byte, so "=C:=C:\\a" is named "=C:" and does
// not clash with "C:=x". In A=1, PORT=5, B=2, PORT=7 the first PORT is dropped and the last stays
// behind B. An entry without = has no name to compare, so both NOEQ entries stay.
TEST(ReduceEnvironment, LastEntryOfEachNameSurvivesInItsPlace) {
  using Env = std::vector<std::string>;
  struct Case {
    const char* name;
    Env in;
    Env want;
  } cases[] = {
      {"inherited PORT", {"A=1", "PORT=5", "B=2", "PORT=7"}, {"A=1", "B=2", "PORT=7"}},
      {"two inherited PORTs",
       {"PORT=1", "A=1", "PORT=2", "B=2", "PORT=7"},
       {"A=1", "B=2", "PORT=7"}},
      {"names are case-sensitive", {"port=1", "A=1", "PORT=7"}, {"port=1", "A=1", "PORT=7"}},
      {"no = passes unchanged",
       {"NOEQ", "A=1", "NOEQ", "PORT=7"},
       {"NOEQ", "A=1", "NOEQ", "PORT=7"}},
      {"leading = belongs to the name",
       {"=C:=C:\\a", "=D:=D:\\", "=C:=C:\\b", "C:=x", "PORT=7"},
       {"=D:=D:\\", "=C:=C:\\b", "C:=x", "PORT=7"}},
      {"empty entries dropped", {"", "A=1", "", "PORT=7"}, {"A=1", "PORT=7"}},
      {"value may hold =", {"A=1=2", "B=", "A=3=4", "PORT=7"}, {"B=", "A=3=4", "PORT=7"}},
      {"the earlier entry moves nowhere", {"A=1", "B=2", "A=3"}, {"B=2", "A=3"}},
  };
  // Vectors compare element by element, so the order of the surviving entries is checked too.
  for (const auto& c : cases) EXPECT_EQ(reduceEnvironment(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace kodaru
