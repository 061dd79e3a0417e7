// Random and time-based identifiers and their text forms.
#include "sole.h"
#include "support/text_shape.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace {

// Two hundred draws check the fixed length and the shared shape helper, then check that the text
// without its dashes is exactly 32 lower-case hex digits.
TEST(Uuid, Version4TextHasTheCanonicalForm) {
    for (int i = 0; i < 200; ++i) {
        const std::string text = sole::uuid4().str();
        ASSERT_EQ(text.size(), 36u);
        ASSERT_TRUE(shape::is_uuid4_text(text)) << text;
        std::string digits = text;
        // Erase-remove drops the dashes, so a well-formed 36-character text leaves 32 digits.
        digits.erase(std::remove(digits.begin(), digits.end(), '-'), digits.end());
        ASSERT_EQ(digits.size(), 32u);
        // isxdigit also accepts A to F, so the isupper check is what rejects upper-case digits;
        // both calls take unsigned char so that bytes above 0x7F stay in range.
        ASSERT_TRUE(std::all_of(digits.begin(), digits.end(),
                                [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(static_cast<unsigned char>(c)); }));
    }
}

TEST(Uuid, ZeroValuePrintsEveryGroupAtFullWidth) {
    EXPECT_EQ(sole::uuid{}.str(), "00000000-0000-0000-0000-000000000000");
    // The first word fills the first three groups and the second word fills the last two:
    // 0x0000000100020003 gives 00000001, 0002 and 0003, and 0x0004000000000005 gives 0004 and
    // 000000000005, each padded with zeros to its width.
    EXPECT_EQ(sole::rebuild(0x0000000100020003ULL, 0x0004000000000005ULL).str(),
              "00000001-0002-0003-0004-000000000005");
}

TEST(Uuid, RandomAndFallbackIdentifiersDoNotRepeat) {
    std::set<std::string> seen;
    for (int i = 0; i < 5000; ++i) {
        // insert(...).second is false when the text is already in the set, so any repeat among the
        // 10000 random and fallback identifiers fails at once, including a fallback that matches a
        // random one.
        ASSERT_TRUE(seen.insert(sole::uuid4().str()).second);
        const std::string fallback = sole::uuid4_fallback().str();
        ASSERT_TRUE(shape::is_uuid4_text(fallback)) << fallback;
        ASSERT_TRUE(seen.insert(fallback).second);
    }
}

TEST(Uuid, TextFormsParseBackToTheSameValue) {
    for (int i = 0; i < 50; ++i) {
        const sole::uuid u = sole::uuid4();
        EXPECT_EQ(sole::rebuild(u.str()), u);
        EXPECT_EQ(sole::rebuild(u.base62()), u);
    }
    // With every bit set, each word holds its largest value, so its base62 text is the longest one
    // produced.
    const sole::uuid max = sole::rebuild(~0ULL, ~0ULL);
    EXPECT_EQ(sole::rebuild(max.base62()), max);
}

TEST(Uuid, MalformedTextsGiveTheZeroValue) {
    // Each text breaks the dashed hex shape in a different way: empty, no dashes, a non-hex
    // character, short groups, or a lone dash. Each one must give the default zero value.
    for (const char* text : {"", "no dashes here", "abc-d$f", "1-2-3", "-"}) {
        EXPECT_EQ(sole::rebuild(text), sole::uuid{}) << text;
    }
}

TEST(Uuid, Base62OfZeroIsOneDigitPerWord) { EXPECT_EQ(sole::uuid{}.base62(), "0-0"); }

TEST(Uuid, TimeBasedIdentifiersCarryTheirVersionAndIncrease) {
    const sole::uuid a = sole::uuid1();
    const sole::uuid b = sole::uuid1();
    // Bits 12 to 15 of ab hold the version, and the top two bits of cd must read 2.
    EXPECT_EQ((a.ab >> 12) & 0xF, 1u);
    EXPECT_EQ(a.cd >> 62, 2u);
    EXPECT_NE(a, b);
    const sole::uuid z = sole::uuid0();
    EXPECT_EQ((z.ab >> 12) & 0xF, 0u);
    // Two calls in a row must still differ, so version 0 cannot repeat even when the clock has not
    // moved between them.
    EXPECT_NE(sole::uuid0(), z);
    EXPECT_EQ(sole::uuid4().pretty().substr(0, 19), "version=4,randbits=");
    EXPECT_EQ(a.pretty().substr(0, 10), "version=1,");
}

// The 60-bit time of a version 0 or 1 identifier, read back from its fields.
uint64_t time_field(const sole::uuid& u) {
    // Rebuilds the time from three slices of ab: the low 12 bits become bits 48-59, bits 16-31
    // become bits 32-47, and the high 32 bits become the low 32. For example, ab =
    // 0x0000000500060007 gives 0x0007000600000005.
    return ((u.ab & 0x0FFFULL) << 48) | (((u.ab >> 16) & 0xFFFFULL) << 32) | (u.ab >> 32);
}

