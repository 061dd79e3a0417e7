// ctest-split: cases
// Children forked while another thread makes the process's first vxi_init or
// its first query, each of which only calls exit(0), all end: the library
// registers no exit work where such a fork can cut into it (a child forked
// while the C library registers exit work would wait for ever in its exit()).
#include "fork_children.h"
#include "program_run.h"
#include "standin_platform.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

using namespace programtest;
using namespace std::chrono_literals;

constexpr int kRounds = 2;

struct Counts {
    int children = -1, ended_zero = -1, forked_in_registration = -1, hung = -1, other = -1;
};

Counts counts_of(const ProgramRun& run) {
    Counts counts;
    for (const Line& line : run.lines) {
        std::sscanf(line.text.c_str(), "children %d ended 0 %d forked during a registration %d hung %d other %d",
                    &counts.children, &counts.ended_zero, &counts.forked_in_registration, &counts.hung,
                    &counts.other);
    }
    return counts;
}

class ForkWhileFirstUsed : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override { ASSERT_TRUE(platform_.start()); }

    vxstandin::StandinPlatform platform_{"first-use-token"};
};

TEST_P(ForkWhileFirstUsed, EveryChildThatExitsEnds) {
    if (!children_may_allocate()) GTEST_SKIP() << kNoAllocationInChildren;
    const ProgramRun run =
        run_program({VXDATA_FORK_WHILE_FIRST_USED, platform_.discovery_address(), platform_.token(), GetParam(),
                     std::to_string(kRounds)},
                    {300s, ""});
    SCOPED_TRACE(run.transcript());
    ASSERT_TRUE(run.started);
    ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
    ASSERT_EQ(WEXITSTATUS(run.status), 0);
    const Counts counts = counts_of(run);
    EXPECT_GT(counts.children, 0) << "no child was forked while the call ran";
    EXPECT_EQ(counts.forked_in_registration, 0) << "children forked while exit work was being registered";
    EXPECT_EQ(counts.hung, 0) << "children that never ended";
    EXPECT_EQ(counts.other, 0) << "children that ended otherwise";
    EXPECT_EQ(counts.ended_zero, counts.children);
}

INSTANTIATE_TEST_SUITE_P(FirstCall, ForkWhileFirstUsed, ::testing::Values("init", "query"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return info.param == "init" ? std::string("TheFirstInit")
                                                         : std::string("TheFirstQuery");
                         });

}  // namespace
