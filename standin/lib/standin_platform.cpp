#include "standin_platform.h"

#include <chrono>
#include <sstream>

#include "fundamental.service.pb.h"
#include "history.service.pb.h"
#include "mqtt_publisher.h"
#include "time_convert.h"

namespace vxstandin {
namespace {

// Caps shared by all symbols of one reply: each symbol gets only the room the earlier symbols
// left, so a long first symbol can leave later ones with nothing.
constexpr size_t kMaxTicksPerReply = 20000;
constexpr size_t kMaxBarsPerReply = 20000;
constexpr int64_t kSecondsPerDay = 86400;

int64_t now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Splits at commas and trims spaces (not tabs) at both ends. Items that are empty or all spaces
// are dropped, so " A, ,B" gives two items and an empty text gives none.
std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    const auto first = item.find_first_not_of(' ');
    const auto last = item.find_last_not_of(' ');
    if (first != std::string::npos) items.push_back(item.substr(first, last - first + 1));
  }
  return items;
}

// Seconds since 1970 of a "YYYY-MM-DD[ hh:mm:ss]" text in UTC+8, or
// `fallback` when the text is empty or does not parse.
int64_t parse_time(const std::string& text, int64_t fallback) {
  if (text.empty()) return fallback;
  // Text of ten characters or fewer is taken as a date alone and gets midnight appended, so
  // "YYYY-MM-DD" parses as the start of that day.
  const std::string full = text.size() <= 10 ? text + " 00:00:00" : text;
  if (!isDateTime(full.c_str())) return fallback;
  return strtime2utc(full.c_str());
}

// Text before the first dot; a symbol with no dot is returned whole, since find gives npos.
std::string exchange_of(const std::string& symbol) { return symbol.substr(0, symbol.find('.')); }

void set_day(google::protobuf::Timestamp* ts, int64_t day_start) { ts->set_seconds(day_start); }

grpc::Status invalid(const std::string& what) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, what);
}

}  // namespace

// Bar lengths in seconds that publish_loop pushes live, each at its own boundary.
const std::vector<int>& StandinPlatform::live_bar_frequencies() {
  static const std::vector<int> frequencies = {15, 60};
  return frequencies;
}

StandinPlatform::StandinPlatform(std::string token) : token_(std::move(token)) {
  install_history_handlers();
  install_fundamental_handlers();
}

StandinPlatform::~StandinPlatform() { stop(); }

bool StandinPlatform::start(int grpc_port) {
  // The broker knows users by name: admit the identities of the flat and the
  // class interface, each with the token as its password.
  broker_.allow_library(token_);
  broker_.allow_library(token_, "sdk-lang=c++|sdk-version=3.0.6|sdk-arch=64|sdk-os=linux-x86_64");
  // The broker starts first because its address is announced below and the publisher connects to
  // its port.
  if (!broker_.start()) return false;
  // The gate goes in before the server listens, so no call, discovery included, is ever answered
  // without the token.
  server_.require_token(token_);
  // A failed server start also stops the broker, so start() leaves nothing running when it returns
  // false.
  if (!server_.start(grpc_port)) {
    broker_.stop();
    return false;
  }
  // Overrides the self-address that start() gave this name, so discovery sends live subscribers to
  // the broker.
  server_.set_service_address("ds-live-sub", broker_.address());
  // Set before the thread starts, or the loop would see false and return at once.
  publishing_ = true;
  publisher_ = std::thread([this] { publish_loop(); });
  return true;
}

// The loop checks the flag after sleeps of at most 200 ms, so the join waits briefly. A second
// call finds the thread unjoinable and only stops the server and broker again.
void StandinPlatform::stop() {
  publishing_ = false;
  if (publisher_.joinable()) publisher_.join();
  server_.stop();
  broker_.stop();
}

