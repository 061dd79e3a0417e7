// Hostile input from the servers: a broker publishing malformed, empty, huge,
// deeply nested and oversized-field payloads on the library's topics, and a
// discovery service answering absurd addresses. The callbacks must get a
// sane record, the bytes as received, or no call; nothing may crash.
#include "live_broker_fixture.h"
#include "message_queue.h"
#include "mosquitto_broker.h"
#include "mqtt_publisher.h"
#include "subscribe_manage.h"
#include "vxcsdk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace livetest;

const char kToken[] = "hostile-live-token";
const std::string kLongCode(100, '7');
const std::string kTickTopic = "pb/data.api.Tick/SHSE/600000";
const std::string kLongTickTopic = "pb/data.api.Tick/SZSE/" + kLongCode;
const std::string kBarTopic = "pb/data.api.Bar/60s/SHSE/600000";

// Unknown group fields nested `depth` deep: far beyond any parser's limit.
std::string nested_groups(int depth) {
    std::string bytes;
    for (int i = 0; i < depth; ++i) bytes += "\x9b\x06";  // field 99, start group
    for (int i = 0; i < depth; ++i) bytes += "\x9c\x06";  // field 99, end group
    return bytes;
}

std::string tick_with_quotes(int levels) {
    data::api::Tick tick;
    tick.set_symbol("SHSE.600000");
    tick.set_price(9.5f);
    for (int i = 0; i < levels; ++i) {
        auto* quote = tick.add_quotes();
        quote->set_bid_p(static_cast<float>(i));
        quote->set_ask_v(i);
    }
    return tick.SerializeAsString();
}

std::string bar_with_frequency(const std::string& frequency) {
    return bar_bytes("SHSE.600000", frequency, 3.5f, 1700000000);
}

// A proto3 string field holding bytes that are not UTF-8, written by hand.
std::string tick_with_invalid_utf8_symbol() {
    return std::string("\x0a\x04\xff\xfe\xc3\x28", 6);
}

bool text_field_terminated(const char* field, size_t size) { return strnlen(field, size) < size; }

class LiveHostileInput : public LiveBrokerTest {
protected:
    LiveHostileInput() : LiveBrokerTest(kToken) {}
};

