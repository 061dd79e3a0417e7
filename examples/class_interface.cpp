// A strategy written against the class interface: it receives live ticks and
// bars through its event methods, and prints the instruments of the
// exchanges and the last bars of one instrument.
//
// Usage: class_interface [token [discovery-host:port [seconds [symbols]]]]
// Missing arguments come from VXDATA_TOKEN and VXDATA_ENDPOINT; the run lasts
// 10 seconds and follows SHSE.600000,SZSE.000001 unless told otherwise.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "vxdata_csdk.h"
#include "vxdata_cxx.h"

namespace {

// Takes the value from argv[index] when given, otherwise from the environment variable env,
// otherwise fallback; a null env skips the environment step. Example: with only a token given
// (argc 2), index 3 has no argument and no env, so "10" comes back.
const char* argument(int argc, char** argv, int index, const char* env, const char* fallback) {
    if (argc > index) return argv[index];
    const char* value = env != nullptr ? std::getenv(env) : nullptr;
    return value != nullptr ? value : fallback;
}

// The counters are atomics because the event methods increment them on the polling thread while
// main reads them after the run.
class PrintingStrategy : public vxdata::Data {
public:
    explicit PrintingStrategy(const char* token) : vxdata::Data(token) {}

    std::atomic<int> ticks{0};
    std::atomic<int> bars{0};

    // Event methods run on the library's polling thread.
    void on_tick(Tick* tick) override {
        // Only the first quote level, quotes[0], is printed.
        ++ticks;
        std::printf("tick %s price %.3f volume %.0f bid1 %.3f ask1 %.3f\n", tick->symbol, tick->price,
                    tick->cum_volume, tick->quotes[0].bid_p, tick->quotes[0].ask_p);
    }
    void on_bar(Bar* bar) override {
        ++bars;
        std::printf("bar %s %s open %.3f close %.3f high %.3f low %.3f\n", bar->symbol, bar->frequency, bar->open,
                    bar->close, bar->high, bar->low);
    }
    void on_error(int code, const char* message) override { std::printf("error %d: %s\n", code, message); }
    void on_market_data_connected() override { std::printf("live feed connected\n"); }
    void on_market_data_disconnected() override { std::printf("live feed disconnected\n"); }
};

void print_instruments(PrintingStrategy& strategy) {
    vxdata::DataSet* instruments = strategy.get_instruments("SHSE,SZSE", nullptr, nullptr);
    if (instruments->status() != 0) {
        std::printf("instruments: error %d %s\n", instruments->status(), vxi_strerror(instruments->status()));
    }
    int rows = 0;
    // rows advances together with next(), so after the loop it holds the number of rows the set
    // yielded.
    for (; !instruments->is_end(); instruments->next(), ++rows) {
        std::printf("instrument %-14s level %d suspended %d pre_close %.3f upper %.3f lower %.3f\n",
                    instruments->get_string("symbol"), instruments->get_integer("sec_level"),
                    instruments->get_integer("is_suspended"), instruments->get_real("pre_close"),
                    instruments->get_real("upper_limit"), instruments->get_real("lower_limit"));
    }
    std::printf("%d instruments\n", rows);
    instruments->release();
}

// Converts epoch seconds to UTC+8 wall-clock text by adding eight hours and formatting as UTC, so
// the machine's own time zone plays no part. The cast drops fractions. Example: 0.0 gives
// "1970-01-01 08:00:00". The result is copied into a std::string, so the stack buffer does not
// escape.
std::string utc8_text(double seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds) + 8 * 3600;
    std::tm parts{};
    gmtime_r(&t, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

void print_last_bars(PrintingStrategy& strategy, const char* symbol) {
    vxdata::DataArray<Bar>* bars = strategy.history_bars_n(symbol, "60s", 10);
    if (bars->status() != 0) {
        std::printf("bars: error %d %s\n", bars->status(), vxi_strerror(bars->status()));
    }
    for (int i = 0; i < bars->count(); ++i) {
        const Bar* bar = bars->at(i);
        // The temporary string from utc8_text lives until the end of the full printf expression,
        // so its c_str() stays valid for the call.
        std::printf("history bar %s %s close %.3f volume %.0f\n", bar->symbol, utc8_text(bar->eob).c_str(),
                    bar->close, bar->volume);
    }
    std::printf("%d history bars\n", bars->count());
    bars->release();
}

}  // namespace

int main(int argc, char** argv) {
    const char* token = argument(argc, argv, 1, "VXDATA_TOKEN", nullptr);
    const char* endpoint = argument(argc, argv, 2, "VXDATA_ENDPOINT", nullptr);
    const int seconds = std::atoi(argument(argc, argv, 3, nullptr, "10"));
    const std::string symbols = argument(argc, argv, 4, nullptr, "SHSE.600000,SZSE.000001");
    // Without a comma, find returns npos and substr keeps the whole text. Example:
    // "SHSE.600000,SZSE.000001" gives "SHSE.600000".
    const std::string first_symbol = symbols.substr(0, symbols.find(','));

    PrintingStrategy strategy(token);
    strategy.set_endpoint(endpoint);

    // These two queries run before start(), so their output comes before any live event.
    print_instruments(strategy);
    print_last_bars(strategy, first_symbol.c_str());

    strategy.subscribe(symbols.c_str(), "tick", false);
    strategy.subscribe(symbols.c_str(), "60s", false);
    const int started = strategy.start();
    if (started != 0) {
        std::printf("start failed: %d %s\n", started, vxi_strerror(started));
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds > 0 ? seconds : 0));
    // The counters are read only after the extra wait below, once no event method can still be
    // running.
    strategy.stop();
    // The polling loop ends within a second; the strategy must outlive it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    std::printf("received %d ticks and %d bars\n", strategy.ticks.load(), strategy.bars.load());
    return 0;
}
