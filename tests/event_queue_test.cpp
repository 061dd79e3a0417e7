// The event queue and the payload block pool, driven through the library's
// own posting functions.
#include "message_queue.h"
#include "vxcsdk.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

void drain_queue() {
    CLiveMessage msg;
    while (g_message_queue.pop_front(msg, 0) == 0) release_message_payload(msg);
}

class EventQueue : public ::testing::Test {
protected:
    void SetUp() override { drain_queue(); }
    void TearDown() override { drain_queue(); }

    static CLiveMessage pop() {
        CLiveMessage msg;
        EXPECT_EQ(g_message_queue.pop_front(msg, 1000), 0);
        return msg;
    }
};

TEST_F(EventQueue, EventsComeOutInPostingOrderAndPostFrontGoesFirst) {
    ASSERT_TRUE(post_back_single_live_message("first", "1", 1));
    ASSERT_TRUE(post_back_single_live_message("second", "2", 1));
    ASSERT_TRUE(post_front_single_live_message("urgent", "0", 1));

    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        CLiveMessage msg = pop();
        names.push_back(msg.name);
        release_message_payload(msg);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"urgent", "first", "second"}));
}

// Posts at both ends and takes, across several growths of the queue and with
// its oldest event at every position of its storage, against a model.
TEST_F(EventQueue, MixedPostsAndTakesKeepFirstInFirstOutWithFrontInsertions) {
    CLiveMessageQueue queue;
    std::deque<int> model;
    auto event = [](int id) {
        CLiveMessage msg;
        std::snprintf(msg.name, sizeof msg.name, "%d", id);
        return msg;
    };
    auto take = [&] {
        CLiveMessage msg;
        ASSERT_EQ(queue.pop_front(msg, 0), 0);
        ASSERT_FALSE(model.empty());
        EXPECT_EQ(std::string(msg.name), std::to_string(model.front()));
        model.pop_front();
    };
    std::mt19937 random(7);
    int next_id = 0;
    // Phases: grow well past the first storage, shrink, grow again.
    for (const auto& [steps, take_share] : {std::pair{3000, 0.3}, std::pair{2500, 0.7}, std::pair{4000, 0.4}}) {
        for (int step = 0; step < steps; ++step) {
            const double roll = std::uniform_real_distribution<double>(0, 1)(random);
            if (roll < take_share && !model.empty()) {
                take();
            } else if (roll < take_share + 0.1) {
                queue.post_front(event(next_id));
                model.push_front(next_id++);
            } else {
                queue.post_back(event(next_id));
                model.push_back(next_id++);
            }
            ASSERT_EQ(queue.size(), model.size());
        }
    }
    while (!model.empty()) take();
    CLiveMessage msg;
    EXPECT_EQ(queue.pop_front(msg, 0), -1);
}

TEST_F(EventQueue, EmptyQueueTimesOutAfterAboutOneSecond) {
    CLiveMessage msg;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(g_message_queue.pop_front(msg), -1);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(950));
}

TEST_F(EventQueue, PollWithNothingQueuedReturnsMinusOne) { EXPECT_EQ(vxi_poll(), -1); }

TEST_F(EventQueue, PollWithoutCallbacksConsumesTheEvent) {
    vxi_set_event_callback(nullptr);
    vxi_set_event_callback_pb(nullptr);
    ASSERT_TRUE(post_back_single_live_message("md-connected", nullptr, 0));
    EXPECT_EQ(vxi_poll(), 0);
    EXPECT_EQ(g_message_queue.size(), 0u);
}

TEST_F(EventQueue, BlockReturnedLastIsHandedOutFirst) {
    void* a = MallocBuffer();
    void* b = MallocBuffer();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(a, b);
    FreeBuffer(a);
    FreeBuffer(b);
    void* first = MallocBuffer();
    void* second = MallocBuffer();
    EXPECT_EQ(first, b);
    EXPECT_EQ(second, a);
    FreeBuffer(second);
    FreeBuffer(first);
}

