// ctest-split: cases
// Queries when memory runs out: a block of the query memory cannot grow, and
// the allocations that follow fail too, as in a real shortage (a lowered
// address-space limit alone leaves small allocations working). Every query
// kind then returns its code, with the out-parameters of a failure untouched;
// nothing leaves a flat function or a destructor as an exception, and a
// growth that was only optional is no error of the query.
//
// The shortage is made by this program: mremap() and the C++ heap are
// replaced here (the library's calls reach these), and fail on the thread
// that arms them only. Each case runs in a child process, so that an abort
// is seen as a failure of that case.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "data.pb.h"
#include "query_memory.h"
#include "query_support.h"
#include "vxcsdk.h"
#include "vxdata_csdk.h"

// ---- The shortage ----------------------------------------------------------------

namespace {

// Growths of a mapping to this size or more fail while the shortage is armed.
constexpr std::size_t kLargeMapping = 1u << 20;

thread_local bool t_shortage = false;
thread_local int t_allocations_after_growth = 0;  // to fail after each failed growth
thread_local int t_allocations_to_fail = 0;
thread_local int t_growths_failed = 0;

}  // namespace

void* counted_allocation(std::size_t size) {
    if (t_allocations_to_fail > 0) {
        --t_allocations_to_fail;
        return nullptr;
    }
    return std::malloc(size);
}

void counted_release(void* p) { std::free(p); }

#include "replaced_new.h"

extern "C" void* mremap(void* old_address, std::size_t old_size, std::size_t new_size, int flags, ...) {
    void* new_address = nullptr;
    if (flags & MREMAP_FIXED) {
        va_list more;
        va_start(more, flags);
        new_address = va_arg(more, void*);
        va_end(more);
    }
    if (t_shortage && new_size >= kLargeMapping && new_size > old_size) {
        ++t_growths_failed;
        t_allocations_to_fail = t_allocations_after_growth;
        errno = ENOMEM;
        return MAP_FAILED;
    }
    return reinterpret_cast<void*>(syscall(SYS_mremap, old_address, old_size, new_size, flags, new_address));
}

