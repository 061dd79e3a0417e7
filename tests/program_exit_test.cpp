// ctest-split: cases
// Programs that start the library and end the process (the first example
// program among them): against the local stand-in platform they must exit
// cleanly (status 0, no sanitizer report in a sanitizer build) and at once,
// whether they stopped the library first or not.
#include "fork_children.h"
#include "program_run.h"
#include "standin_platform.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace programtest;
using namespace std::chrono_literals;

// Bound of the time from a program's stop to the end of its process: the
// shortest wait of the library's own at the end (for the client library's
// callbacks under way) that runs out takes this long, a slow machine's exit
// (sanitizers' end-of-process checks among it) does not.
constexpr std::chrono::seconds kExitAfterStopBound(2);

// The time from the first line that starts with `marker` to the exit.
std::chrono::milliseconds exit_delay_after(const ProgramRun& run, const std::string& marker) {
    for (const Line& line : run.lines) {
        if (line.text.rfind(marker, 0) == 0) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(run.exited_at - line.at);
        }
    }
    ADD_FAILURE() << "no line starting with " << marker;
    return std::chrono::milliseconds::max();
}

class ProgramExit : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(platform.start()); }

    ProgramRun run(const std::string& program, std::vector<std::string> more_args = {},
                   const std::vector<std::string>& env = {}, const RunLimits& limits = {60s, ""}) {
        std::vector<std::string> args = {program, platform.discovery_address(), platform.token()};
        args.insert(args.end(), more_args.begin(), more_args.end());
        return run_program(args, limits, env);
    }

    vxstandin::StandinPlatform platform{"exit-token"};
};

TEST_F(ProgramExit, FirstProgramExitsCleanlyAtOnceAfterItsStop) {
    const ProgramRun run = this->run(std::string(VXDATA_BINARY_DIR) + "/bin/first_program", {"1"});
    SCOPED_TRACE(run.transcript());
    ASSERT_TRUE(run.started);
    ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    // The summary is printed right after vxi_stop returned; main returns next.
    const auto delay = exit_delay_after(run, "summary:");
    EXPECT_LT(delay, kExitAfterStopBound) << delay.count() << " ms from the stop to the exit";
}

TEST_F(ProgramExit, StartStopReturnEndsThePollingThreadBeforeReturningAndExitsAtOnce) {
    // The polling thread has just begun a wait for an event when the stop
    // comes: vxi_stop must end it, and the exit must not wait for that wait
    // to run out.
    for (int i = 0; i < 2; ++i) {
        const ProgramRun run = this->run(VXDATA_START_STOP_RETURN);
        SCOPED_TRACE(run.transcript());
        ASSERT_TRUE(run.started);
        ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
        EXPECT_EQ(WEXITSTATUS(run.status), 0);
        ASSERT_FALSE(run.lines.empty());
        const bool ended = std::any_of(run.lines.begin(), run.lines.end(),
                                       [](const Line& line) { return line.text == "polling thread ended"; });
        EXPECT_TRUE(ended) << "vxi_stop returned before the polling thread had ended";
        const auto delay = exit_delay_after(run, "stopped");
        EXPECT_LT(delay, kExitAfterStopBound) << delay.count() << " ms from the stop to the exit";
    }
}

// The polling thread of vxi_start is in the middle of a backlog of events,
// behind a callback slower than the events come, when the process ends: by a
// return from main without vxi_stop, by exit() from the callback, or by a
// stop and a return. Each way, many times: the process ends at once and
// without a crash.
class ABacklogAtTheExit : public ProgramExit, public ::testing::WithParamInterface<const char*> {};

TEST_P(ABacklogAtTheExit, StillBeingDeliveredNeitherCrashesNorHoldsUpTheExit) {
    constexpr int kRuns = 12;
    const char* how = GetParam();
    int crashed = 0;
    for (int i = 0; i < kRuns; ++i) {
        SCOPED_TRACE(std::string(how) + ", run " + std::to_string(i + 1));
        const ProgramRun run = this->run(VXDATA_EXIT_WITH_BACKLOG, {how});
        ASSERT_TRUE(run.started);
        const bool clean = WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0;
        crashed += !clean;
        EXPECT_TRUE(clean) << "status " << run.status << "\n" << run.transcript();
        if (!clean) continue;
        const auto delay = exit_delay_after(run, "ending");
        EXPECT_LT(delay, 3s) << delay.count() << " ms from the end of main to the exit";
    }
    EXPECT_EQ(crashed, 0) << how << ": " << crashed << " of " << kRuns << " runs did not exit cleanly";
}

