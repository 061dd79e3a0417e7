// Subscribing and unsubscribing keep no memory beyond the book itself: a
// program that subscribes and unsubscribes for days holds no more memory than
// one that did it once.
//
// This program replaces the global operator new and delete to count the bytes
// of the C++ heap in use.
#include "subscribe_manage.h"
#include "vxdata_csdk.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

namespace {

std::atomic<long long> g_bytes_in_use{0};

void* counted_allocation(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p != nullptr) g_bytes_in_use.fetch_add(static_cast<long long>(malloc_usable_size(p)));
    return p;
}

void counted_release(void* p) {
    if (p == nullptr) return;
    g_bytes_in_use.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
    std::free(p);
}

}  // namespace

#include "replaced_new.h"

namespace {

// 200 symbols, as a strategy that follows an index would subscribe them.
std::string index_symbols(int first) {
    std::string symbols;
    for (int i = 0; i < 200; ++i) {
        if (!symbols.empty()) symbols += ",";
        symbols += "SHSE." + std::to_string(600000 + first + i);
    }
    return symbols;
}

// Each case is one round of calls that leaves the book as it found it
// (empty); the library has no live client, so only the book is at work.
TEST(SubscriptionBookMemory, RoundsOfSubscriptionCallsKeepNoMemory) {
    const std::string a = index_symbols(0);
    const std::string b = index_symbols(200);
    struct Case {
        const char* what;
        std::function<void()> round;
    };
    const std::vector<Case> cases = {
        {"subscribe, then unsubscribe the same symbols",
         [&] {
             vxi_subscribe(a.c_str(), "tick", false);
             vxi_unsubscribe(a.c_str(), "tick");
         }},
        {"subscribe twice, replacing the book the second time, then unsubscribe",
         [&] {
             vxi_subscribe(a.c_str(), "60s", false);
             vxi_subscribe(b.c_str(), "60s", true);
             vxi_unsubscribe(b.c_str(), "60s");
         }},
        {"subscribe bars given in minutes, then unsubscribe them",
         [&] {
             vxi_subscribe(b.c_str(), "5m", false);
             vxi_unsubscribe(b.c_str(), "5m");
         }},
    };
    constexpr int kRounds = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int i = 0; i < 10; ++i) c.round();  // whatever the first calls set up once
        ASSERT_EQ(g_subscribe_manage.size(), 0u);
        const long long before = g_bytes_in_use.load();
        for (int i = 0; i < kRounds; ++i) c.round();
        const long long per_round = (g_bytes_in_use.load() - before) / kRounds;
        std::printf("%s: %lld bytes kept per round\n", c.what, per_round);
        EXPECT_EQ(g_subscribe_manage.size(), 0u);
        EXPECT_LE(per_round, 0) << per_round << " bytes kept per round of calls";
    }
}

}  // namespace
