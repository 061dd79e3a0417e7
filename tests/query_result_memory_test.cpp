// ctest-labels: tsan
// ctest-split: cases
// The memory of the queries: a thread's blocks grow with its results and
// shrink when they are small again, so that a large result leaves the process
// after the next small one (but for what is kept for a while); the result of a
// thread that has ended stays until a query that begins after the thread
// ended, and no query that began before gives it back, while the thread's
// destructors still read it or query again (in any round of its exit);
// memory that cannot be had is logged as such.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "data.pb.h"
#include "history.service.pb.h"
#include "query_memory.h"
#include "query_support.h"
#include "rendezvous.h"
#include "vxcsdk.h"
#include "vxdata_csdk.h"
#include "vxdata_poll_pause.h"

namespace {

using vxstandin::Reply;
namespace method = vxstandin::method;

constexpr long kMiB = 1024 * 1024;

// AddressSanitizer keeps freed heap memory in quarantine, and ThreadSanitizer
// maps shadow memory as the process touches more: there the process's
// resident size says nothing about what the library gave back, and only the
// library's own account of its pages is checked.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentSizeIsMeaningful = false;
#else
constexpr bool kResidentSizeIsMeaningful = true;
#endif

// Bytes of the calling thread's result memory and reply arena block that may
// be resident, by the library's account.
std::size_t query_memory_held() { return result_memory_touched() + reply_arena_state().touched; }

long resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// Stops the shared server at the end of the program, so that no thread of it
// outlives the tests.
class StopSharedServer : public ::testing::Environment {
public:
    void TearDown() override { querytest::shared_server().stop(); }
};
const auto* const g_stop_shared_server =
    ::testing::AddGlobalTestEnvironment(new StopSharedServer);

class QueryResultMemory : public ::testing::Test {
protected:
    void SetUp() override {
        querytest::reset_shared_server();
        vxi_set_token("memory-token");
        ASSERT_EQ(get_config()->query_data_service_addr(), 0);
        small_reply_ = querytest::minimal_bars(20);
    }

    // A query of 20 bars; their count, or -1 when the query failed.
    int small_query() {
        server_.push_reply(method::kGetHistoryBars, Reply::raw(small_reply_));
        Bar* bars = nullptr;
        int n = 0;
        return vxi_history_bars("S", "60s", "a", "b", false, nullptr, 0, &bars, &n) == 0 ? n : -1;
    }

    // The record count of a ticks or bars query answered with reply.
    int large_query(const char* rpc, const std::string& reply) {
        server_.push_reply(rpc, Reply::raw(reply));
        int n = 0;
        if (rpc == std::string(method::kGetHistoryTicks)) {
            Tick* ticks = nullptr;
            return vxi_history_ticks("S", "a", "b", false, nullptr, 0, &ticks, &n) == 0 ? n : -1;
        }
        Bar* bars = nullptr;
        return vxi_history_bars("S", "60s", "a", "b", false, nullptr, 0, &bars, &n) == 0 ? n : -1;
    }

    // A byte-message bars query answered with reply (parsed in the reply
    // arena); its code.
    int byte_message_query(const std::string& reply) {
        server_.push_reply(method::kGetHistoryBars, Reply::raw(reply));
        void* out = nullptr;
        int len = 0;
        return vxi_history_bars_pb(nullptr, 0, &out, &len);
    }

