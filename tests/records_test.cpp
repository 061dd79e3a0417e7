// Conversion of tick and bar messages into the fixed-layout records, and back.
#include "data.pb.h"
#include "data_convert.h"
#include "message_queue.h"
#include "vxcsdk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A record inside a larger buffer whose guard bytes must stay untouched.
template <typename Record>
struct Guarded {
    // Guard bytes on both sides of the record: a conversion that writes past either end of the
    // record changes them, and guards_intact then fails.
    unsigned char before[64];
    Record record;
    unsigned char after[64];
    // Fills the record too, so a field the conversion never writes reads as 0x5A; a test that then
    // finds zero knows the conversion cleared it.
    Guarded() {
        std::memset(this, 0x5A, sizeof *this);
    }
    // Checks each of the 128 guard bytes. The record's own bytes are not checked.
    bool guards_intact() const {
        for (unsigned char b : before) if (b != 0x5A) return false;
        for (unsigned char b : after) if (b != 0x5A) return false;
        return true;
    }
};

// Compares byte by byte, so padding and unused text bytes count as well; n of zero gives true.
bool all_zero(const void* p, size_t n) {
    const auto* bytes = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) if (bytes[i] != 0) return false;
    return true;
}

// Gives level i the values bid 10+i/100+i and ask 20+i/200+i, so each level can be told apart:
// level 3 has 13, 103, 23, 203.
data::api::Tick tick_with_quotes(int n) {
    data::api::Tick msg;
    for (int i = 0; i < n; ++i) {
        data::api::Quote* q = msg.add_quotes();
        q->set_bid_p(10.0f + i);
        q->set_bid_v(100 + i);
        q->set_ask_p(20.0f + i);
        q->set_ask_v(200 + i);
    }
    return msg;
}

// 12 levels checks the cut at ten, 10 the exact fit, 3 a partial fill and 0 none; taken is
// min(levels, 10), e.g. 12 gives 10 and 3 gives 3.
TEST(TickRecord, QuoteLevelsBeyondTenAreIgnoredAndMissingOnesAreZero) {
    for (int levels : {12, 10, 3, 0}) {
        SCOPED_TRACE(levels);
        Guarded<Tick> g;
        copy_msg_to_tick(tick_with_quotes(levels), g.record);
        const int taken = levels < 10 ? levels : 10;
        for (int i = 0; i < taken; ++i) {
            EXPECT_EQ(g.record.quotes[i].bid_p, 10.0f + i);
            EXPECT_EQ(g.record.quotes[i].bid_v, 100 + i);
            EXPECT_EQ(g.record.quotes[i].ask_p, 20.0f + i);
            EXPECT_EQ(g.record.quotes[i].ask_v, 200 + i);
        }
        // Levels past the message's count start as 0x5A from Guarded, so finding all zero proves
        // the conversion cleared them.
        for (int i = taken; i < 10; ++i) {
            EXPECT_TRUE(all_zero(&g.record.quotes[i], sizeof(Quote))) << "level " << i;
        }
        EXPECT_TRUE(g.guards_intact());
    }
}

TEST(TickRecord, EveryFieldLandsInItsPlace) {
    data::api::Tick msg;
    msg.set_symbol("SHSE.600000");
    msg.set_open(1.5f);
    msg.set_high(2.5f);
    msg.set_low(0.5f);
    msg.set_price(1.75f);
    msg.set_cum_volume(9007199254740993LL);  // not exactly representable: nearest double
    msg.set_cum_amount(12345.5);
    msg.set_cum_position(-7);
    msg.set_last_amount(99.25);
    msg.set_last_volume(300);
    msg.set_trade_type(7);
    msg.mutable_created_at()->set_seconds(1700000000);
    msg.mutable_created_at()->set_nanos(500000000);
    Tick t;
    copy_msg_to_tick(msg, t);
    EXPECT_STREQ(t.symbol, "SHSE.600000");
    EXPECT_EQ(t.open, 1.5f);
    EXPECT_EQ(t.high, 2.5f);
    EXPECT_EQ(t.low, 0.5f);
    EXPECT_EQ(t.price, 1.75f);
    // Compared with the same cast, so the test only needs the conversion to go through double, not
    // to keep the integer exactly.
    EXPECT_EQ(t.cum_volume, static_cast<double>(9007199254740993LL));
    EXPECT_EQ(t.cum_amount, 12345.5);
    EXPECT_EQ(t.cum_position, -7);
    EXPECT_EQ(t.last_amount, 99.25);
    EXPECT_EQ(t.last_volume, 300);
    EXPECT_EQ(t.trade_type, 7);
    // Seconds plus nanos / 1e9: 1700000000 + 500000000 / 1e9 = 1700000000.5.
    EXPECT_EQ(t.created_at, 1700000000.5);
}