// "exit-in-callback" as "ExitInCallback": a case's name has letters and digits only.
std::string camel_case(const std::string& words) {
    std::string name;
    bool word_start = true;
    for (const char c : words) {
        if (c == '-') {
            word_start = true;
            continue;
        }
        name += word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        word_start = false;
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(EndedBy, ABacklogAtTheExit,
                         ::testing::Values("return", "exit-in-callback", "stop-then-return"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return camel_case(info.param); });

// A child of fork() made while every thread of the library runs (polling
// thread, timer worker, live connection and its background work, query
// channels) ends at once when it calls exit(), also after a vxi_stop, which
// touches nothing of the parent's session there: nothing waits for a thread
// that only the parent has, or for a lock that one of them held. A child
// that the event callback forked on the polling thread ends with that
// thread, its only one, once the callback has returned: the library ends the
// thread's loop there.
TEST_F(ProgramExit, AForkedChildThatExitsEndsAtOnce) {
    // What the parent's threads hold is out of reach in the child, which has
    // none of them: the leak check would report it at the child's exit. It
    // is off for this program; the programs above check a parent's end.
    const std::vector<std::string> env = environment_with("ASAN_OPTIONS=detect_leaks=0");
    const struct {
        const char* mode;
        const char* what;
        bool frees_memory;  // the child's thread frees its loop as it ends
    } kChildren[] = {
        {"exit", "the child exits", false},
        {"stop", "the child stops the library first", false},
        {"callback", "the callback forks on the polling thread and returns", true},
    };
    for (int i = 0; i < 6; ++i) {
        const auto& child = kChildren[i % 3];
        if (child.frees_memory && !children_may_allocate()) {
            std::printf("skipped: %s (%s)\n", child.what, kNoAllocationInChildren);
            continue;
        }
        SCOPED_TRACE(child.what);
        const ProgramRun run = this->run(VXDATA_FORK_CHILD_EXIT, {child.mode}, env);
        SCOPED_TRACE(run.transcript());
        ASSERT_TRUE(run.started);
        ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
        EXPECT_EQ(WEXITSTATUS(run.status), 0);
        const bool child_exited = std::any_of(run.lines.begin(), run.lines.end(),
                                              [](const Line& line) { return line.text == "child exited 0"; });
        EXPECT_TRUE(child_exited) << "the child did not exit with status 0";
        long child_ms = -1;
        for (const Line& line : run.lines) std::sscanf(line.text.c_str(), "child took %ld ms", &child_ms);
        // At once: the child waits neither for the parent's threads (the
        // bound of a stop's wait is 5 seconds) nor for their locks.
        EXPECT_GE(child_ms, 0);
        EXPECT_LT(child_ms, 3000) << "the child waited for something of its parent's";
    }
}

// Detached threads query, their failed queries logging, when main returns:
// what a query touches (the log, the configuration, the stubs) outlives the
// end of the process, which ends without a crash and without the log
// complaining that it was closed.
TEST_F(ProgramExit, ReturningFromMainWhileDetachedThreadsQueryNeitherCrashesNorWritesToAClosedLog) {
    constexpr int kRuns = 15;
    int unclean = 0;
    for (int i = 0; i < kRuns; ++i) {
        SCOPED_TRACE("run " + std::to_string(i + 1));
        const ProgramRun run = this->run(VXDATA_EXIT_WHILE_QUERYING);
        ASSERT_TRUE(run.started);
        const bool clean = WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0;
        const bool complaint = std::any_of(run.lines.begin(), run.lines.end(), [](const Line& line) {
            return line.text.find("closed appender") != std::string::npos;
        });
        unclean += !clean || complaint;
        EXPECT_TRUE(clean) << "status " << run.status << "\n" << run.transcript();
        EXPECT_FALSE(complaint) << run.transcript();
    }
    EXPECT_EQ(unclean, 0) << unclean << " of " << kRuns << " runs did not end cleanly";
}

// What a run that did not end cleanly did: hung (killed at the time limit) or
// ended with which status.
std::string how_it_ended(const ProgramRun& run) {
    if (run.killed) return "hung: still running at its time limit, killed";
    if (WIFSIGNALED(run.status)) return "ended by signal " + std::to_string(WTERMSIG(run.status));
    return "exit status " + std::to_string(WEXITSTATUS(run.status));
}

// Threads query through one vxdata::Data, all but one of them waiting for the
// class interface's query lock, when main returns or calls exit(): the
// process ends without a hang and without an abort, with few threads and
// with many. The queries before the end may be slow on a busy machine; the
// end itself gets a bound of its own.
class ThreadsQueryingThroughTheClassInterface
    : public ProgramExit,
      public ::testing::WithParamInterface<std::tuple<const char*, const char*>> {};

TEST_P(ThreadsQueryingThroughTheClassInterface, AtTheEndNeitherHangNorAbortTheProcess) {
    constexpr int kRuns = 4;
    const RunLimits limits{180s, "ending", 30s};
    const auto [threads, how] = GetParam();
    int unclean = 0;
    for (int i = 0; i < kRuns; ++i) {
        SCOPED_TRACE(std::string(threads) + " threads, " + how + ", run " + std::to_string(i + 1));
        const ProgramRun run = this->run(VXDATA_FACADE_EXIT_WHILE_QUERYING, {threads, how}, {}, limits);
        ASSERT_TRUE(run.started);
        const bool clean = !run.killed && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0;
        unclean += !clean;
        EXPECT_TRUE(clean) << how_it_ended(run) << "\n" << run.transcript();
    }
    EXPECT_EQ(unclean, 0) << threads << " threads, " << how << ": " << unclean << " of " << kRuns
                          << " runs did not end cleanly";
}

INSTANTIATE_TEST_SUITE_P(
    ThreadsAndEnd, ThreadsQueryingThroughTheClassInterface,
    ::testing::Combine(::testing::Values("2", "8"), ::testing::Values("return", "exit")),
    [](const ::testing::TestParamInfo<std::tuple<const char*, const char*>>& info) {
        return std::string(std::get<0>(info.param)) + "Threads" + camel_case(std::get<1>(info.param));
    });

// A thread of the parent writes log lines without a pause while children are
// forked: a child that ends at once, by exit() or by a return from main,
// never waits for the log's lock, which that thread may have held at the fork.
TEST_F(ProgramExit, ChildrenForkedWhileAThreadLogsEndAtOnce) {
    // As for the forked child above: the leak check is the parent's business.
    const std::vector<std::string> env = environment_with("ASAN_OPTIONS=detect_leaks=0");
    // The program bounds the wait for each of its hundred children itself; a
    // sanitizer build forks slowly on a busy machine.
    const ProgramRun run = this->run(VXDATA_FORK_WHILE_LOGGING, {}, env, {300s, ""});
    SCOPED_TRACE(run.transcript());
    ASSERT_TRUE(run.started);
    EXPECT_TRUE(!run.killed && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << how_it_ended(run);
}

}  // namespace
