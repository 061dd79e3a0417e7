// ctest-labels: tsan
#include "log.h"
#include "subscribe_manage.h"
#include "vxcsdk_live.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <list>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs the list form of the parser and expects 0 even for cases where every symbol is dropped, so
// dropping items is not an error; the list becomes a vector so that gtest compares whole ordered
// sequences and prints them on failure.
std::vector<std::string> topics_of(const char* symbols, const char* frequency) {
    std::list<std::string> topics;
    EXPECT_EQ(CSubscribeManage::to_topics(symbols, frequency, topics), 0);
    return std::vector<std::string>(topics.begin(), topics.end());
}

// Reads nothing when count is 0, so a null array with a zero count gives an empty vector, which is
// what to_topics_array hands back for an empty result.
std::vector<std::string> array_texts(char** array, int count) {
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) texts.push_back(array[i]);
    return texts;
}

// One row of the grammar table: what is printed with a failing row, and topics are the expected
// topics in their expected order.
struct GrammarCase {
    const char* what;
    std::string symbols;
    std::string frequency;
    std::vector<std::string> topics;
};

TEST(TopicGrammar, SymbolListsAndFrequenciesMakeTheseTopics) {
    // A bar topic of this code runs to 135 characters (25 for "pb/data.api.Bar/60s/SHSE/" plus
    // 110), so it must be dropped.
    const std::string long_code(110, 'x');
    // The prefix "pb/data.api.Tick/A/" has 19 characters, so 108 of 'c' make a topic of exactly
    // 127 characters; one_too_long makes 128.
    const std::string just_fits(127 - std::string("pb/data.api.Tick/A/").size(), 'c');
    const std::string one_too_long = just_fits + "c";
    // Each item of the comma list splits at its single dot into exchange and code, giving
    // "pb/data.api.Tick/EX/CODE" for a tick in any case and "pb/data.api.Bar/FREQ/EX/CODE" for any
    // other frequency; a bad item is dropped while the rest of the list is kept.
    const std::vector<GrammarCase> cases = {
        {"two ticks in list order", "SZSE.000001,SHSE.600000", "tick",
         {"pb/data.api.Tick/SZSE/000001", "pb/data.api.Tick/SHSE/600000"}},
        {"tick in any case", "SHSE.600000", "TiCK", {"pb/data.api.Tick/SHSE/600000"}},
        {"bar keeps its frequency", "SHSE.600000", "60s", {"pb/data.api.Bar/60s/SHSE/600000"}},
        {"bar frequency case kept", "SHSE.600000", "1D", {"pb/data.api.Bar/1D/SHSE/600000"}},
        {"empty frequency is a bar", "SHSE.600000", "", {"pb/data.api.Bar//SHSE/600000"}},
        {"no dot dropped", "SHSE600000,SZSE.000001", "tick", {"pb/data.api.Tick/SZSE/000001"}},
        {"two dots dropped", "SHSE.600.000,SZSE.000001", "tick", {"pb/data.api.Tick/SZSE/000001"}},
        {"empty items skipped", ",SHSE.600000,,SZSE.000001,", "tick",
         {"pb/data.api.Tick/SHSE/600000", "pb/data.api.Tick/SZSE/000001"}},
        {"empty list", "", "tick", {}},
        {"dot at the start", ".600000", "tick", {"pb/data.api.Tick//600000"}},
        {"dot at the end", "SHSE.", "tick", {"pb/data.api.Tick/SHSE/"}},
        {"spaces kept", " SHSE.600000 ", "tick", {"pb/data.api.Tick/ SHSE/600000 "}},
        {"duplicates kept", "SHSE.600000,SHSE.600000", "tick",
         {"pb/data.api.Tick/SHSE/600000", "pb/data.api.Tick/SHSE/600000"}},
        {"127 characters fit", "A." + just_fits, "tick", {"pb/data.api.Tick/A/" + just_fits}},
        {"128 characters dropped", "A." + one_too_long + ",SHSE.600000", "tick",
         {"pb/data.api.Tick/SHSE/600000"}},
        {"long bar dropped", "SHSE." + long_code, "60s", {}},
        {"UTF-8 kept", "SHSE.\xe4\xb8\xad", "tick", {"pb/data.api.Tick/SHSE/\xe4\xb8\xad"}},
        {"invalid UTF-8 dropped", "SHSE.\xff\xfe,SZSE.000001", "tick", {"pb/data.api.Tick/SZSE/000001"}},
        {"truncated UTF-8 dropped", "SHSE.\xe4\xb8", "tick", {}},
        {"surrogate dropped", "SHSE.\xed\xa0\x80", "tick", {}},
        {"overlong form dropped", "SHSE.\xc0\xaf", "tick", {}},
        // MQTT forbids control characters and non-characters in topics.
        {"tab dropped", "SHSE.600\t000,SZSE.000001", "tick", {"pb/data.api.Tick/SZSE/000001"}},
        {"trailing CR dropped", "SHSE.600000\r", "tick", {}},
        {"trailing LF dropped", "SZSE.000001,SHSE.600000\n", "tick", {"pb/data.api.Tick/SZSE/000001"}},
        {"U+0001 dropped", "\x01SHSE.600000", "tick", {}},
        {"DEL dropped", "SHSE.600000\x7f", "tick", {}},
        {"C1 control U+0080 dropped", "SHSE.\xc2\x80", "tick", {}},
        {"C1 control U+009F dropped", "SHSE.\xc2\x9f", "tick", {}},
        {"U+00A0 kept", "SHSE.\xc2\xa0", "tick", {"pb/data.api.Tick/SHSE/\xc2\xa0"}},
        {"control character in the frequency dropped", "SHSE.600000", "60s\n", {}},
        {"U+FDD0 dropped", "SHSE.\xef\xb7\x90", "tick", {}},
        {"U+FDEF dropped", "SHSE.\xef\xb7\xaf", "tick", {}},
        {"U+FDF0 kept", "SHSE.\xef\xb7\xb0", "tick", {"pb/data.api.Tick/SHSE/\xef\xb7\xb0"}},
        {"U+FFFE dropped", "SHSE.\xef\xbf\xbe", "tick", {}},
        {"U+FFFF dropped", "SHSE.\xef\xbf\xbf", "tick", {}},
        {"U+FFFD kept", "SHSE.\xef\xbf\xbd", "tick", {"pb/data.api.Tick/SHSE/\xef\xbf\xbd"}},
        {"U+1FFFE dropped", "SHSE.\xf0\x9f\xbf\xbe", "tick", {}},
        {"U+10FFFF dropped", "SHSE.\xf4\x8f\xbf\xbf", "tick", {}},
        {"U+10FFFD kept", "SHSE.\xf4\x8f\xbf\xbd", "tick", {"pb/data.api.Tick/SHSE/\xf4\x8f\xbf\xbd"}},
        // Wildcards that fill their level are valid filters; others are not.
        {"whole-level + as the code kept", "SHSE.+", "tick", {"pb/data.api.Tick/SHSE/+"}},
        {"whole-level + as the exchange kept", "+.600000", "tick", {"pb/data.api.Tick/+/600000"}},
        {"final # kept", "SHSE.#", "tick", {"pb/data.api.Tick/SHSE/#"}},
        {"whole-level + as the frequency kept", "SHSE.600000", "+", {"pb/data.api.Bar/+/SHSE/600000"}},
        {"+ inside a level dropped", "SHSE.6+0,SZSE.000001", "tick", {"pb/data.api.Tick/SZSE/000001"}},
        {"# inside a level dropped", "SHSE.60#0", "tick", {}},
        {"# before the last level dropped", "#.600000", "tick", {}},
        {"# as the frequency dropped", "SHSE.600000", "#", {}},
        {"# inside the frequency dropped", "SHSE.600000", "6#0s", {}},
    };
    // Every row is checked through both the list form and the array form, which must agree.
    for (const GrammarCase& c : cases) {
        EXPECT_EQ(topics_of(c.symbols.c_str(), c.frequency.c_str()), c.topics) << c.what;
        int count = -1;
        // The array form writes its length into count, and the array is handed back to free_topics
        // with that same count.
        char** array = CSubscribeManage::to_topics_array(c.symbols.c_str(), c.frequency.c_str(), count);
        EXPECT_EQ(array_texts(array, count), c.topics) << c.what;
        // An empty result comes back as nullptr rather than as an allocated empty array.
        EXPECT_EQ(array == nullptr, c.topics.empty()) << c.what;
        // free_topics is also called with nullptr and a zero count for the rows that yield
        // nothing.
        CSubscribeManage::free_topics(array, count);
    }
}

