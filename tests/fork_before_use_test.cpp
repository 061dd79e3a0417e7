// A program that forks before it uses the library (a daemon, a pool of
// worker processes made first): each child is a new process for the library
// and is served in full (queries, vxi_init with its polls, vxi_start with its
// polling thread, live ticks, timers, vxi_stop), whether the parent had set
// the library up before the fork (token, endpoint, callback, subscription,
// timer) or not; a parent that had uses the library afterwards as well.
#include "program_run.h"
#include "standin_platform.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace programtest;
using namespace std::chrono_literals;

const std::vector<std::string> kChildLines = {
    "child: current 0",
    "child: init 0",
    "child: events by polling 1",
    "child: stop 0",
    "child: start 0",
    "child: events by the polling thread 1",
    "child: stop 0",
    "child exited 0",
};
const std::vector<std::string> kParentLines = {
    "parent: start 0",
    "parent: events by the polling thread 1",
    "parent: stop 0",
};

class ForkBeforeUse : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override { ASSERT_TRUE(platform_.start()); }

    vxstandin::StandinPlatform platform_{"fork-token"};
};

TEST_P(ForkBeforeUse, TheChildIsServedInFull) {
    const std::string mode = GetParam();
    const ProgramRun run = run_program(
        {VXDATA_FORK_BEFORE_USE, platform_.discovery_address(), platform_.token(), mode}, {240s, ""});
    SCOPED_TRACE(run.transcript());
    ASSERT_TRUE(run.started);
    ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    std::vector<std::string> expected = kChildLines;
    if (mode == "configured") expected.insert(expected.end(), kParentLines.begin(), kParentLines.end());
    EXPECT_EQ(run.texts(), expected);
}

INSTANTIATE_TEST_SUITE_P(ParentSetUpOrNot, ForkBeforeUse, ::testing::Values("fresh", "configured"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return info.param == "fresh" ? std::string("ChildSetsItUp")
                                                          : std::string("ParentSetItUpBeforeTheFork");
                         });

}  // namespace
