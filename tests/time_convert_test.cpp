// ctest-labels: tsan
#include "time_convert.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

// Sets TZ (or removes it for nullptr) for the lifetime of the object.
class ScopedTimeZone {
public:
    // The old value is copied into a string before setenv, since the pointer getenv returned may
    // not stay valid once TZ changes.
    explicit ScopedTimeZone(const char* zone) {
        const char* previous = std::getenv("TZ");
        had_previous_ = previous != nullptr;
        if (had_previous_) previous_ = previous;
        if (zone != nullptr) {
            setenv("TZ", zone, 1);
        } else {
            unsetenv("TZ");
        }
        // tzset makes the C library read TZ again now, so the test's local-time calls see the new
        // zone.
        tzset();
    }
    // Restores what construction found: the old value, or no TZ at all if there was none.
    ~ScopedTimeZone() {
        if (had_previous_) {
            setenv("TZ", previous_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool had_previous_ = false;
    std::string previous_;
};

// Zones of every kind: UTC, the platform's own offset, a negative half-hour
// offset, one with daylight saving, the largest positive offset, and no TZ.
const char* const kZones[] = {"UTC0", "<+08>-8", "<-1030>10:30", "EST5EDT,M3.2.0,M11.1.0",
                              "<+14>-14", nullptr};

// gtest needs a printable name for each parameter, and nullptr has none; the names must stay in
// the order of kZones, since the index picks the name.
std::string zone_name(const ::testing::TestParamInfo<const char*>& info) {
    const char* names[] = {"Utc", "Plus8", "Minus1030", "UsEasternWithDst", "Plus14", "Unset"};
    return names[info.index];
}

class AnyProcessTimeZone : public ::testing::TestWithParam<const char*> {
protected:
    // As a member, the zone is set before each test body and restored after it, so each test of
    // the suite runs once per entry of kZones.
    ScopedTimeZone zone_{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Zones, AnyProcessTimeZone, ::testing::ValuesIn(kZones), zone_name);

struct SecondsAndText {
    long long seconds;
    const char* text;
};

// Expected UTC+8 texts whatever the process zone: 1700000000, 22:13:20 UTC on 2023-11-14, is
// 06:13:20 the next day. Years are not padded (year 1 is "1"), and seconds with no calendar date
// give an empty text.
const SecondsAndText kUtc8Texts[] = {
    {0, "1970-01-01 08:00:00"},
    {-28800, "1970-01-01 00:00:00"},
    {-1, "1970-01-01 07:59:59"},
    {951782400, "2000-02-29 08:00:00"},
    {1700000000, "2023-11-15 06:13:20"},
    {2147483647, "2038-01-19 11:14:07"},
    {2147483648LL, "2038-01-19 11:14:08"},
    {4102444800LL, "2100-01-01 08:00:00"},
    {-2208988800LL, "1900-01-01 08:00:00"},
    {-30610252800LL, "1000-01-01 00:00:00"},
    {253402271999LL, "9999-12-31 23:59:59"},
    {253402272000LL, "10000-01-01 00:00:00"},
    {-62135625600LL, "1-01-01 00:00:00"},
    {LLONG_MAX, ""},
    {LLONG_MIN, ""},
};

TEST_P(AnyProcessTimeZone, Utc2StrShowsTheFixedUtcPlus8Zone) {
    for (const auto& c : kUtc8Texts) {
        EXPECT_EQ(utc2str(c.seconds), c.text) << c.seconds;
    }
}

TEST_P(AnyProcessTimeZone, Utc2StrDateShowsTheUtcPlus8Date) {
    for (const auto& c : kUtc8Texts) {
        std::string expected(c.text);
        // The date is the text up to the first space; for the empty texts find gives npos, and the
        // expected date stays empty.
        expected = expected.substr(0, expected.find(' '));
        EXPECT_EQ(utc2strdate(c.seconds), expected) << c.seconds;
    }
}

TEST_P(AnyProcessTimeZone, Utc2StrTimeWritesMillisecondsOnlyWhenPresent) {
    struct Case {
        double seconds;
        const char* text;
    };
    // Milliseconds are rounded and written only when nonzero: 0.0004 rounds to none, 0.9996 rounds
    // up to the next second, and -0.5 is half a second into the second before the epoch,
    // 07:59:59.500.
    const Case cases[] = {
        {0.0, "1970-01-01T08:00:00+08:00"},
        {0.005, "1970-01-01T08:00:00.005+08:00"},
        {0.0004, "1970-01-01T08:00:00+08:00"},
        {0.9996, "1970-01-01T08:00:01+08:00"},
        {1700000000.123, "2023-11-15T06:13:20.123+08:00"},
        {-0.5, "1970-01-01T07:59:59.500+08:00"},
        {-28800.25, "1969-12-31T23:59:59.750+08:00"},
        {2147483648.5, "2038-01-19T11:14:08.500+08:00"},
        {253402271999.0, "9999-12-31T23:59:59+08:00"},
    };
    for (const auto& c : cases) {
        // The two-argument form writes into a buffer of UTC2STRTIME_BUFFER_SIZE bytes.
        char out[UTC2STRTIME_BUFFER_SIZE];
        double seconds = c.seconds;
        EXPECT_TRUE(utc2strtime(seconds, out)) << c.seconds;
        EXPECT_STREQ(out, c.text) << c.seconds;
    }
}

TEST_P(AnyProcessTimeZone, DayStartIsUtcPlus8Midnight) {
    // Each start is a UTC+8 midnight: (1700000000 + 28800) % 86400 = 22400, which is 06:13:20, so
    // the fourth start is 1699977600, midnight of 2023-11-15. Every offset from 0 to 86399 must
    // map back to its start.
    const long long day_starts[] = {-28800, -28800 - 86400, -28800 - 86400 * 365LL * 80,
                                    1700000000 - (1700000000 + 28800) % 86400,
                                    4102444800LL - 28800, 253402185600LL};
    const long long offsets[] = {0, 1, 28799, 28800, 43200, 86399};
    for (long long start : day_starts) {
        std::string date = utc2strdate(start);
        EXPECT_EQ(utc2str(start), date + " 00:00:00");
        for (long long offset : offsets) {
            EXPECT_EQ(get_date_from_datetime(start + offset), start) << start << "+" << offset;
        }
    }
}

TEST_P(AnyProcessTimeZone, StrTime2UtcReadsBackUtc2Str) {
    // -17987472000 is 1400-01-01 00:00:00 in UTC+8, the earliest time here.
    const long long times[] = {0,          -28800,      -1,          1,
                               1700000000, 2147483647,  2147483648LL, 4102444800LL,
                               -2208988800LL, -17987472000LL, 253402271999LL};
    for (long long t : times) {
        std::string text = utc2str(t);
        EXPECT_EQ(strtime2utc(text.c_str()), t) << text;
    }
}

TEST_P(AnyProcessTimeZone, NextDateKeepsTheClockTime) {
    struct Case {
        const char* text;
        int n;
        const char* expected;
    };
    // These cases show n choosing only a direction: a positive n moves one day on, 0 or a negative
    // n one day back. The clock time is kept, a date alone gives midnight, an impossible day is
    // carried (February 30, one day on, gives March 2), and text that does not parse or overflows
    // gives an empty string.
    const Case cases[] = {
        {"2024-02-28 10:00:00", 1, "2024-02-29 10:00:00"},
        {"2023-02-28 10:00:00", 1, "2023-03-01 10:00:00"},
        {"2024-03-01 10:00:00", 0, "2024-02-29 10:00:00"},
        {"2023-12-31 23:59:59", 1, "2024-01-01 23:59:59"},
        {"2024-01-01 00:00:00", -1, "2023-12-31 00:00:00"},
        {"2024-3-9 1:2:3", 5, "2024-03-10 01:02:03"},      // daylight saving starts
        {"2024-11-03 10:00:00", -1, "2024-11-02 10:00:00"},  // across its end
        {"2024-07-01 10:00:00", 1, "2024-07-02 10:00:00"},
        {"2024-02-28", 1, "2024-02-29 00:00:00"},
        {"2024-02-28 10", 1, "2024-02-29 10:00:00"},
        {"2100-02-28 10:00:00", 1, "2100-03-01 10:00:00"},
        {"1969-12-31 23:00:00", 1, "1970-01-01 23:00:00"},
        {"1900-01-01 12:00:00", -1, "1899-12-31 12:00:00"},
        {"2024-02-30 00:00:00", 1, "2024-03-02 00:00:00"},
        {nullptr, 1, ""},
        {"", 1, ""},
        {"2024-01", 1, ""},
        {"tomorrow", 1, ""},
        {"99999999999-01-01 00:00:00", 1, ""},
        {"-2147483648-01-01 00:00:00", 1, ""},
        {"2024--2147483648-01 00:00:00", 1, ""},
        {"2024-01-2147483647 00:00:00", 1, ""},
        {"2024-01--2147483648 00:00:00", -1, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NextDate(c.text, c.n), c.expected) << (c.text ? c.text : "(null)") << " " << c.n;
    }
}

TEST_P(AnyProcessTimeZone, NextExpiryTimeIsTodayWhenAheadElseTomorrow) {
    // Up to three tries, since near midnight a time five seconds ahead falls on the next day and
    // is then not today.
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::time_t now = std::time(nullptr);
        std::tm ahead{};
        std::time_t ahead_time = now + 5;
        ASSERT_NE(localtime_r(&ahead_time, &ahead), nullptr);
        std::tm current{};
        ASSERT_NE(localtime_r(&now, &current), nullptr);
        if (ahead.tm_mday != current.tm_mday) continue;  // too close to midnight

        char text[32];
        // Unpadded fields are accepted; a clock time still ahead today gives that very time.
        std::snprintf(text, sizeof text, "%d:%d:%d", ahead.tm_hour, ahead.tm_min, ahead.tm_sec);
        EXPECT_EQ(next_expiry_time(nullptr, text), ahead_time);

        std::snprintf(text, sizeof text, "%02d:%02d:%02d", current.tm_hour, current.tm_min,
                      current.tm_sec);
        // The current second does not count as ahead, so the expiry is expected a day on: more
        // than an hour away, with the same hour, minute and second.
        long expiry = next_expiry_time("ignored", text);
        std::tm expiry_fields{};
        std::time_t expiry_time = expiry;
        ASSERT_NE(localtime_r(&expiry_time, &expiry_fields), nullptr);
        EXPECT_GT(expiry, now + 3600);
        EXPECT_EQ(expiry_fields.tm_hour, current.tm_hour);
        EXPECT_EQ(expiry_fields.tm_min, current.tm_min);
        EXPECT_EQ(expiry_fields.tm_sec, current.tm_sec);
        return;
    }
    FAIL() << "the clock stayed at midnight";
}

TEST(NextExpiryTime, RejectsClockTextsWithoutThreeNumbers) {
    // A clock text needs three numbers split by ':'; null, empty, two fields, letters or '-'
    // separators give -1.
    const char* const texts[] = {nullptr, "", "10:00", "aa:bb:cc", "10-00-00"};
    for (const char* text : texts) {
        EXPECT_EQ(next_expiry_time(nullptr, text), -1) << (text ? text : "(null)");
    }
}

TEST(Utc2StrTime, NeverWritesPastTheGivenSize) {
    const char* const full = "2023-11-15T06:13:20.123+08:00";
    const std::size_t needed = std::strlen(full) + 1;
    // The full text needs 30 bytes, 29 characters and the terminator. Of sizes 0 to 32 only 30 and
    // more succeed, no byte at or past size is touched, and a too-small nonzero size leaves an
    // empty string.
    for (std::size_t size = 0; size <= needed + 2; ++size) {
        char buffer[64];
        std::memset(buffer, 'X', sizeof buffer);
        bool ok = utc2strtime(1700000000.123, buffer, size);
        EXPECT_EQ(ok, size >= needed) << size;
        for (std::size_t i = size; i < sizeof buffer; ++i) {
            ASSERT_EQ(buffer[i], 'X') << "byte " << i << " written with size " << size;
        }
        if (size > 0) {
            EXPECT_STREQ(buffer, ok ? full : "");
        }
    }
}

TEST(Utc2StrTime, TwoArgumentFormStaysInsideItsDocumentedSize) {
    // Year 10000 and a negative year make texts longer than the fixed buffer holds, so both fail
    // and write only an empty string inside it.
    const double too_long[] = {253402272000.5, -93724171200.5};  // years 10000 and about -1000
    for (double seconds : too_long) {
        char buffer[64];
        std::memset(buffer, 'X', sizeof buffer);
        EXPECT_FALSE(utc2strtime(seconds, buffer));
        EXPECT_STREQ(buffer, "");
        for (std::size_t i = UTC2STRTIME_BUFFER_SIZE; i < sizeof buffer; ++i) {
            ASSERT_EQ(buffer[i], 'X') << i;
        }
    }
}

TEST(Utc2StrTime, RejectsTimesThatAreNotFiniteOrOutOfRange) {
    // NaN, infinities and magnitudes beyond the calendar fail and empty the buffer; a null buffer
    // fails, and size 0 leaves the buffer unwritten.
    const double bad[] = {NAN, INFINITY, -INFINITY, 1e300, -1e300, 9.3e15};
    for (double seconds : bad) {
        char buffer[64] = "unchanged";
        EXPECT_FALSE(utc2strtime(seconds, buffer, sizeof buffer)) << seconds;
        EXPECT_STREQ(buffer, "") << seconds;
    }
    char buffer[4] = "abc";
    EXPECT_FALSE(utc2strtime(0.0, nullptr, 30));
    EXPECT_FALSE(utc2strtime(0.0, buffer, 0));
    EXPECT_STREQ(buffer, "abc");
}

TEST(GetDateFromDatetime, ExtremeSecondsDoNotOverflow) {
    // The result must be a UTC+8 midnight (top + 28800 a multiple of 86400) less than a day below
    // LLONG_MAX, reached without overflow; LLONG_MIN comes back unchanged.
    long long top = get_date_from_datetime(LLONG_MAX);
    EXPECT_LE(top, LLONG_MAX);
    EXPECT_GT(top, LLONG_MAX - 86400);
    EXPECT_EQ(((top % 86400) + 28800) % 86400, 0);
    EXPECT_EQ(get_date_from_datetime(LLONG_MIN), LLONG_MIN);
}

TEST(FormatDatetime, PadsFieldsToTwoDigits) {
    struct Case {
        const char* text;
        bool ok;
        const char* expected;
    };
    // Fields are padded only when all six parse; leading spaces and trailing text are accepted but
    // not kept, and failure leaves the text as it was. The last case succeeds unchanged, its
    // fields being already wider than two digits.
    const Case cases[] = {
        {"2024-1-2 3:4:5", true, "2024-01-02 03:04:05"},
        {"2024-12-31 23:59:59", true, "2024-12-31 23:59:59"},
        {"  2024-01-02   3:04:05 trailing", true, "2024-01-02 03:04:05"},
        {"2024-1-2", false, "2024-1-2"},
        {"2024-1-2 3:4", false, "2024-1-2 3:4"},
        {"2024/1/2 3:4:5", false, "2024/1/2 3:4:5"},
        {"", false, ""},
        {"99999999999-1-2 3:4:5", false, "99999999999-1-2 3:4:5"},
        {"-2147483648--2147483648--2147483648 -2147483648:-2147483648:-2147483648", true,
         "-2147483648--2147483648--2147483648 -2147483648:-2147483648:-2147483648"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        EXPECT_EQ(format_datetime(text), c.ok) << c.text;
        EXPECT_EQ(text, c.expected);
    }
}

TEST(IsDateTime, AcceptsValidDatesWithATimeOfDay) {
    struct Case {
        const char* text;
        bool expected;
    };
    // A time of day is required, at least the hour; fractions, '/' separators and month names
    // pass, while impossible dates, hour 24, negative hours and years before 1400 fail.
    const Case cases[] = {
        {"2024-01-02 10:00:00", true},
        {"2024-01-02 00:00:00", true},
        {"2024-01-02 23:59:59", true},
        {"2024-02-29 12:00:00", true},
        {"2024-01-02 9", true},
        {"2024-01-02 10:00:00.250", true},
        {"2024/01/02 10:00:00", true},
        {"2024-Jan-02 10:00:00", true},
        {"9999-12-31 23:59:59", true},
        {nullptr, false},
        {"", false},
        {"2024-01-02", false},
        {"2024-01-02 ", false},
        {"2024-02-30 10:00:00", false},
        {"2023-02-29 10:00:00", false},
        {"2024-13-01 10:00:00", false},
        {"2024-01-02 24:00:00", false},
        {"2024-01-02 -1:00:00", false},
        {"1399-12-31 10:00:00", false},
        {"2024-01-02 aa:bb:cc", false},
        {"2024-01-02 99999999999999999999:00", false},
        {"not a date", false},
        {"2024", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isDateTime(c.text), c.expected) << (c.text ? c.text : "(null)");
    }
}

TEST(StrTime2Timestamp, ReadsTheTextAsUtcWithSixtyFourBitSeconds) {
    struct Case {
        const char* text;
        long expected;
    };
    // The text is read as UTC into 64-bit seconds. Fractions are dropped, hours out of range carry
    // into nearby days (25:00 is 15 hours after 10:00; -1:00 on 1970-01-02 is 82800), and an hour
    // beyond int or any unparsed text gives 0, the epoch's value.
    const Case cases[] = {
        {"1970-01-01 00:00:00", 0},
        {"2024-01-02 10:00:00", 1704189600},
        {"2024-1-2 10", 1704189600},
        {"2024-02-29 12:30:00", 1709209800},
        {"2038-01-19 03:14:08", 2147483648L},
        {"2100-01-01 00:00:00", 4102444800L},
        {"9999-12-31 23:59:59", 253402300799L},
        {"1969-12-31 23:59:59", -1},
        {"1400-01-01 00:00:00", -17987443200L},
        {"2024-01-02 10:00:00.999", 1704189600},
        {"1969-12-31 23:59:59.5", -1},
        {"1970-01-02 -1:00:00", 82800},
        {"2024-01-02 25:00:00", 1704189600 + 15 * 3600},
        {"2024-01-02 2147483647:00:00", 1704153600L + 2147483647L * 3600},
        {nullptr, 0},
        {"", 0},
        {"2024-01-02", 0},
        {"2024-02-30 00:00:00", 0},
        {"2024-01-02 x", 0},
        {"2024-01-02 2147483648:00:00", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strtime2timestamp(c.text), c.expected) << (c.text ? c.text : "(null)");
    }
}

TEST(StrTime2Utc, GivesMinus28800ForTextsThatDoNotParse) {
    // Texts are read as UTC+8, so 08:00 on 2024-01-02 is 1704153600, midnight UTC; unparsed text
    // gives -28800, the value of 1970-01-01 00:00:00 in that zone.
    EXPECT_EQ(strtime2utc(nullptr), -28800);
    EXPECT_EQ(strtime2utc("garbage"), -28800);
    EXPECT_EQ(strtime2utc("2024-01-02 08:00:00"), 1704153600);
}

TEST(LocalTimeFunctions, FollowTheProcessTimeZone) {
    struct Case {
        const char* zone;
        long seconds;
        int date;
        int abstime;
        int weekday;
        int month_day;
    };
    // abstime is seconds past local midnight: in <-1030>10:30, epoch 0 is 13:30 on 1969-12-31,
    // 48600; in EST5EDT, 1720000000 falls in daylight time, 05:46:40, 20800. weekday counts Sunday
    // as 0.
    const Case cases[] = {
        {"UTC0", 0, 19700101, 0, 4, 1},
        {"<+08>-8", 0, 19700101, 28800, 4, 1},
        {"<-1030>10:30", 0, 19691231, 48600, 3, 31},
        {"UTC0", 1700000000, 20231114, 80000, 2, 14},
        {"<+14>-14", 1700000000, 20231115, 44000, 3, 15},
        {"UTC0", -31536001, 19681231, 86399, 2, 31},
        {"<+08>-8", -31536001, 19690101, 28799, 3, 1},
        {"<+08>-8", 4102516800L, 21000102, 14400, 6, 2},
        {"<-1030>10:30", 4102516800L, 21000101, 34200, 5, 1},
        {"EST5EDT,M3.2.0,M11.1.0", 1704189600, 20240102, 18000, 2, 2},
        {"EST5EDT,M3.2.0,M11.1.0", 1720000000, 20240703, 20800, 3, 3},
    };
    for (const auto& c : cases) {
        ScopedTimeZone zone(c.zone);
        SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.seconds));
        EXPECT_EQ(get_date_from_utc(c.seconds), c.date);
        EXPECT_EQ(get_abstime_from_utc(c.seconds), c.abstime);
        EXPECT_EQ(weekday(c.seconds), c.weekday);
        EXPECT_EQ(month_day(c.seconds), c.month_day);
        EXPECT_EQ(isWeeken(c.seconds), c.weekday == 0 || c.weekday == 6);
    }
}

TEST(LocalTimeFunctions, ReportTimesBeyondTheCalendarAsFailures) {
    // Failures give 0 for the date and -1 for the other values, and isWeeken gives false.
    EXPECT_EQ(get_date_from_utc(LONG_MAX), 0);
    EXPECT_EQ(get_abstime_from_utc(LONG_MIN), -1);
    EXPECT_EQ(weekday(LONG_MAX), -1);
    EXPECT_EQ(month_day(LONG_MIN), -1);
    EXPECT_FALSE(isWeeken(LONG_MAX));
    // Representable, but year * 10000 does not fit an int.
    EXPECT_EQ(get_date_from_utc(7000000000000L), 0);
}

TEST(TimeConversion, ConcurrentCallsDoNotShareResults) {
    // With TZ unset, glibc re-reads the zone under a lock of its own on every
    // mktime, which ThreadSanitizer cannot see; a set TZ avoids that report.
    ScopedTimeZone zone("EST5EDT,M3.2.0,M11.1.0");
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    // One counter per thread, each written only by its own thread.
    std::vector<int> mismatches(kThreads, 0);
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([i, &mismatches] {
            const auto& c = kUtc8Texts[i % 11];
            std::string expected_date = std::string(c.text).substr(0, 10);
            for (int round = 0; round < kRounds; ++round) {
                char iso[64];
                // Each round checks several functions on one value against fixed expected texts,
                // so a result overwritten by another thread shows as a mismatch; i % 11 picks
                // entries 0 to 7, all from years isDateTime accepts.
                bool same = utc2str(c.seconds) == c.text &&
                            utc2strdate(c.seconds).compare(0, 10, expected_date) == 0 &&
                            utc2strtime(static_cast<double>(c.seconds), iso, sizeof iso) &&
                            std::strncmp(iso, c.text, 10) == 0 &&
                            weekday(static_cast<long>(c.seconds)) >= 0 &&
                            isDateTime(c.text) == (c.seconds >= -17987472000LL) &&
                            NextDate(c.text, 1).size() >= 19;
                if (!same) ++mismatches[i];
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(mismatches[i], 0) << "thread " << i;
}

}  // namespace