void StandinPlatform::install_history_handlers() {
  using namespace history::api;
  // Handlers run on a thread of their own per call and may read the market concurrently; they get
  // only const access through this pointer.
  const SyntheticMarket* market = &market_;

  server_.set_handler(method::kGetCurrentTicks,
      typed_handler<GetCurrentTicksReq, data::api::Ticks>(
          [market](const GetCurrentTicksReq& req, data::api::Ticks* out, const RecordedCall&) {
            // Same step numbering as publish_loop, so a current tick equals the one published for
            // this step.
            const int64_t step = now_millis() / SyntheticMarket::kStepMillis;
            for (const auto& symbol : split_list(req.symbols()))
              if (const SymbolSpec* spec = market->find(symbol)) *out->add_data() = market->tick_at(*spec, step);
            return grpc::Status::OK;
          }));

  server_.set_handler(method::kGetHistoryTicks,
      typed_handler<GetHistoryTicksReq, data::api::Ticks>(
          [market](const GetHistoryTicksReq& req, data::api::Ticks* out, const RecordedCall&) {
            const int64_t now = now_millis();
            // Request times are seconds and are scaled to milliseconds, and the end is clamped to
            // now. With no times given, end is the current second and start is 60 seconds earlier.
            const int64_t end = std::min(parse_time(req.end_time(), now / 1000) * 1000, now);
            const int64_t start = parse_time(req.start_time(), end / 1000 - 60) * 1000;
            for (const auto& symbol : split_list(req.symbols())) {
              const SymbolSpec* spec = market->find(symbol);
              if (!spec) continue;
              // Remaining room in the shared cap; it is zero once earlier symbols filled the
              // reply.
              const size_t room = kMaxTicksPerReply - static_cast<size_t>(out->data_size());
              for (auto& tick : market->ticks_between(*spec, start, end, room)) *out->add_data() = std::move(tick);
            }
            return grpc::Status::OK;
          }));

  server_.set_handler(method::kGetHistoryBars,
      typed_handler<GetHistoryBarsReq, data::api::Bars>(
          [market](const GetHistoryBarsReq& req, data::api::Bars* out, const RecordedCall&) {
            const int frequency = SyntheticMarket::frequency_seconds(req.frequency());
            // frequency_seconds gives 0 for text it does not know, and the call then ends with
            // INVALID_ARGUMENT.
            if (frequency == 0) return invalid("unknown frequency " + req.frequency());
            const int64_t now = now_millis() / 1000;
            const int64_t end = std::min(parse_time(req.end_time(), now), now);
            // Bars work in seconds; with no start given, the range is the day before end.
            const int64_t start = parse_time(req.start_time(), end - kSecondsPerDay);
            for (const auto& symbol : split_list(req.symbols())) {
              const SymbolSpec* spec = market->find(symbol);
              if (!spec) continue;
              const size_t room = kMaxBarsPerReply - static_cast<size_t>(out->data_size());
              for (auto& bar : market->bars_between(*spec, frequency, start, end, room)) *out->add_data() = std::move(bar);
            }
            return grpc::Status::OK;
          }));

  server_.set_handler(method::kGetHistoryTicksN,
      typed_handler<GetHistoryTicksNReq, data::api::Ticks>(
          [market](const GetHistoryTicksNReq& req, data::api::Ticks* out, const RecordedCall&) {
            const SymbolSpec* spec = market->find(req.symbol());
            // An unknown symbol answers OK with no data, not an error.
            if (!spec) return grpc::Status::OK;
            const int64_t now = now_millis();
            const int64_t end = std::min(parse_time(req.end_time(), now / 1000) * 1000, now);
            // The requested count is clipped to the same cap as range queries.
            const int count = std::min<int>(req.count(), kMaxTicksPerReply);
            for (auto& tick : market->last_ticks(*spec, count, end)) *out->add_data() = std::move(tick);
            return grpc::Status::OK;
          }));

  server_.set_handler(method::kGetHistoryBarsN,
      typed_handler<GetHistoryBarsNReq, data::api::Bars>(
          [market](const GetHistoryBarsNReq& req, data::api::Bars* out, const RecordedCall&) {
            const int frequency = SyntheticMarket::frequency_seconds(req.frequency());
            if (frequency == 0) return invalid("unknown frequency " + req.frequency());
            const SymbolSpec* spec = market->find(req.symbol());
            if (!spec) return grpc::Status::OK;
            const int64_t now = now_millis() / 1000;
            const int64_t end = std::min(parse_time(req.end_time(), now), now);
            const int count = std::min<int>(req.count(), kMaxBarsPerReply);
            for (auto& bar : market->last_bars(*spec, frequency, count, end)) *out->add_data() = std::move(bar);
            return grpc::Status::OK;
          }));
}