    // The memory of the calling thread (a new one) through small, large and
    // small queries again.
    void grows_and_shrinks_on_a_new_thread() {
    ASSERT_EQ(small_query(), 20);
    ASSERT_EQ(byte_message_query(small_reply_), 0);
    // A new thread that made small queries only holds little.
    EXPECT_LE(result_buffer_capacity(), kFirstQueryBlock);
    EXPECT_LE(reply_arena_state().block_size, kFirstQueryBlock);

    // 250,000 bars: 26 MB of records, more than that of parsed messages.
    const std::string reply = querytest::minimal_bars(250000);
    ASSERT_EQ(large_query(method::kGetHistoryBars, reply), 250000);
    const std::size_t records = 250000 * sizeof(Bar);
    EXPECT_GE(result_buffer_capacity(), records);
    EXPECT_LT(result_buffer_capacity(), 2 * records + kFirstQueryBlock);

    // The reply arena's block grows to hold such a reply whole: the next one
    // needs no block beyond it, and the block stays where it is.
    ASSERT_EQ(byte_message_query(reply), 0);
    const CReplyArenaState grown = reply_arena_state();
    EXPECT_GT(grown.block_size, static_cast<std::size_t>(12 * kMiB));
    ASSERT_EQ(byte_message_query(reply), 0);
    EXPECT_EQ(reply_arena_state().block, grown.block);
    EXPECT_EQ(reply_arena_state().block_size, grown.block_size);

    // Small again: no more than what is kept for a while after large uses.
    ASSERT_EQ(small_query(), 20);
    ASSERT_EQ(byte_message_query(small_reply_), 0);
    EXPECT_LE(result_buffer_capacity(), CPageKeeper::kKeptAfterLarge);
    EXPECT_LE(reply_arena_state().block_size, CPageKeeper::kKeptAfterLarge);
}