constexpr uint64_t kGregorianOffset = 0x01B21DD213814000ULL;  // 1582-10-15 to 1970-01-01

// Seconds between now and a time in 100-nanosecond units since 1970.
double seconds_from_now(uint64_t unix_100ns) {
    // Dividing nanoseconds by 100 gives the same unit the identifiers use, so the difference
    // divided by 1e7 is in seconds; a gap of 600000000 units reads as 60.0.
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count() / 100;
    return (static_cast<double>(unix_100ns) - static_cast<double>(now)) / 1e7;
}

// Each kind of time-based identifier carries the current time and strictly
// increases, whichever kind was made just before it.
TEST(Uuid, TimeBasedIdentifiersCarryTheCurrentTimeWhateverKindCameBefore) {
    struct Order {
        const char* name;
        std::vector<int> versions;
    };
    const Order orders[] = {
        {"version 0 after version 1", {1, 0, 1, 0}},
        {"version 1 after version 0", {0, 1, 0, 1}},
        {"runs of each", {1, 1, 1, 0, 0, 0, 1, 1, 0}},
    };
    for (const Order& order : orders) {
        SCOPED_TRACE(order.name);
        // Indexed by version, so each identifier is compared only with the previous one of its own
        // kind.
        uint64_t last[2] = {0, 0};
        for (int version : order.versions) {
            const sole::uuid u = version == 0 ? sole::uuid0() : sole::uuid1();
            ASSERT_EQ((u.ab >> 12) & 0xF, static_cast<uint64_t>(version));
            const uint64_t t = time_field(u);
            // The version 0 time is used as it stands, while version 1 first has the offset
            // subtracted.
            const uint64_t unix_time = version == 0 ? t : t - kGregorianOffset;
            // A 60-second window allows for slow runs but still catches a time read in the wrong
            // unit or with the wrong offset.
            EXPECT_LT(std::abs(seconds_from_now(unix_time)), 60.0) << "version " << version;
            // The check is strictly greater, so two identifiers of one kind that carry the same
            // time fail.
            EXPECT_GT(t, last[version]) << "version " << version;
            last[version] = t;
        }
    }
}

// With the random device failing, a process and the children it forks must
// not draw the same identifiers (each child would take the same MQTT client
// identifier).
TEST(Uuid, FallbackIdentifiersDifferAcrossFork) {
    // Switched on before the first draw, so the parent's identifiers and both children's come from
    // the fallback path.
    sole::fail_random_device_for_tests(true);
    const sole::uuid before_fork = sole::uuid4();
    std::vector<std::string> seen = {before_fork.str()};
    for (int child = 0; child < 2; ++child) {
        int out[2];
        // The child closes the read end and the parent closes the write end, so the parent's read
        // reaches end of file once the child exits.
        ASSERT_EQ(::pipe(out), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(out[0]);
            const std::string text = sole::uuid4().str();
            // A short write makes the child exit with status 1, which the parent's status check
            // reports; _exit ends the child without running exit handlers a second time.
            const bool written = ::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
            ::_exit(written ? 0 : 1);
        }
        ::close(out[1]);
        // Zero-filled and read with one byte to spare, so the buffer is always NUL-terminated
        // before it becomes a string.
        char text[64] = {};
        const ssize_t n = ::read(out[0], text, sizeof text - 1);
        ::close(out[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ASSERT_EQ(n, 36);
        seen.push_back(text);
    }
    // A draw in the parent after both forks must also differ from the children's draws.
    seen.push_back(sole::uuid4().str());
    sole::fail_random_device_for_tests(false);
    for (const std::string& text : seen) EXPECT_TRUE(shape::is_uuid4_text(text)) << text;
    const std::set<std::string> distinct(seen.begin(), seen.end());
    // The list holds the parent's first draw, the two children's draws and the parent's last draw,
    // so the message prints the three drawn after the first fork.
    EXPECT_EQ(distinct.size(), seen.size()) << seen[1] << " " << seen[2] << " " << seen[3];
}

TEST(Uuid, OrderComparesTheHighWordFirst) {
    // The high word decides first: 1 with a low word of 9 is still below 2 with a low word of 0.
    EXPECT_TRUE(sole::rebuild(1, 9) < sole::rebuild(2, 0));
    EXPECT_TRUE(sole::rebuild(1, 1) < sole::rebuild(1, 2));
    EXPECT_FALSE(sole::rebuild(1, 2) < sole::rebuild(1, 2));
}

}  // namespace
