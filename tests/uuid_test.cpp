// Random and time-based identifiers and their text forms.
#include "sole.h"
#include "support/text_shape.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>

namespace {

TEST(Uuid, Version4TextHasTheCanonicalForm) {
    for (int i = 0; i < 200; ++i) {
        const std::string text = sole::uuid4().str();
        ASSERT_EQ(text.size(), 36u);
        ASSERT_TRUE(shape::is_uuid4_text(text)) << text;
        std::string digits = text;
        digits.erase(std::remove(digits.begin(), digits.end(), '-'), digits.end());
        ASSERT_EQ(digits.size(), 32u);
        ASSERT_TRUE(std::all_of(digits.begin(), digits.end(),
                                [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(static_cast<unsigned char>(c)); }));
    }
}

TEST(Uuid, ZeroValuePrintsEveryGroupAtFullWidth) {
    EXPECT_EQ(sole::uuid{}.str(), "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(sole::rebuild(0x0000000100020003ULL, 0x0004000000000005ULL).str(),
              "00000001-0002-0003-0004-000000000005");
}

TEST(Uuid, RandomAndFallbackIdentifiersDoNotRepeat) {
    std::set<std::string> seen;
    for (int i = 0; i < 5000; ++i) {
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
    const sole::uuid max = sole::rebuild(~0ULL, ~0ULL);
    EXPECT_EQ(sole::rebuild(max.base62()), max);
}

TEST(Uuid, MalformedTextsGiveTheZeroValue) {
    for (const char* text : {"", "no dashes here", "abc-d$f", "1-2-3", "-"}) {
        EXPECT_EQ(sole::rebuild(text), sole::uuid{}) << text;
    }
}

TEST(Uuid, Base62OfZeroIsOneDigitPerWord) { EXPECT_EQ(sole::uuid{}.base62(), "0-0"); }

TEST(Uuid, TimeBasedIdentifiersCarryTheirVersionAndIncrease) {
    const sole::uuid a = sole::uuid1();
    const sole::uuid b = sole::uuid1();
    EXPECT_EQ((a.ab >> 12) & 0xF, 1u);
    EXPECT_EQ(a.cd >> 62, 2u);
    EXPECT_NE(a, b);
    const sole::uuid z = sole::uuid0();
    EXPECT_EQ((z.ab >> 12) & 0xF, 0u);
    EXPECT_NE(sole::uuid0(), z);
    EXPECT_EQ(sole::uuid4().pretty().substr(0, 19), "version=4,randbits=");
    EXPECT_EQ(a.pretty().substr(0, 10), "version=1,");
}

TEST(Uuid, OrderComparesTheHighWordFirst) {
    EXPECT_TRUE(sole::rebuild(1, 9) < sole::rebuild(2, 0));
    EXPECT_TRUE(sole::rebuild(1, 1) < sole::rebuild(1, 2));
    EXPECT_FALSE(sole::rebuild(1, 2) < sole::rebuild(1, 2));
}

}  // namespace