    vxstandin::PlatformServer& server_ = querytest::shared_server();
    std::string small_reply_;
};

struct LargeCase {
    const char* label;
    const char* rpc;
    int records;
    std::function<std::string(int)> reply;
};

TEST_F(QueryResultMemory, ALargeResultLeavesTheProcessAfterTheNextSmallOne) {
    const LargeCase cases[] = {
        // 16.6 MB of records: inside the result buffer.
        {"ticks inside the result buffer", method::kGetHistoryTicks, 40000, querytest::minimal_ticks},
        // 25 MB of records: a buffer of their own.
        {"ticks beyond the result buffer", method::kGetHistoryTicks, 60000, querytest::minimal_ticks},
        // More parsed messages than the reply arena keeps, and 26 MB of records.
        {"bars beyond the reply arena's block", method::kGetHistoryBars, 250000, querytest::minimal_bars},
    };
    for (const LargeCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string reply = c.reply(c.records);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(small_query(), 20);
        const long before = resident_bytes();
        ASSERT_EQ(large_query(c.rpc, reply), c.records);
        const long after_large = resident_bytes();
        const std::size_t held_after_large = query_memory_held();
        ASSERT_EQ(small_query(), 20);
        const long after_small = resident_bytes();

        // The large query really took memory...
        EXPECT_GT(held_after_large, static_cast<std::size_t>(12 * kMiB));
        // ...and the small one gave it back, but for what is kept for a while.
        EXPECT_LE(query_memory_held(), CPageKeeper::kKeptAfterLarge + CPageKeeper::kAlwaysKept);
        if (kResidentSizeIsMeaningful) {
            EXPECT_GT(after_large - before, 12 * kMiB);
            EXPECT_LT(after_small - before, 8 * kMiB)
                << "before " << before / kMiB << " MiB, after the large query "
                << after_large / kMiB << " MiB, after the small one " << after_small / kMiB
                << " MiB";
        }
    }
}

TEST_F(QueryResultMemory, AThreadsMemoryGrowsWithItsResultsAndShrinksWhenTheyAreSmallAgain) {
    std::thread([&] { grows_and_shrinks_on_a_new_thread(); }).join();
}

// ---- Results of threads that have ended ------------------------------------------

TEST_F(QueryResultMemory, AnEndedThreadsResultStaysUntilTheNextQueryOfAnyThreadAndNoLonger) {
    struct Case {
        const char* label;
        int records;
        bool next_query_on_a_new_thread;
    };
    const Case cases[] = {
        // 16.6 MB of records in the thread's result buffer, 25 MB in a buffer of their own.
        {"inside the result buffer, then a thread that had queried before", 40000, false},
        {"beyond the result buffer, then a thread that had queried before", 60000, false},
        {"inside the result buffer, then the first query of a new thread", 40000, true},
        {"beyond the result buffer, then the first query of a new thread", 60000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(small_query(), 20);  // this thread has result memory of its own
        ASSERT_EQ(result_memory_of_ended_threads(), 0u);
        Tick* ticks = nullptr;
        int n = 0;
        server_.push_reply(method::kGetHistoryTicks, Reply::raw(querytest::minimal_ticks(c.records)));
        std::thread([&] {
            ASSERT_EQ(vxi_history_ticks("S", "a", "b", false, nullptr, 0, &ticks, &n), 0);
        }).join();

        // No query since the thread ended: its result is whole.
        ASSERT_EQ(n, c.records);
        int wrong = 0;
        for (int i = 0; i < n; ++i) wrong += ticks[i].last_volume != i;
        EXPECT_EQ(wrong, 0);
        EXPECT_GT(result_memory_of_ended_threads(), static_cast<std::size_t>(12 * kMiB));
        const long before = resident_bytes();

        // The next query of any thread ends that promise: the memory leaves.
        std::size_t ended_after = 0;
        long after = 0;
        auto next_query = [&] {
            EXPECT_EQ(small_query(), 20);
            ended_after = result_memory_of_ended_threads();
            after = resident_bytes();
        };
        if (c.next_query_on_a_new_thread) {
            std::thread(next_query).join();
        } else {
            next_query();
        }
        EXPECT_EQ(ended_after, 0u);
        if (kResidentSizeIsMeaningful) {
            EXPECT_LT(after, before - 12 * kMiB)
                << "before the next query " << before / kMiB << " MiB, after it " << after / kMiB
                << " MiB";
        }
    }
}

// A query that began before a thread ended does not give that thread's result
// back, not even when it writes its own result or begins another attempt after
// the thread ended.
TEST_F(QueryResultMemory, AQueryUnderWayWhenAThreadEndsLeavesThatThreadsResultAlone) {
    struct Case {
        const char* label;
        const char* rpc;
        std::function<int()> query;  // 0 on success
    };
    const std::string ticks_reply = querytest::minimal_ticks(20000);
    const Case cases[] = {
        {"a record query", method::kGetHistoryTicks,
         [] {
             Tick* ticks = nullptr;
             int n = 0;
             return vxi_history_ticks("S", "a", "b", false, nullptr, 0, &ticks, &n);
         }},
        {"a byte-message query whose second attempt begins after the thread ended",
         method::kGetHistoryTicksN,
         [] {
             void* out = nullptr;
             int len = 0;
             return vxi_history_ticks_n_pb(nullptr, 0, &out, &len);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(small_query(), 20);
        ASSERT_EQ(result_memory_of_ended_threads(), 0u);

        // The first call of the method waits until thread A has ended; the
        // byte-message query's first attempt then fails, so that it tries again.
        std::mutex mutex;
        std::condition_variable cv;
        bool a_ended = false;
        int calls = 0;
        const bool fail_first = c.rpc == std::string(method::kGetHistoryTicksN);
        server_.set_handler(c.rpc, [&](const vxstandin::RecordedCall&) {
            std::unique_lock<std::mutex> lock(mutex);
            if (++calls > 1) return Reply::raw(ticks_reply);
            cv.wait(lock, [&] { return a_ended; });
            return fail_first ? Reply::status(grpc::StatusCode::UNAVAILABLE, "again")
                              : Reply::raw(ticks_reply);
        });

        Bar* a_bars = nullptr;
        int a_count = 0;
        server_.push_reply(method::kGetHistoryBars, Reply::raw(small_reply_));
        Rendezvous a_queried(2), b_under_way(2);
        std::thread a([&] {
            EXPECT_EQ(vxi_history_bars("S", "60s", "a", "b", false, nullptr, 0, &a_bars, &a_count),
                      0);
            a_queried.arrive_and_wait();
            b_under_way.arrive_and_wait();
        });
        a_queried.arrive_and_wait();
        int b_rc = -1;
        std::thread b([&] { b_rc = c.query(); });
        const bool b_called = server_.wait_for_calls(c.rpc, 1);  // B's query is under way
        b_under_way.arrive_and_wait();
        a.join();
        {
            std::lock_guard<std::mutex> lock(mutex);
            a_ended = true;
            cv.notify_all();
        }
        b.join();
        ASSERT_TRUE(b_called);
        ASSERT_EQ(b_rc, 0);

        // No query began since A ended: A's result is whole.
        ASSERT_EQ(a_count, 20);
        int wrong = 0;
        for (int i = 0; i < a_count; ++i) wrong += a_bars[i].eob != i + 1;
        EXPECT_EQ(wrong, 0);

        // A query that begins now may give it back.
        ASSERT_EQ(small_query(), 20);
        EXPECT_EQ(result_memory_of_ended_threads(), 0u);
        server_.reset_handler(c.rpc);
    }
}

// A thread-specific destructor of the host whose key was made after the
// library's first query runs after the library's own, while the thread ends.
// It reads the thread's last result after another thread's query began: the
// thread has not ended yet, so the result is whole.
struct HostKeyReading {
    Rendezvous destructor_running{2};
    Rendezvous other_thread_queried{2};
    Tick* ticks = nullptr;
    int count = 0;
    int wrong = -1;
};
HostKeyReading* g_host_key_reading = nullptr;

void read_last_result_at_thread_end(void*) {
    HostKeyReading& reading = *g_host_key_reading;
    reading.destructor_running.arrive_and_wait();
    reading.other_thread_queried.arrive_and_wait();
    reading.wrong = 0;
    for (int i = 0; i < reading.count; ++i) reading.wrong += reading.ticks[i].last_volume != i;
}

TEST_F(QueryResultMemory, AHostsThreadSpecificDestructorStillReadsTheThreadsLastResult) {
    ASSERT_EQ(small_query(), 20);  // the library's key exists before the host's
    pthread_key_t host_key;
    ASSERT_EQ(pthread_key_create(&host_key, read_last_result_at_thread_end), 0);
    HostKeyReading reading;
    g_host_key_reading = &reading;
    constexpr int kTicks = 60000;  // a result of its own size, unmapped when given back
    server_.push_reply(method::kGetHistoryTicks, Reply::raw(querytest::minimal_ticks(kTicks)));
    std::thread ending([&] {
        pthread_setspecific(host_key, &reading);
        EXPECT_EQ(vxi_history_ticks("S", "a", "b", false, nullptr, 0, &reading.ticks, &reading.count), 0);
    });
    reading.destructor_running.arrive_and_wait();
    EXPECT_EQ(small_query(), 20);  // begins while that thread is still ending
    reading.other_thread_queried.arrive_and_wait();
    ending.join();
    pthread_key_delete(host_key);
    EXPECT_EQ(reading.count, kTicks);
    EXPECT_EQ(reading.wrong, 0);
    // Ended now: the next query gives its memory back.
    EXPECT_EQ(small_query(), 20);
    EXPECT_EQ(result_memory_of_ended_threads(), 0u);
}

// ---- Queries and reads while threads end -----------------------------------------

// ThreadSanitizer ends its record of a thread early in the last round of the
// thread's thread-specific destructors: code that it watches, run there,
// crashes it.
#if !defined(__SANITIZE_THREAD__)
// A host's thread-specific destructor whose key was made after the library's
// first query (so it runs after the library's own in every round) that sets
// its value again in every round of the thread's exit but the last, and
// queries in the last: the value is the round.
constexpr int kLastRoundTicks = 2000;

struct LastRoundQueries {
    pthread_key_t key{};
    std::atomic<int> made{0};
    std::atomic<int> whole{0};
};
LastRoundQueries* g_last_round = nullptr;

void query_in_the_last_round(void* value) {
    const auto round = reinterpret_cast<std::uintptr_t>(value);
    if (round < PTHREAD_DESTRUCTOR_ITERATIONS) {
        pthread_setspecific(g_last_round->key, reinterpret_cast<void*>(round + 1));
        return;
    }
    ++g_last_round->made;
    Tick* ticks = nullptr;
    int n = 0;
    if (vxi_history_ticks("S", "a", "b", false, nullptr, 0, &ticks, &n) != 0 || n != kLastRoundTicks) return;
    int wrong = 0;
    for (int i = 0; i < n; ++i) wrong += ticks[i].last_volume != i;
    if (wrong == 0) ++g_last_round->whole;
}

// Thread after thread makes its last query in the last round of its exit and
// ends, and this thread queries after each: the memories the library holds
// stay about as many as before (its free list, and for threads whose first
// query came that late, those it has not looked at yet), whichever round of
// the exit made the query.
TEST_F(QueryResultMemory, AQueryInTheLastRoundOfAThreadsExitIsGivenBackOnceTheThreadHasEnded) {
    struct Case {
        const char* label;
        bool queried_before;
    };
    const Case cases[] = {
        {"a thread that queried before it ended", true},
        {"a thread whose first query is made as it ends", false},
    };
    constexpr int kThreads = 200;
    const std::string reply = querytest::minimal_ticks(kLastRoundTicks);
    ASSERT_EQ(small_query(), 20);  // the library's key exists before the host's
    LastRoundQueries queries;
    ASSERT_EQ(pthread_key_create(&queries.key, query_in_the_last_round), 0);
    g_last_round = &queries;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        queries.made = 0;
        queries.whole = 0;
        ASSERT_EQ(small_query(), 20);
        const long memories_before = static_cast<long>(thread_query_memory_count());
        const long before = resident_bytes();
        for (int t = 0; t < kThreads; ++t) {
            server_.push_reply(method::kGetHistoryTicks, Reply::raw(reply));
            std::thread([&] {
                if (c.queried_before) {
                    EXPECT_EQ(small_query(), 20);
                }
                pthread_setspecific(queries.key, reinterpret_cast<void*>(std::uintptr_t{1}));
            }).join();
            ASSERT_EQ(small_query(), 20);  // begins after the thread ended
        }
        const long after = resident_bytes();
        const long memories_after = static_cast<long>(thread_query_memory_count());
        char figures[200];
        std::snprintf(figures, sizeof figures,
                      "%d threads, a query of %d ticks in round %d of each one's exit: memories %ld before, %ld "
                      "after; resident %.1f MiB before, %.1f MiB after",
                      kThreads, kLastRoundTicks, PTHREAD_DESTRUCTOR_ITERATIONS, memories_before, memories_after,
                      before / double(kMiB), after / double(kMiB));
        std::printf("%s: %s\n", c.label, figures);
        EXPECT_EQ(queries.made, kThreads);
        EXPECT_EQ(queries.whole, kThreads);
        // Kept: the free list's and those of ended threads not looked at yet,
        // a few dozen at most; every one of the threads' would be 200.
        EXPECT_LT(memories_after - memories_before, kThreads / 4) << figures;
        if (kResidentSizeIsMeaningful) {
            const long one_result = kLastRoundTicks * static_cast<long>(sizeof(Tick));
            EXPECT_LT(after - before, kThreads * one_result / 4) << figures;
        }
    }
    pthread_key_delete(queries.key);
    g_last_round = nullptr;
}
#endif

// One ending thread's last result, read by a thread-specific destructor of
// the host as the thread ends.
struct EndingReader {
    std::string symbol;
    Tick* ticks = nullptr;
    int count = 0;
    int wrong = -1;
};

void read_own_result_at_thread_end(void* value) {
    auto& reader = *static_cast<EndingReader*>(value);
    reader.wrong = 0;
    for (int i = 0; i < reader.count; ++i) {
        reader.wrong += reader.ticks[i].last_volume != i || reader.symbol != reader.ticks[i].symbol;
    }
}

// Answers a ticks query with as many ticks as its start_time names, each
// carrying the requested symbol and its index.
void serve_echoing_ticks(vxstandin::PlatformServer& server) {
    server.set_handler(method::kGetHistoryTicks, [](const vxstandin::RecordedCall& call) {
        history::api::GetHistoryTicksReq request;
        call.parse_request(&request);
        data::api::Ticks ticks;
        const int n = std::stoi(request.start_time());
        for (int i = 0; i < n; ++i) {
            auto* tick = ticks.add_data();
            tick->set_symbol(request.symbols());
            tick->set_last_volume(i);
        }
        return Reply::ok(ticks);
    });
}

// 200 threads end together, each one's destructor reading its last result,
// while other threads query on short-lived threads that take the memory of
// those that have ended: every result is whole where it is read (and under
// ThreadSanitizer, the hand-over of the memory orders the reads before its
// reuse).
TEST_F(QueryResultMemory, ThreadsEndingTogetherReadTheirLastResultsWholeWhileOthersQuery) {
    constexpr int kEnding = 200;
    constexpr int kTicks = 100;            // a result inside the block a reused memory keeps
    constexpr int kQueriesAfterTheEnd = 20;  // per querying thread, once all have ended
    serve_echoing_ticks(server_);
    ASSERT_EQ(small_query(), 20);  // the library's key exists before the host's
    pthread_key_t key;
    ASSERT_EQ(pthread_key_create(&key, read_own_result_at_thread_end), 0);

    // Relaxed: it orders nothing, so that the memory the querying threads
    // reuse after the end is ordered after the ended threads' reads by the
    // library's hand-over alone.
    std::atomic<bool> all_ended{false};
    std::atomic<int> querier_faults{0};
    auto query_ticks = [](const std::string& symbol, int count, Tick** ticks, int* n) {
        const std::string start = std::to_string(count);
        return vxi_history_ticks(symbol.c_str(), start.c_str(), "end", false, nullptr, 0, ticks, n);
    };
    std::vector<std::thread> queriers;
    for (int q = 0; q < 2; ++q) {
        queriers.emplace_back([&, q] {
            for (int i = 0, after = 0; after < kQueriesAfterTheEnd; ++i) {
                if (all_ended.load(std::memory_order_relaxed)) ++after;
                std::thread([&] {
                    const std::string symbol = "SZSE." + std::to_string(q) + "." + std::to_string(i);
                    const int count = 40 + (i + q) % 50;
                    Tick* ticks = nullptr;
                    int n = 0;
                    bool whole = query_ticks(symbol, count, &ticks, &n) == 0 && n == count;
                    for (int k = 0; whole && k < n; ++k) whole = ticks[k].last_volume == k && symbol == ticks[k].symbol;
                    if (!whole) ++querier_faults;
                }).join();
            }
        });
    }

    std::vector<EndingReader> readers(kEnding);
    std::mutex one_ending_query_at_a_time;
    Rendezvous all_queried(kEnding + 1);
    std::vector<std::thread> ending;
    for (int t = 0; t < kEnding; ++t) {
        ending.emplace_back([&, t] {
            EndingReader& reader = readers[t];
            reader.symbol = "SHSE." + std::to_string(600000 + t);
            {
                std::lock_guard<std::mutex> lock(one_ending_query_at_a_time);
                if (query_ticks(reader.symbol, kTicks, &reader.ticks, &reader.count) != 0) reader.count = -1;
            }
            pthread_setspecific(key, &reader);
            all_queried.arrive_and_wait();  // then they all end at once
        });
    }
    all_queried.arrive_and_wait();
    for (std::thread& t : ending) t.join();
    all_ended.store(true, std::memory_order_relaxed);
    for (std::thread& t : queriers) t.join();
    pthread_key_delete(key);
    server_.reset_handler(method::kGetHistoryTicks);

    int not_whole = 0;
    for (const EndingReader& reader : readers) not_whole += reader.count != kTicks || reader.wrong != 0;
    EXPECT_EQ(not_whole, 0) << "of " << kEnding << " threads' last results, read as they ended";
    EXPECT_EQ(querier_faults, 0);
}

TEST_F(QueryResultMemory, TheMemoryOfEndedThreadsComesBackAtTheNextQuery) {
    constexpr int kThreads = 8;
    constexpr int kTicks = 60000;  // 25 MB of records each
    const std::string reply = querytest::minimal_ticks(kTicks);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(small_query(), 20);
    const long before = resident_bytes();

    // Every thread holds its result while the others hold theirs, then ends.
    for (int i = 0; i < kThreads; ++i) {
        server_.push_reply(method::kGetHistoryTicks, Reply::raw(reply));
    }
    Rendezvous all_queried(kThreads);
    std::vector<int> counts(kThreads, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Tick* ticks = nullptr;
            int n = 0;
            if (vxi_history_ticks("S", "a", "b", false, nullptr, 0, &ticks, &n) == 0) counts[t] = n;
            all_queried.arrive_and_wait();
        });
    }
    for (std::thread& t : threads) t.join();
    for (int n : counts) ASSERT_EQ(n, kTicks);
    const long after_threads = resident_bytes();
    EXPECT_GT(result_memory_of_ended_threads(), static_cast<std::size_t>(kThreads * 23 * kMiB));

    ASSERT_EQ(small_query(), 20);
    const long after = resident_bytes();
    EXPECT_EQ(result_memory_of_ended_threads(), 0u);
    char figures[160];
    std::snprintf(figures, sizeof figures,
                  "resident before %.1f MiB, after the threads ended %.1f MiB, after one small "
                  "query %.1f MiB",
                  before / double(kMiB), after_threads / double(kMiB), after / double(kMiB));
    std::printf("%s\n", figures);
    if (kResidentSizeIsMeaningful) {
        EXPECT_LT(after - before, 10 * kMiB) << figures;
    }
}

// Memory that cannot be had is logged as such: with the address space
// limited, a query whose result needs more than is left fails with its code
// and an ERROR line saying that memory ran out. Runs in a child process (the
// limit stays there). Sanitizers reserve address space of their own, so the
// limit cannot be set under them.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
long virtual_bytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    statm >> size;
    return size * sysconf(_SC_PAGESIZE);
}