TEST_F(LiveHostileInput, MalformedAndOversizedPayloadsGiveSaneRecordsOrNoCall) {
    ASSERT_EQ(vxi_start(), 0);
    ASSERT_EQ(vxi_subscribe(("SHSE.600000,SZSE." + kLongCode).c_str(), "tick", false), 0);
    ASSERT_EQ(vxi_subscribe("SHSE.600000", "60s", false), 0);
    ASSERT_TRUE(broker.wait_for_log(kLongTickTopic + " (QoS 0)"));
    ASSERT_TRUE(broker.wait_for_log(kBarTopic + " (QoS 0)"));
    ASSERT_TRUE(publisher.connect(broker.port(), broker.publisher_user(), broker.publisher_password()));

    struct Published {
        const char* what;
        std::string topic;
        std::string payload;
    };
    const std::string mebibyte(1 << 20, '\xab');
    const std::vector<Published> published = {
        {"garbage tick", kTickTopic, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"},
        {"empty tick", kTickTopic, ""},
        {"1 MiB of garbage as a tick", kTickTopic, mebibyte},
        {"deeply nested tick", kTickTopic, nested_groups(100000)},
        {"tick with a symbol that is not UTF-8", kTickTopic, tick_with_invalid_utf8_symbol()},
        {"tick with 1000 quote levels", kTickTopic, tick_with_quotes(1000)},
        {"tick with a 100-character symbol", kLongTickTopic, tick_bytes("SZSE." + kLongCode, 1.5f, 1700000000)},
        {"garbage bar", kBarTopic, "\x0a\xff\xff\xff\xff\x0f"},
        {"1 MiB of garbage as a bar", kBarTopic, mebibyte},
        {"bar with a 100-character frequency", kBarTopic, bar_with_frequency(std::string(100, 'f'))},
        {"bar with a 1 MiB symbol", kBarTopic, bar_bytes(std::string(1 << 20, 'S'), "60s", 1.0f, 1)},
    };
    for (const Published& p : published) ASSERT_TRUE(publisher.publish(p.topic, p.payload)) << p.what;
    const std::string last = tick_bytes("SHSE.600000", 42.0f, 1700000123);
    ASSERT_TRUE(publisher.publish(kTickTopic, last));
    ASSERT_TRUE(publisher.flush());
    // One publisher's messages keep their order: once the last tick is in,
    // every message before it has been handled.
    ASSERT_TRUE(events.wait_for([&] {
        for (const Tick& t : events.ticks()) {
            if (t.price == 42.0f) return true;
        }
        return false;
    }));

    // The protobuf callback got every payload as published.
    std::vector<std::string> live_bytes;
    for (const RecordedEvent& e : events.pb_events()) {
        if (e.type == "data.api.Tick" || e.type == "data.api.Bar") live_bytes.push_back(e.payload);
    }
    ASSERT_EQ(live_bytes.size(), published.size() + 1);
    for (size_t i = 0; i < published.size(); ++i) EXPECT_EQ(live_bytes[i], published[i].payload) << published[i].what;

    // The C callback got records only, whole and terminated.
    for (const RecordedEvent& e : events.c_events()) {
        if (e.type == "data.api.Tick" || e.type == "data.api.Bar") {
            EXPECT_TRUE(e.payload.empty()) << e.type;
        }
    }
    for (const Tick& t : events.ticks()) EXPECT_TRUE(text_field_terminated(t.symbol, sizeof t.symbol));
    for (const Bar& b : events.bars()) {
        EXPECT_TRUE(text_field_terminated(b.symbol, sizeof b.symbol));
        EXPECT_TRUE(text_field_terminated(b.frequency, sizeof b.frequency));
    }
    // Which malformed payloads still parse is the parser's business; the
    // well-formed ones all arrive, their texts cut to the record's fields.
    const std::vector<Tick> ticks = events.ticks();
    auto tick_of = [&](const std::string& symbol_prefix) -> const Tick* {
        for (const Tick& t : ticks) {
            if (std::strncmp(t.symbol, symbol_prefix.c_str(), symbol_prefix.size()) == 0 && t.price != 42.0f) return &t;
        }
        return nullptr;
    };
    const Tick* many_levels = nullptr;
    for (const Tick& t : ticks) {
        if (t.price == 9.5f) many_levels = &t;
    }
    ASSERT_NE(many_levels, nullptr);
    EXPECT_FLOAT_EQ(many_levels->quotes[9].bid_p, 9.0f);
    const Tick* long_symbol = tick_of("SZSE.777");
    ASSERT_NE(long_symbol, nullptr);
    EXPECT_EQ(std::string(long_symbol->symbol), ("SZSE." + kLongCode).substr(0, 31));
    bool long_frequency_seen = false;
    for (const Bar& b : events.bars()) long_frequency_seen |= std::string(b.frequency) == "fffffff";
    EXPECT_TRUE(long_frequency_seen);
}

TEST_F(LiveHostileInput, AbsurdServiceAddressesFailWithACode) {
    // Only IP literals on loopback: nothing here may reach a name server.
    const std::string huge_port = "127.0.0.1:" + std::string(1 << 20, '9');
    const struct {
        const char* what;
        std::string address;
    } cases[] = {
        {"1 MiB port", huge_port},
        {"control characters", "127.0.0.1:\x01\x02\x7f"},
        {"bytes that are not UTF-8", "127.0.0.1:\xff\xfe"},
        {"port beyond 65535", "127.0.0.1:4294967297"},
        {"negative port", "127.0.0.1:-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform.set_service_address("ds-live-sub", c.address);
        vxi_set_serv_addr(platform.address().c_str());
        // A reply whose texts are not UTF-8 does not parse: 1010.
        char* address = nullptr;
        const int lookup = vxi_get_serv_addr("ds-live-sub", &address);
        ASSERT_TRUE(lookup == 0 || lookup == 1010) << lookup;
        if (lookup == 0) {
            EXPECT_EQ(std::string(address), c.address);
        }
        const int rc = vxi_init();
        EXPECT_TRUE(rc == 0 || rc == 1200 || rc == lookup) << rc;
        EXPECT_TRUE(stop_and_settle());
    }
}

TEST_F(LiveHostileInput, WildcardsInASymbolDoNotCostTheConnection) {
    ASSERT_EQ(vxi_start(), 0);
    ASSERT_TRUE(events.wait_for([&] { return events.count("md-connected") == 1; }));
    ASSERT_EQ(vxi_subscribe("SHSE.60#0,SHSE.6+0,SHSE.600000", "tick", false), 0);
    ASSERT_EQ(vxi_subscribe("SHSE.600000", "6#0s", false), 0);
    ASSERT_TRUE(broker.wait_for_log(kTickTopic + " (QoS 0)"));
    ASSERT_TRUE(publisher.connect(broker.port(), broker.publisher_user(), broker.publisher_password()));
    ASSERT_TRUE(publisher.publish(kTickTopic, tick_bytes("SHSE.600000", 42.0f, 1700000123)));
    ASSERT_TRUE(publisher.flush());
    ASSERT_TRUE(events.wait_for([&] { return events.ticks().size() == 1; }));
    EXPECT_EQ(events.count("md-disconnected"), 0u);
    EXPECT_EQ(events.count("md-connected"), 1u);
    for (const std::string& topic : g_subscribe_manage.topic_list()) {
        EXPECT_EQ(topic.find_first_of("+#"), std::string::npos) << topic;
    }
}

}  // namespace