void StandinPlatform::install_fundamental_handlers() {
  using namespace fundamental::api;
  const SyntheticMarket* market = &market_;

  // sec_id is the text after the first dot. Name and abbreviation share spec.name, and every
  // instrument gets the same listed date.
  auto fill_info = [](const SymbolSpec& spec, data::api::InstrumentInfo* info) {
    info->set_symbol(spec.symbol);
    info->set_sec_type(spec.sec_type);
    info->set_exchange(exchange_of(spec.symbol));
    info->set_sec_id(spec.symbol.substr(spec.symbol.find('.') + 1));
    info->set_sec_name(spec.name);
    info->set_sec_abbr(spec.name);
    info->set_price_tick(spec.price_tick);
    info->mutable_listed_date()->set_seconds(946656000);  // 2000-01-01 00:00:00 UTC+8
  };
  // An empty symbol or exchange list puts no limit on that side, and a spec must pass both
  // filters. Results follow universe order, not request order, and point into the universe.
  auto selected = [market](const std::string& symbols, const std::string& exchanges) {
    const auto wanted_symbols = split_list(symbols);
    const auto wanted_exchanges = split_list(exchanges);
    std::vector<const SymbolSpec*> specs;
    for (const auto& spec : market->universe()) {
      const bool symbol_ok = wanted_symbols.empty() ||
          std::find(wanted_symbols.begin(), wanted_symbols.end(), spec.symbol) != wanted_symbols.end();
      const bool exchange_ok = wanted_exchanges.empty() ||
          std::find(wanted_exchanges.begin(), wanted_exchanges.end(), exchange_of(spec.symbol)) !=
              wanted_exchanges.end();
      if (symbol_ok && exchange_ok) specs.push_back(&spec);
    }
    return specs;
  };

  server_.set_handler(method::kGetInstrumentInfos,
      typed_handler<GetInstrumentInfosReq, data::api::InstrumentInfos>(
          [=](const GetInstrumentInfosReq& req, data::api::InstrumentInfos* out, const RecordedCall&) {
            for (const SymbolSpec* spec : selected(req.symbols(), req.exchanges())) fill_info(*spec, out->add_data());
            return grpc::Status::OK;
          }));

  server_.set_handler(method::kGetInstruments,
      typed_handler<GetInstrumentsReq, data::api::Instruments>(
          [=](const GetInstrumentsReq& req, data::api::Instruments* out, const RecordedCall&) {
            const int64_t now = now_millis() / 1000;
            for (const SymbolSpec* spec : selected(req.symbols(), req.exchanges())) {
              data::api::Instrument* instrument = out->add_data();
              // Today's day bar, keyed by the start of the current day, supplies pre_close. The
              // limits are pre_close plus and minus ten percent.
              const data::api::Bar day_bar = market->bar_at(*spec, kSecondsPerDay, get_date_from_datetime(now));
              instrument->set_symbol(spec->symbol);
              instrument->set_sec_level(1);
              // sec_type 4 gets multiplier 300 and margin ratio 0.12, and every other type gets 1
              // and 1.
              instrument->set_multiplier(spec->sec_type == 4 ? 300 : 1);
              instrument->set_margin_ratio(spec->sec_type == 4 ? 0.12 : 1);
              instrument->set_pre_close(day_bar.pre_close());
              instrument->set_upper_limit(day_bar.pre_close() * 1.1);
              instrument->set_lower_limit(day_bar.pre_close() * 0.9);
              instrument->set_adj_factor(1);
              fill_info(*spec, instrument->mutable_info());
              instrument->mutable_created_at()->set_seconds(get_date_from_datetime(now));
            }
            return grpc::Status::OK;
          }));

  server_.set_handler(method::kGetFuzzyMatchInstrumentInfos,
      typed_handler<GetFuzzyMatchInstrumentInfosReq, data::api::InstrumentInfos>(
          [=](const GetFuzzyMatchInstrumentInfosReq& req, data::api::InstrumentInfos* out, const RecordedCall&) {
            for (const auto& spec : market->universe()) {
              // A count of zero or less means no limit. An empty match field matches every symbol,
              // because find("") returns 0.
              if (req.count() > 0 && out->data_size() >= req.count()) break;
              if (spec.symbol.find(req.fuzzy_match_field()) != std::string::npos ||
                  spec.name.find(req.fuzzy_match_field()) != std::string::npos)
                fill_info(spec, out->add_data());
            }
            return grpc::Status::OK;
          }));

  server_.set_handler(method::kGetTradingDates,
      typed_handler<GetTradingDatesReq, GetTradingDatesRsp>(
          [](const GetTradingDatesReq& req, GetTradingDatesRsp* out, const RecordedCall&) {
            // -1 marks a date that is empty or does not parse.
            const int64_t first = parse_time(req.start_date(), -1);
            const int64_t last = parse_time(req.end_date(), -1);
            if (first == -1 || last == -1) return invalid("start_date and end_date are YYYY-MM-DD");
            // Ranges longer than 3660 days are refused. A reversed range passes this check and
            // goes on to trading_days_between.
            if (last - first > 3660 * kSecondsPerDay) return invalid("range longer than ten years");
            for (int64_t day : trading_days_between(first, last)) set_day(out->add_dates(), day);
            return grpc::Status::OK;
          }));

  // Steps one day before checking, so the given date is never returned even when it is a trading
  // day. It keeps stepping in the same direction until is_trading_day holds.
  auto step_trading_day = [](const std::string& date, int direction, google::protobuf::Timestamp* out) {
    int64_t day = parse_time(date, -1);
    if (day == -1) return invalid("date is YYYY-MM-DD");
    do {
      day += direction * kSecondsPerDay;
    } while (!is_trading_day(day));
    set_day(out, day);
    return grpc::Status::OK;
  };
  server_.set_handler(method::kGetPreviousTradingDate,
      typed_handler<GetPreviousTradingDateReq, GetPreviousTradingDateRsp>(
          [=](const GetPreviousTradingDateReq& req, GetPreviousTradingDateRsp* out, const RecordedCall&) {
            return step_trading_day(req.date(), -1, out->mutable_date());
          }));
  server_.set_handler(method::kGetNextTradingDate,
      typed_handler<GetNextTradingDateReq, GetNextTradingDateRsp>(
          [=](const GetNextTradingDateReq& req, GetNextTradingDateRsp* out, const RecordedCall&) {
            return step_trading_day(req.date(), +1, out->mutable_date());
          }));
}