TEST_F(QueryResultMemory, MemoryThatCannotBeHadIsLoggedAsSuch) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string reply = querytest::minimal_ticks(200000);  // 83 MB of records
    auto query_with_little_address_space = [&] {
        ASSERT_EQ(small_query(), 20);
        querytest::LogReader log;
        server_.push_reply(method::kGetHistoryTicks, Reply::raw(reply));
        const rlimit limit{static_cast<rlim_t>(virtual_bytes() + 64 * kMiB),
                           static_cast<rlim_t>(virtual_bytes() + 64 * kMiB)};
        setrlimit(RLIMIT_AS, &limit);
        Tick* ticks = nullptr;
        int n = 0;
        const int rc = vxi_history_ticks("S", "a", "b", false, nullptr, 0, &ticks, &n);
        bool logged = false;
        for (const std::string& line : log.error_messages()) {
            logged = logged || line.find("out of memory") != std::string::npos;
        }
        std::fprintf(stderr, "rc %d, out of memory logged: %d\n", rc, logged);
        std::_Exit(rc == 1014 && logged ? 0 : 1);
    };
    EXPECT_EXIT(query_with_little_address_space(), ::testing::ExitedWithCode(0), "");
}
#endif

// ---- Queries made with an idle hook -------------------------------------------------
// A thread with an idle hook makes its calls through gRPC's callback API and
// waits for them in idle periods; its queries use the memory that the same
// queries of a thread without a hook use: the reply arena's kept block stays
// the size its replies need, and the address space stays flat.

