// ctest-labels: tsan
// Two threads that query through the flat interface at the same time each
// get their own results: every thread has its own result buffer and reply
// arena, never another live thread's, whatever the order in which threads
// query and end.
#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config.h"
#include "data.pb.h"
#include "history.service.pb.h"
#include "platform_server.h"
#include "rendezvous.h"
#include "vxdata_csdk.h"

namespace {

using vxstandin::RecordedCall;
using vxstandin::Reply;
namespace method = vxstandin::method;

// The program's stand-in server: the library keeps its history stub on the
// first address for good, so every test talks to this one. Stopped at the end,
// so that no thread of it outlives the program's tests.
class ServerEnvironment : public ::testing::Environment {
public:
    static vxstandin::PlatformServer& server() {
        static vxstandin::PlatformServer server;
        return server;
    }
    void SetUp() override {
        ASSERT_TRUE(server().start());
        vxi_set_serv_addr(server().address().c_str());
        vxi_set_token("concurrent-token");
    }
    void TearDown() override { server().stop(); }
};

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

// Answers with as many bars as the request's start_time names (as many ticks
// as its count), each carrying the requested symbol and its index, so that
// every reply tells which request it answers.
void serve_echoing_history(vxstandin::PlatformServer& server) {
    server.set_handler(method::kGetHistoryBars, [](const RecordedCall& call) {
        history::api::GetHistoryBarsReq request;
        call.parse_request(&request);
        data::api::Bars bars;
        const int n = std::stoi(request.start_time());
        for (int i = 0; i < n; ++i) {
            auto* bar = bars.add_data();
            bar->set_symbol(request.symbols());
            bar->set_frequency(request.frequency());
            bar->mutable_eob()->set_seconds(i);
        }
        return Reply::ok(bars);
    });
    server.set_handler(method::kGetHistoryTicksN, [](const RecordedCall& call) {
        history::api::GetHistoryTicksNReq request;
        call.parse_request(&request);
        data::api::Ticks ticks;
        for (int i = 0; i < request.count(); ++i) {
            auto* tick = ticks.add_data();
            tick->set_symbol(request.symbol());
            tick->set_last_volume(i);
        }
        return Reply::ok(ticks);
    });
}

// One thread's queries: its own symbol and sizes, and what it saw wrong.
struct Querier {
    Querier(std::string symbol_, int bars_, int ticks_)
        : symbol(std::move(symbol_)), bars(bars_), ticks(ticks_) {}

    std::string symbol;
    int bars = 0;
    int ticks = 0;
    std::vector<std::string> faults;

    Bar* bar_records = nullptr;
    int bar_count = 0;
    void* tick_bytes = nullptr;
    int tick_len = 0;

    void query_bars() {
        const std::string n = std::to_string(bars);
        const int rc = vxi_history_bars(symbol.c_str(), "60s", n.c_str(), "end", false, nullptr, 0,
                                        &bar_records, &bar_count);
        if (rc != 0) faults.push_back(symbol + ": vxi_history_bars gave " + std::to_string(rc));
    }

    void check_bars() {
        if (bar_count != bars) {
            faults.push_back(symbol + ": " + std::to_string(bar_count) + " bars");
            return;
        }
        for (int i = 0; i < bar_count; ++i) {
            if (symbol != bar_records[i].symbol || bar_records[i].eob != i) {
                faults.push_back(symbol + ": bar " + std::to_string(i) + " is " +
                                 bar_records[i].symbol);
                return;
            }
        }
    }

    void query_ticks() {
        history::api::GetHistoryTicksNReq request;
        request.set_symbol(symbol);
        request.set_count(ticks);
        const std::string bytes = request.SerializeAsString();
        const int rc = vxi_history_ticks_n_pb(bytes.data(), static_cast<int>(bytes.size()),
                                              &tick_bytes, &tick_len);
        if (rc != 0)
            faults.push_back(symbol + ": vxi_history_ticks_n_pb gave " + std::to_string(rc));
    }

