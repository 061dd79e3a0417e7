/*
 * facade_exit_while_querying DISCOVERY_ADDRESS TOKEN THREADS return|exit
 *
 * Starts THREADS detached threads that query through one vxdata::Data again
 * and again (601 ticks, then 20 bars, each result released), so that at
 * any moment one of them holds the class interface's query lock and the
 * others wait for it. The results are small: what is under test is the
 * lock, held and waited for, not the size of what it guards. Once every
 * thread has had its first two results, ends the process while they go on:
 * by a return from main or by exit(0). Prints "ending" right before; exits 0
 * when every thread's first queries worked.
 */
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "helper_program.h"
#include "vxdata_cxx.h"

namespace {

std::atomic<int> g_failed{0};
std::atomic<int> g_queried{0};

void query_forever(vxdata::Data* data) {
    for (int round = 0;; ++round) {
        vxdata::DataArray<Tick>* ticks =
            data->history_ticks("SHSE.600000", "2024-01-02 09:30:00", "2024-01-02 09:35:00");
        vxdata::DataArray<Bar>* bars =
            data->history_bars("SHSE.600000", "60s", "2024-01-02 09:30:00", "2024-01-02 09:50:00");
        if (round == 0) {
            if (ticks->status() != 0 || ticks->count() != 601 || bars->status() != 0 ||
                bars->count() != 20) {
                std::printf("first queries: ticks %d (%d), bars %d (%d)\n", ticks->status(),
                            ticks->count(), bars->status(), bars->count());
                std::fflush(stdout);
                ++g_failed;
            }
            ++g_queried;
        }
        ticks->release();
        bars->release();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (use_platform_arguments(argc, argv, 5, " THREADS return|exit") != 0) return 2;
    const int threads = std::atoi(argv[3]);
    const bool by_exit = std::strcmp(argv[4], "exit") == 0;
    // Kept alive to the end, as a program must keep an object that detached
    // threads still use while it exits: only the library's own process-wide
    // objects are under test here.
    static vxdata::Data* const data = new vxdata::Data;
    for (int i = 0; i < threads; ++i) std::thread(query_forever, data).detach();
    while (g_queried.load() < threads) sleep_ms(1);
    std::printf("ending\n");
    std::fflush(stdout);
    const int status = g_failed.load() == 0 ? 0 : 1;
    if (by_exit) std::exit(status);
    return status;
}
