/*
 * Builds every price from seeded hashes, so a symbol's tick or bar at a given time is the same on
 * every call and across processes. day_open walks a daily series out from a fixed origin day to
 * set each UTC+8 day's opening level. day_path then expands that day into per-half-second arrays
 * of price, running high/low and cumulative volume/amount, cached under a mutex. tick_at and
 * bar_at read those arrays by index, and the range helpers only choose which steps or bar starts
 * to ask for.
 */
#include "synthetic_market.h"

#include <algorithm>
#include <cmath>

namespace vxstandin {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kUtc8Offset = 28800;
// Two steps per second, so one day holds 172800 steps.
constexpr int64_t kStepsPerSecond = 1000 / SyntheticMarket::kStepMillis;
constexpr int64_t kStepsPerDay = kSecondsPerDay * kStepsPerSecond;
// Day index counted in UTC+8 days since 1970; day_open sums daily draws outward from this day.
constexpr int64_t kOriginDay = 19723;  // 2024-01-01 in UTC+8: the daily walk starts here
constexpr double kDailySigma = 0.015;
constexpr size_t kMaxCachedDays = 32;
// Intraday volatility of about 4 % a day, spread over the half-second steps.
const double kStepSigma = 0.04 / std::sqrt(static_cast<double>(kStepsPerDay));

// Standard splitmix64 finaliser: mixes a 64-bit input into well-spread output bits.
uint64_t splitmix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

uint64_t symbol_seed(const std::string& symbol) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : symbol) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Mixes stream and index before xoring with the symbol seed, so each (symbol, stream, index)
// triple gets its own value without keeping generator state.
uint64_t draw(uint64_t seed, uint64_t stream, int64_t index) {
  return splitmix64(seed ^ splitmix64(stream * 0x2545F4914F6CDD1Dull + static_cast<uint64_t>(index)));
}

// A standard normal variate, approximated by the sum of four uniforms.
double gaussian(uint64_t bits) {
  double sum = 0;
  // Sums four 16-bit slices as uniforms in [0,1); their sum has mean 2 and variance 1/3, so
  // centring and scaling by sqrt(3) gives mean 0 and variance 1.
  for (int i = 0; i < 4; ++i) sum += static_cast<double>((bits >> (16 * i)) & 0xFFFF) / 65536.0;
  return (sum - 2.0) * std::sqrt(3.0);
}

// Rounds toward negative infinity, unlike plain `/`: floor_div(-1, 1000) is -1, not 0, so times
// before 1970 still map to the right day and step.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Shifts by eight hours before dividing, so day boundaries fall at UTC+8 midnight; day_start is
// its inverse.
int64_t day_of_second(int64_t seconds) { return floor_div(seconds + kUtc8Offset, kSecondsPerDay); }
int64_t day_start(int64_t day) { return day * kSecondsPerDay - kUtc8Offset; }

float on_tick_grid(double price, double tick) {
  return static_cast<float>(std::round(price / tick) * tick);
}

void set_timestamp(google::protobuf::Timestamp* ts, int64_t millis) {
  ts->set_seconds(floor_div(millis, 1000));
  // Nanos are kept non-negative: millis -1 gives seconds -1 and nanos 999000000.
  ts->set_nanos(static_cast<int32_t>((millis - floor_div(millis, 1000) * 1000) * 1000000));
}

}  // namespace

// Entry s of every array describes the state after step s of the day, and each array holds
// kStepsPerDay entries.
struct SyntheticMarket::DayPath {
  std::vector<double> price;     // walk level at each step
  std::vector<double> high;      // highest level since the day's first step
  std::vector<double> low;
  std::vector<int64_t> cum_volume;
  std::vector<double> cum_amount;
};