TEST(TickRecord, CreatedAtCarriesTheFractionOfNanoseconds) {
    struct Case {
        int64_t seconds;
        int32_t nanos;
        double expected;
    };
    // One nanosecond alone, the largest nanos, and negative seconds are covered; EXPECT_DOUBLE_EQ
    // allows the small rounding of these sums.
    for (const Case& c : {Case{1700000000, 500000000, 1700000000.5}, Case{0, 1, 1e-9},
                          Case{1, 999999999, 1.999999999}, Case{-1, 0, -1.0}}) {
        data::api::Tick msg;
        msg.mutable_created_at()->set_seconds(c.seconds);
        msg.mutable_created_at()->set_nanos(c.nanos);
        Tick t;
        copy_msg_to_tick(msg, t);
        EXPECT_DOUBLE_EQ(t.created_at, c.expected) << c.seconds << "s " << c.nanos << "ns";
    }
}

TEST(TickRecord, EmptyMessageGivesAnAllZeroRecord) {
    Tick t;
    // Prefilled with 0xFF so a byte the conversion skips cannot pass as zero.
    std::memset(&t, 0xFF, sizeof t);
    copy_msg_to_tick(data::api::Tick(), t);
    EXPECT_TRUE(all_zero(&t, sizeof t));
    Bar b;
    std::memset(&b, 0xFF, sizeof b);
    copy_msg_to_bar(data::api::Bar(), b);
    EXPECT_TRUE(all_zero(&b, sizeof b));
}

TEST(Records, LongTextsAreCutAndStayInsideTheirField) {
    struct Case {
        size_t symbol_len;
        size_t frequency_len;
    };
    // The expected values show room for 31 symbol characters and 7 frequency characters plus a
    // NUL: lengths 31/7 just fit, 32/8 are one over, 40/20 far over, and 0/0 are empty.
    for (const Case& c : {Case{31, 7}, Case{32, 8}, Case{40, 20}, Case{0, 0}}) {
        SCOPED_TRACE(c.symbol_len);
        const std::string symbol(c.symbol_len, 'S');
        const std::string frequency(c.frequency_len, 'f');
        data::api::Tick tick_msg;
        tick_msg.set_symbol(symbol);
        tick_msg.set_price(3.0f);
        Guarded<Tick> tick;
        copy_msg_to_tick(tick_msg, tick.record);
        EXPECT_EQ(std::string(tick.record.symbol), symbol.substr(0, 31));
        // The last byte stays NUL even when the text was cut.
        EXPECT_EQ(tick.record.symbol[31], '\0');
        EXPECT_EQ(tick.record.price, 3.0f);  // the field after the symbol is intact
        EXPECT_TRUE(tick.guards_intact());

        data::api::Bar bar_msg;
        bar_msg.set_symbol(symbol);
        bar_msg.set_frequency(frequency);
        Guarded<Bar> bar;
        copy_msg_to_bar(bar_msg, bar.record);
        EXPECT_EQ(std::string(bar.record.symbol), symbol.substr(0, 31));
        EXPECT_EQ(std::string(bar.record.frequency), frequency.substr(0, 7));
        EXPECT_EQ(bar.record.frequency[7], '\0');
        EXPECT_TRUE(bar.guards_intact());
    }
}

TEST(BarRecord, EveryFieldLandsInItsPlaceAndTimesAreWholeSeconds) {
    data::api::Bar msg;
    msg.set_symbol("SZSE.000001");
    msg.set_frequency("60s");
    msg.set_open(1.0f);
    msg.set_high(4.0f);
    msg.set_low(0.5f);
    msg.set_close(2.0f);
    msg.set_volume(5000);
    msg.set_amount(10000.5);
    msg.set_position(42);
    msg.set_pre_close(1.25f);
    msg.mutable_bob()->set_seconds(1700000000);
    // The nanos are dropped, not rounded: bob is 1700000000.0 and not 1700000001.0.
    msg.mutable_bob()->set_nanos(999999999);
    msg.mutable_eob()->set_seconds(1700000060);
    Bar b;
    copy_msg_to_bar(msg, b);
    EXPECT_STREQ(b.symbol, "SZSE.000001");
    EXPECT_STREQ(b.frequency, "60s");
    EXPECT_EQ(b.open, 1.0f);
    EXPECT_EQ(b.close, 2.0f);
    EXPECT_EQ(b.high, 4.0f);
    EXPECT_EQ(b.low, 0.5f);
    // The integer volume comes back as a double.
    EXPECT_EQ(b.volume, 5000.0);
    EXPECT_EQ(b.amount, 10000.5);
    EXPECT_EQ(b.pre_close, 1.25f);
    EXPECT_EQ(b.position, 42);
    EXPECT_EQ(b.bob, 1700000000.0);
    EXPECT_EQ(b.eob, 1700000060.0);
}