// Only the text appended to the log during this test is searched, so earlier runs sharing the file
// cannot satisfy it.
TEST(TopicGrammar, DroppedTopicsAreLogged) {
    const std::string log_path = log_file_path();
    auto log_size = [&] {
        // Opening at the end makes tellg the file size; a missing file makes tellg return -1,
        // which becomes a huge size_t.
        std::ifstream in(log_path, std::ios::ate);
        return static_cast<size_t>(in.tellg());
    };
    const size_t start = log_size();
    // Each of the five items breaks a different rule (a 142-character topic, invalid UTF-8, a CR,
    // U+FFFF, a wildcard inside a level), so all five are dropped and each should log its own
    // reason.
    topics_of(("SHSE." + std::string(120, 'x') + ",SZSE.\xff,SZSE.000001\r,SZSE.\xef\xbf\xbf,SHSE.6+0").c_str(),
              "tick");
    std::ifstream in(log_path);
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // std::min keeps substr in range when the start offset is past the end of the text read, as
    // with the huge value from a missing file, leaving an empty tail.
    log = log.substr(std::min(start, log.size()));
    // Bytes that are not printable appear in the log as lowercase \xNN escapes, which is why the
    // CR is searched for as \x0d.
    EXPECT_NE(log.find("[ERROR] subscription of \"SHSE.xxx"), std::string::npos) << log;
    EXPECT_NE(log.find("longer than 127 characters"), std::string::npos) << log;
    EXPECT_NE(log.find("[ERROR] subscription of \"SZSE.\\xff\" dropped: its topic is not valid UTF-8"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[ERROR] subscription of \"SZSE.000001\\x0d\" dropped: its topic holds a control character"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[ERROR] subscription of \"SZSE.\\xef\\xbf\\xbf\" dropped: its topic holds a non-character"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[ERROR] subscription of \"SHSE.6+0\" dropped: its topic holds a misplaced wildcard"),
              std::string::npos)
        << log;
}