const std::vector<SymbolSpec>& default_universe() {
  static const std::vector<SymbolSpec> universe = {
      {"SHSE.600000", "Pudong Bank", 1, 10.5, 0.01},
      {"SHSE.600519", "Spirit Distillery", 1, 1680.0, 0.01},
      {"SZSE.000001", "Harbour Bank", 1, 11.2, 0.01},
      {"SZSE.300750", "Battery Works", 1, 185.0, 0.01},
      {"SHSE.000300", "Composite 300", 3, 3900.0, 0.01},
      {"CFFEX.IF2612", "Index Future 2612", 4, 3910.0, 0.2},
  };
  return universe;
}

SyntheticMarket::SyntheticMarket(std::vector<SymbolSpec> universe) : universe_(std::move(universe)) {}

const SymbolSpec* SyntheticMarket::find(const std::string& symbol) const {
  for (const auto& spec : universe_)
    if (spec.symbol == symbol) return &spec;
  return nullptr;
}

// Cost grows linearly with the distance from kOriginDay. Days before the origin subtract the same
// draws that a forward walk would add, so the walk stays continuous across the origin.
double SyntheticMarket::day_open(const SymbolSpec& spec, int64_t day) const {
  const uint64_t seed = symbol_seed(spec.symbol);
  double log_level = 0;
  for (int64_t d = kOriginDay; d < day; ++d) log_level += kDailySigma * gaussian(draw(seed, 1, d));
  for (int64_t d = day; d < kOriginDay; ++d) log_level -= kDailySigma * gaussian(draw(seed, 1, d));
  return spec.base_price * std::exp(log_level);
}

std::shared_ptr<const SyntheticMarket::DayPath> SyntheticMarket::day_path(const SymbolSpec& spec,
                                                                          int64_t day) const {
  const auto key = std::make_pair(spec.symbol, day);
  {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
  }
  auto path = std::make_shared<DayPath>();
  const uint64_t seed = symbol_seed(spec.symbol);
  // Price draws use stream 2+2·day and volume draws use stream 3+2·day, so each day gets its own
  // pair of streams.
  const uint64_t stream = 2 + static_cast<uint64_t>(day) * 2;
  path->price.resize(kStepsPerDay);
  path->high.resize(kStepsPerDay);
  path->low.resize(kStepsPerDay);
  path->cum_volume.resize(kStepsPerDay);
  path->cum_amount.resize(kStepsPerDay);
  double level = day_open(spec, day);
  int64_t volume = 0;
  double amount = 0;
  for (int64_t s = 0; s < kStepsPerDay; ++s) {
    // Step 0 stays at day_open; each later step multiplies by exp of one small normal draw.
    if (s > 0) level *= std::exp(kStepSigma * gaussian(draw(seed, stream, s)));
    // Between 0 and 1900 shares, always in lots of 100.
    const int64_t step_volume = static_cast<int64_t>(draw(seed, stream + 1, s) % 20) * 100;
    volume += step_volume;
    amount += static_cast<double>(step_volume) * level;
    path->price[s] = level;
    path->high[s] = s == 0 ? level : std::max(path->high[s - 1], level);
    path->low[s] = s == 0 ? level : std::min(path->low[s - 1], level);
    path->cum_volume[s] = volume;
    path->cum_amount[s] = amount;
  }
  std::lock_guard<std::mutex> lock(cache_mutex_);
  // Evicts the smallest key in map order (symbol, then day), not the oldest entry.
  if (cache_.size() >= kMaxCachedDays) cache_.erase(cache_.begin());
  cache_[key] = path;
  return path;
}