TEST(Records, ReverseConversionsCarryTheValuesBack) {
    data::api::Tick msg = tick_with_quotes(10);
    msg.set_symbol("SHSE.600000");
    msg.set_price(5.5f);
    msg.set_cum_volume(77);
    msg.mutable_created_at()->set_seconds(1700000000);
    msg.mutable_created_at()->set_nanos(250000000);
    Tick t;
    copy_msg_to_tick(msg, t);
    data::api::Tick back;
    copy_tick_to_msg(t, back);
    EXPECT_EQ(back.symbol(), "SHSE.600000");
    EXPECT_EQ(back.price(), 5.5f);
    EXPECT_EQ(back.cum_volume(), 77);
    EXPECT_EQ(back.created_at().seconds(), 1700000000);
    EXPECT_EQ(back.created_at().nanos(), 250000000);
    // Ten levels go in and only five come out, so quotes(4) is the last, with ask_v 200 + 4.
    ASSERT_EQ(back.quotes_size(), 5);  // five levels go back
    EXPECT_EQ(back.quotes(4).ask_v(), 204);

    Bar b;
    std::memset(&b, 0, sizeof b);
    std::strcpy(b.symbol, "SZSE.000001");
    std::strcpy(b.frequency, "1d");
    // 12.9 and .7 test the conversion back to integers: volume becomes 12 and bob's seconds
    // 1700000000, truncated, not rounded.
    b.volume = 12.9;
    b.bob = 1700000000.7;
    data::api::Bar bar_back;
    copy_bar_to_msg(b, bar_back);
    EXPECT_EQ(bar_back.symbol(), "SZSE.000001");
    EXPECT_EQ(bar_back.frequency(), "1d");
    EXPECT_EQ(bar_back.volume(), 12);
    EXPECT_EQ(bar_back.bob().seconds(), 1700000000);
}

TEST(Records, MqttPayloadBecomesARecordEvent) {
    data::api::Bar msg;
    msg.set_symbol("SZSE.000001");
    const std::string bytes = msg.SerializeAsString();
    MQTTAsync_message mqtt = MQTTAsync_message_initializer;
    mqtt.payload = const_cast<char*>(bytes.data());
    mqtt.payloadlen = static_cast<int>(bytes.size());
    CLiveMessage event;
    ASSERT_TRUE(convert_mqtt_message_to_bar(&mqtt, event));
    EXPECT_EQ(event.len, 104);
    EXPECT_STREQ(static_cast<Bar*>(event.data)->symbol, "SZSE.000001");
    // The event holds a payload of its own that must be released after use.
    release_message_payload(event);

    // A payload that does not parse makes the conversion return false and leaves the event's data
    // null and its len zero.
    const std::string garbage = "\xff\xff";
    mqtt.payload = const_cast<char*>(garbage.data());
    mqtt.payloadlen = 2;
    CLiveMessage untouched;
    EXPECT_FALSE(convert_mqtt_message_to_tick(&mqtt, untouched));
    EXPECT_EQ(untouched.data, nullptr);
    EXPECT_EQ(untouched.len, 0);
}

// With n of 4 only "abc" is written and dst[3] keeps its '#'; with n of 8 and "ab" only two bytes
// are written, so no NUL follows them.
TEST(Records, StrcpyMaxCopiesAtMostNMinusOneBytesWithoutNul) {
    char dst[8];
    std::memset(dst, '#', sizeof dst);
    strcpy_max(dst, 4, "abcdef");
    EXPECT_EQ(std::string(dst, 8), "abc#####");
    std::memset(dst, '#', sizeof dst);
    strcpy_max(dst, 8, "ab");
    EXPECT_EQ(std::string(dst, 8), "ab######");
}

}  // namespace