// Publishes one tick per symbol every step and, at each bar boundary, the bar
// that just ended, on the library's topics. The published messages are the
// ones the history service answers for the same times.
void StandinPlatform::publish_loop() {
  // The publisher lives on this thread only; a failed connect is retried every 200 ms until it
  // succeeds or stop() clears the flag.
  MqttPublisher publisher;
  const int broker_port = broker_.port();
  // Starts at the current step, so the first publish is for the next step boundary.
  int64_t step = now_millis() / SyntheticMarket::kStepMillis;
  while (publishing_) {
    if (!publisher.connected() &&
        !publisher.connect(broker_port, broker_.publisher_user(), broker_.publisher_password(),
                           "vx-standin-publisher")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    // Sleeps at most 100 ms at a time, so a cleared flag is noticed soon even when kStepMillis is
    // long.
    const int64_t wait = (step + 1) * SyntheticMarket::kStepMillis - now_millis();
    if (wait > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(wait, 100)));
      continue;
    }
    // Advances one step per pass. A thread that fell behind publishes each missed step in turn
    // without waiting.
    ++step;
    const int64_t second = step * SyntheticMarket::kStepMillis / 1000;
    // Bars go out only on steps that fall on a whole second divisible by the frequency. For
    // frequency 15 at second 30, the bar starting at second 15, the one that just ended, is
    // published.
    const bool on_second = step * SyntheticMarket::kStepMillis % 1000 == 0;
    bool ok = true;
    for (const auto& spec : market_.universe()) {
      const std::string exchange = exchange_of(spec.symbol);
      const std::string code = spec.symbol.substr(spec.symbol.find('.') + 1);
      // Topics read "pb/data.api.Tick/<exchange>/<code>". After one failed publish, the rest of
      // this step is skipped by the short-circuit.
      ok = ok && publisher.publish("pb/data.api.Tick/" + exchange + "/" + code,
                                   market_.tick_at(spec, step).SerializeAsString());
      ++published_;
      for (int frequency : live_bar_frequencies()) {
        if (!on_second || second % frequency != 0) continue;
        ok = ok && publisher.publish("pb/data.api.Bar/" + std::to_string(frequency) + "s/" + exchange + "/" + code,
                                     market_.bar_at(spec, frequency, second - frequency).SerializeAsString());
        ++published_;
      }
    }
    // Dropping the connection makes the next pass reconnect; the failed step is not published
    // again.
    if (!ok) publisher.disconnect();
  }
}

}  // namespace vxstandin