data::api::Tick SyntheticMarket::tick_at(const SymbolSpec& spec, int64_t step) const {
  const int64_t millis = step * kStepMillis;
  const int64_t day = day_of_second(floor_div(millis, 1000));
  // Index within the UTC+8 day: step minus the step at that day's first second, in 0..172799.
  const int64_t s = step - day_start(day) * kStepsPerSecond;
  const auto path = day_path(spec, day);
  const double tick = spec.price_tick;

  data::api::Tick out;
  out.set_symbol(spec.symbol);
  const float price = on_tick_grid(path->price[s], tick);
  out.set_price(price);
  out.set_open(on_tick_grid(path->price[0], tick));
  out.set_high(on_tick_grid(path->high[s], tick));
  out.set_low(on_tick_grid(path->low[s], tick));
  out.set_cum_volume(path->cum_volume[s]);
  out.set_cum_amount(path->cum_amount[s]);
  // Volume of this single step, recovered from the difference of two cumulative sums.
  const int64_t last_volume = path->cum_volume[s] - (s > 0 ? path->cum_volume[s - 1] : 0);
  out.set_last_volume(static_cast<int32_t>(last_volume));
  out.set_last_amount(static_cast<double>(last_volume) * price);
  out.set_trade_type(last_volume > 0 ? 7 : 0);
  if (spec.sec_type == 4) out.set_cum_position(100000 + path->cum_volume[s] / 1000);
  const uint64_t seed = symbol_seed(spec.symbol);
  // Book levels sit one, two and more ticks away from the last price; their sizes come from
  // per-level streams indexed by the global step, between 100 and 5000.
  for (int level = 0; level < kDepth; ++level) {
    data::api::Quote* q = out.add_quotes();
    q->set_bid_p(static_cast<float>(price - tick * (level + 1)));
    q->set_ask_p(static_cast<float>(price + tick * (level + 1)));
    q->set_bid_v(static_cast<int64_t>(1 + draw(seed, 3 + 2 * level, step) % 50) * 100);
    q->set_ask_v(static_cast<int64_t>(1 + draw(seed, 4 + 2 * level, step) % 50) * 100);
  }
  set_timestamp(out.mutable_created_at(), millis);
  return out;
}

data::api::Bar SyntheticMarket::bar_at(const SymbolSpec& spec, int frequency_seconds, int64_t bob) const {
  const int64_t day = day_of_second(bob);
  const auto path = day_path(spec, day);
  // A 60s bar starting one minute into the day covers steps 120 through 239.
  const int64_t first = (bob - day_start(day)) * kStepsPerSecond;
  const int64_t last = first + frequency_seconds * kStepsPerSecond - 1;
  const double tick = spec.price_tick;

  double high = path->price[first], low = path->price[first];
  for (int64_t s = first; s <= last; ++s) {
    high = std::max(high, path->price[s]);
    low = std::min(low, path->price[s]);
  }
  double pre_close;
  if (first > 0) {
    pre_close = path->price[first - 1];
  } else {
    // The day's first bar takes its pre_close from the previous day's last step, which may build
    // and cache that day's path.
    pre_close = day_path(spec, day - 1)->price[kStepsPerDay - 1];
  }
  const int64_t volume_before = first > 0 ? path->cum_volume[first - 1] : 0;
  const double amount_before = first > 0 ? path->cum_amount[first - 1] : 0;

  data::api::Bar out;
  out.set_symbol(spec.symbol);
  out.set_frequency(frequency_text(frequency_seconds));
  out.set_open(on_tick_grid(path->price[first], tick));
  out.set_close(on_tick_grid(path->price[last], tick));
  out.set_high(on_tick_grid(high, tick));
  out.set_low(on_tick_grid(low, tick));
  out.set_volume(path->cum_volume[last] - volume_before);
  out.set_amount(path->cum_amount[last] - amount_before);
  out.set_pre_close(on_tick_grid(pre_close, tick));
  if (spec.sec_type == 4) out.set_position(100000 + path->cum_volume[last] / 1000);
  out.mutable_bob()->set_seconds(bob);
  out.mutable_eob()->set_seconds(bob + frequency_seconds);
  return out;
}

std::vector<data::api::Bar> SyntheticMarket::bars_between(const SymbolSpec& spec, int frequency_seconds,
                                                          int64_t start, int64_t end, size_t limit) const {
  std::vector<data::api::Bar> bars;
  if (frequency_seconds <= 0) return bars;
  const int64_t f = frequency_seconds;
  // Starts at the bar containing start and keeps only bars ending after it. With f=60, start=90
  // and end=300, it returns the bars beginning at 60, 120, 180 and 240.
  for (int64_t bob = floor_div(start, f) * f; bob + f <= end && bars.size() < limit; bob += f) {
    if (bob + f > start) bars.push_back(bar_at(spec, frequency_seconds, bob));
  }
  return bars;
}

