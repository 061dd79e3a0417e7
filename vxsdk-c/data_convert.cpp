/*
 * Converts market-data protobuf messages to and from the fixed-layout Tick and Bar records.
 * Message-to-record conversions zero the record first, so anything the message lacks reads as
 * zero. Record-to-message conversions bound each fixed text field with strnlen and pass doubles
 * bound for integer fields through to_int64. The MQTT entry points parse the payload, fill a
 * record on the stack, copy it into a block from MallocBuffer and point the event at it, catching
 * every exception so none leaves them.
 */
#include "data_convert.h"

#include "data.pb.h"
#include "vxcsdk.h"

#include <MQTTAsync.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>


namespace {

// Copies text into a fixed field of size n: at most n-1 bytes, the rest zero.
template <size_t N>
void copy_text(char (&field)[N], const std::string& text) {
    // Example: N = 32 and a 40-byte text copy 31 bytes and zero the last one; a 5-byte text copies
    // 5 and zeroes the other 27, so the field is always NUL-terminated.
    const size_t n = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), n);
    std::memset(field + n, 0, N - n);
}

// Truncates toward zero; NaN gives 0 and values outside int64 the nearest limit.
int64_t to_int64(double value) {
    // NaN is the only value not equal to itself.
    if (!(value == value)) return 0;
    // The literal rounds to 2^63 as a double, so this catches every value too large for int64. The
    // lower bound, -2^63, is exact, and it maps to INT64_MIN, which is the same value.
    if (value >= 9223372036854775807.0) return INT64_MAX;
    if (value <= -9223372036854775808.0) return INT64_MIN;
    // Truncates toward zero: -2.7 gives -2.
    return static_cast<int64_t>(value);
}

void copy_quote(const data::api::Quote& from, Quote& to) {
    to.bid_p = from.bid_p();
    to.bid_v = from.bid_v();
    to.ask_p = from.ask_p();
    to.ask_v = from.ask_v();
}

template <typename Record, typename Message, typename Convert>
bool convert_mqtt_message_to_record(MQTTAsync_message* message, CLiveMessage& event,
                                    Convert convert) {
    // A negative length, or a null payload with a non-zero length, is rejected. A zero length with
    // a null payload parses as an empty message, whose fields all read as defaults.
    if (message == nullptr || message->payloadlen < 0 ||
        (message->payloadlen > 0 && message->payload == nullptr)) {
        return false;
    }
    Message parsed;
    // Parsing comes before MallocBuffer, so a payload that fails to parse takes no block.
    if (!parsed.ParseFromArray(message->payload, message->payloadlen)) return false;
    Record record;
    convert(parsed, record);
    void* block = MallocBuffer();
    if (block == nullptr) return false;
    std::memcpy(block, &record, sizeof record);
    // The event is written only after every step succeeded, so on failure it is untouched.
    event.data = block;
    event.len = static_cast<int>(sizeof record);
    event.own_block = false;
    return true;
}

}  // namespace

void copy_msg_to_tick(const data::api::Tick& msg, Tick& tick) {
    std::memset(&tick, 0, sizeof tick);
    copy_text(tick.symbol, msg.symbol());
    if (msg.has_created_at()) {
        // Example: 1 second and 500000000 nanos give 1.5.
        tick.created_at = static_cast<double>(msg.created_at().seconds()) +
                          static_cast<double>(msg.created_at().nanos()) / 1000000000.0;
    }
    tick.price = msg.price();
    tick.open = msg.open();
    tick.high = msg.high();
    tick.low = msg.low();
    // Levels beyond DEPTH_OF_QUOTE are dropped. Missing levels keep the zeros from the memset.
    const int levels = std::min(msg.quotes_size(), static_cast<int>(DEPTH_OF_QUOTE));
    for (int i = 0; i < levels; ++i) copy_quote(msg.quotes(i), tick.quotes[i]);
    tick.cum_volume = static_cast<double>(msg.cum_volume());
    tick.cum_amount = msg.cum_amount();
    tick.cum_position = msg.cum_position();
    tick.last_amount = msg.last_amount();
    tick.last_volume = msg.last_volume();
    tick.trade_type = msg.trade_type();
}