int never_cuts_short() { return 0; }

long address_space_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmSize:", 0) == 0) return std::atol(line.c_str() + 7) * 1024;
    }
    return -1;
}

struct HookedQueryCase {
    const char* name;
    const char* rpc;
    std::string (*reply)();
    int (*query)();
};

void PrintTo(const HookedQueryCase& c, std::ostream* os) { *os << c.name; }

std::string two_ticks() { return querytest::minimal_ticks(2); }
std::string three_bars() { return querytest::minimal_bars(3); }
std::string two_instruments() {
    data::api::Instruments instruments;
    instruments.add_data()->set_symbol("SHSE.600000");
    instruments.add_data()->set_symbol("SZSE.000001");
    return instruments.SerializeAsString();
}

int current_pb_query() {
    void* out = nullptr;
    int len = 0;
    return vxi_current_pb("SHSE.600000,SZSE.000001", "", &out, &len);
}
int current_records_query() {
    Tick* out = nullptr;
    int n = 0;
    return vxi_current("SHSE.600000,SZSE.000001", &out, &n);
}
int bars_pb_query() {
    void* out = nullptr;
    int len = 0;
    return vxi_history_bars_pb(nullptr, 0, &out, &len);
}
int ticks_n_pb_query() {
    void* out = nullptr;
    int len = 0;
    return vxi_history_ticks_n_pb(nullptr, 0, &out, &len);
}
int instruments_query() {
    void* out = nullptr;
    int len = 0;
    return vxi_get_instruments(nullptr, 0, &out, &len);
}
int bars_records_query() {
    Bar* out = nullptr;
    int n = 0;
    return vxi_history_bars("S", "60s", "a", "b", false, nullptr, 0, &out, &n);
}