// Both the four-level tick topic and the five-level bar topic give their last two levels joined by
// a dot; topics with two, three or six levels, and the empty topic, are expected to give an empty
// string.
TEST(TopicGrammar, TopicsGiveTheirSymbolsBack) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"pb/data.api.Tick/SHSE/600000", "SHSE.600000"},
        {"pb/data.api.Bar/60s/SZSE/000001", "SZSE.000001"},
        {"pb/data.api.Tick/SHSE", ""},
        {"pb/data.api.Tick", ""},
        {"pb/a/b/c/d/e", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(CSubscribeManage::get_symbol_from_topic(c.first), c.second) << c.first;
}

// A trailing m multiplies the number by 60 and writes s, as in 15m to 900s; a bare "m" reads as 0,
// and anything else, including 1d, passes through unchanged.
TEST(TopicGrammar, MinutesBecomeSeconds) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"1m", "60s"}, {"15m", "900s"}, {"m", "0s"}, {"tick", "tick"},
        {"60s", "60s"}, {"1d", "1d"},   {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(convert_frequency_unit(c.first), c.second) << c.first;
}

// The 7s are sentinels: entries 0 to 2 must become 0 while entry 3, past the requested count, must
// keep its 7.
TEST(TopicGrammar, QosListIsFilled) {
    int qos[4] = {7, 7, 7, 7};
    CSubscribeManage::to_qos_list(qos, 0, 3);
    EXPECT_EQ(qos[0], 0);
    EXPECT_EQ(qos[2], 0);
    EXPECT_EQ(qos[3], 7);
}