    void check_ticks() {
        data::api::Ticks reply;
        if (!reply.ParseFromArray(tick_bytes, tick_len) || reply.data_size() != ticks) {
            faults.push_back(symbol + ": ticks reply of " + std::to_string(tick_len) + " bytes");
            return;
        }
        for (int i = 0; i < ticks; ++i) {
            if (reply.data(i).symbol() != symbol || reply.data(i).last_volume() != i) {
                faults.push_back(symbol + ": tick " + std::to_string(i) + " is " +
                                 reply.data(i).symbol());
                return;
            }
        }
    }
};

TEST(ConcurrentQueries, EachThreadGetsItsOwnRecordsAndReplies) {
    ASSERT_EQ(get_config()->query_data_service_addr(), 0);
    serve_echoing_history(ServerEnvironment::server());

    // Different sizes, so that a result overwritten by the other thread's
    // shows in the counts as well as in the symbols.
    std::vector<Querier> queriers = {{"SHSE.600000", 300, 40}, {"SZSE.000001", 700, 90}};
    Rendezvous rendezvous(static_cast<int>(queriers.size()));
    constexpr int kRounds = 20;

    // Both threads query, wait until both results are in, then read theirs:
    // a result that the other thread's query could overwrite is read after
    // that query for sure.
    auto run = [&](Querier& q) {
        for (int round = 0; round < kRounds; ++round) {
            q.query_bars();
            rendezvous.arrive_and_wait();
            q.check_bars();
            rendezvous.arrive_and_wait();
            q.query_ticks();
            rendezvous.arrive_and_wait();
            q.check_ticks();
            rendezvous.arrive_and_wait();
        }
    };
    std::vector<std::thread> threads;
    for (Querier& q : queriers) threads.emplace_back(run, std::ref(q));
    for (std::thread& t : threads) t.join();

    for (const Querier& q : queriers) {
        EXPECT_TRUE(q.faults.empty()) << q.faults.size() << " faults, first: " << q.faults.front();
    }
}

TEST(ConcurrentQueries, AResultOutlivesTheThreadThatQueriedUntilTheNextQuery) {
    serve_echoing_history(ServerEnvironment::server());

    Querier q{"SHSE.600000", 50, 0};
    std::thread([&q] { q.query_bars(); }).join();
    q.check_bars();  // the querying thread has ended
    EXPECT_TRUE(q.faults.empty()) << q.faults.front();

    // A later thread takes over the buffer: its query replaces the result.
    Querier next{"SZSE.000001", 20, 0};
    std::thread([&next] {
        next.query_bars();
        next.check_bars();
    }).join();
    EXPECT_TRUE(next.faults.empty()) << next.faults.front();
}

TEST(ConcurrentQueries, ThreadsThatQueryAndEndMeanwhileLeaveOtherThreadsResultsAlone) {
    serve_echoing_history(ServerEnvironment::server());
    constexpr int kRounds = 20;
    constexpr int kShortLivedPerChurner = 15;

    // Two threads query and read their results again and again, while two
    // others start thread after thread that queries once and ends: the
    // memory of the ended ones goes back at a query that begins after they
    // ended.
    std::vector<Querier> steady = {{"SHSE.600000", 300, 40}, {"SZSE.000001", 700, 90}};
    std::mutex faults_mutex;
    std::vector<std::string> short_lived_faults;
    std::vector<std::thread> threads;
    for (Querier& q : steady) {
        threads.emplace_back([&q] {
            for (int round = 0; round < kRounds; ++round) {
                q.query_bars();
                q.check_bars();
                q.query_ticks();
                q.check_ticks();
            }
        });
    }
    for (int churner = 0; churner < 2; ++churner) {
        threads.emplace_back([&, churner] {
            for (int i = 0; i < kShortLivedPerChurner; ++i) {
                Querier q{"SHSE.6881" + std::to_string(churner) + std::to_string(i), 20 + i, 5 + i};
                std::thread([&q] {
                    q.query_bars();
                    q.check_bars();
                    q.query_ticks();
                    q.check_ticks();
                }).join();
                std::lock_guard<std::mutex> lock(faults_mutex);
                short_lived_faults.insert(short_lived_faults.end(), q.faults.begin(),
                                          q.faults.end());
            }
        });
    }
    for (std::thread& t : threads) t.join();

    for (const Querier& q : steady) {
        EXPECT_TRUE(q.faults.empty()) << q.faults.size() << " faults, first: " << q.faults.front();
    }
    EXPECT_TRUE(short_lived_faults.empty()) << short_lived_faults.front();
}

// Steps that threads reach one after another.
class Steps {
public:
    void reach(int step) {
        std::lock_guard<std::mutex> lock(mutex_);
        reached_ = step;
        cv_.notify_all();
    }
    void wait_for(int step) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return reached_ >= step; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int reached_ = 0;
};

// Runs a function when the thread that armed it ends: from a thread_local
// object made before the thread's first query (so destroyed after whatever
// the library keeps per thread in thread_local objects), or from the
// destructor of thread-specific data whose key was made after the library's
// first query (so run after the library's own).
struct ExitActionHolder {
    std::function<void()> action;
    ~ExitActionHolder() {
        if (action) action();
    }
};
thread_local ExitActionHolder t_exit_holder;

void run_exit_action(void* action) {
    auto* f = static_cast<std::function<void()>*>(action);
    (*f)();
    delete f;
}

pthread_key_t exit_action_key() {
    static const pthread_key_t key = [] {
        pthread_key_t k;
        pthread_key_create(&k, &run_exit_action);
        return k;
    }();
    return key;
}

enum class ExitHook { kThreadLocalDestructor, kThreadSpecificDestructor };

void arm_exit_action(ExitHook hook, std::function<void()> action) {
    if (hook == ExitHook::kThreadLocalDestructor) {
        t_exit_holder.action = std::move(action);
    } else {
        pthread_setspecific(exit_action_key(), new std::function<void()>(std::move(action)));
    }
}

TEST(ConcurrentQueries, AQueryAtThreadExitNeverWritesIntoAnotherLiveThreadsResult) {
    serve_echoing_history(ServerEnvironment::server());
    Querier warm{"SHSE.000300", 5, 0};
    warm.query_bars();  // the library's per-thread state exists before the test's key
    exit_action_key();

    struct Case {
        const char* label;
        ExitHook hook;
    };
    const Case cases[] = {
        {"thread_local destructor", ExitHook::kThreadLocalDestructor},
        {"thread-specific data destructor", ExitHook::kThreadSpecificDestructor},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A queries, then queries again while it ends, after B (a thread that
        // started while A was ending) got its result and before B reads it.
        Querier a{"SHSE.600000", 300, 0};
        Querier b{"SZSE.000001", 700, 0};
        Steps steps;
        const auto query_while_ending = [&] {
            steps.reach(1);
            steps.wait_for(2);
            a.query_bars();
            a.check_bars();
            steps.reach(3);
        };
        std::thread thread_a([&] {
            const bool before_first_query = c.hook == ExitHook::kThreadLocalDestructor;
            if (before_first_query) arm_exit_action(c.hook, query_while_ending);
            a.query_bars();
            a.check_bars();
            if (!before_first_query) arm_exit_action(c.hook, query_while_ending);
        });
        steps.wait_for(1);
        std::thread thread_b([&] {
            b.query_bars();
            steps.reach(2);
            steps.wait_for(3);
            b.check_bars();
        });
        thread_b.join();
        thread_a.join();
        EXPECT_TRUE(a.faults.empty()) << a.faults.front();
        EXPECT_TRUE(b.faults.empty()) << b.faults.front();
    }
}

}  // namespace