// What a new thread's queries of one kind leave behind.
struct QueriesMemory {
    int failed = 0;                   // queries that did not return 0
    std::size_t block_size = 0;       // the reply arena's kept block after them
    long address_space_growth = 0;    // across the queries after the first few
};

QueriesMemory queries_on_a_new_thread(const HookedQueryCase& c, bool with_hook) {
    constexpr int kWarmUp = 3;  // gRPC starts the threads it needs during these
    constexpr int kMeasured = 40;
    QueriesMemory m;
    std::thread([&] {
        if (with_hook) vxdata_set_poll_idle_hook(never_cuts_short);
        for (int i = 0; i < kWarmUp; ++i) m.failed += c.query() != 0;
        const long before = address_space_bytes();
        for (int i = 0; i < kMeasured; ++i) m.failed += c.query() != 0;
        m.address_space_growth = address_space_bytes() - before;
        m.block_size = reply_arena_state().block_size;
        vxdata_set_poll_idle_hook(nullptr);
    }).join();
    return m;
}

class HookedQueryMemory : public QueryResultMemory,
                          public ::testing::WithParamInterface<HookedQueryCase> {};

TEST_P(HookedQueryMemory, IsTheMemoryOfTheSameQueriesWithoutAHook) {
    const HookedQueryCase& c = GetParam();
    const std::string reply = c.reply();
    server_.set_handler(c.rpc, [reply](const vxstandin::RecordedCall&) { return Reply::raw(reply); });

    const QueriesMemory plain = queries_on_a_new_thread(c, false);
    const QueriesMemory hooked = queries_on_a_new_thread(c, true);
    server_.reset_handler(c.rpc);

    ASSERT_EQ(plain.failed, 0);
    ASSERT_EQ(hooked.failed, 0);
    EXPECT_EQ(hooked.block_size, plain.block_size) << "the reply arena's kept block";
    EXPECT_LE(hooked.block_size, kFirstQueryBlock);
    // A few MiB for what gRPC may still start; a block that grows with every
    // query takes gigabytes.
    EXPECT_LT(hooked.address_space_growth, 256 * kMiB)
        << "the address space grew across 40 queries with a hook (without: "
        << plain.address_space_growth / kMiB << " MiB)";
}