namespace {

// Runs query with the shortage armed on this thread: every large growth of a
// mapping fails, and so do the next `allocations_after` allocations after
// each. Returns the query's code; growths_failed says how many growths failed.
int under_shortage(int allocations_after, const std::function<int()>& query, int& growths_failed) {
    t_growths_failed = 0;
    t_allocations_after_growth = allocations_after;
    t_shortage = true;
    const int rc = query();
    t_shortage = false;
    t_allocations_to_fail = 0;
    growths_failed = t_growths_failed;
    return rc;
}

// ---- The queries ---------------------------------------------------------------

using vxstandin::Reply;
namespace method = vxstandin::method;

std::string instruments(int n) {
    data::api::Instruments list;
    for (int i = 0; i < n; ++i) list.add_data()->set_symbol("SHSE." + std::to_string(600000 + i));
    return list.SerializeAsString();
}

// What a query left in its out-parameters: whether they were written, and
// the records or the serialised reply they point to (read once the shortage
// is over).
struct Outcome {
    bool written = false;
    int count = 0;  // records
    const void* bytes = nullptr;  // a serialised reply of ticks
    int len = 0;
};

struct Case {
    const char* name;  // of the case's ctest entry
    const char* label;
    const char* rpc;
    std::string reply;
    int code;        // wanted
    int count;       // wanted with code 0
    bool optional;   // only an optional growth fails: the query succeeds
    std::function<int(Outcome&)> query;
};

int parsed_ticks(const void* bytes, int len) {
    data::api::Ticks ticks;
    return ticks.ParseFromArray(bytes, len) ? ticks.data_size() : -1;
}

std::vector<Case> make_cases() {
    std::vector<Case> all;
    // 8.3 MB of records: the result buffer must grow.
    all.push_back({"RecordQueryResultBuffer", "a record query whose result buffer cannot grow",
                   method::kGetHistoryTicks, querytest::minimal_ticks(20000), 1014, 0, false, [](Outcome& out) {
                       Tick* ticks = nullptr;
                       int n = -1;
                       const int rc = vxi_history_ticks("S", "a", "b", false, nullptr, 0, &ticks, &n);
                       out.written = ticks != nullptr || n != -1;
                       out.count = n;
                       return rc;
                   }});
    // A short serialised reply whose parsed form needs more than the reply
    // arena's block: only the block's growth for the next reply fails.
    all.push_back({"ByteMessageQueryReplyArena", "a byte-message query whose reply arena cannot grow after the reply",
                   method::kGetHistoryTicks, querytest::minimal_ticks(20000), 0, 20000, true, [](Outcome& out) {
                       void* bytes = nullptr;
                       int len = -1;
                       const int rc = vxi_history_ticks_pb(nullptr, 0, &bytes, &len);
                       out.written = bytes != nullptr || len != -1;
                       out.bytes = bytes;
                       out.len = len;
                       return rc;
                   }});
    // 2 MB serialised: the result buffer must grow, on every attempt.
    all.push_back({"ByteMessageQueryResultBuffer", "a byte-message query whose result buffer cannot grow",
                   method::kGetHistoryBars, querytest::minimal_bars(250000), 1014, 0, false, [](Outcome& out) {
                       void* bytes = nullptr;
                       int len = -1;
                       const int rc = vxi_history_bars_pb(nullptr, 0, &bytes, &len);
                       out.written = bytes != nullptr || len != -1;
                       return rc;
                   }});
    all.push_back({"CurrentQueryRecords", "a current query whose records do not fit",
                   method::kGetCurrentTicks, querytest::minimal_ticks(20000), 1014, 0, false, [](Outcome& out) {
                       Tick* ticks = nullptr;
                       int n = -1;
                       const int rc = vxi_current("S", &ticks, &n);
                       out.written = ticks != nullptr || n != -1;
                       return rc;
                   }});
    all.push_back({"FundamentalQueryResultBuffer", "a fundamental query whose result buffer cannot grow",
                   method::kGetInstruments, instruments(100000), 1017, 0, false, [](Outcome& out) {
                       void* bytes = nullptr;
                       int len = -1;
                       const int rc = vxi_get_instruments(nullptr, 0, &bytes, &len);
                       out.written = bytes != nullptr || len != -1;
                       return rc;
                   }});
    return all;
}

// Made once: the names of the cases are read when they are registered.
const std::vector<Case>& cases() {
    static const std::vector<Case>* const all = new std::vector<Case>(make_cases());
    return *all;
}

// Stops the shared server at the end of the program, so that no thread of it
// outlives the tests.
class StopSharedServer : public ::testing::Environment {
public:
    void TearDown() override { querytest::shared_server().stop(); }
};
const auto* const g_stop_shared_server = ::testing::AddGlobalTestEnvironment(new StopSharedServer);

// Runs one case in this process, with `allocations_after` allocations failing
// after each failed growth, and ends the process: status 0 when the query
// gave what the case wants, 1 (with the reason on stderr) otherwise.
[[noreturn]] void run_case_and_exit(const Case& c, int allocations_after) {
    querytest::reset_shared_server();
    vxi_set_token("memory-token");
    vxstandin::PlatformServer& server = querytest::shared_server();
    const std::string reply = c.reply;
    server.set_handler(c.rpc, [reply](const vxstandin::RecordedCall&) { return Reply::raw(reply); });
    // The thread's result buffer and reply arena exist already, at their first size.
    Bar* bars = nullptr;
    int n = 0;
    server.push_reply(method::kGetHistoryBars, Reply::raw(querytest::minimal_bars(20)));
    if (vxi_history_bars("S", "60s", "a", "b", false, nullptr, 0, &bars, &n) != 0 || n != 20) {
        std::fprintf(stderr, "the query before the shortage failed\n");
        std::_Exit(1);
    }
    void* bytes = nullptr;
    int len = 0;
    server.push_reply(method::kGetHistoryBars, Reply::raw(querytest::minimal_bars(20)));
    if (vxi_history_bars_pb(nullptr, 0, &bytes, &len) != 0) {
        std::fprintf(stderr, "the byte-message query before the shortage failed\n");
        std::_Exit(1);
    }

    querytest::LogReader log;
    Outcome out;
    int growths_failed = 0;
    const int rc = under_shortage(allocations_after, [&] { return c.query(out); }, growths_failed);
    if (out.bytes != nullptr) out.count = parsed_ticks(out.bytes, out.len);
    std::string faults;
    if (growths_failed == 0) faults += "no growth failed; ";
    if (rc != c.code) faults += "code " + std::to_string(rc) + ", wanted " + std::to_string(c.code) + "; ";
    if (c.code != 0 && out.written) faults += "the out-parameters of a failed query were written; ";
    if (c.code == 0 && out.count != c.count) {
        faults += "result of " + std::to_string(out.count) + " elements, wanted " + std::to_string(c.count) + "; ";
    }
    if (c.optional) {
        for (const std::string& line : log.error_messages()) {
            if (line.find("out of memory") != std::string::npos) faults += "ERROR line: " + line + "; ";
        }
    }
    std::fprintf(stderr, "%s\n", faults.empty() ? "as wanted" : faults.c_str());
    std::_Exit(faults.empty() ? 0 : 1);
}

// One query kind a case, each its own test run, so that their child
// processes run side by side.
class QueryOutOfMemory : public ::testing::TestWithParam<size_t> {};

TEST_P(QueryOutOfMemory, ReturnsItsCodeAndNothingThrowsOrAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Case& c = cases().at(GetParam());
    for (int allocations_after = 0; allocations_after <= 3; ++allocations_after) {
        SCOPED_TRACE(std::string(c.label) + ", " + std::to_string(allocations_after) +
                     " allocations failing after each failed growth");
        EXPECT_EXIT(run_case_and_exit(c, allocations_after), ::testing::ExitedWithCode(0), "as wanted");
    }
}

INSTANTIATE_TEST_SUITE_P(EveryQueryKind, QueryOutOfMemory, ::testing::Range<size_t>(0, cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return cases().at(info.param).name; });

// ---- What the reply arena keeps ------------------------------------------------------

// The rule of the result buffer holds for the reply arena too: after a large
// use, up to CPageKeeper::kKeptAfterLarge stays for a while when small uses
// follow, instead of going straight back to the first block's size.
TEST(QueryMemoryKept, AfterOneLargeReplyTheReplyArenaKeepsPartOfItForAWhile) {
    querytest::reset_shared_server();
    vxi_set_token("memory-token");
    vxstandin::PlatformServer& server = querytest::shared_server();
    const std::string large = querytest::minimal_bars(250000);
    const std::string small = querytest::minimal_bars(20);
    auto byte_message_query = [&](const std::string& reply) {
        server.push_reply(method::kGetHistoryBars, Reply::raw(reply));
        void* bytes = nullptr;
        int len = 0;
        return vxi_history_bars_pb(nullptr, 0, &bytes, &len);
    };
    std::thread([&] {
        ASSERT_EQ(byte_message_query(small), 0);
        ASSERT_EQ(byte_message_query(large), 0);  // the arena's block grows for the next such reply
        ASSERT_GT(reply_arena_state().block_size, CPageKeeper::kKeptAfterLarge);
        ASSERT_EQ(byte_message_query(small), 0);
        EXPECT_EQ(reply_arena_state().block_size, CPageKeeper::kKeptAfterLarge);
    }).join();
}

}  // namespace
