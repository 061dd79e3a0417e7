// Deterministic synthetic market data for the stand-in platform.
//
// Every symbol follows a seeded random walk, so the same query always gives
// the same answer and the live stream continues the history: the price of a
// symbol at any half-second step is a pure function of the symbol and the
// step. A UTC+8 calendar day opens at a level drawn from a daily walk (the
// overnight gap), then moves by one small random step every half second.
// The market trades around the clock; only weekends are not trading days.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "data.pb.h"

namespace vxstandin {

struct SymbolSpec {
  std::string symbol;  // "EXCHANGE.CODE"
  std::string name;
  int sec_type;        // 1 stock, 2 fund, 3 index, 4 future
  double base_price;
  double price_tick;
};

const std::vector<SymbolSpec>& default_universe();

class SyntheticMarket {
 public:
  static constexpr int64_t kStepMillis = 500;  // one tick per symbol per step
  static constexpr int kDepth = 5;             // quote levels in every tick

  explicit SyntheticMarket(std::vector<SymbolSpec> universe = default_universe());

  const std::vector<SymbolSpec>& universe() const { return universe_; }
  const SymbolSpec* find(const std::string& symbol) const;

  // The tick of a symbol at a step (milliseconds since 1970 / kStepMillis).
  data::api::Tick tick_at(const SymbolSpec& spec, int64_t step) const;
  // The bar of `frequency_seconds` that begins at `bob` (a multiple of the
  // frequency, in seconds since 1970); the frequency must divide one day.
  data::api::Bar bar_at(const SymbolSpec& spec, int frequency_seconds, int64_t bob) const;

  // Bars whose end lies in (start, end], oldest first, at most `limit`.
  std::vector<data::api::Bar> bars_between(const SymbolSpec& spec, int frequency_seconds,
                                           int64_t start, int64_t end, size_t limit) const;
  // The last `count` bars whose end is at or before `end`, oldest first.
  std::vector<data::api::Bar> last_bars(const SymbolSpec& spec, int frequency_seconds,
                                        int count, int64_t end) const;
  // Ticks with created_at in [start, end], oldest first, at most `limit`.
  std::vector<data::api::Tick> ticks_between(const SymbolSpec& spec, int64_t start_ms,
                                             int64_t end_ms, size_t limit) const;
  std::vector<data::api::Tick> last_ticks(const SymbolSpec& spec, int count, int64_t end_ms) const;

  // Seconds of a frequency text such as "60s", "15s", "1m" or "1d"; 0 when
  // it is not one the stand-in serves.
  static int frequency_seconds(const std::string& text);
  static std::string frequency_text(int seconds);

 private:
  struct DayPath;  // prefix sums of one symbol's UTC+8 day
  std::shared_ptr<const DayPath> day_path(const SymbolSpec& spec, int64_t day) const;
  double day_open(const SymbolSpec& spec, int64_t day) const;

  std::vector<SymbolSpec> universe_;
  mutable std::mutex cache_mutex_;
  mutable std::map<std::pair<std::string, int64_t>, std::shared_ptr<const DayPath>> cache_;
};

// Weekdays (in UTC+8) are trading days. Dates are "YYYY-MM-DD"; the result
// holds the first second of each trading day in UTC+8, as seconds since 1970.
std::vector<int64_t> trading_days_between(int64_t first_day_start, int64_t last_day_start);
bool is_trading_day(int64_t day_start);

}  // namespace vxstandin