TEST_F(EventQueue, PoolKeepsGrowingPastItsFirstChunks) {
    std::vector<void*> blocks;
    for (int i = 0; i < 100; ++i) {
        void* block = MallocBuffer();
        ASSERT_NE(block, nullptr);
        std::memset(block, i, kPayloadBlockSize);  // every byte of every block is usable
        blocks.push_back(block);
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
        for (size_t j = i + 1; j < blocks.size(); ++j) ASSERT_NE(blocks[i], blocks[j]);
    }
    void* last = blocks.back();
    for (void* block : blocks) FreeBuffer(block);
    EXPECT_EQ(MallocBuffer(), last);
    FreeBuffer(last);
}

// Growing the pool must not write to a whole new region at once: the thread
// that takes a block is the MQTT receive thread, and faulting in megabytes of
// pages in one go stalls it while the broker keeps sending. Blocks are taken
// here without being written, so the pages they lie on are never touched.
TEST_F(EventQueue, GrowingThePoolDoesNotTouchTheNewBlocks) {
    auto minor_faults = [] {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        return usage.ru_minflt;
    };
    constexpr int kBlocks = 20000;  // about 20 MiB, several growths
    std::vector<void*> blocks;
    blocks.reserve(kBlocks);
    const long before = minor_faults();
    for (int i = 0; i < kBlocks; ++i) blocks.push_back(MallocBuffer());
    const long faults = minor_faults() - before;
    for (void* block : blocks) ASSERT_NE(block, nullptr);
    for (void* block : blocks) FreeBuffer(block);
    // One page holds four blocks: touching them all would cost 5000 faults.
    // The allocator may fault in some pages of its own (under the address
    // sanitizer, the shadow of each new region).
    EXPECT_LT(faults, kBlocks / 8);
}

TEST_F(EventQueue, TextBlocksAreZeroAfterThePayload) {
    // Dirty a block, give it back; the next text event reuses it.
    void* dirty = MallocBuffer();
    std::memset(dirty, 0xAB, kPayloadBlockSize);
    FreeBuffer(dirty);

    struct Case {
        const char* payload;
        int len;
    };
    for (const Case& c : {Case{"1200|abc", 8}, Case{"", 0}}) {
        SCOPED_TRACE(c.len);
        ASSERT_TRUE(post_back_single_live_message("error", c.payload, c.len));
        CLiveMessage msg = pop();
        ASSERT_EQ(msg.data, dirty);
        EXPECT_EQ(msg.len, c.len);
        const auto* bytes = static_cast<const unsigned char*>(msg.data);
        EXPECT_EQ(std::memcmp(bytes, c.payload, static_cast<size_t>(c.len)), 0);
        for (int i = c.len; i < kPayloadBlockSize; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
        release_message_payload(msg);
        void* again = MallocBuffer();  // dirty the same block for the next case
        ASSERT_EQ(again, dirty);
        std::memset(again, 0xAB, kPayloadBlockSize);
        FreeBuffer(again);
    }
}

// A text payload as long as a pool block, or one byte either side: the text
// still ends in a NUL right after it (vxdata_csdk.h, "error"), so a callback
// that reads it as a string stops there and never in the block that follows.
// The block after the one the event gets is kept full of 'x', so a missing
// NUL shows as a longer string.
TEST_F(EventQueue, TextPayloadsOfAboutABlockAreNulTerminated) {
    static std::vector<std::pair<int, size_t>> seen;  // len, strnlen(data, len + 1)
    vxi_set_event_callback(nullptr);
    vxi_set_event_callback_pb([](const char* type, void* data, int len) {
        if (std::strcmp(type, "error") != 0) return;
        seen.emplace_back(len, strnlen(static_cast<const char*>(data), static_cast<size_t>(len) + 1));
    });
    for (const int len : {kPayloadBlockSize - 1, kPayloadBlockSize, kPayloadBlockSize + 1}) {
        SCOPED_TRACE(len);
        // Two blocks side by side: the first is given back for the event to
        // reuse, the second stays taken and dirty.
        std::vector<void*> taken;
        void* first = nullptr;
        void* next = nullptr;
        for (int i = 0; i < 4096 && next == nullptr; ++i) {
            char* block = static_cast<char*>(MallocBuffer());
            ASSERT_NE(block, nullptr);
            char* last = taken.empty() ? nullptr : static_cast<char*>(taken.back());
            if (last != nullptr && (block == last + kPayloadBlockSize || last == block + kPayloadBlockSize)) {
                taken.pop_back();
                first = std::min(block, last);
                next = std::max(block, last);
            } else {
                taken.push_back(block);
            }
        }
        ASSERT_NE(next, nullptr);
        for (void* block : taken) FreeBuffer(block);
        std::memset(first, 'x', kPayloadBlockSize);
        std::memset(next, 'x', kPayloadBlockSize);
        FreeBuffer(first);  // handed out next

        seen.clear();
        const std::string text(static_cast<size_t>(len) - 5, 't');  // after "1202|"
        ASSERT_TRUE(post_error_event(1202, text));
        EXPECT_EQ(vxi_poll(), 0);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].first, len);
        EXPECT_EQ(seen[0].second, static_cast<size_t>(len)) << "the text runs on past its length";
        FreeBuffer(next);
    }
    vxi_set_event_callback_pb(nullptr);
}