// TICK maps onto the same tick topic and is not stored twice; byte order puts Bar before Tick ('B'
// < 'T') and SHSE before SZSE ('H' < 'Z').
TEST(SubscriptionBook, KeepsEachTopicOnceInByteOrder) {
    CSubscribeManage book;
    book.subscribe("SZSE.000001,SHSE.600000", "tick");
    book.subscribe("SHSE.600000", "60s");
    book.subscribe("SHSE.600000", "TICK");
    int count = 0;
    char** array = book.get_topics(count);
    EXPECT_EQ(array_texts(array, count),
              (std::vector<std::string>{"pb/data.api.Bar/60s/SHSE/600000", "pb/data.api.Tick/SHSE/600000",
                                        "pb/data.api.Tick/SZSE/000001"}));
    CSubscribeManage::free_topics(array, count);
}

// Subscriptions carry no count, so one unsubscribe removes a topic subscribed twice, and
// SZSE.999999, which was never subscribed, is passed over; an empty book gives nullptr with a
// count of 0.
TEST(SubscriptionBook, OneUnsubscribeUndoesAnyNumberOfSubscribes) {
    CSubscribeManage book;
    book.subscribe("SHSE.600000", "tick");
    book.subscribe("SHSE.600000", "tick");
    book.unsubscribe("SHSE.600000,SZSE.999999", "tick");
    int count = -1;
    EXPECT_EQ(book.get_topics(count), nullptr);
    EXPECT_EQ(count, 0);
}

// The book stays usable after remove_all and accepts new subscriptions.
TEST(SubscriptionBook, RemoveAllEmptiesIt) {
    CSubscribeManage book;
    book.subscribe("SHSE.600000,SZSE.000001", "tick");
    book.remove_all();
    EXPECT_EQ(book.size(), 0u);
    book.subscribe("SHSE.600000", "tick");
    EXPECT_EQ(book.size(), 1u);
}

// 5m and 300s remain two separate topics, yet each bar's frequency is written in seconds without
// its unit, so both read as bar.300; 1d reads as daily, and every entry follows topic byte order
// (1d, 300s, 5m, then Tick) and ends with a comma.
TEST(SubscriptionBook, ReadableListNamesEveryKind) {
    CSubscribeManage book;
    book.subscribe("SHSE.600000", "tick");
    book.subscribe("SHSE.600000", "1d");
    book.subscribe("SHSE.600000", "5m");
    book.subscribe("SHSE.600000", "300s");
    EXPECT_EQ(book.get_string(),
              "SHSE.600000.bar.daily,SHSE.600000.bar.300,SHSE.600000.bar.300,SHSE.600000.tick,");
    EXPECT_EQ(CSubscribeManage().get_string(), "");
}

// The caller's thread changes the book while a connect callback reads it.
TEST(SubscriptionBook, ChangesAndReadsFromTwoThreadsAreSerialised) {
    CSubscribeManage book;
    std::atomic<bool> done{false};
    // The reader keeps taking snapshots while the writer changes the book, and every topic it sees
    // must still begin with the pb/data.api. prefix.
    std::thread reader([&] {
        while (!done.load()) {
            int count = 0;
            char** array = book.get_topics(count);
            for (int i = 0; i < count; ++i) ASSERT_EQ(std::string(array[i]).rfind("pb/data.api.", 0), 0u);
            CSubscribeManage::free_topics(array, count);
        }
    });
    // Fifty symbols alternate between tick and 60s; every seventh pass unsubscribes the tick and
    // every 101st empties the book, so the book both grows and shrinks beneath the reader.
    for (int i = 0; i < 2000; ++i) {
        std::string symbol = "SHSE." + std::to_string(600000 + i % 50);
        book.subscribe(symbol.c_str(), i % 2 ? "tick" : "60s");
        if (i % 7 == 0) book.unsubscribe(symbol.c_str(), "tick");
        if (i % 101 == 0) book.remove_all();
    }
    // Once the writer has finished, the reader completes its current pass and leaves its loop, and
    // only then is it joined.
    done = true;
    reader.join();
}

}  // namespace