INSTANTIATE_TEST_SUITE_P(
    EachKindOfQuery, HookedQueryMemory,
    ::testing::Values(
        HookedQueryCase{"current_pb", method::kGetCurrentTicks, two_ticks, current_pb_query},
        HookedQueryCase{"current", method::kGetCurrentTicks, two_ticks, current_records_query},
        HookedQueryCase{"history_bars_pb", method::kGetHistoryBars, three_bars, bars_pb_query},
        HookedQueryCase{"history_ticks_n_pb", method::kGetHistoryTicksN, two_ticks, ticks_n_pb_query},
        HookedQueryCase{"instruments", method::kGetInstruments, two_instruments, instruments_query},
        HookedQueryCase{"history_bars", method::kGetHistoryBars, three_bars, bars_records_query}),
    [](const ::testing::TestParamInfo<HookedQueryCase>& info) { return std::string(info.param.name); });

TEST(PageKeeper, GivesBackWhatALargeUseTouchedOnceUsesAreSmallAgain) {
    const std::size_t size = 16u << 20;
    CPageKeeper keeper;

    struct Step {
        std::size_t extent;
        std::size_t kept;  // size: nothing released
    };
    const Step steps[] = {
        {100u << 10, size},                         // small uses: nothing to give back
        {1u << 20, size},                           //
        {12u << 20, size},                          // a large use keeps its pages...
        {3u << 20, size},                           // ...also when a smaller large one follows
        {12u << 20, size},                          //
        {30u << 10, CPageKeeper::kKeptAfterLarge},  // a small one: back to what is kept for a while
        {30u << 10, size},                          // nothing more to give back
        {(3u << 20) + 1, size},                     // within the slack of what is kept
    };
    for (const Step& step : steps) {
        EXPECT_EQ(keeper.note_use(size, step.extent), step.kept) << "extent " << step.extent;
    }

    // Once two windows of uses were small, only what small uses need stays.
    std::vector<std::size_t> releases;
    for (unsigned i = 0; i < 2 * CPageKeeper::kWindow; ++i) {
        const std::size_t kept = keeper.note_use(size, 30u << 10);
        if (kept != size) releases.push_back(kept);
    }
    EXPECT_EQ(releases, std::vector<std::size_t>{CPageKeeper::kAlwaysKept});
    EXPECT_EQ(keeper.touched(), CPageKeeper::kAlwaysKept);
}

}  // namespace