TEST_F(EventQueue, TypeNamesAreKeptUpTo63CharactersAndCutBeyond) {
    const std::string exact(63, 'n');
    const std::string too_long(200, 'm');
    ASSERT_TRUE(post_back_single_live_message(exact.c_str(), "x", 1));
    ASSERT_TRUE(post_back_single_live_message(too_long.c_str(), "y", 1));
    CLiveMessage a = pop();
    CLiveMessage b = pop();
    EXPECT_EQ(std::string(a.name), exact);
    EXPECT_EQ(std::string(b.name), std::string(63, 'm'));
    release_message_payload(a);
    release_message_payload(b);
}

TEST_F(EventQueue, OversizedLivePayloadIsDeliveredWhole) {
    std::string payload(5000, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + 3);
    static std::string received;
    received.clear();
    vxi_set_event_callback(nullptr);
    vxi_set_event_callback_pb([](const char*, void* data, int len) {
        received.assign(static_cast<const char*>(data), static_cast<size_t>(len));
    });
    ASSERT_TRUE(post_back_live_message("data.api.Bar", payload.data(),
                                       static_cast<int>(payload.size())));
    ASSERT_TRUE(post_back_single_live_message("error", payload.data(),
                                              static_cast<int>(payload.size())));
    EXPECT_EQ(vxi_poll(), 0);
    EXPECT_EQ(received, payload);
    received.clear();
    EXPECT_EQ(vxi_poll(), 0);
    EXPECT_EQ(received, payload);
    vxi_set_event_callback_pb(nullptr);
}

TEST_F(EventQueue, OversizedEventsLeftInAQueueAreFreedWithIt) {
    auto* queue = new CLiveMessageQueue;
    std::string payload(3000, 'p');
    CLiveMessage msg;
    ASSERT_TRUE(convert_live_message("data.api.Tick", payload.data(), 3000, msg));
    EXPECT_TRUE(msg.own_block);
    queue->post_back(msg);
    delete queue;  // the leak checker of the sanitizer build would report a lost block
}

TEST_F(EventQueue, ErrorEventsCarryCodeBarText) {
    ASSERT_TRUE(post_error_code_event(1201));
    ASSERT_TRUE(post_error_event(1202, "subscribe SHSE.600000 fail"));
    CLiveMessage lost = pop();
    CLiveMessage refused = pop();
    const std::string lost_text = std::string("1201|") + vxi_strerror(1201);
    EXPECT_STREQ(lost.name, "error");
    EXPECT_EQ(lost.len, static_cast<int>(lost_text.size()));
    EXPECT_STREQ(static_cast<const char*>(lost.data), lost_text.c_str());
    EXPECT_STREQ(static_cast<const char*>(refused.data), "1202|subscribe SHSE.600000 fail");
    release_message_payload(lost);
    release_message_payload(refused);
}

}  // namespace