void copy_msg_to_bar(const data::api::Bar& msg, Bar& bar) {
    std::memset(&bar, 0, sizeof bar);
    copy_text(bar.symbol, msg.symbol());
    if (msg.has_bob()) bar.bob = static_cast<double>(msg.bob().seconds());
    if (msg.has_eob()) bar.eob = static_cast<double>(msg.eob().seconds());
    copy_text(bar.frequency, msg.frequency());
    bar.open = msg.open();
    bar.close = msg.close();
    bar.high = msg.high();
    bar.low = msg.low();
    bar.volume = static_cast<double>(msg.volume());
    bar.amount = msg.amount();
    bar.pre_close = msg.pre_close();
    bar.position = msg.position();
}

void copy_tick_to_msg(const Tick& tick, data::api::Tick& msg) {
    msg.set_symbol(std::string(tick.symbol, strnlen(tick.symbol, sizeof tick.symbol)));
    msg.set_open(tick.open);
    msg.set_high(tick.high);
    msg.set_low(tick.low);
    msg.set_price(tick.price);
    // Appends to whatever quotes msg already holds. A cleared msg receives exactly five levels.
    for (int i = 0; i < 5; ++i) {
        data::api::Quote* quote = msg.add_quotes();
        quote->set_bid_p(tick.quotes[i].bid_p);
        quote->set_bid_v(tick.quotes[i].bid_v);
        quote->set_ask_p(tick.quotes[i].ask_p);
        quote->set_ask_v(tick.quotes[i].ask_v);
    }
    msg.set_cum_volume(to_int64(tick.cum_volume));
    msg.set_cum_amount(tick.cum_amount);
    msg.set_cum_position(tick.cum_position);
    const int64_t seconds = to_int64(tick.created_at);
    msg.mutable_created_at()->set_seconds(seconds);
    msg.mutable_created_at()->set_nanos(
        static_cast<int32_t>(to_int64((tick.created_at - static_cast<double>(seconds)) * 1e9)));
    msg.set_last_amount(tick.last_amount);
    msg.set_last_volume(tick.last_volume);
    msg.set_trade_type(tick.trade_type);
}

void copy_bar_to_msg(const Bar& bar, data::api::Bar& msg) {
    msg.set_symbol(std::string(bar.symbol, strnlen(bar.symbol, sizeof bar.symbol)));
    msg.set_frequency(std::string(bar.frequency, strnlen(bar.frequency, sizeof bar.frequency)));
    msg.set_open(bar.open);
    msg.set_high(bar.high);
    msg.set_low(bar.low);
    msg.set_close(bar.close);
    msg.set_volume(to_int64(bar.volume));
    msg.set_amount(bar.amount);
    msg.set_position(bar.position);
    msg.set_pre_close(bar.pre_close);
    msg.mutable_bob()->set_seconds(to_int64(bar.bob));
    msg.mutable_eob()->set_seconds(to_int64(bar.eob));
}

bool convert_mqtt_message_to_tick(MQTTAsync_message* message, CLiveMessage& event) {
    // Any exception from parsing or allocation becomes false, so no exception leaves the function.
    try {
        return convert_mqtt_message_to_record<Tick, data::api::Tick>(message, event,
                                                                     copy_msg_to_tick);
    } catch (...) {
        return false;
    }
}

bool convert_mqtt_message_to_bar(MQTTAsync_message* message, CLiveMessage& event) {
    try {
        return convert_mqtt_message_to_record<Bar, data::api::Bar>(message, event,
                                                                   copy_msg_to_bar);
    } catch (...) {
        return false;
    }
}

void strcpy_max(char* dst, int n, const char* src) {
    if (dst == nullptr || src == nullptr || n <= 0) return;
    const size_t limit = static_cast<size_t>(n - 1);
    // strnlen reads at most n-1 bytes of src; with n = 1 nothing is copied. dst receives no NUL.
    std::memcpy(dst, src, strnlen(src, limit));
}