std::vector<data::api::Bar> SyntheticMarket::last_bars(const SymbolSpec& spec, int frequency_seconds,
                                                       int count, int64_t end) const {
  std::vector<data::api::Bar> bars;
  if (frequency_seconds <= 0 || count <= 0) return bars;
  const int64_t f = frequency_seconds;
  // Latest bar that ends at or before end: with end=250 and f=60, this gives 180, which ends at
  // 240.
  const int64_t last_bob = floor_div(end, f) * f - f;
  for (int64_t i = count - 1; i >= 0; --i) bars.push_back(bar_at(spec, frequency_seconds, last_bob - i * f));
  return bars;
}

std::vector<data::api::Tick> SyntheticMarket::ticks_between(const SymbolSpec& spec, int64_t start_ms,
                                                            int64_t end_ms, size_t limit) const {
  std::vector<data::api::Tick> ticks;
  // Rounds start_ms up to a whole step: 1200 ms becomes step 3, which is 1500 ms.
  for (int64_t step = floor_div(start_ms + kStepMillis - 1, kStepMillis);
       step * kStepMillis <= end_ms && ticks.size() < limit; ++step) {
    ticks.push_back(tick_at(spec, step));
  }
  return ticks;
}

std::vector<data::api::Tick> SyntheticMarket::last_ticks(const SymbolSpec& spec, int count,
                                                         int64_t end_ms) const {
  std::vector<data::api::Tick> ticks;
  // Includes the step at or just before end_ms; a negative count yields nothing.
  const int64_t last_step = floor_div(end_ms, kStepMillis);
  for (int64_t i = std::max(count, 0) - 1; i >= 0; --i) ticks.push_back(tick_at(spec, last_step - i));
  return ticks;
}

int SyntheticMarket::frequency_seconds(const std::string& text) {
  if (text.size() < 2) return 0;
  const char unit = text.back();
  const std::string digits = text.substr(0, text.size() - 1);
  // At most six digits keeps n small enough that multiplying by 86400 cannot overflow.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), ::isdigit) || digits.size() > 6)
    return 0;
  const int64_t n = std::stoll(digits);
  const int64_t seconds = unit == 's' ? n : unit == 'm' ? n * 60 : unit == 'd' ? n * kSecondsPerDay : 0;
  // Only frequencies that split a day evenly pass: "1m" gives 60, while "7s" (86400 % 7 ≠ 0) and
  // "2d" (beyond one day) give 0.
  if (seconds <= 0 || seconds > kSecondsPerDay || kSecondsPerDay % seconds != 0) return 0;
  return static_cast<int>(seconds);
}

std::string SyntheticMarket::frequency_text(int seconds) {
  // 60 gives "60s"; only a full day is written as "1d".
  return seconds == kSecondsPerDay ? "1d" : std::to_string(seconds) + "s";
}

bool is_trading_day(int64_t day_start_seconds) {
  const int64_t day = day_of_second(day_start_seconds);
  // Day 0 maps to 4, Thursday. Adding 7 keeps the value non-negative for days before 1970, leaving
  // 0 for Sunday and 6 for Saturday.
  const int64_t weekday = ((day % 7) + 7 + 4) % 7;  // 1970-01-01 was a Thursday (4)
  return weekday != 0 && weekday != 6;
}

std::vector<int64_t> trading_days_between(int64_t first_day_start, int64_t last_day_start) {
  std::vector<int64_t> days;
  // Both ends are inclusive, and each bound is first reduced to its UTC+8 day.
  for (int64_t d = day_of_second(first_day_start); d <= day_of_second(last_day_start); ++d) {
    if (is_trading_day(day_start(d))) days.push_back(day_start(d));
  }
  return days;
}

}  // namespace vxstandin
