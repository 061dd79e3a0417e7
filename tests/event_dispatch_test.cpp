// What each callback receives for each kind of event, depending on which
// callbacks are set.
#include "data.pb.h"
#include "data_convert.h"
#include "message_queue.h"
#include "vxcsdk.h"
#include "vxdata_csdk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// One recorded callback invocation. The payload is copied at once, so the recorded bytes stay
// valid after the callback returns.
struct Call {
    std::string callback;  // "pb" or "c"
    std::string type;
    std::string bytes;
    int len;
    bool operator==(const Call& o) const {
        return callback == o.callback && type == o.type && bytes == o.bytes && len == o.len;
    }
};

std::ostream& operator<<(std::ostream& out, const Call& c) {
    return out << "{" << c.callback << ", " << c.type << ", " << c.bytes.size() << " bytes, len "
               << c.len << "}";
}

// Global because the callbacks are plain function pointers with no context argument.
std::vector<Call> g_calls;

// A zero or negative length gives an empty string without reading data, which may then be null.
std::string copy_bytes(const void* data, int len) {
    return len > 0 ? std::string(static_cast<const char*>(data), static_cast<size_t>(len)) : "";
}

void pb_callback(const char* type, void* data, int len) {
    g_calls.push_back({"pb", type, copy_bytes(data, len), len});
}

void c_callback(const char* type, void* data, int len) {
    g_calls.push_back({"c", type, copy_bytes(data, len), len});
}

// Pops with a zero wait until the queue reports non-zero, releasing each payload. Leftover events
// therefore never reach a later vxi_poll, and their blocks go back to the pool.
void drain_queue() {
    CLiveMessage msg;
    while (g_message_queue.pop_front(msg, 0) == 0) release_message_payload(msg);
}

std::string sample_tick_bytes() {
    data::api::Tick tick;
    tick.set_symbol("SHSE.600000");
    tick.set_price(10.5f);
    tick.set_cum_volume(1234);
    tick.add_quotes()->set_bid_p(10.4f);
    tick.mutable_created_at()->set_seconds(1700000000);
    return tick.SerializeAsString();
}

std::string sample_bar_bytes() {
    data::api::Bar bar;
    bar.set_symbol("SZSE.000001");
    bar.set_frequency("60s");
    bar.set_close(8.25f);
    bar.mutable_eob()->set_seconds(1700000060);
    return bar.SerializeAsString();
}

