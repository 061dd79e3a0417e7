// Event dispatch of the class interface: which event method each event
// reaches, which receiver gets it, and what a throwing event method does.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data.pb.h"
#include "query_support.h"
#include "vxcsdk.h"
#include "vxcxxsdk.h"
#include "vxdata_csdk.h"
#include "vxdata_cxx.h"

namespace {

// Writes every event method call as one line.
class Recorder : public vxdata::Data {
public:
    // Calls in order of arrival; the tests compare the whole vector, so both order and count
    // matter.
    std::vector<std::string> calls;

    void on_tick(Tick* tick) override { calls.push_back(std::string("tick ") + tick->symbol); }
    void on_bar(Bar* bar) override { calls.push_back(std::string("bar ") + bar->symbol); }
    // The brackets make an empty message visible: the payload "1202|" is recorded as "error 1202
    // []".
    void on_error(int code, const char* message) override {
        calls.push_back("error " + std::to_string(code) + " [" + message + "]");
    }
    void on_market_data_connected() override { calls.push_back("connected"); }
    void on_market_data_disconnected() override { calls.push_back("disconnected"); }
};

// Passes only the text's length to onData, so the NUL padding lies past the length. For example,
// "1202|" makes a 13-byte block sent with length 5.
void send_text(const char* type, const std::string& payload) {
    // The queue hands text payloads over with a NUL after them.
    std::vector<char> block(payload.begin(), payload.end());
    // The eight zero bytes after the text mirror the NUL the queue appends.
    block.resize(payload.size() + 8, '\0');
    onData(type, block.data(), static_cast<int>(payload.size()));
}

// Recorder registers itself when it is constructed (see TheLastConstructedObjectReceives), so
// onData takes no receiver argument and the event type string alone picks the method.
TEST(Dispatch, EachEventReachesItsMethod) {
    Recorder receiver;
    // Zero-initialising gives every field of the record a defined value before the symbol is
    // copied in.
    Tick tick = {};
    std::strcpy(tick.symbol, "SHSE.600000");
    Bar bar = {};
    std::strcpy(bar.symbol, "SZSE.000001");
    // Record events carry the raw struct bytes, with the struct's size as the length.
    onData("data.api.Tick", &tick, sizeof tick);
    onData("data.api.Bar", &bar, sizeof bar);
    // Connection events carry no payload: a null pointer and length 0.
    onData("md-connected", nullptr, 0);
    onData("md-disconnected", nullptr, 0);
    EXPECT_EQ(receiver.calls,
              (std::vector<std::string>{"tick SHSE.600000", "bar SZSE.000001", "connected", "disconnected"}));
}

TEST(Dispatch, ErrorPayloadsSplitAtTheFirstBar) {
    struct Case {
        const char* payload;
        const char* expected;  // nullptr: no call
    };
    // From the expectations, the code is the text before the first bar, read as a leading integer.
    // " -12abc" gives -12 and an empty code gives 0. Later bars stay in the message, and text with
    // no bar, or no text at all, makes no call.
    const Case cases[] = {
        {"1202|subscribe fail", "error 1202 [subscribe fail]"},
        {"1202|subscribe SHSE.600000 fail", "error 1202 [subscribe SHSE.600000 fail]"},
        {"|x", "error 0 [x]"},
        {"1202|", "error 1202 []"},
        {"1202|a|b", "error 1202 [a|b]"},
        {" -12abc|m", "error -12 [m]"},
        {"1202 subscribe fail", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        // A fresh receiver per case keeps earlier calls out of this case and makes it the
        // registered one.
        Recorder receiver;
        send_text("error", c.payload);
        if (c.expected == nullptr) {
            EXPECT_TRUE(receiver.calls.empty());
        } else {
            EXPECT_EQ(receiver.calls, std::vector<std::string>{c.expected});
        }
    }
}

TEST(Dispatch, ErrorTextIsReadNoFurtherThanItsLength) {
    Recorder receiver;
    const char payload[] = {'1', '2', '0', '2', '|', 'a', 'b'};  // no NUL
    // Length 6 covers "1202|a" and leaves out the 'b', so the expected "[a]" shows the text is cut
    // at the length even though no NUL follows.
    onData("error", const_cast<char*>(payload), 6);
    EXPECT_EQ(receiver.calls, std::vector<std::string>{"error 1202 [a]"});
}

// Type names must match exactly: a longer or shorter name, a different case or a trailing space is
// ignored. So are a null type and a Tick with no payload.
TEST(Dispatch, OtherEventTypesAreIgnored) {
    Recorder receiver;
    Tick tick = {};
    send_text("timer", "1000|1700000000");
    onData("data.api.Tick2", &tick, sizeof tick);
    onData("data.api.Ticks", &tick, sizeof tick);
    onData("data.api.Tic", &tick, sizeof tick);
    onData("Data.api.Tick", &tick, sizeof tick);
    onData("md-connected ", nullptr, 0);
    onData(nullptr, nullptr, 0);
    onData("data.api.Tick", nullptr, 0);
    EXPECT_TRUE(receiver.calls.empty());
}

// Only the most recently constructed object is registered; the earlier one gets nothing.
TEST(Dispatch, TheLastConstructedObjectReceives) {
    Recorder a;
    Recorder b;
    onData("md-connected", nullptr, 0);
    EXPECT_TRUE(a.calls.empty());
    EXPECT_EQ(b.calls, std::vector<std::string>{"connected"});
}

TEST(Dispatch, ADestroyedReceiverIsNeverCalled) {
    Recorder a;
    {
        Recorder b;
        // g_strategy holds the registered receiver and is read with load(), as an atomic.
        EXPECT_EQ(g_strategy.load(), &b);
    }
    // Destroying the registered receiver clears the registration to null rather than handing it
    // back to a, which stays unregistered.
    EXPECT_EQ(g_strategy.load(), nullptr);
    onData("md-connected", nullptr, 0);  // would reach freed memory if b were still registered
    EXPECT_TRUE(a.calls.empty());
}

// Destroying an object that is not the registered one leaves the registration alone.
TEST(Dispatch, DestroyingAnOlderObjectKeepsTheReceiver) {
    auto* a = new Recorder;
    Recorder b;
    delete a;
    EXPECT_EQ(g_strategy.load(), &b);
    onData("md-connected", nullptr, 0);
    EXPECT_EQ(b.calls, std::vector<std::string>{"connected"});
}

TEST(Dispatch, ConstructionReportsTheClassInterfaceIdentity) {
    // A different identity is set first, so the checks below show that constructing Data replaces
    // it.
    vxi_set_version("9.9.9", "C", nullptr, nullptr);
    Recorder receiver;
    const CSdkIdentity identity = get_sdk_identity();
    EXPECT_EQ(identity.version, "3.0.6");
    EXPECT_EQ(identity.language, "c++");
    EXPECT_EQ(identity.arch, "64");
    EXPECT_EQ(identity.os, "linux-x86_64");
}

// One method throws a std::exception and the other throws an int, covering both kinds of exception
// the dispatcher logs.
class Thrower : public vxdata::Data {
public:
    int connected = 0;
    void on_market_data_connected() override {
        // Counting before the throw shows that the method was entered on every delivery.
        ++connected;
        throw std::runtime_error("strategy bug");
    }
    void on_market_data_disconnected() override { throw 42; }
};

TEST(Dispatch, AThrowingEventMethodIsLoggedAndPollingGoesOn) {
    Thrower receiver;
    querytest::LogReader log;
    ASSERT_TRUE(post_back_single_live_message("md-connected", "", 0));
    ASSERT_TRUE(post_back_single_live_message("md-disconnected", "", 0));
    ASSERT_TRUE(post_back_single_live_message("md-connected", "", 0));
    // Each poll hands over one queued message and still returns 0 when the event method threw, so
    // the exception does not leave vxi_poll.
    EXPECT_EQ(vxi_poll(), 0);
    EXPECT_EQ(vxi_poll(), 0);
    EXPECT_EQ(vxi_poll(), 0);
    EXPECT_EQ(receiver.connected, 2);
    // A std::exception is logged with its what() text; anything else is logged as an unknown
    // exception.
    EXPECT_EQ(log.error_messages(), (std::vector<std::string>{
                                        "event method for md-connected threw: strategy bug",
                                        "event method for md-disconnected threw an unknown exception",
                                        "event method for md-connected threw: strategy bug",
                                    }));
}

TEST(Dispatch, LiveTicksArriveAsRecordsThroughThePollingLoop) {
    Recorder receiver;
    data::api::Tick tick;
    tick.set_symbol("SHSE.600000");
    // The wire bytes of the protobuf Tick; polling turns them into a Tick record before on_tick.
    const std::string bytes = tick.SerializeAsString();
    ASSERT_TRUE(post_back_live_message("data.api.Tick", bytes.data(), static_cast<int>(bytes.size())));
    EXPECT_EQ(vxi_poll(), 0);
    EXPECT_EQ(receiver.calls, std::vector<std::string>{"tick SHSE.600000"});
}

// Blocks in its event method until its thread is cancelled.
class BlockingReceiver : public vxdata::Data {
public:
    // Atomic because the polling thread writes it while the test thread spins on it.
    std::atomic<bool> entered{false};
    void on_market_data_connected() override {
        entered = true;
        for (;;) ::usleep(1000);  // a cancellation point
    }
};

// Thread body that never returns on its own; only cancellation ends it.
void* poll_forever(void*) {
    for (;;) vxi_poll();
    return nullptr;
}

// The host owns its polling thread and may cancel it while an event method
// runs: the thread ends, the event's block is returned and the process goes
// on.
TEST(DispatchDeathTest, CancellingThePollingThreadInsideAnEventMethodEndsOnlyThatThread) {
    // The threadsafe style runs the child as a fresh process, so the death test starts from a
    // single thread before it creates the poller.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit codes tell the failures apart: 2 means the thread could not be made, 3 means it was not
    // cancelled, and 4 means the event's block was not returned. Only 0 passes.
    EXPECT_EXIT(
        {
            BlockingReceiver receiver;
            const size_t blocks_before = payload_blocks_in_use();
            post_back_single_live_message("md-connected", "", 0);
            pthread_t poller;
            if (pthread_create(&poller, nullptr, poll_forever, nullptr) != 0) std::_Exit(2);
            while (!receiver.entered) ::usleep(1000);
            pthread_cancel(poller);
            void* result = nullptr;
            pthread_join(poller, &result);
            if (result != PTHREAD_CANCELED) std::_Exit(3);
            // The event's block went back to the pool as the thread unwound.
            std::_Exit(payload_blocks_in_use() == blocks_before ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
