// ctest-labels: tsan
// The timer worker, driven directly: payloads, several timers, pause and resume.
#include "message_queue.h"
#include "support/text_shape.h"
#include "vxcsdk.h"
#include "worker.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <ctime>
#include <map>
#include <string>
#include <thread>

namespace {

// Threads of this process as the kernel lists them: a thread that was joined
// is gone from here, whatever the worker's own bookkeeping says.
size_t process_task_count() {
    size_t n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
        closedir(dir);
    }
    return n;
}

void drain_queue() {
    CLiveMessage msg;
    while (g_message_queue.pop_front(msg, 0) == 0) release_message_payload(msg);
}

// Takes the next event within the time-out; "" when none came.
std::string next_timer_payload(int timeout_ms = 10000) {
    CLiveMessage msg;
    if (g_message_queue.pop_front(msg, timeout_ms) != 0) return "";
    std::string payload;
    if (std::string(msg.name) == "timer") {
        payload.assign(static_cast<const char*>(msg.data), static_cast<size_t>(msg.len));
        EXPECT_EQ(static_cast<const char*>(msg.data)[msg.len], '\0');
    } else {
        payload = std::string("unexpected event ") + msg.name;
    }
    release_message_payload(msg);
    return payload;
}

class TimerWorker : public ::testing::Test {
protected:
    void SetUp() override { drain_queue(); }
    void TearDown() override {
        worker.stop();
        drain_queue();
    }
    CWorker worker;
};

TEST(TimerPayload, IsPeriodBarUnixSeconds) {
    EXPECT_EQ(timer_payload(1000, 1700000000), "1000|1700000000");
    EXPECT_EQ(timer_payload(5, 0), "5|0");
}

TEST_F(TimerWorker, TimerPostsItsPeriodAndTheCurrentTime) {
    worker.set_timer(30);
    ASSERT_TRUE(worker.start());
    for (int i = 0; i < 3; ++i) {
        const std::string payload = next_timer_payload();
        const size_t bar = payload.find('|');
        ASSERT_NE(bar, std::string::npos) << payload;
        EXPECT_EQ(payload.substr(0, bar), "30");
        ASSERT_TRUE(shape::is_number(payload.substr(bar + 1))) << payload;
        const long long when = std::stoll(payload.substr(bar + 1));
        EXPECT_LE(std::llabs(when - static_cast<long long>(std::time(nullptr))), 5);
    }
}

TEST_F(TimerWorker, TwoTimersFireIndependently) {
    worker.set_timer(20);
    worker.set_timer(35);
    ASSERT_TRUE(worker.start());
    std::map<std::string, int> periods;
    while (periods["20"] < 3 || periods["35"] < 3) {
        const std::string payload = next_timer_payload();
        ASSERT_FALSE(payload.empty());
        periods[payload.substr(0, payload.find('|'))]++;
    }
    EXPECT_EQ(periods.size(), 2u);
}

TEST_F(TimerWorker, TimersPauseWhileStoppedAndResumeAfterANewStart) {
    const size_t tasks_before = process_task_count();
    worker.set_timer(20);
    ASSERT_TRUE(worker.start());
    ASSERT_FALSE(next_timer_payload().empty());
    EXPECT_EQ(process_task_count(), tasks_before + 1);

    worker.stop();
    EXPECT_EQ(process_task_count(), tasks_before);  // stop returns after its thread ended
    drain_queue();
    EXPECT_EQ(next_timer_payload(300), "");  // nothing is posted while stopped

    ASSERT_TRUE(worker.start());
    EXPECT_EQ(next_timer_payload().substr(0, 3), "20|");
}

// A timer whose expiry passed during a pause fires once on the resume, then a
// full period later: the phase it had before the pause must not bring a
// second event right after the first. The resume comes three quarters of a
// period after the missed expiry, where the old phase would fire again a
// quarter period later.
TEST_F(TimerWorker, AfterAPauseATimerFiresOnceThenOneFullPeriodLater) {
    using namespace std::chrono;
    constexpr milliseconds kPeriod(600);
    worker.set_timer(static_cast<int>(kPeriod.count()));
    ASSERT_TRUE(worker.start());
    ASSERT_FALSE(next_timer_payload().empty());
    const auto fired = steady_clock::now();  // the next expiry is one period after this
    worker.stop();
    drain_queue();

    std::this_thread::sleep_until(fired + kPeriod + kPeriod * 3 / 4);
    ASSERT_TRUE(worker.start());
    ASSERT_FALSE(next_timer_payload(1000).empty());  // the missed expiry, at once
    EXPECT_EQ(next_timer_payload(static_cast<int>(kPeriod.count() / 2)), "");
    EXPECT_FALSE(next_timer_payload().empty());  // and the timer goes on
}

TEST_F(TimerWorker, ATimerWhoseFirstExpiryPassedBeforeTheStartFiresOnceThenOneFullPeriodLater) {
    using namespace std::chrono;
    constexpr milliseconds kPeriod(600);
    const auto set = steady_clock::now();
    worker.set_timer(static_cast<int>(kPeriod.count()));
    std::this_thread::sleep_until(set + kPeriod + kPeriod * 3 / 4);
    ASSERT_TRUE(worker.start());
    ASSERT_FALSE(next_timer_payload(1000).empty());
    EXPECT_EQ(next_timer_payload(static_cast<int>(kPeriod.count() / 2)), "");
    EXPECT_FALSE(next_timer_payload().empty());
}

TEST_F(TimerWorker, TimerSetBeforeStartFiresOnceTheWorkerRuns) {
    worker.set_timer(10);
    EXPECT_EQ(next_timer_payload(200), "");
    ASSERT_TRUE(worker.start());
    EXPECT_EQ(next_timer_payload().substr(0, 3), "10|");
}

TEST_F(TimerWorker, PeriodsOfZeroOrLessAreIgnored) {
    worker.set_timer(0);
    worker.set_timer(-5);
    ASSERT_TRUE(worker.start());
    EXPECT_EQ(next_timer_payload(300), "");
}

TEST_F(TimerWorker, SeveralWorkerThreadsStillFireEachTimerOncePerPeriod) {
    const size_t tasks_before = process_task_count();
    worker.set_timer(200);
    ASSERT_TRUE(worker.start());
    ASSERT_TRUE(worker.start());
    EXPECT_EQ(worker.thread_count(), 2u);
    EXPECT_EQ(process_task_count(), tasks_before + 2);
    const auto start = std::chrono::steady_clock::now();
    int events = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1000)) {
        if (!next_timer_payload(50).empty()) ++events;
    }
    // Five periods in the window: a slow machine gives fewer events, but only
    // a timer served twice per period would give ten.
    EXPECT_GE(events, 1);
    EXPECT_LE(events, 7);
    worker.stop();
    EXPECT_EQ(worker.thread_count(), 0u);
    EXPECT_EQ(process_task_count(), tasks_before);  // both threads were joined
}

}  // namespace