// Builds by hand the record expected for sample_tick_bytes: zeroed first so that unset fields and
// padding compare equal as bytes, then filled with the same values. The parsed message is only
// checked to parse.
std::string tick_record_bytes(const std::string& message) {
    data::api::Tick parsed;
    EXPECT_TRUE(parsed.ParseFromString(message));
    Tick record;
    std::memset(&record, 0, sizeof record);
    std::strcpy(record.symbol, "SHSE.600000");
    record.price = 10.5f;
    record.cum_volume = 1234;
    record.quotes[0].bid_p = 10.4f;
    record.created_at = 1700000000;
    return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

// The expected record for sample_bar_bytes, built the same way.
std::string bar_record_bytes() {
    Bar record;
    std::memset(&record, 0, sizeof record);
    std::strcpy(record.symbol, "SZSE.000001");
    std::strcpy(record.frequency, "60s");
    record.close = 8.25f;
    record.eob = 1700000060;
    return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

// Four bytes that the table expects to fail parsing as a Tick or a Bar.
const std::string kNotAMessage = "\xff\xff\xff\xff";

struct Case {
    const char* name;
    const char* type;
    std::string payload;
    bool live;  // posted like live data rather than as a text event
    bool pb_set;
    bool c_set;
    std::vector<Call> expected;
};

// For a live Tick or Bar, the protobuf callback gets the raw bytes and the C callback gets a fixed
// record: 416 bytes for a Tick, 104 for a Bar. A type that only begins with the Tick type goes raw
// to both callbacks. An unparsable Bar reaches only the protobuf callback, an unparsable Tick
// gives no C call, and an empty Tick gives an all-zero record. Connected, disconnected, error and
// timer events reach each set callback unchanged.
std::vector<Case> dispatch_table() {
    const std::string tick = sample_tick_bytes();
    const std::string bar = sample_bar_bytes();
    const std::string tick_record = tick_record_bytes(tick);
    const std::string bar_record = bar_record_bytes();
    const int tick_len = static_cast<int>(tick.size());
    const int bar_len = static_cast<int>(bar.size());
    // Builds the code, a bar, then the library's own text for that code.
    const std::string error = std::string("1200|") + vxi_strerror(1200);
    const int error_len = static_cast<int>(error.size());
    return {
        {"tick, both callbacks", "data.api.Tick", tick, true, true, true,
         {{"pb", "data.api.Tick", tick, tick_len}, {"c", "data.api.Tick", tick_record, 416}}},
        {"tick, C callback only", "data.api.Tick", tick, true, false, true,
         {{"c", "data.api.Tick", tick_record, 416}}},
        {"tick, protobuf callback only", "data.api.Tick", tick, true, true, false,
         {{"pb", "data.api.Tick", tick, tick_len}}},
        {"tick, no callback", "data.api.Tick", tick, true, false, false, {}},
        {"bar, both callbacks", "data.api.Bar", bar, true, true, true,
         {{"pb", "data.api.Bar", bar, bar_len}, {"c", "data.api.Bar", bar_record, 104}}},
        {"type only starting with the tick type is passed raw", "data.api.TickExtra", tick, true,
         true, true,
         {{"pb", "data.api.TickExtra", tick, tick_len}, {"c", "data.api.TickExtra", tick, tick_len}}},
        {"bar that does not parse reaches the protobuf callback only", "data.api.Bar",
         kNotAMessage, true, true, true, {{"pb", "data.api.Bar", kNotAMessage, 4}}},
        {"tick that does not parse gives no C call", "data.api.Tick", kNotAMessage, true, false,
         true, {}},
        {"empty tick is an all-zero record", "data.api.Tick", "", true, false, true,
         {{"c", "data.api.Tick", std::string(416, '\0'), 416}}},
        {"connected has length 0", "md-connected", "", false, true, true,
         {{"pb", "md-connected", "", 0}, {"c", "md-connected", "", 0}}},
        {"disconnected has length 0", "md-disconnected", "", false, true, true,
         {{"pb", "md-disconnected", "", 0}, {"c", "md-disconnected", "", 0}}},
        {"error payload is code bar text", "error", error, false, true, true,
         {{"pb", "error", error, error_len}, {"c", "error", error, error_len}}},
        {"timer payload is passed as is", "timer", "1000|1700000000", false, false, true,
         {{"c", "timer", "1000|1700000000", 15}}},
    };
}

TEST(EventDispatch, EachCallbackReceivesWhatTheEventTableSays) {
    for (const Case& c : dispatch_table()) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty queue and an empty record of calls.
        drain_queue();
        g_calls.clear();
        vxi_set_event_callback_pb(c.pb_set ? pb_callback : nullptr);
        vxi_set_event_callback(c.c_set ? c_callback : nullptr);
        const int len = static_cast<int>(c.payload.size());
        // Live payloads take the tick and bar path; the other events are posted as single
        // messages.
        ASSERT_TRUE(c.live ? post_back_live_message(c.type, c.payload.data(), len)
                           : post_back_single_live_message(c.type, c.payload.data(), len));
        EXPECT_EQ(vxi_poll(), 0);
        EXPECT_EQ(g_calls, c.expected);
        // An empty queue shows that the single vxi_poll consumed the one posted event.
        EXPECT_EQ(g_message_queue.size(), 0u);
    }
    vxi_set_event_callback_pb(nullptr);
    vxi_set_event_callback(nullptr);
}

// The polling thread parses every live payload into memory it reuses; no
// field of one tick or bar may show in the record of the next.
TEST(EventDispatch, EachRecordHoldsOnlyItsOwnMessage) {
    // Price is 1.5 × (quotes + 1), so 10 quotes give 16.5. The quotes and created_at are optional,
    // which lets a later message lack fields that an earlier one set.
    auto tick_with = [](const std::string& symbol, int quotes, bool stamped) {
        data::api::Tick tick;
        tick.set_symbol(symbol);
        tick.set_price(1.5f * static_cast<float>(quotes + 1));
        for (int i = 0; i < quotes; ++i) {
            data::api::Quote* quote = tick.add_quotes();
            quote->set_bid_p(static_cast<float>(i + 1));
            quote->set_ask_v(100 + i);
        }
        if (stamped) tick.mutable_created_at()->set_seconds(1700000000 + quotes);
        return tick.SerializeAsString();
    };
    auto bar_with = [](const std::string& symbol, const std::string& frequency, bool stamped) {
        data::api::Bar bar;
        bar.set_symbol(symbol);
        bar.set_frequency(frequency);
        bar.set_volume(77);
        if (stamped) bar.mutable_bob()->set_seconds(1700000040);
        return bar.SerializeAsString();
    };
    // Order matters: each message follows one with more in it. The third tick
    // (3000 quotes) needs more memory than the parser keeps between events.
    const std::vector<std::pair<std::string, std::string>> stream{
        {"data.api.Tick", tick_with("SHSE.600000", 10, true)},
        {"data.api.Tick", tick_with("SZSE.1", 2, false)},
        {"data.api.Tick", tick_with("CFFEX.IF2406", 3000, true)},
        {"data.api.Tick", tick_with("", 0, false)},
        {"data.api.Bar", bar_with("SHSE.600000", "60s", true)},
        {"data.api.Bar", bar_with("S", "", false)},
    };
    // Static so the lambda below can stay captureless, since only a captureless lambda converts to
    // the function pointer the setter takes.
    static std::vector<std::string> records;
    records.clear();
    drain_queue();
    vxi_set_event_callback_pb(nullptr);
    vxi_set_event_callback([](const char*, void* data, int len) {
        records.emplace_back(static_cast<const char*>(data), static_cast<size_t>(len));
    });
    for (const auto& event : stream) {
        ASSERT_TRUE(post_back_live_message(event.first.c_str(), event.second.data(),
                                           static_cast<int>(event.second.size())));
        ASSERT_EQ(vxi_poll(), 0);
    }
    vxi_set_event_callback(nullptr);

    ASSERT_EQ(records.size(), stream.size());
    for (size_t i = 0; i < stream.size(); ++i) {
        SCOPED_TRACE(i);
        std::string expected;
        // The expected bytes come from converting each message on its own. A field carried over
        // from the event before would make the bytes differ.
        if (stream[i].first == "data.api.Tick") {
            data::api::Tick message;
            ASSERT_TRUE(message.ParseFromString(stream[i].second));
            Tick record;
            copy_msg_to_tick(message, record);
            expected.assign(reinterpret_cast<const char*>(&record), sizeof record);
        } else {
            data::api::Bar message;
            ASSERT_TRUE(message.ParseFromString(stream[i].second));
            Bar record;
            copy_msg_to_bar(message, record);
            expected.assign(reinterpret_cast<const char*>(&record), sizeof record);
        }
        EXPECT_EQ(records[i], expected);
    }
}

TEST(EventDispatch, ErrorPayloadLengthIsTextPlusFiveAndTheTextIsNulTerminated) {
    drain_queue();
    // Static for the same reason: the callback lambda must not capture.
    static std::string seen;
    static int seen_len = -1;
    vxi_set_event_callback([](const char*, void* data, int len) {
        seen = static_cast<const char*>(data);  // read as a C string
        seen_len = len;
    });
    ASSERT_TRUE(post_error_code_event(1200));
    EXPECT_EQ(vxi_poll(), 0);
    // The payload is "1200|" followed by the text, and "1200|" is 5 bytes. For a text of N bytes,
    // len is N + 5, with no count for the terminator that reading it as a C string relies on.
    EXPECT_EQ(seen_len, static_cast<int>(std::strlen(vxi_strerror(1200))) + 5);
    EXPECT_EQ(seen, std::string("1200|") + vxi_strerror(1200));
    vxi_set_event_callback(nullptr);
}

TEST(EventDispatch, ThrowingCallbackDoesNotEscapeAndTheNextEventStillArrives) {
    drain_queue();
    const size_t blocks_before = payload_blocks_in_use();
    static int calls = 0;
    calls = 0;
    vxi_set_event_callback_pb([](const char*, void*, int) {
        ++calls;
        throw std::runtime_error("callback failure");
    });
    // The C callback still runs for each event even though the protobuf callback threw first.
    vxi_set_event_callback([](const char*, void*, int) { ++calls; });
    ASSERT_TRUE(post_back_single_live_message("timer", "1|1", 3));
    ASSERT_TRUE(post_back_single_live_message("timer", "1|2", 3));
    EXPECT_EQ(vxi_poll(), 0);
    EXPECT_EQ(vxi_poll(), 0);
    // Two events times two callbacks make four calls.
    EXPECT_EQ(calls, 4);  // both callbacks ran for both events
    vxi_set_event_callback_pb(nullptr);
    vxi_set_event_callback(nullptr);
    // Both events' blocks went back to the pool.
    EXPECT_EQ(payload_blocks_in_use(), blocks_before);
}

// Each MallocBuffer raises the count by one and each FreeBuffer lowers it. Freeing a pointer that
// did not come from the pool leaves the count unchanged.
TEST(EventDispatch, TheBlocksInUseCountFollowsTakesAndReturns) {
    drain_queue();
    const size_t before = payload_blocks_in_use();
    void* first = MallocBuffer();
    void* second = MallocBuffer();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(payload_blocks_in_use(), before + 2);
    FreeBuffer(first);
    EXPECT_EQ(payload_blocks_in_use(), before + 1);
    FreeBuffer(second);
    EXPECT_EQ(payload_blocks_in_use(), before);
    int foreign = 0;
    FreeBuffer(&foreign);  // not a pool block: ignored
    EXPECT_EQ(payload_blocks_in_use(), before);
}

}  // namespace
