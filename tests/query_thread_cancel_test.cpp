// A thread cancelled inside a query (which the public header forbids) unwinds
// out of it: the query functions let the forced unwinding through instead of
// swallowing it, which would end the process. Each case runs in a child
// process, so that a swallowed unwinding fails the case instead of the
// program.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>

#include "vxcsdk_query.h"
#include "vxdata_csdk.h"

namespace {

using Query = int (*)();

// The thread that the stub cache hook cancels when it reaches the stub.
thread_local bool t_cancel_at_stub = false;

void cancel_at_stub(StubCachePoint point) {
    if (point != StubCachePoint::kStubRead || !t_cancel_at_stub) return;
    int old_state = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old_state);
    pthread_testcancel();  // a cancellation is pending: unwinds from here
}

struct QueryThread {
    Query query;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
    bool ready = false;  // cancellation disabled, waiting to query
    bool cancelled = false;
};

void* run_query_thread(void* arg) {
    auto* t = static_cast<QueryThread*>(arg);
    int old_state = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state);
    pthread_mutex_lock(&t->mutex);
    t->ready = true;
    pthread_cond_broadcast(&t->cv);
    while (!t->cancelled) pthread_cond_wait(&t->cv, &t->mutex);
    pthread_mutex_unlock(&t->mutex);
    t_cancel_at_stub = true;
    t->query();
    return nullptr;  // not reached when the cancellation went through
}

// Exits 0 when the thread ended cancelled inside the query, 1 when the query
// returned instead.
[[noreturn]] void cancel_a_thread_inside(Query query) {
    set_stub_cache_hook_for_tests(&cancel_at_stub);
    QueryThread t{query};
    pthread_t thread;
    if (pthread_create(&thread, nullptr, &run_query_thread, &t) != 0) std::_Exit(2);
    pthread_mutex_lock(&t.mutex);
    while (!t.ready) pthread_cond_wait(&t.cv, &t.mutex);
    pthread_cancel(thread);  // pending until the thread reaches the stub
    t.cancelled = true;
    pthread_cond_broadcast(&t.cv);
    pthread_mutex_unlock(&t.mutex);
    void* result = nullptr;
    pthread_join(thread, &result);
    std::_Exit(result == PTHREAD_CANCELED ? 0 : 1);
}

int history_pb_query() {
    void* out = nullptr;
    int len = 0;
    return vxi_history_ticks_pb(nullptr, 0, &out, &len);
}

int fundamental_query() {
    void* out = nullptr;
    int len = 0;
    return vxi_get_instruments(nullptr, 0, &out, &len);
}

TEST(QueryThreadCancel, AThreadCancelledInsideAQueryUnwindsOutOfIt) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer does not follow a cancelled thread's unwinding (it
    // reports its own stack frames as it goes).
    GTEST_SKIP() << "not under AddressSanitizer";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* label;
        Query query;
    };
    const Case cases[] = {
        {"history byte-message query", &history_pb_query},
        {"fundamental query", &fundamental_query},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EXIT(cancel_a_thread_inside(c.query), ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
